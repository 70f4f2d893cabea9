// far.hpp: the cells of a machine's memory outside its dense range, far out
// or below 0, in a hash map that grows with the cells written, never with
// their distance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "word.hpp"

// An open-addressing hash map with linear probing. Key 0 marks a free slot,
// which is safe because address 0 is always dense. Storing 0 in a missing
// cell creates nothing: it reads 0 either way.
//
// The hash multiplier is drawn for each map, so that no image can choose
// addresses that all land in one slot of a multiplier it knows; nothing
// that is printed depends on it.
class FarCells {
public:
    FarCells();
    ~FarCells();
    FarCells(const FarCells&) = delete;
    FarCells& operator=(const FarCells&) = delete;

    Word get(Word key) const {
        for (std::size_t i = slot(key);;) {
            if (slots_[i].key == key) return slots_[i].value;
            if (slots_[i].key == 0) return 0;
            i = (i + 1) & (capacity_ - 1);
        }
    }
    // Throws std::bad_alloc when the map must grow and cannot, or the memory
    // budget (budget.hpp) does not allow it.
    void set(Word key, Word value);
    std::size_t size() const { return count_; }
    // The bytes the map holds.
    std::size_t bytes() const { return charged_; }

    // The first key from `from` upwards, as unsigned numbers wrapping from
    // 2^64 - 1 to 0, whose cell holds a non-zero word; none if no cell does.
    // Keeps an ordered index of such keys from its first use on, so that
    // each search costs O(log n).
    std::optional<Word> nextNonZero(Word from) const;

private:
    struct Slot {
        Word key = 0;
        Word value = 0;
    };
    // The slot a key starts its probe at.
    std::size_t slot(Word key) const {
        // Multiplicative hashing: the product's top bits. Keys in arithmetic
        // progression, the common case, spread evenly over the slots.
        return std::size_t((std::uint64_t(key) * multiplier_) >> shift_);
    }
    void grow();
    void reindex(bool nonZeroBefore, Word key, bool nonZeroAfter);

    std::unique_ptr<Slot[]> slots_;
    std::size_t capacity_ = 0;  // a power of two
    unsigned shift_ = 64 - 4;   // 64 - log2(capacity_)
    std::size_t count_ = 0;
    mutable std::size_t charged_ = 0;  // bytes taken from the budget
    std::uint64_t multiplier_;  // odd, drawn for each map
    // The non-zero keys in order, once nextNonZero has been asked, and its
    // last answer, which holds until the index changes: a loop passing
    // through the same zero cell asks the same question each time.
    mutable std::unique_ptr<std::set<std::uint64_t>> index_;
    mutable bool answered_ = false;
    mutable Word askedFrom_ = 0, answer_ = 0;
};
