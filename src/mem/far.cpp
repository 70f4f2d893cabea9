// far.cpp: the far cells' hash table (placing, growing, removing), their
// dense blocks, and the ordered index of the keys that hold something.

#include "mem/far.hpp"

#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t firstCapacity = 16;
// Bytes an index entry is counted as: a tree node and its allocator's share.
constexpr std::size_t indexEntryBytes = 48;

// Tables of this size or more are mapped from the system and given back to
// it when the table grows: the allocator would keep a freed one for later,
// and memory kept so counts against the process (and its control group)
// but not against the budget, which could let the system kill a process
// the budget should have stopped in time. Smaller ones come from the
// allocator: mapping and unmapping the many small tables of machines
// growing side by side stalls every thread on the mapping lock.
constexpr std::size_t mappedBytes = std::size_t(1) << 20;

// Tables below this size double as they grow, where memory hardly matters
// and moving every entry half as often does; larger ones grow by half.
constexpr std::size_t doublingBytes = std::size_t(1) << 19;

void* allocateZeroed(std::size_t bytes) {
    if (bytes < mappedBytes) return std::calloc(bytes, 1);
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    // In large pages where the system has them: the slots are used all
    // over, at random, and with small pages nearly every use of a large
    // table would also miss the processor's cache of page translations.
    madvise(mapped, bytes, MADV_HUGEPAGE);
    // Zeroed already, but written once in order: the slots are used all
    // over, and a page first read and then written would be faulted in
    // twice, at random.
    std::memset(mapped, 0, bytes);
    return mapped;
}

void release(void* memory, std::size_t bytes) {
    if (!memory) return;
    if (bytes < mappedBytes)
        std::free(memory);
    else
        munmap(memory, bytes);
}

}  // namespace

