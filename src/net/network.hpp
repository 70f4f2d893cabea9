// network.hpp: the fifty machines, the router that serves them in turn and
// forwards their packets, and the monitor at address 255.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/engine.hpp"
#include "image/image.hpp"
#include "vm/task.hpp"
#include "isa/word.hpp"

// The network cannot go on: a machine stopped, stalled or broke the packet
// protocol. what() is one line naming the machine, address and word.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a trace is told as the network runs, each call just after the event.
// Turns are numbered from 1, boot excluded.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void booted() {}
    // Machine k asked for input on its turn and took -1.
    virtual void idleTurn(std::uint64_t /*turn*/, int /*k*/) {}
    // A packet from machine `from` delivered to machine `to`.
    virtual void packet(std::uint64_t /*turn*/, int /*from*/, int /*to*/, Word /*x*/, Word /*y*/) {}
    // A packet for the monitor; `printed` when its Y was printed.
    virtual void monitorPacket(std::uint64_t /*turn*/, int /*from*/, Word /*x*/, Word /*y*/, bool /*printed*/) {}
    // The monitor woke machine 0 with its stored packet.
    virtual void wakeUp(std::uint64_t /*turn*/, Word /*x*/, Word /*y*/) {}
    virtual void finalAnswer(std::uint64_t /*turn*/, Word /*y*/) {}
};

class Network {
public:
    static constexpr int machines = 50;
    static constexpr Word monitor = 255;
    static constexpr Word idleLimit = 50;

    struct Pair {
        Word x = 0;
        Word y = 0;
        bool operator==(const Pair&) const = default;
    };

    // `print` receives every value the monitor reports, as it arises. The
    // engine runs the machines (engine.hpp); its options change how fast,
    // never what is printed or reported.
    Network(const Image& image, std::function<void(Word)> print, Engine::Options engine = {});

    // Starts machines 0 to 49 in order, each taking its address and -1.
    void boot();
    // Serves machine i for one turn and runs the monitor's idle check;
    // returns the final value once the monitor reports it.
    std::optional<Word> turn(int i);
    // Turns in the order 0, 1, ... 49, 0, ... until the final report.
    Word route();
    // The same, but stops after `turnLimit` turns in all, returning none.
    std::optional<Word> route(std::uint64_t turnLimit);

    // Whether idle turns of quiet machines are counted without running
    // them, and idle runs replayed from memos (Machine::Memo) where they
    // fit (on by default; the results are the same either way, which the
    // tests hold against each other). Off, every idle turn runs its machine.
    void skipQuiet(bool on) { skipping = on; }
    // Idle turns counted so, without running their machine.
    std::uint64_t skippedTurns() const { return skipped; }
    // Those of them whose run was replayed from a memo.
    std::uint64_t replayedTurns() const { return replayed; }

    Word idleTurns() const { return idle; }

    // Tells `observer` (which must outlive the network) of every event from
    // now on, and has the machines count their instructions; before boot.
    void observe(Observer* observer) { watcher = observer; }
    // The router turns served so far.
    std::uint64_t turns() const { return turnCount; }
    // Machine k, once booted (taken back from the engine's workers first).
    const Machine& machine(int k) {
        if (engine.away(k)) takeBack(k);
        if (owed >> k & 1) payOwed(k);
        return tasks[std::size_t(k)]->machine;
    }
    // Runs every booted machine that is neither parked at a port nor ended
    // (one handed a word, or between ports) to its next port operation, as
    // the router would when it needs the machine (for tests that compare
    // the machines themselves). Throws NetworkError as a turn would.
    void settleAll();
    // Machine runs done ahead of the router, on the engine's workers.
    std::uint64_t ranAhead() const { return engine.ranAhead(); }

    // ---- For traces: how far boot came, and where each machine stands ----
    // Machines 0 to started() - 1 have been started: boot starts them in
    // order, and one whose boot failed counts.
    int started() const {
        int k = 0;
        while (k < machines && tasks[std::size_t(k)]) ++k;
        return k;
    }
    // Where a started machine stands between the router's turns.
    struct Stand {
        enum Where { running, input, output, ended } where = running;
        Word at = 0;        // the port's address (input, output)
        Stop stop;          // how it ended (ended)
        bool handed = false;  // running: it was handed a word it has not run past yet
    };
    // Where machine k stands (taken back from the engine's workers first).
    Stand stand(int k) {
        if (engine.away(k)) takeBack(k);
        const Task& t = *tasks[std::size_t(k)];
        Stand s;
        if (t.asks()) {
            s.where = Stand::input;
            s.at = t.in.at;
        } else if (t.offers()) {
            s.where = Stand::output;
            s.at = t.offered().at;
        } else if (t.ended) {
            s.where = Stand::ended;
            s.stop = t.stop;
        } else {
            s.handed = t.handed();
        }
        return s;
    }
    // ---- End of the additions for traces ----

private:
    // What the router is doing, for reports.
    struct Doing {
        enum What { bootAddress, bootMinusOne, serve, takeX, takeY, deliverX, deliverY, wakeX, wakeY };
        What what;
        int sender = 0;  // whose turn it is
        Word dest = 0;   // the packet's destination
        std::string describe() const;
    };

