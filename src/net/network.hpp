// network.hpp: the network of fifty machines as its users see it: boot it,
// route its turns, watch it; it composes the router (router.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "image/image.hpp"
#include "isa/word.hpp"
#include "net/addresses.hpp"
#include "net/engine.hpp"
#include "net/observer.hpp"
#include "net/report.hpp"
#include "net/router.hpp"
#include "vm/machine.hpp"

class Network {
public:
    static constexpr int machines = net::machines;
    static constexpr Word monitor = net::monitor;

    // `print` receives every value the monitor reports, as it arises. The
    // engine runs the machines (engine.hpp); its options change how fast,
    // never what is printed or reported.
    Network(const Image& image, std::function<void(Word)> print, Engine::Options engine = {})
        : router(image, std::move(print), engine) {}

    // Starts machines 0 to 49 in order, each taking its address and -1.
    void boot() { router.boot(); }
    // Serves machine i for one turn and runs the monitor's idle check;
    // returns the final value once the monitor reports it.
    std::optional<Word> turn(int i) {
        if (router.serve(i)) return router.answer();
        return std::nullopt;
    }
    // Turns in the order 0, 1, ... 49, 0, ... until the final report.
    Word route() { return *route(~std::uint64_t(0)); }
    // The same, but stops after `turnLimit` turns in all, returning none.
    std::optional<Word> route(std::uint64_t turnLimit) {
        if (router.route(turnLimit)) return router.answer();
        return std::nullopt;
    }

    // Whether idle turns of quiet machines are counted without running
    // them, and idle runs replayed from memos (Machine::Memo) where they
    // fit (on by default; the results are the same either way, which the
    // tests hold against each other). Off, every idle turn runs its machine.
    void skipQuiet(bool on) { router.skipQuiet(on); }
    // Idle turns counted so, without running their machine.
    std::uint64_t skippedTurns() const { return router.quietSet().skipped(); }
    // Those of them whose run was replayed from a memo.
    std::uint64_t replayedTurns() const { return router.quietSet().replayed(); }

    Word idleTurns() const { return router.idleTurns(); }

    // Tells `observer` (which must outlive the network) of every event from
    // now on, and has the machines count their instructions; before boot.
    void observe(Observer* observer) { router.observe(observer); }
    // Machines tell `hook` before each instruction (Router::debug); before boot.
    void debug(StepHook* hook) { router.debug(hook); }
    // The monitor's stored packet, and its idle turns in a row.
    Monitor::Pair stored() const { return router.stored(); }
    // The router turns served so far.
    std::uint64_t turns() const { return router.turns(); }
    // Machine k, once booted (taken back from the engine's workers first).
    const Machine& machine(int k) { return router.machine(k); }
    // Runs every booted machine that is neither parked at a port nor ended
    // (one handed a word, or between ports) to its next port operation, as
    // the router would when it needs the machine (for tests that compare
    // the machines themselves). Throws NetworkError as a turn would.
    void runAllToPorts() { router.runAllToPorts(); }
    // Machine runs done ahead of the router, on the engine's workers.
    std::uint64_t ranAhead() const { return router.ranAhead(); }
    std::uint64_t spareRuns() const { return router.spareRuns(); }

    // For traces: machines 0 to started() - 1 have been started (boot
    // starts them in order, and one whose boot failed counts), and where
    // a started machine stands between the router's turns.
    int started() const { return router.started(); }
    using Stand = Router::Stand;
    Stand stand(int k) { return router.stand(k); }

private:
    Router router;
};
