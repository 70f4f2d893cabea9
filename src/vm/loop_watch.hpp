// loop_watch.hpp: the watch for endless loops, part of the machine
// (machine.hpp): its phases and its journal, which the interpreter fills.
//
// A machine that comes back to an exact earlier state (ip, relative base and
// every cell) without a port operation repeats itself for ever. Comparing
// whole states is costly, so the watch works in windows: at a window's
// start it notes ip and the relative base; in the window every write that
// changes a cell updates a print of memory's changes and is noted in a
// journal; at every jump the state is compared with the start's, and when
// ip, base and print agree, the journal says exactly whether memory does.
// A repetition whose period is no longer than a window is found in it.
// Windows double in length, with unwatched stretches between them that
// grow with them, so that any period is found within a small multiple of
// itself, and watching, which costs a little at each jump and more at each
// change, takes a small part of a long run's time.
//
// The watch is kept across runs and restarted at each port operation; it
// measures a run in work: one for each jump or run over zero cells, and
// one more for every tuning::longRunCells cells of a long run of
// instructions before it, so that a long pass costs about as much as many
// short ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "mem/memory.hpp"
#include "tuning.hpp"
#include "isa/word.hpp"

struct LoopWatch {
    // A write the watch notes in its journal.
    struct Change {
        Word addr;
        Word old;  // the cell's word before the write
    };

    bool on = false;          // in a window
    std::uint64_t left = 0;   // work before the stretch or window ends
    std::uint64_t window = 0; // work of the next window, or of this one
    Word ip = 0, rb = 0;      // the state at the window's start
    // Since the window's start: the writes that changed a cell, and the
    // sum over them of (new - old) * key(address), which is 0 whenever
    // memory is as it was then (and, by chance, very rarely otherwise).
    std::uint64_t writes = 0, print = 0;
    // The changes, in order, into journal; `logged` of them kept, all of
    // them when logged == writes.
    std::uint64_t logged = 0;
    std::unique_ptr<Change[]> journal;
    std::size_t journalSize = 0;

    LoopWatch() { restart(); }

    // The key by which a changed cell enters the print: the address mixed
    // with a number drawn once for the process, so that no image can choose
    // changes that leave the print unmoved. Reports never depend on it: a
    // match of the print is only a reason to compare memory exactly.
    static std::uint64_t printKey(Word addr) { return std::uint64_t(addr) ^ printSeed; }
    static const std::uint64_t printSeed;

    // At every port operation: so only what a window does not set afresh.
    void restart() {
        on = false;
        left = tuning::unwatchedWork;
        window = tuning::firstWindowWork;
        if (journalSize > tuning::keptJournalChanges) [[unlikely]] {
            journal.reset();
            journalSize = 0;
        }
    }
    // Counts `done` work off the phase.
    void spend(std::uint64_t done) { left = done >= left ? 0 : left - done; }
    // At the end of the phase, the next one: a window from ip and rb, or
    // the stretch after the window that `watching` says was open.
    void nextPhase(bool watching, Word at, Word base) {
        if (left != 0) return;
        if (watching)
            close();
        else
            open(at, base);
    }
    // The work done since the last port operation, as the watch counts it
    // off its first, unwatched phase; past that phase, at least that much.
    std::uint64_t sincePort() const {
        if (on || window != tuning::firstWindowWork) return tuning::unwatchedWork;
        return tuning::unwatchedWork - std::min(left, tuning::unwatchedWork);
    }

private:
    void open(Word at, Word base);
    void close();
};

// Whether every cell in `log` (changes in the order they were made) holds
// again the word it held before its first change.
bool memoryAsLogged(const Memory& mem, const LoopWatch::Change* log, std::size_t count);
