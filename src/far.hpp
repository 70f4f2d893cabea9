// far.hpp: the cells of a machine's memory outside its dense range, far out
// or below 0, in a hash map that grows with the cells written, never with
// their distance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "word.hpp"

// An open-addressing hash map with linear probing. Key 0 marks a free slot,
// which is safe because address 0 is always dense. Storing 0 in a missing
// cell creates nothing: it reads 0 either way.
class FarCells {
public:
    FarCells();
    Word get(Word key) const {
        for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return slots_[i].value;
            if (slots_[i].key == 0) return 0;
        }
    }
    // Throws std::bad_alloc when the map must grow and cannot.
    void set(Word key, Word value);
    std::size_t size() const { return count_; }
    template <class F>
    void forEach(F f) const {
        for (std::size_t i = 0; i <= mask_; ++i)
            if (slots_[i].key != 0) f(slots_[i].key, slots_[i].value);
    }

private:
    struct Slot {
        Word key = 0;
        Word value = 0;
    };
    std::size_t slot(Word key) const { return std::size_t((std::uint64_t(key) * 0x9E3779B97F4A7C15u) >> shift_); }
    void grow();

    std::unique_ptr<Slot[]> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
    unsigned shift_ = 0;
};
