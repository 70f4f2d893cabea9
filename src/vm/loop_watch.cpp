// loop_watch.cpp: the watch for endless loops: opening and closing its
// windows, and the exact comparison of memory against its journal.

#include "vm/loop_watch.hpp"

#include <sys/random.h>

#include <algorithm>
#include <new>
#include <vector>

const std::uint64_t LoopWatch::printSeed = [] {
    std::uint64_t seed = 0x5bd1e9955bd1e995u;
    std::uint64_t drawn = 0;
    if (getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) == sizeof drawn) seed ^= drawn;
    return seed;
}();

void LoopWatch::open(Word at, Word base) {
    const std::uint64_t room = std::min(window / 4 + 64, tuning::journalChanges);
    if (journalSize < room) {
        journal.reset(new (std::nothrow) Change[room]);
        journalSize = journal ? room : 0;
    }
    on = true;
    left = window;
    ip = at;
    rb = base;
    writes = print = logged = 0;
}

void LoopWatch::close() {
    // The stretch before the next window is some times as long as that
    // window when the machine writes much (a change costs the watch about
    // as much as a few jumps' worth of work), and shorter as it writes
    // less: a loop that changes nothing is watched all the time, since
    // that costs next to nothing.
    on = false;
    window = std::min(2 * window, tuning::longestWindowWork);
    left = std::min(tuning::longestStretch * window, tuning::changeWork * writes);
}

bool memoryAsLogged(const Memory& mem, const LoopWatch::Change* log, std::size_t count) {
    try {
        std::vector<LoopWatch::Change> first(log, log + count);
        std::stable_sort(first.begin(), first.end(),
                         [](const LoopWatch::Change& a, const LoopWatch::Change& b) { return a.addr < b.addr; });
        for (std::size_t k = 0; k < first.size(); ++k) {
            if (k > 0 && first[k].addr == first[k - 1].addr) continue;  // a later change of the same cell
            if (mem.read(first[k].addr) != first[k].old) return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;  // cannot tell; the machine runs on
    }
}
