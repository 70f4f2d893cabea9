// engine.cpp: the engine's runs of the machines for the router, the worker
// threads that run machines ahead of it, and the hand-over between the two.

#include "net/engine.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "mem/budget.hpp"
#include "tuning.hpp"

namespace {

// A stress run's bounds: slices and runs far shorter than a real one's, and
// room for a few far-cell tables, so that runs are cut and given back often.
constexpr std::uint64_t stressSlice = 16;
constexpr std::uint64_t stressWork = 256;
constexpr std::uint64_t stressBytes = 4096;
constexpr int stressWorkers = 3;

}  // namespace

int Engine::defaultWorkers() { return std::clamp(Host::affinityCores() - 1, 0, net::machines - 1); }

// (With no workers, or in stress, the host is not read: nothing would
// follow from it.)
Engine::Engine(Tasks& tasks, Options options)
    : tasks_(tasks),
      options_(std::move(options)),
      host_(options_.stress || options_.workers <= 0 ? "" : options_.loadFile) {
    if (options_.stress) options_.workers = std::max(options_.workers, stressWorkers);
    lookAtHost();
}

Engine::~Engine() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        ending_.store(true, std::memory_order_relaxed);
    }
    queued_.notify_all();
    spare_.notify_all();
    // The first worker first: then every worker it started is in others_.
    if (first_.joinable()) first_.join();
    for (std::thread& worker : others_) worker.join();
}

void Engine::noteRun(int k, Word from, std::uint64_t work) {
    if (work < tuning::longRunWork) return noteShort(k, from);
    const auto K = std::size_t(k);
    long_ |= bit(k);
    longFrom_[K] = from;
    if (shortFrom_[K] == from) short_ &= ~bit(k);
}

void Engine::runMeasured(int k, Word from) {
    Task& task = *tasks_[std::size_t(k)];
    // Up to a long run's work (the stretch counted as whole): most runs end
    // in it, and the others are long enough for the free machines to run
    // ahead meanwhile.
    std::uint64_t allowance = tuning::longRunWork - tuning::portsStretchWork;
    if (task.run({.allowance = &allowance, .resumes = true}) != Why::allowanceSpent) {
        noteRun(k, from, tuning::longRunWork - allowance);
        return;
    }
    noteRun(k, from, tuning::longRunWork);
    spread(k);
    task.run({.resumes = true});
}

void Engine::spread(int k) {
    for (int j = 0; j < net::machines; ++j) {
        if (j == k || away(j) || !tasks_[std::size_t(j)]) continue;
        const Task& t = *tasks_[std::size_t(j)];
        if (t.ended || t.in.parked || t.out.parked) continue;
        if ((short_ >> j) & 1 && t.machine.ip == shortFrom_[std::size_t(j)]) continue;
        submit(j);
    }
}

bool Engine::startWorkers() {
    if (first_.joinable()) return true;
    if (options_.workers <= 0) return false;
    // Naps last what they ask, to the microsecond: by default the kernel
    // may stretch a thread's sleep far beyond a nap. The router naps too
    // (takeBack).
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // The router starts one worker, which starts the others: starting them
    // all would hold the router up while the machines it has just queued
    // wait.
    try {
        first_ = std::thread([this, others = options_.workers - 1] {
            startOthers(others);
            serveQueue(0);
        });
    } catch (const std::system_error&) {
        // No thread could be had: the router runs every machine itself.
        options_.workers = 0;
        return false;
    }
    return true;
}

void Engine::startOthers(int count) {
    try {
        for (int w = 0; w < count && !ending_.load(std::memory_order_relaxed); ++w)
            others_.emplace_back([this, index = w + 1] { serveQueue(index); });
    } catch (const std::system_error&) {
        // Those there are serve.
    }
}

