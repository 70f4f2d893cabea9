// router.hpp: the router, which serves the machines one turn each in cyclic
// order, hands them their words and passes their packets on (network.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "image/image.hpp"
#include "isa/word.hpp"
#include "net/addresses.hpp"
#include "net/engine.hpp"
#include "net/monitor.hpp"
#include "net/observer.hpp"
#include "net/quiet.hpp"
#include "net/report.hpp"
#include "vm/task.hpp"

// The router owns the machines' tasks, the engine that runs them, the
// quiet-machine set and the monitor. It hands -1 to a machine that asks for
// input on its own turn, and passes a packet word by word within its
// sender's turn, to a machine or to the monitor.
//
// The router needs a machine only at its port operations; the engine runs
// it there, on the router's thread or ahead of time on a worker
// (engine.hpp), and the router touches a machine's task only once the
// engine has given it back. The router is the only other party on every
// port, so when the machine it waits for is parked at the wrong port, or
// has ended, nothing can ever move again: each such case is reported
// (report.hpp) at the moment the router reaches it, instead of waiting for
// good.
class Router {
public:
    Router(const Image& image, std::function<void(Word)> print, Engine::Options options);

    // Starts the machines in order, each taking its address and -1.
    void boot();
    // Serves machine i for one turn and runs the monitor's idle check; true
    // once the monitor has reported the final value, answer(). (A flag
    // rather than an optional: the router's loop tests it every turn, and a
    // small record returned through memory is stored and loaded back.)
    bool serve(int i);
    // Turns in cyclic order until the final report (true), or until
    // `turnLimit` turns in all (false).
    bool route(std::uint64_t turnLimit);
    Word answer() const { return monitor.stored().y; }

    void skipQuiet(bool on) { quiet.skipIdle(on); }
    void observe(Observer* observer) {
        watcher = observer;
        quiet.watched(observer != nullptr);
    }
    // Machines started from now on tell `hook` before each instruction
    // (Machine::debug); before boot, with the engine's workers, its running
    // at ports and compiled code off (Engine::Options) and no quiet turn
    // skipped, so that every instruction is run and told.
    void debug(StepHook* hook) { hook_ = hook; }
    const QuietSet& quietSet() const { return quiet; }
    // The monitor's stored packet (zeros before the first).
    Monitor::Pair stored() const { return monitor.stored(); }
    Word idleTurns() const { return monitor.idle(); }
    std::uint64_t turns() const { return turnCount; }
    std::uint64_t ranAhead() const { return engine.ranAhead(); }
    std::uint64_t spareRuns() const { return engine.spareRuns(); }

    // Machine k, once booted, taken back from the engine's workers and with
    // any replay it is owed made.
    const Machine& machine(int k) {
        if (engine.away(k)) takeBack(k);
        Machine& m = tasks[std::size_t(k)]->machine;
        if (quiet.owes(k)) quiet.pay(k, m);
        return m;
    }
    // Runs every booted machine that is neither parked at a port nor ended
    // to its next port operation, as a turn would.
    void runAllToPorts();

    // How many machines have been started: boot starts them in order, and
    // one whose boot failed counts.
    int started() const {
        int k = 0;
        while (k < net::machines && tasks[std::size_t(k)]) ++k;
        return k;
    }
    // Where a started machine stands between the router's turns.
    struct Stand {
        enum Where { running, input, output, stopped } where = running;
        Word at = 0;          // the port's address (input, output)
        Stop stop;            // how it ended (stopped)
        bool handed = false;  // running: it was handed a word it has not run past yet
        Word word = 0;        // handed: that word
    };
    // Where machine k stands, taken back from the engine's workers and
    // with any replay it is owed made first.
    Stand stand(int k) {
        machine(k);
        const Task& t = *tasks[std::size_t(k)];
        Stand s;
        if (t.asks()) {
            s.where = Stand::input;
            s.at = t.in.at;
        } else if (t.offers()) {
            s.where = Stand::output;
            s.at = t.offered().at;
        } else if (t.ended) {
            s.where = Stand::stopped;
            s.stop = t.stop;
        } else {
            s.handed = t.handed();
            if (s.handed) s.word = t.in.word;
        }
        return s;
    }

private:
    // The router's port operations. Each has a fast path, inline, for a
    // machine parked where the router needs it, and a slow path that runs
    // the machine or reports why it cannot go on.
    void bringToPort(int k, Doing doing);
    Word take(int k, Doing doing);
    void give(int k, Word w, Doing doing);
    void hand(int k, Word w, Doing doing);
    void handOn(int k, Word w, Doing doing);
    // The run handOn started did not take w: it is handed over as usual.
    [[gnu::noinline]] void notTaken(int k, Word w, Doing doing);
    void advance(int k, Doing doing);
    void takeBack(int k);
    void start(int k);

    // The turn of a machine that does not skip it.
    bool takeTurn(int i);
    // Its turn when it asks for input; out of line, apart from the packets.
    [[gnu::noinline]] bool takeMinusOne(int i);
    // The packet machine i begins on its turn, to a machine or the monitor.
    void forward(int i);
    // addr as a machine's index; reports a packet for no machine.
    int destination(int i, Word addr, Word at) const;
    bool idleCheck() {
        if (!monitor.networkIdle()) [[likely]]
            return false;
        return networkIdle();
    }
    [[gnu::noinline]] bool networkIdle();

    const Image& image;
    std::array<std::unique_ptr<Task>, net::machines> tasks;
    Engine engine;    // after the tasks: its workers stop before the tasks go
    bool portsAhead;  // the machines go on at ports (Engine::Options)
    bool compiled;    // their hot code is compiled (Engine::Options)
    QuietSet quiet;
    Monitor monitor;
    std::uint64_t turnCount = 0;
    Observer* watcher = nullptr;
    StepHook* hook_ = nullptr;
};
