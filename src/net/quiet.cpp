// quiet.cpp: the rules of the quiet-machine shortcut: which machines'
// idle turns the router counts without running them, and which it replays.

#include <algorithm>
#include <bit>

#include "net/network.hpp"

// A quiet memo's replay is put off until the machine is needed again: its
// idle turns, that one and the later ones, only count.
void Network::payOwed(int k) {
    owed &= ~(std::uint64_t(1) << k);
    tasks[k]->machine.replayIdleRun();
}

void Network::quietTurns(std::uint64_t span, int turns) {
    skipped += std::uint64_t(turns);
    std::uint64_t replays = replaysQuiet & span;
    if (replays == 0) return;
    owed |= replays;
    quiet |= replays;
    forgetFits(replays);
    for (; replays != 0; replays &= replays - 1) ++replayed;  // a few at a time
}

// Machine k was handed -1 on its turn: its next run tells whether it is quiet.
void Network::probe(int k) {
    Machine& m = tasks[k]->machine;
    probes[k] = {tasks[k]->in.at, m.rb, m.changes(), m.steps(), m.countsSteps()};
    probing |= std::uint64_t(1) << k;
    m.countSteps(true);
}

void Network::probed(int k) {
    Probe& p = probes[k];
    probing &= ~(std::uint64_t(1) << k);
    Task& task = *tasks[k];
    Machine& m = task.machine;
    if (!task.ended && task.asks() && task.in.at == p.at && m.rb == p.rb && m.changes() == p.changes) {
        quiet |= std::uint64_t(1) << k;
        quietSteps[k] = m.steps() - p.steps;
    }
    m.countSteps(p.counted);
}

namespace {

// Machines `from` to from + n - 1 (n at most 64 - from).
std::uint64_t bits(int from, int n) { return ((std::uint64_t(1) << n) - 1) << from; }

}  // namespace

int Network::quietRun(int i, int most, std::uint64_t& span) const {
    // The skipping machines from i on to machine 49 (no bit above 49 is
    // ever set), and if all of them skip, on from machine 0.
    const std::uint64_t skippable = quiet | replaysQuiet;
    const int toEnd = machines - i;
    int run = std::countr_one(skippable >> i);
    if (run == toEnd) run += std::countr_one(skippable);
    run = std::min(run, most);
    span = run <= toEnd ? bits(i, run) : bits(i, toEnd) | bits(0, run - toEnd);
    return run;
}