std::uint64_t drawMultiplier() {
    // One draw from the system for the process (two tables a machine made
    // a hundred system calls, a tenth of the program's start-up); each
    // table's multiplier follows from it and the table's number through
    // splitmix64's mixer, as unknown to an image as the draw itself.
    static const std::uint64_t drawn = [] {
        std::uint64_t word = 0;
        if (getrandom(&word, sizeof word, GRND_NONBLOCK) != sizeof word) word = 0x2545F4914F6CDD1Du;
        return word;
    }();
    static std::atomic<std::uint64_t> tables{0};
    std::uint64_t z = drawn + (tables.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    return z | 1 | (std::uint64_t(1) << 63);
}

// ---- The table ------------------------------------------------------------

template <class V>
void KeyTable<V>::place(Slot* slots, std::size_t capacity, const Slot& entry) const {
    std::size_t i = home(entry.key, capacity);
    while (slots[i].key != 0) i = i + 1 == capacity ? 0 : i + 1;
    slots[i] = entry;
}

template <class V>
KeyTable<V>::~KeyTable() {
    release(slots_, bytes_);
    budget::give(bytes_);
}

template <class V>
void KeyTable<V>::rehash(std::size_t capacity) {
    const std::size_t bytes = capacity * sizeof(Slot);
    if (!budget::take(bytes)) throw std::bad_alloc();
    Slot* const slots = static_cast<Slot*>(allocateZeroed(bytes));  // every slot free
    if (!slots) {
        budget::give(bytes);
        throw std::bad_alloc();
    }
    for (std::size_t i = 0; i < capacity_; ++i)
        if (slots_[i].key != 0) place(slots, capacity, slots_[i]);
    release(slots_, bytes_);
    budget::give(bytes_);
    bytes_ = bytes;
    slots_ = slots;
    capacity_ = capacity;
}

template <class V>
void KeyTable<V>::insert(std::uint64_t key, V value) {
    if (capacity_ == 0 || 4 * (count_ + 1) > 3 * capacity_)
        rehash(capacity_ == 0                           ? firstCapacity
               : capacity_ * sizeof(Slot) < doublingBytes ? 2 * capacity_  // small: fewer moves
                                                          : capacity_ + capacity_ / 2);  // large: less memory
    place(slots_, capacity_, {key, value});
    ++count_;
}

template <class V>
void KeyTable<V>::erase(std::uint64_t key) {
    std::size_t hole = home(key);
    while (slots_[hole].key != key) hole = hole + 1 == capacity_ ? 0 : hole + 1;
    // Each later entry of the run that could live in the hole (its home is
    // not between the hole and it) moves there, leaving a new hole.
    for (std::size_t i = hole;;) {
        i = i + 1 == capacity_ ? 0 : i + 1;
        if (slots_[i].key == 0) break;
        const std::size_t h = home(slots_[i].key);
        const bool between = hole < i ? (hole < h && h <= i) : (hole < h || h <= i);
        if (between) continue;
        slots_[hole] = slots_[i];
        hole = i;
    }
    slots_[hole] = Slot{0, V{}};
    --count_;
}

template class KeyTable<Word>;
template class KeyTable<FarCells::Block*>;

// ---- Cells and blocks -------------------------------------------------------

bool FarCells::inARow(std::uint64_t key) {
    for (Row& row : rows_) {
        if (row.length == 0) continue;
        if (row.length == 1 && (key == row.last + 1 || key == row.last - 1)) row.step = key - row.last;
        if (key == row.last + row.step) {
            row.last = key;
            return ++row.length >= 4;
        }
    }
    rows_[nextRow_] = {key, 0, 1};
    nextRow_ = (nextRow_ + 1) % streams;
    return false;
}

void FarCells::makeBlock(std::uint64_t key) {
    const std::uint64_t first = key / blockCells * blockCells;
    if (!budget::take(sizeof(Block))) throw std::bad_alloc();
    try {
        blockStore_.push_back(std::make_unique<Block>());
        try {
            blocks_.insert(key / blockCells, blockStore_.back().get());
        } catch (...) {
            blockStore_.pop_back();
            throw;
        }
    } catch (...) {
        budget::give(sizeof(Block));
        throw;
    }
    charged_ += sizeof(Block);
    Block& block = *blockStore_.back();
    for (std::uint64_t c = 0; c < blockCells; ++c) {
        if (const Word* cell = cells_.find(first + c)) {
            block.cells[c] = *cell;
            block.made |= std::uint32_t(1) << c;
            ++blockMade_;
            cells_.erase(first + c);
        }
    }
}

void FarCells::set(Word key, Word value) {
    const auto u = std::uint64_t(key);
    // A known cell exists, and while any is known, storing is all there is.
    if (Word* const known = view_.knownCell(u)) {
        *known = value;
        return;
    }
    if (blocks_.size() != 0) {
        if (Block* const* found = blocks_.find(u / blockCells)) {
            Block& block = **found;
            const std::uint32_t bit = std::uint32_t(1) << (u % blockCells);
            Word& cell = block.cells[u % blockCells];
            if (!(block.made & bit) && value == 0) return;
            if (index_) reindex(cell != 0, key, value != 0);
            if (!(block.made & bit)) {
                block.made |= bit;
                ++blockMade_;
            }
            cell = value;
            remember(u, &cell);
            return;
        }
    }
    std::size_t free = 0;
    if (Word* cell = cells_.findOrFree(u, free)) {
        if (index_) reindex(*cell != 0, key, value != 0);
        *cell = value;
        remember(u, cell);
        return;
    }
    if (value == 0) return;
    // A new cell: the tables may change, whether or not it is made. A
    // single cell moves only when its table grows or others leave it for a
    // block made here; a cell of a block never moves. (The new cell taken
    // out again after a failure of the index can move others too, but none
    // is known while the index is kept.)
    struct Refresh {
        const FarCells& far;
        const void* slots;
        std::size_t count;
        ~Refresh() { far.refreshView(far.cells_.view().slots != slots || far.cells_.size() < count); }
    } refresh{*this, cells_.view().slots, cells_.size()};
    const auto rows = std::to_array(rows_);
    const unsigned nextRow = nextRow_;
    try {
        if (inARow(u)) {
            makeBlock(u);
            set(key, value);
            return;
        }
        cells_.insertAt(free, u, value);
        if (index_) {
            try {
                reindex(false, key, true);
            } catch (...) {
                cells_.erase(u);
                throw;
            }
        }
    } catch (...) {
        // As it was, so that the same write tried again does the same.
        std::copy(rows.begin(), rows.end(), rows_);
        nextRow_ = nextRow;
        throw;
    }
}

void FarCells::refreshView(bool moved) const {
    view_.cells = cells_.view();
    view_.blocks = blocks_.size() != 0 ? blocks_.view() : FarView::Table{};
    view_.plainStores = index_ ? 0 : 1;
    if (moved) view_.forget();
}

// ---- The ordered index ------------------------------------------------------

template <class F>
void FarCells::forEachNonZero(F f) const {
    cells_.forEach([&](std::uint64_t key, Word value) {
        if (value != 0) f(key);
    });
    blocks_.forEach([&](std::uint64_t block, const Block* b) {
        for (std::uint64_t c = 0; c < blockCells; ++c)
            if (b->cells[c] != 0) f(block * blockCells + c);
    });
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
    if (size() == 0) return std::nullopt;
    if (!index_) {
        // Built once; without memory for it, the search looks at every cell.
        std::size_t entries = 0;
        forEachNonZero([&](std::uint64_t) { ++entries; });
        std::unique_ptr<std::set<std::uint64_t>> index;
        if (budget::take(entries * indexEntryBytes)) {
            try {
                // Sorted first, so that each key goes in at the end.
                std::vector<std::uint64_t> keys;
                keys.reserve(entries);
                forEachNonZero([&](std::uint64_t key) { keys.push_back(key); });
                std::sort(keys.begin(), keys.end());
                index = std::make_unique<std::set<std::uint64_t>>();
                for (const std::uint64_t key : keys) index->insert(index->end(), key);
            } catch (const std::bad_alloc&) {
                index.reset();
            }
            if (index) {
                index_ = std::move(index);
                charged_ += entries * indexEntryBytes;
                refreshView(true);  // stores must now see the index
            } else {
                budget::give(entries * indexEntryBytes);
            }
        }
        if (!index_) {
            std::optional<std::uint64_t> best;
            forEachNonZero([&](std::uint64_t key) {
                const std::uint64_t distance = key - std::uint64_t(from);
                if (!best || distance < *best) best = distance;
            });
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