void Engine::lookAtHost() {
    lookedAt_ = std::chrono::steady_clock::now();
    // One core is the router's; stress serves with every worker.
    const int serving =
        options_.stress ? options_.workers
                        : std::clamp(host_.freeCores(1 + running_.load(std::memory_order_relaxed)) - 1, 0,
                                     options_.workers);
    if (serving == serving_.load(std::memory_order_relaxed)) return;
    {
        const std::lock_guard lock(mutex_);
        serving_.store(serving, std::memory_order_relaxed);
    }
    spare_.notify_all();
}

void Engine::submit(int k) {
    if ((++submits_ & 15) == 0 &&
        std::chrono::steady_clock::now() - lookedAt_ >= std::chrono::microseconds(tuning::hostLookMicroseconds))
        lookAtHost();
    // With no worker serving, the router runs every machine itself: on a
    // host with no core to spare, a second thread of its own only slows
    // the router down.
    if (serving_.load(std::memory_order_relaxed) == 0 || !startWorkers()) return;
    std::size_t queuedNow = 0;
    {
        const std::lock_guard lock(mutex_);
        Slot& slot = slots_[std::size_t(k)];
        slot.hands = Hands::queued;
        slot.from = tasks_[std::size_t(k)]->machine.ip;
        queue_.push_back(k);
        queuedNow = queue_.size();
        if (queuedNow == 1)
            queueMoved();  // it waits from now on
        else
            waiting_.store(queuedNow, std::memory_order_relaxed);
        submitted_.fetch_add(1, std::memory_order_relaxed);
    }
    away_ |= bit(k);
    // Each idle worker takes one without the kernel's wake-up.
    if (queuedNow > idle_.load()) queued_.notify_one();
}

void Engine::takeBack(int k) {
    away_ &= ~bit(k);
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[std::size_t(k)];
    if (slot.hands == Hands::queued && !(options_.stress && (++flip_ & 1) == 0)) {
        // No worker has started it: the router runs it itself.
        queue_.erase(std::find(queue_.begin(), queue_.end(), k));
        queueMoved();
        slot.hands = Hands::router;
        return;
    }
    // While a worker runs it, the router runs ahead the machine it will
    // need last of those no worker has started, as a worker would: the
    // router has nothing else to do. Those the idle workers will take it
    // leaves to them, and naps before it sleeps until woken.
    while (slot.hands != Hands::done) {
        if (queue_.size() > idle_.load()) {
            runQueued(lock, false);
            continue;
        }
        const std::uint64_t seen = finished_.load(std::memory_order_relaxed);
        lock.unlock();
        const bool finished = napUntil(finished_, seen);
        lock.lock();
        // Only the router queues machines: none can be queued while it
        // waits, and the idle workers take those there are.
        if (!finished) done_.wait(lock, [&] { return slot.hands == Hands::done; });
    }
    slot.hands = Hands::router;
    ++ranAhead_;
    noteRun(k, slot.from, slot.work);
}

void Engine::serveQueue(int index) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // as the router's (startWorkers)
    std::unique_lock lock(mutex_);
    const auto serves = [&] { return index < serving_.load(std::memory_order_relaxed); };
    for (bool ran = false;; ran = true) {
        // Idle after a run, and counted so while it naps and looks at the
        // queue: the router wakes a worker only for a machine no idle one
        // will take. (Not before its first: threads started together may
        // share a core for a while, and a nap there can last far longer
        // than asked, while the machines it was counted for wait.)
        bool counted = ran && serves();
        if (counted) idle_.fetch_add(1);
        while (counted && queue_.empty() && !stopping_) {
            const std::uint64_t seen = submitted_.load(std::memory_order_relaxed);
            lock.unlock();
            // No longer counted before it looks under the lock to sleep: a
            // machine queued after that finds it asleep, and wakes it.
            if (!napUntil(submitted_, seen)) counted = false, idle_.fetch_sub(1);
            lock.lock();
        }
        if (counted)
            idle_.fetch_sub(1);
        else if (serves())
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty() || !serves(); });
        else
            spare_.wait(lock, [&] { return stopping_ || serves() || spareCalls_ > 0; });
        if (stopping_) return;
        if (!serves()) {
            if (spareCalls_ == 0) continue;
            // A spare, called: it takes machines while there are some.
            --spareCalls_;
            ++sparesAwake_;
            while (!queue_.empty() && !stopping_) {
                spareRuns_.fetch_add(1, std::memory_order_relaxed);
                runQueued(lock, true);
            }
            --sparesAwake_;
            continue;
        }
        if (queue_.empty()) continue;
        runQueued(lock, true);
    }
}

