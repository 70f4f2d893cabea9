// loop_watch.cpp: the watch for endless loops: opening and closing its
// windows, and the journal of the cells changed in one, which confirms a
// repetition exactly.

#include "vm/loop_watch.hpp"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <new>

const std::uint64_t LoopWatch::printSeed = [] {
    std::uint64_t seed = 0x5bd1e9955bd1e995u;
    std::uint64_t drawn = 0;
    if (getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) == sizeof drawn) seed ^= drawn;
    return seed;
}();

const std::uint64_t Journal::seed = LoopWatch::printSeed * 0x9e3779b97f4a7c15u;

void Journal::open() {
    ++window_;
    count_ = 0;
    full_ = false;
    for (std::size_t k = 0; k < recentCells; ++k) recent_[k] = Word(k + 1);
    if (room_ == 0 && !grow()) full_ = true;
}

void Journal::add(std::size_t slot, Word addr, Word old) {
    if (count_ == room_) {
        if (!grow()) {
            full_ = true;
            return;
        }
        slot = freeSlot(addr);
    }
    slots_[slot] = {addr, window_};
    cells_[count_++] = {addr, old};
}

// Twice the room (the first time, a little), up to tuning::journalCells;
// false, changing nothing, when it has that already or no memory for more.
bool Journal::grow() {
    const std::size_t room = room_ == 0 ? 64 : 2 * room_;
    if (room > tuning::journalCells) return false;
    std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[2 * room]);
    std::unique_ptr<Change[]> cells(new (std::nothrow) Change[room]);
    if (!slots || !cells) return false;
    for (std::size_t i = 0; i < 2 * room; ++i) slots[i] = {0, 0};
    std::copy(cells_.get(), cells_.get() + count_, cells.get());
    slots_ = std::move(slots);
    cells_ = std::move(cells);
    room_ = room;
    mask_ = 2 * room - 1;
    shift_ = 64 - std::countr_zero(2 * room);
    // The cells noted so far, in their new slots; the window stays.
    for (std::size_t k = 0; k < count_; ++k) slots_[freeSlot(cells_[k].addr)] = {cells_[k].addr, window_};
    return true;
}

bool Journal::holdsAgain(const Memory& mem) const {
    for (std::size_t k = 0; k < count_; ++k)
        if (mem.read(cells_[k].addr) != cells_[k].old) return false;
    return true;
}

void Journal::trim(std::size_t cells) {
    if (room_ <= cells) return;
    slots_.reset();
    cells_.reset();
    room_ = count_ = mask_ = 0;
    shift_ = 63;
    full_ = true;
}

void LoopWatch::open(Word at, Word base) {
    journal.open();
    on = true;
    left = window;
    ip = at;
    rb = base;
    writes = print = 0;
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
