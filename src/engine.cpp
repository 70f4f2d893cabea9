// engine.cpp: the router's runs of the machines, the worker threads that run
// machines ahead of it, and the hand-over between the two.

#include "engine.hpp"

#include <sched.h>

#include <algorithm>
#include <system_error>

#include "budget.hpp"
#include "tuning.hpp"

namespace {

// A stress run's bounds: slices and runs far shorter than a real one's, and
// room for a few far-cell tables, so that runs are cut and given back often.
constexpr std::uint64_t stressSlice = 16;
constexpr std::uint64_t stressWork = 256;
constexpr std::uint64_t stressBytes = 4096;
constexpr int stressWorkers = 3;

}  // namespace

int Engine::defaultWorkers() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return std::clamp(cores - 1, 0, machines - 1);
}

Engine::Engine(Tasks& tasks, Options options) : tasks_(tasks), options_(options) {
    if (options_.stress) options_.workers = std::max(options_.workers, stressWorkers);
}

Engine::~Engine() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        ending_.store(true, std::memory_order_relaxed);
    }
    queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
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
    std::uint64_t work = tuning::longRunWork - tuning::portsStretchWork;
    if (runOn(task, &work, true) != Why::fuelSpent) {
        noteRun(k, from, tuning::longRunWork - work);
        return;
    }
    noteRun(k, from, tuning::longRunWork);
    spread(k);
    runOn(task, nullptr, true);
}

void Engine::spread(int k) {
    for (int j = 0; j < machines; ++j) {
        if (j == k || away(j) || !tasks_[std::size_t(j)]) continue;
        const Task& t = *tasks_[std::size_t(j)];
        if (t.ended || t.in.parked || t.out.parked) continue;
        if ((short_ >> j) & 1 && t.machine.ip == shortFrom_[std::size_t(j)]) continue;
        submit(j);
    }
}

bool Engine::startWorkers() {
    if (!workers_.empty()) return true;
    if (options_.workers <= 0) return false;
    try {
        for (int w = 0; w < options_.workers; ++w) workers_.emplace_back([this] { serveQueue(); });
    } catch (const std::system_error&) {
        // No thread could be had: those there are serve, or the router
        // runs every machine itself.
    }
    if (workers_.empty()) options_.workers = 0;
    return !workers_.empty();
}

void Engine::submit(int k) {
    if (!startWorkers()) return;
    {
        const std::lock_guard lock(mutex_);
        Slot& slot = slots_[std::size_t(k)];
        slot.hands = Hands::queued;
        slot.from = tasks_[std::size_t(k)]->machine.ip;
        queue_.push_back(k);
    }
    away_ |= bit(k);
    queued_.notify_one();
}

void Engine::takeBack(int k) {
    away_ &= ~bit(k);
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[std::size_t(k)];
    if (slot.hands == Hands::queued && !(options_.stress && (++flip_ & 1) == 0)) {
        // No worker has started it: the router runs it itself.
        queue_.erase(std::find(queue_.begin(), queue_.end(), k));
        slot.hands = Hands::router;
        return;
    }
    // While a worker runs it, the router runs ahead the machine it will
    // need last of those no worker has started, as a worker would: the
    // router has nothing else to do.
    while (slot.hands != Hands::done && !queue_.empty()) runQueued(lock, false);
    // Only the router queues machines: none can be queued while it waits.
    done_.wait(lock, [&] { return slot.hands == Hands::done; });
    slot.hands = Hands::router;
    ++ranAhead_;
    noteRun(k, slot.from, slot.work);
}

void Engine::serveQueue() {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        runQueued(lock, true);
    }
}

void Engine::runQueued(std::unique_lock<std::mutex>& lock, bool soonest) {
    const int k = soonest ? queue_.front() : queue_.back();
    if (soonest)
        queue_.pop_front();
    else
        queue_.pop_back();
    Slot& slot = slots_[std::size_t(k)];
    slot.hands = Hands::running;
    lock.unlock();
    const std::uint64_t work = runAhead(*tasks_[std::size_t(k)]);
    lock.lock();
    slot.work = work;
    slot.hands = Hands::done;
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
        std::uint64_t work = slice;
        const Why why = first ? runFor(task, work, false) : runOn(task, &work, false);
        done += slice - work;
        if (why != Why::fuelSpent) break;  // parked, ended, or left at a write for want of memory
    }
    return done;
}