// A worker that finished a run is usually napping still when the next is
// queued (a hop of a network whose machines take turns at computing), and
// the router when the machine it waits for comes back. A nap leaves the
// core idle, unlike a spin, which a host that shares its cores between
// virtual machines takes from the threads that compute.
bool Engine::napUntil(const std::atomic<std::uint64_t>& count, std::uint64_t seen) const {
    for (int k = 0; k < tuning::naps; ++k) {
        if (count.load(std::memory_order_relaxed) != seen || ending_.load(std::memory_order_relaxed)) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(tuning::napMicroseconds));
    }
    return count.load(std::memory_order_relaxed) != seen;
}

void Engine::runQueued(std::unique_lock<std::mutex>& lock, bool soonest) {
    const int k = soonest ? queue_.front() : queue_.back();
    if (soonest)
        queue_.pop_front();
    else
        queue_.pop_back();
    queueMoved();
    Slot& slot = slots_[std::size_t(k)];
    slot.hands = Hands::running;
    running_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    const std::uint64_t work = runAhead(*tasks_[std::size_t(k)]);
    lock.lock();
    running_.fetch_sub(1, std::memory_order_relaxed);
    slot.work = work;
    slot.hands = Hands::done;
    finished_.fetch_add(1, std::memory_order_relaxed);
    done_.notify_all();
}

std::uint64_t Engine::runAhead(Task& task) {
    const std::uint64_t slice = options_.stress ? stressSlice : tuning::aheadSlice;
    const std::uint64_t most = options_.stress ? stressWork : tuning::aheadWork;
    const budget::Ahead room(options_.stress ? stressBytes : tuning::aheadBytes);
    std::uint64_t done = 0;
    // The first slice starts the run; the others go on with it, as the
    // unbroken run would.
    for (bool first = true; done < most && !ending_.load(std::memory_order_relaxed); first = false) {
        std::uint64_t allowance = slice;
        const Why why = task.run({.allowance = &allowance, .resumes = !first, .mayRunOut = false});
        done += slice - allowance;
        if (why != Why::allowanceSpent) break;  // parked, ended, or left at a write for want of memory
        callSpares();
    }
    return done;
}

namespace {

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void Engine::queueMoved() {
    movedAt_.store(steadyNanoseconds(), std::memory_order_relaxed);
    waiting_.store(queue_.size(), std::memory_order_relaxed);
}

void Engine::callSpares() {
    constexpr std::int64_t stall = std::int64_t(tuning::stallMicroseconds) * 1000;
    if (waiting_.load(std::memory_order_relaxed) == 0) return;
    if (steadyNanoseconds() - movedAt_.load(std::memory_order_relaxed) < stall) return;
    int calls = 0;
    {
        const std::lock_guard lock(mutex_);
        if (queue_.empty() || steadyNanoseconds() - movedAt_.load(std::memory_order_relaxed) < stall) return;
        const int asleep = options_.workers - serving_.load(std::memory_order_relaxed) - sparesAwake_ - spareCalls_;
        calls = std::min(int(queue_.size()), asleep);
        if (calls <= 0) return;
        spareCalls_ += calls;
        movedAt_.store(steadyNanoseconds(), std::memory_order_relaxed);
    }
    for (int c = 0; c < calls; ++c) spare_.notify_one();
}
