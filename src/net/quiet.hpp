// quiet.hpp: the quiet-machine set: which machines' idle turns the router
// counts without running them, and which idle runs it replays from memos.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "net/addresses.hpp"
#include "vm/task.hpp"

// A machine that takes -1 on its turn and comes back to the same input
// instruction, with the same relative base, having changed no cell (its
// input cell held -1 already) and given no output, does exactly the same at
// every later -1: it is quiet. Its idle turns only count, until the router
// hands it another word. The next run after an idle -1 is a probe: the
// machine counts its changes for it.
// Instead of counting, the run may be recorded for a memo (Machine::Memo):
// later idle runs that the memo fits are replayed from it, not run, and a
// quiet memo fits the very run it was made from. A quiet memo's replay is
// put off (owed) until the machine is needed again: its idle turns, that
// one and the later ones, only count.
//
// Bit k of each set is machine k's; the router tells the set of every event
// that bears on them, and the set keeps its rules.
class QuietSet {
public:
    // Whether idle turns are skipped and replayed at all (Network::skipQuiet).
    void skipIdle(bool on) { skipping_ = on; }
    // A trace sees every run: memos are neither recorded nor replayed.
    void watched(bool on) { watched_ = on; }

    // Whether machine k's turn is an idle one without a run: it is quiet,
    // or it replays a quiet memo (and is quiet from then on).
    bool skips(int k) const { return ((quiet_ | replaysQuiet_) >> k) & 1; }
    // Idle turns for the skipping machines from i on, at most `most` (at
    // most net::machines): how many, and which machines take them, in `span`.
    int skippingRun(int i, int most, std::uint64_t& span) const {
        // The skipping machines from i on to the last (no bit above it is
        // ever set), and if all of them skip, on from machine 0.
        const std::uint64_t skippable = quiet_ | replaysQuiet_;
        const int toEnd = net::machines - i;
        int run = std::countr_one(skippable >> i);
        if (run == toEnd) run += std::countr_one(skippable);
        run = std::min(run, most);
        span = run <= toEnd ? bits(i, run) : bits(i, toEnd) | bits(0, run - toEnd);
        return run;
    }
    // The machines in `span` (`turns` of them) skip their idle turns.
    void skipTurns(std::uint64_t span, int turns) {
        skipped_ += std::uint64_t(turns);
        std::uint64_t replays = replaysQuiet_ & span;
        if (replays == 0) return;
        owed_ |= replays;
        quiet_ |= replays;
        forgetFits(replays);
        for (; replays != 0; replays &= replays - 1) ++replayed_;  // a few at a time
    }
    // The instructions of quiet machine k's idle turn, for traces.
    std::uint64_t idleSteps(int k) const { return idleSteps_[std::size_t(k)]; }

    // After each run of machine k that the router waited for or took back.
    void ran(int k, Task& task) {
        if (probing_ >> k & 1) [[unlikely]]
            probed(k, task);
        // Its memory changes only when it runs: a memo that fits now fits at
        // its next idle turn, unless it is handed a word before. (A run just
        // recorded fits its own memo if that is quiet.)
        const std::uint64_t bit = std::uint64_t(1) << k;
        forgetFits(bit);
        if (memos() && task.in.parked && task.machine.idleRunFits()) {
            fits_ |= bit;
            if (task.asks()) replaysQuietly(k, task.machine);
        }
    }
    // Machine k's box is empty after its packet: it may ask at its next
    // idle turn, which its memo may fit.
    void sent(int k, const Task& task) {
        if (fits_ >> k & 1 && task.asks()) replaysQuietly(k, task.machine);
    }
    // Machine k asks for input on its turn and is to take -1. When its memo
    // fits, its idle run is replayed instead, and this returns true.
    // Otherwise its run is recorded for a memo, where it may make one, or
    // probed, where it may be quiet.
    bool idleRun(int k, Task& task) {
        Machine& m = task.machine;
        const std::uint64_t bit = std::uint64_t(1) << k;
        if (fits_ & bit) {  // a memo that is not quiet, or not yet known to be
            forgetFits(bit);
            if (m.replayIdleRun()) quiet_ |= bit;
            ++skipped_;
            ++replayed_;
            return true;
        }
        if (memos() && m.mayRecord()) {
            m.recordIdleRun();
        } else if (skipping_ && !m.inputChanges(-1)) {
            // A machine whose -1 changes its input cell is not quiet this
            // time: no need to count its run.
            probe(k, task);
        }
        return false;
    }
    // Machine k is being handed a word: no longer quiet, nor does a memo
    // fit; a replay owed is made first.
    void handing(int k, Machine& m) {
        if (owes(k)) [[unlikely]]
            pay(k, m);
        quiet_ &= ~(std::uint64_t(1) << k);
        forgetFits(std::uint64_t(1) << k);
    }
    // Machine k took a word queued for it in its run: no longer quiet.
    void tookQueued(int k) { quiet_ &= ~(std::uint64_t(1) << k); }

    // Whether machine k's quiet memo is yet to be replayed; the replay.
    bool owes(int k) const { return owed_ >> k & 1; }
    void pay(int k, Machine& m) {
        owed_ &= ~(std::uint64_t(1) << k);
        m.replayIdleRun();
    }

    // Idle turns counted without running their machine, and those of them
    // whose run was replayed from a memo.
    std::uint64_t skipped() const { return skipped_; }
    std::uint64_t replayed() const { return replayed_; }

private:
    struct Probe {
        Word at = 0, rb = 0;
        std::uint64_t changes = 0, steps = 0;  // the counts when it began
        bool counted = false;                  // the machine counted before it
    };

    // Machines `from` to from + n - 1 (n at most 64 - from).
    static std::uint64_t bits(int from, int n) { return ((std::uint64_t(1) << n) - 1) << from; }
    bool memos() const { return skipping_ && !watched_; }
    void forgetFits(std::uint64_t which) {
        fits_ &= ~which;
        replaysQuiet_ &= ~which;
    }
    // Machine k, whose memo fits and which asks, skips its next idle turn
    // if the memo is quiet.
    void replaysQuietly(int k, const Machine& m) {
        if (m.memoQuiet()) replaysQuiet_ |= std::uint64_t(1) << k;
    }
    // Machine k was handed -1 on its turn: its next run tells whether it is
    // quiet.
    void probe(int k, Task& task) {
        Machine& m = task.machine;
        probes_[std::size_t(k)] = {task.in.at, m.rb, m.changes(), m.steps(), m.countsSteps()};
        probing_ |= std::uint64_t(1) << k;
        m.countSteps(true);
    }
    [[gnu::noinline]] void probed(int k, Task& task);

    bool skipping_ = true;
    bool watched_ = false;
    std::uint64_t skipped_ = 0;
    std::uint64_t replayed_ = 0;
    std::uint64_t quiet_ = 0;         // bit k: machine k is quiet
    std::uint64_t fits_ = 0;          // bit k: machine k's memo fits its next idle run
    std::uint64_t replaysQuiet_ = 0;  // bit k: and that memo is quiet, and machine k asks (its box is empty)
    std::uint64_t owed_ = 0;          // bit k: machine k's quiet memo is yet to be replayed
    std::uint64_t probing_ = 0;       // bit k: machine k's next run is a probe
    std::array<Probe, net::machines> probes_{};
    std::array<std::uint64_t, net::machines> idleSteps_{};  // for traces: the steps of a quiet machine's idle turn
};
