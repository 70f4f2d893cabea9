// engine.hpp: the engine, which runs the machines to their next port
// operation for the router (router.hpp), on its thread or on workers.
//
// The router's thread runs a machine when the router needs it; machines
// that compute long between port operations run ahead of time on worker
// threads while the router serves the others.
//
// Running ahead changes nothing that is printed or reported. Only the router
// reaches a machine's ports, so a machine runs the same way whichever thread
// runs it and whenever: up to its next port operation, where it waits for
// the router, or to its end, which the router reports when it needs the
// machine (and never, if the network ends first). The watch for endless
// loops gives the same answer however a run is cut (Machine::run with an
// allowance), and a machine that finds no memory ahead of the router is
// left as it was, for the router to run on with the whole memory budget.
//
// Hand-over: each machine is the router's or the workers'. The router gives
// one to the workers (queued), a worker takes it (running) and gives it back
// (done); the router takes it back before it touches its task again: at
// once if no worker has started it, waiting for the worker otherwise. Each
// change of hands is made under one lock, which also orders the task's
// data between the threads.
//
// The host: workers serve on the cores the host's other processes leave
// free (host.hpp), one fewer than those, for the router; with none, the
// router runs every machine itself. The router looks at the host as it
// hands machines over, every so often, so that a host that gets busy or
// quiet during a run gets so many. The other workers are spares: they
// sleep, and are called only when machines wait in the queue while nothing
// has been taken from it for a while (tuning::stallMicroseconds), because
// those serving run long. They take machines while the queue holds some,
// without napping, and sleep again. So a busy host lends cores to runs long
// enough to be worth them, and short runs, which cost a host more to hand
// over than they save, stay on the cores it leaves free.
//
// Waiting: a worker with nothing to run, and the router waiting for a
// machine a worker runs, nap for a little while before they sleep until
// woken. On a virtual machine the kernel's wake-up costs the waker time and
// is slow to arrive, about as long as a run worth handing over: the router
// wakes a worker only for a machine no idle one will take.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "isa/word.hpp"
#include "net/addresses.hpp"
#include "net/host.hpp"
#include "vm/task.hpp"

class Engine {
public:
    using Tasks = std::array<std::unique_ptr<Task>, net::machines>;

    struct Options {
        // Worker threads at most, started when first needed: by default one
        // fewer than the cores this process may run on, so none on one core.
        // Of those, as many serve as the host leaves cores free (Host).
        int workers = defaultWorkers();
        // For tests: every machine the router releases goes to the workers,
        // which run it in short slices with little memory, and the router
        // takes back half of those no worker has started, so that every
        // path of the hand-over is taken all the time.
        bool stress = stressByDefault;
        // Machines go on past a port operation whose outcome is known, a
        // little (Machine::goOnAtPorts): they box their outputs, and take a
        // word queued behind the one just handed, so that a packet costs
        // the router no run of its sender per word.
        bool portsAhead = true;
        // Hot code is compiled (Machine::compiles), where the build can.
        bool compiled = true;
        // Where the kernel tells the threads runnable (Host); empty: every
        // core counts as free. Stress ignores the host.
        std::string loadFile = "/proc/loadavg";
    };
    static constexpr bool stressByDefault = config::stressEngine;
    static int defaultWorkers();

    // The tasks are the router's; they must outlive the engine.
    Engine(Tasks& tasks, Options options);
    // Stops the workers once their slices end, and joins them.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The router has completed a hand-over with machine k, which may now run
    // on: to the workers, if its last run from this port was long.
    void released(int k) {
        if (((long_ >> k) & 1 && tasks_[std::size_t(k)]->machine.ip == longFrom_[std::size_t(k)]) ||
            options_.stress) [[unlikely]]
            submit(k);
    }
    // Whether machine k's last run from some port was long: the router then
    // leaves it to stop at its ports, so that it goes to the workers where
    // its long runs begin.
    bool knownLong(int k) const { return (long_ >> k) & 1; }
    // Whether machine k is the workers': the router takes it back before it
    // touches its task.
    bool away(int k) const { return (away_ >> k) & 1; }
    void takeBack(int k);
    // Runs machine k, the router's, from where it stands to its next port
    // operation or its end. A long run lets the free machines run ahead.
    void run(int k) {
        if (options_.workers > 0) {
            // Measured. Nearly every run that reaches a port ends in its
            // first stretch, which is short: only one that goes on is
            // measured.
            Task& task = *tasks_[std::size_t(k)];
            const Word from = task.machine.ip;
            if (task.run({.firstStretchOnly = true}) != Why::allowanceSpent)
                noteShort(k, from);
            else
                runMeasured(k, from);
        } else {
            tasks_[std::size_t(k)]->run({});
        }
    }

