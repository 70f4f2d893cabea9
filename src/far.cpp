// far.cpp: inserting into the far-cell map, growing it, and its ordered
// index of the keys that hold something.

#include "far.hpp"

#include <sys/random.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "budget.hpp"

namespace {

constexpr std::size_t firstCapacity = 16;
// Bytes an index entry is counted as: a tree node and its allocator's share.
constexpr std::size_t indexEntryBytes = 48;

// An odd multiplier with its top bit set: near 2^64 times a random
// fraction, which spreads a progression of keys as the golden ratio's does.
std::uint64_t drawMultiplier() {
    std::uint64_t drawn = 0;
    if (getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) != sizeof drawn) drawn = 0x9E3779B97F4A7C15u;
    return drawn | 1 | (std::uint64_t(1) << 63);
}

// Slots at most half full: short probes for found and missing keys alike.
constexpr bool tooFull(std::size_t count, std::size_t capacity) { return 2 * count > capacity; }

}  // namespace

FarCells::FarCells() : multiplier_(drawMultiplier()) {
    if (!budget::take(firstCapacity * sizeof(Slot))) throw std::bad_alloc();
    charged_ = firstCapacity * sizeof(Slot);
    slots_.reset(new Slot[firstCapacity]);
    capacity_ = firstCapacity;
}

FarCells::~FarCells() { budget::give(charged_); }

void FarCells::set(Word key, Word value) {
    for (std::size_t i = slot(key);;) {
        if (slots_[i].key == key) {
            if (index_) reindex(slots_[i].value != 0, key, value != 0);
            slots_[i].value = value;
            return;
        }
        if (slots_[i].key == 0) {
            if (value == 0) return;
            if (tooFull(count_ + 1, capacity_)) {
                grow();
                set(key, value);
                return;
            }
            if (index_) reindex(false, key, true);
            slots_[i] = {key, value};
            ++count_;
            return;
        }
        i = (i + 1) & (capacity_ - 1);
    }
}

// Doubling keeps the table between a quarter and half full, and the cells
// are moved about once each on the way.
void FarCells::grow() {
    const std::size_t capacity = 2 * capacity_;
    const std::size_t bytes = capacity * sizeof(Slot);
    if (!budget::take(bytes)) throw std::bad_alloc();
    Slot* fresh = new (std::nothrow) Slot[capacity];
    if (!fresh) {
        budget::give(bytes);
        throw std::bad_alloc();
    }
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::unique_ptr<Slot[]>(fresh));
    const std::size_t oldCapacity = std::exchange(capacity_, capacity);
    --shift_;
    budget::give(oldCapacity * sizeof(Slot));
    charged_ += bytes - oldCapacity * sizeof(Slot);
    for (std::size_t k = 0; k < oldCapacity; ++k) {
        if (old[k].key == 0) continue;
        std::size_t i = slot(old[k].key);
        while (slots_[i].key != 0) i = (i + 1) & (capacity_ - 1);
        slots_[i] = old[k];
    }
}

void FarCells::reindex(bool nonZeroBefore, Word key, bool nonZeroAfter) {
    if (nonZeroBefore == nonZeroAfter) return;
    answered_ = false;
    if (nonZeroAfter) {
        if (!budget::take(indexEntryBytes)) throw std::bad_alloc();
        try {
            index_->insert(std::uint64_t(key));
        } catch (...) {
            budget::give(indexEntryBytes);
            throw;
        }
        charged_ += indexEntryBytes;
    } else {
        index_->erase(std::uint64_t(key));
        budget::give(indexEntryBytes);
        charged_ -= indexEntryBytes;
    }
}

std::optional<Word> FarCells::nextNonZero(Word from) const {
    if (count_ == 0) return std::nullopt;
    if (!index_) {
        // Built once; without memory for it, the search looks at every slot.
        std::size_t entries = 0;
        for (std::size_t i = 0; i < capacity_; ++i) entries += slots_[i].key != 0 && slots_[i].value != 0;
        std::unique_ptr<std::set<std::uint64_t>> index;
        if (budget::take(entries * indexEntryBytes)) {
            try {
                // Sorted first, so that each key goes in at the end.
                std::vector<std::uint64_t> keys;
                keys.reserve(entries);
                for (std::size_t i = 0; i < capacity_; ++i)
                    if (slots_[i].key != 0 && slots_[i].value != 0) keys.push_back(std::uint64_t(slots_[i].key));
                std::sort(keys.begin(), keys.end());
                index = std::make_unique<std::set<std::uint64_t>>();
                for (const std::uint64_t key : keys) index->insert(index->end(), key);
            } catch (const std::bad_alloc&) {
                index.reset();
            }
            if (index) {
                index_ = std::move(index);
                charged_ += entries * indexEntryBytes;
            } else {
                budget::give(entries * indexEntryBytes);
            }
        }
        if (!index_) {
            std::optional<std::uint64_t> best;
            for (std::size_t i = 0; i < capacity_; ++i) {
                if (slots_[i].key == 0 || slots_[i].value == 0) continue;
                const std::uint64_t distance = std::uint64_t(slots_[i].key) - std::uint64_t(from);
                if (!best || distance < *best) best = distance;
            }
            if (!best) return std::nullopt;
            return plus(from, Word(*best));
        }
    }
    if (index_->empty()) return std::nullopt;
    if (answered_ && askedFrom_ == from) return answer_;
    auto at = index_->lower_bound(std::uint64_t(from));
    if (at == index_->end()) at = index_->begin();
    answered_ = true;
    askedFrom_ = from;
    answer_ = Word(*at);
    return answer_;
}
