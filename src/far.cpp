// far.cpp: inserting into the far-cell map and growing it.

#include "far.hpp"

#include <utility>

FarCells::FarCells() : slots_(new Slot[16]), mask_(15), shift_(64 - 4) {}

void FarCells::set(Word key, Word value) {
    for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
        if (slots_[i].key == key) {
            slots_[i].value = value;
            return;
        }
        if (slots_[i].key == 0) {
            if (value == 0) return;
            if (2 * (count_ + 1) > mask_ + 1) {  // keep the table at most half full
                grow();
                set(key, value);
                return;
            }
            slots_[i] = {key, value};
            ++count_;
            return;
        }
    }
}

void FarCells::grow() {
    const std::size_t capacity = 2 * (mask_ + 1);
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::unique_ptr<Slot[]>(new Slot[capacity]));
    const std::size_t oldCapacity = mask_ + 1;
    mask_ = capacity - 1;
    --shift_;
    for (std::size_t k = 0; k < oldCapacity; ++k) {
        if (old[k].key == 0) continue;
        std::size_t i = slot(old[k].key);
        while (slots_[i].key != 0) i = (i + 1) & mask_;
        slots_[i] = old[k];
    }
}