    // Runs finished or begun on the workers so far (for tests).
    std::uint64_t ranAhead() const { return ranAhead_; }
    // Runs that spare workers took so far (for tests).
    std::uint64_t spareRuns() const { return spareRuns_.load(std::memory_order_relaxed); }

private:
    enum class Hands : std::uint8_t { router, queued, running, done };
    struct alignas(64) Slot {
        Hands hands = Hands::router;
        Word from = 0;           // where its run on the workers began
        std::uint64_t work = 0;  // what that run did
    };

    static std::uint64_t bit(int k) { return std::uint64_t(1) << k; }
    // The rest of a run of machine k from port address `from` that went on
    // past its first stretch.
    void runMeasured(int k, Word from);
    void submit(int k);
    // Hands to the workers every machine that is free to run (between port
    // operations, and not away already), but k and those whose last run
    // from where they stand was short: handing those over costs more than
    // it can save.
    void spread(int k);
    // Notes whether machine k's run from port address `from` was long.
    void noteRun(int k, Word from, std::uint64_t work);
    void noteShort(int k, Word from) {
        short_ |= bit(k);
        shortFrom_[std::size_t(k)] = from;
        if (longFrom_[std::size_t(k)] == from) long_ &= ~bit(k);
    }
    bool startWorkers();
    // The first worker's start: it starts `count` more (others_).
    void startOthers(int count);
    // Worker `index`'s loop: it serves while index < serving_.
    void serveQueue(int index);
    // Sets how many workers serve from the cores the host leaves free now.
    void lookAtHost();
    // Calls spare workers, one for each machine queued, if the queue has
    // stalled (tuning::stallMicroseconds); by a worker between slices.
    void callSpares();
    // The queue changed under mutex_: its size, and when it last moved.
    void queueMoved();
    // Naps (tuning::naps at most) until `count` is no longer `seen`, or the
    // process ends; returns whether it changed.
    bool napUntil(const std::atomic<std::uint64_t>& count, std::uint64_t seen) const;
    // Takes a queued machine (the one the router needs soonest, or last),
    // runs it ahead with the lock released, and marks it done. The lock
    // is held, and the queue not empty, on entry and on return.
    void runQueued(std::unique_lock<std::mutex>& lock, bool soonest);
    // A worker's run of `task`, within the bounds of running ahead; returns
    // the work done.
    std::uint64_t runAhead(Task& task);

    Tasks& tasks_;
    Options options_;
    Host host_;
    // The router's own.
    std::uint64_t away_ = 0;  // bit k: machine k is the workers'
    std::uint64_t long_ = 0;   // bit k: machine k's last run from longFrom_[k] was long
    std::uint64_t short_ = 0;  // bit k: machine k's last run from shortFrom_[k] was short
    std::array<Word, net::machines> longFrom_{}, shortFrom_{};
    std::uint64_t ranAhead_ = 0;
    unsigned flip_ = 0;  // stress: which queued machines the router takes back
    std::uint64_t submits_ = 0;                        // calls of submit so far
    std::chrono::steady_clock::time_point lookedAt_;   // when lookAtHost last read the host
    // Shared, under mutex_.
    std::mutex mutex_;
    std::condition_variable queued_;  // workers wait for a machine to run
    std::condition_variable done_;    // the router waits for a machine back
    std::condition_variable spare_;   // workers wait for the host to free a core
    std::array<Slot, net::machines> slots_{};
    std::deque<int> queue_;
    bool stopping_ = false;
    std::atomic<bool> ending_{false};  // read by workers between slices
    // Counted under mutex_, read by those napping without it: the machines
    // queued and those given back done so far; and the workers awake
    // without a machine (Engine::serveQueue).
    std::atomic<std::uint64_t> submitted_{0}, finished_{0};
    std::atomic<std::size_t> idle_{0};
    // Set by the router under mutex_: workers 0 .. serving_ - 1 serve. And
    // the workers running a machine now, this process's threads the host
    // counts besides the router.
    std::atomic<int> serving_{0}, running_{0};
    // Written under mutex_, read by workers between slices without it: the
    // machines queued, and when one was last taken from the queue (or it
    // was last empty), in steady-clock nanoseconds.
    std::atomic<std::size_t> waiting_{0};
    std::atomic<std::int64_t> movedAt_{0};
    int spareCalls_ = 0;   // under mutex_: spare workers called, not yet awake
    int sparesAwake_ = 0;  // under mutex_: spare workers taking machines
    std::atomic<std::uint64_t> spareRuns_{0};
    std::thread first_;                // started by the router
    std::vector<std::thread> others_;  // started by the first, read by the router only once it is joined
};
