// loop_watch.hpp: the watch for endless loops, part of the machine
// (machine.hpp): its phases and its journal, which the interpreter fills.
//
// A machine that comes back to an exact earlier state (ip, relative base and
// every cell) without a port operation repeats itself for ever. Comparing
// whole states is costly, so the watch works in windows: at a window's
// start it notes ip and the relative base; in the window every write that
// changes a cell updates a print of memory's changes, and the journal keeps
// each changed cell's word from the window's start; at every jump the state
// is compared with the start's, and when ip, base and print agree, the
// journal says exactly whether memory does.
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

// The cells changed since a window began, each with the word it held then
// (its first old word, however often it changed since): so a loop that
// changes k cells is confirmed with O(k) memory, however many writes its
// period takes. A table found by address, cleared at once when a window
// opens (each slot carries the window it was filled in), and the list of
// the cells in the order they were first changed. It notes at most
// tuning::journalCells cells; one that ran out of room, or of memory, is of
// no more use in its window.
class Journal {
public:
    struct Change {
        Word addr;
        Word old;  // the cell's word when the window began
    };
    // Empties it for a window that opens.
    void open();
    // The cell at addr held `old` just before a write changed it. A loop
    // writes the same few cells again and again: those it noted last, by
    // their address's low bits, it finds without the table.
    void note(Word addr, Word old) {
        Word& last = recent_[std::uint64_t(addr) % recentCells];
        if (last == addr || full_) return;
        last = addr;
        for (std::size_t i = slotOf(addr);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.window != window_) return add(i, addr, old);
            if (s.addr == addr) return;
        }
    }
    // Whether it has every cell changed since the window began.
    bool complete() const { return !full_; }
    // Whether every cell it has holds again the word it held then.
    bool holdsAgain(const Memory& mem) const;
    // Gives back a table larger than `cells` cells.
    void trim(std::size_t cells);

private:
    struct Slot {
        Word addr;
        std::uint64_t window;  // the window it was filled in; 0: never
    };
    std::size_t slotOf(Word addr) const {
        return std::size_t(((std::uint64_t(addr) ^ seed) * 0x9e3779b97f4a7c15u) >> shift_) & mask_;
    }
    [[gnu::noinline]] void add(std::size_t slot, Word addr, Word old);
    // The first slot from addr's that is free in this window.
    std::size_t freeSlot(Word addr) const {
        std::size_t i = slotOf(addr);
        while (slots_[i].window == window_) i = (i + 1) & mask_;
        return i;
    }
    bool grow();
    static const std::uint64_t seed;  // drawn for the process: no image chooses crowded slots
    static constexpr std::size_t recentCells = 8;
    Word recent_[recentCells] = {1, 2, 3, 4, 5, 6, 7, 8};  // [k]: k + 1 when none (no address of k's)
    std::unique_ptr<Slot[]> slots_;    // twice as many as cells_ has room for
    std::unique_ptr<Change[]> cells_;
    std::size_t room_ = 0, count_ = 0, mask_ = 0;
    int shift_ = 63;
    std::uint64_t window_ = 0;
    bool full_ = true;
};

struct LoopWatch {
    bool on = false;          // in a window
    std::uint64_t left = 0;   // work before the stretch or window ends
    std::uint64_t window = 0; // work of the next window, or of this one
    Word ip = 0, rb = 0;      // the state at the window's start
    // Since the window's start: the writes that changed a cell, and the
    // sum over them of (new - old) * key(address), which is 0 whenever
    // memory is as it was then (and, by chance, very rarely otherwise).
    std::uint64_t writes = 0, print = 0;
    // The cells they changed.
    Journal journal;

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
        journal.trim(tuning::keptJournalCells);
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

