// idle_memo.cpp: making the memo of a recorded idle run, and comparing the
// cells it read one by one where they are not one span.

#include "vm/idle_memo.hpp"

#include <algorithm>

#include "tuning.hpp"

void IdleMemo::start(Word ip, Word base, Word input) {
    valid = quiet = full = false;
    within = nullptr;
    at = ip;
    rb = base;
    target = input;
    reads = writes = 0;
    wait = tuning::recordAgain;
    noteWrite(input);  // the input's own write, which completing it makes
}

void IdleMemo::end(bool back, const Memory& mem, Word input) {
    valid = !full && back;
    if (!valid) return;
    // Replayed writes go straight into their cells, which must be dense
    // cells the machine has written (below the high-water mark; in the
    // shared layout, in pages it owns), so that they stay where they are.
    // A write to a far cell makes no memo.
    const Memory::Dense d = mem.dense();
    for (int k = 0; k < writes; ++k) {
        const auto u = std::uint64_t(wrote[k].addr);
        Word* const cell = u >= d.used ? nullptr : d.ownedOrNull(u);
        if (!cell) return void(valid = false);
        wrote[k].at = cell;
    }
    const auto bounds = [](const Cell* cells, int count, Word& low, Word& high) {
        low = high = count > 0 ? cells[0].addr : 0;
        for (int k = 1; k < count; ++k) {
            low = std::min(low, cells[k].addr);
            high = std::max(high, cells[k].addr);
        }
    };
    bounds(wrote, writes, lowest, highest);
    bounds(read, reads, readLowest, readHighest);
    // Reads likewise in the copied layout, where every one is dense; else
    // they are compared one by one, through Memory.
    spans = 0;
    const bool dense = d.layout() == Memory::Layout::copied &&
                       std::all_of(read, read + reads, [&](const Cell& c) { return std::uint64_t(c.addr) < d.used; });
    if (dense) {
        std::sort(read, read + reads, [](const Cell& a, const Cell& b) { return a.addr < b.addr; });
        for (int k = 0; k < reads; ++k) {
            words[k] = read[k].word;
            if (spans > 0 && read[k].addr == read[k - 1].addr + 1)
                ++span[spans - 1].count;
            else
                span[spans++] = {d.at<Memory::Layout::copied>(std::uint64_t(read[k].addr)), k, 1};
        }
    }
    after = input;
    for (int k = 0; k < writes; ++k) wrote[k].word = *wrote[k].at;
    // Quiet: run again on what it left, it would read what it read the
    // first time, so write the same words over themselves.
    quiet = after == target;
    for (int k = 0; k < reads && quiet; ++k) quiet = mem.read(read[k].addr) == read[k].word;
}

bool IdleMemo::readsFit(const Memory& mem) const {
    if (spans > 0) {
        for (int k = 0; k < spans; ++k) {
            const Span& run = span[k];
            if (std::memcmp(run.at, words + run.first, std::size_t(run.count) * sizeof(Word)) != 0) return false;
        }
        return true;
    }
    for (int k = 0; k < reads; ++k)
        if (mem.read(read[k].addr) != read[k].word) return false;
    return true;
}