    void settle(int k, Doing doing);
    Word take(int k, Doing doing);
    void give(int k, Word w, Doing doing);
    void hand(int k, Word w, Doing doing);
    void handOn(int k, Word w, Doing doing);
    // The run handOn started did not take w: it is handed over as usual.
    [[gnu::noinline]] void notTaken(int k, Word w, Doing doing);
    void advance(int k, Doing doing);
    void ran(int k);
    void payOwed(int k);
    // Machine k, whose memo fits and which asks, skips its next idle turn
    // if the memo is quiet.
    void replaysQuietly(int k);
    void forgetFits(std::uint64_t which) {
        fits &= ~which;
        replaysQuiet &= ~which;
    }
    void takeBack(int k);
    void start(int k);
    [[noreturn, gnu::noinline]] void stopped(int k, Doing doing) const;
    [[noreturn, gnu::noinline]] void inputStall(int k, Doing doing) const;
    [[noreturn, gnu::noinline]] void outputStall(int k, Doing doing) const;

    void forward(int i, Word addr, Word at);
    void deliver(int i, Word addr, Word at, Word x, Word y);
    // addr as a machine's index; reports a packet for no machine.
    int destination(int i, Word addr, Word at) const;
    [[noreturn, gnu::noinline]] void noDestination(int i, Word addr, Word at) const;
    void receive(int i);
    void store(int i, Word x, Word y);
    // The turn itself; true once the monitor has reported the final value,
    // which is then in `answer`. (A flag rather than an optional: the
    // router's loop tests it every turn, and a small record returned
    // through memory costs a store-to-load stall each time.)
    bool serve(int i);
    // The same, for a machine that does not skip its turn.
    bool takeTurn(int i);
    // Its turn when it asks for input; out of line, apart from the packets.
    [[gnu::noinline]] bool takeMinusOne(int i);
    bool idleCheck() {
        if (idle < idleLimit) [[likely]]
            return false;
        return networkIdle();
    }
    [[gnu::noinline]] bool networkIdle();

    // A machine that takes -1 on its turn and comes back to the same input
    // instruction, with the same relative base, having changed no cell (its
    // input cell held -1 already) and given no output, does exactly the same
    // at every later -1: it is quiet. Its idle turns only count, until the
    // router hands it another word. The next run after an idle -1 is a
    // probe: the machine counts its changes for it.
    // Instead of counting, the run may be recorded for a memo
    // (Machine::Memo): later idle runs that the memo fits are replayed from
    // it, not run, and a quiet memo fits the very run it was made from.
    // Machine k's probe is on while bit k of `probing` is set.
    struct Probe {
        Word at = 0, rb = 0;
        std::uint64_t changes = 0, steps = 0;  // the counts when it began
        bool counted = false;                  // the machine counted before it
    };
    // Whether machine k's turn is an idle one without a run: it is quiet,
    // or it replays a quiet memo (and is quiet from then on).
    bool skipsTurn(int k) const { return ((quiet | replaysQuiet) >> k) & 1; }
    // Counts the idle turns of the machines in `span` (`turns` of them),
    // which skip them.
    void quietTurns(std::uint64_t span, int turns);
    void probe(int k);
    void probed(int k);
    // Idle turns for the quiet machines from i on, at most `most` (at most
    // 50): how many, and which machines take them, in `span`.
    int quietRun(int i, int most, std::uint64_t& span) const;

    const Image& image;
    std::function<void(Word)> print;
    std::array<std::unique_ptr<Task>, machines> tasks;
    Engine engine;  // after the tasks: its workers stop before the tasks go
    bool portsAhead;  // the machines go on at ports (Engine::Options)
    bool compiled;    // their hot code is compiled (Engine::Options)
    Word idle = 0;
    Pair nat, old;
    Word answer = 0;
    std::uint64_t turnCount = 0;
    Observer* watcher = nullptr;
    bool skipping = true;
    std::uint64_t skipped = 0;
    std::uint64_t replayed = 0;
    std::uint64_t quiet = 0;  // bit k: machine k is quiet
    std::uint64_t fits = 0;   // bit k: machine k's memo fits its next idle run
    std::uint64_t replaysQuiet = 0;  // bit k: and that memo is quiet, and machine k asks (its box is empty)
    std::uint64_t owed = 0;          // bit k: machine k's quiet memo is yet to be replayed
    std::uint64_t probing = 0;  // bit k: machine k's next run is a probe
    std::array<Probe, machines> probes{};
    std::array<std::uint64_t, machines> quietSteps{};  // for traces: the steps of a quiet machine's idle turn
};
