// far.hpp: the cells of a machine's memory outside its dense range, far out
// or below 0: a hash table of single cells and, for runs of consecutive
// cells, dense blocks; both grow with the cells written, never with their
// distance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "mem/budget.hpp"
#include "isa/word.hpp"

// An open-addressing hash table from non-zero 64-bit keys to plain values
// V, with linear probing, at most 3/4 full, doubling while it is small and
// growing by half once it is large (far.cpp). Key 0 marks a
// free slot: far cells and their blocks never have it, since address 0 is
// always dense.
//
// A key's home is its product with an odd multiplier drawn for each table
// (the product's top bits, scaled to the capacity). Multiplying by an odd
// number is a bijection of 64-bit words, and keys in any arithmetic
// progression, strides of large powers of two included, land evenly
// spaced, each a fixed step from the one before: the step the processor's
// prefetcher follows when a program walks its cells in order, which a
// mixer that scatters them loses, at a higher cost on a scattered fill and
// read-back. Since the multiplier is
// drawn, an image cannot choose keys that crowd into one slot (as it
// could against a fixed one): no choice costs more than a benign stride
// but by chance. Nothing printed depends on it.
//
// Memory is taken from the budget (budget.hpp); growing throws
// std::bad_alloc, leaving the table as it was, when it cannot have it.
// An odd number for each table, with its top bit set, that no image can
// know: from one draw from the system for the process.
std::uint64_t drawMultiplier();

// The far cells as compiled code finds them without a call: for each
// table, where its slots are, how many, and its multiplier, so that a key's
// home slot is found as KeyTable finds it. A slot is 16 bytes: the key
// (0: free), then the value. FarCells keeps it up to date at every change
// of a table's slots and of what a write must do beside storing its word;
// anything the code does not settle at the home slot goes through Memory.
//
// And a few cells found so, by key: where each lives, to be read and
// written there at once next time. Compiled code and FarCells::set fill it,
// and FarCells::get reads it too; FarCells empties it whenever a cell may
// move (a table grows, or an entry leaves it), and it stays empty while
// writes must also update the index.
struct FarView {
    FarView() { forget(); }
    struct Table {
        const void* slots = nullptr;  // null while the table is empty
        std::uint64_t capacity = 0;
        std::uint64_t multiplier = 0;
    };
    // Single cells: the value is the cell's word.
    Table cells;
    // Dense blocks, by key >> blockShift: the value points at the block,
    // its cells first, one word each, then at madeOffset a 32-bit mask of
    // those created. Its slots are null while there is no block.
    Table blocks;
    static constexpr unsigned blockShift = 5;
    static constexpr std::int32_t madeOffset = 8 << blockShift;
    // 1 while storing a word into a cell that exists is all a write does;
    // 0 once the ordered index of non-zero keys is kept, which such a store
    // may have to change.
    std::uint64_t plainStores = 1;
    struct Known {
        std::uint64_t key;
        Word* cell;
    };
    static constexpr unsigned knownCells = 8;  // a key's entry: key % knownCells
    Known known[knownCells];
    Known& entry(std::uint64_t key) { return known[key % knownCells]; }
    // Where the cell of key lives, if it is known; else null.
    Word* knownCell(std::uint64_t key) const {
        const Known& k = known[key % knownCells];
        return k.key == key ? k.cell : nullptr;
    }
    // Empties every entry: its key one that cannot be at that entry, so
    // that no address, dense ones included, is found there.
    void forget() {
        for (unsigned i = 0; i < knownCells; ++i) known[i] = {(i + 1) % knownCells, nullptr};
    }
};

template <class V>
class KeyTable {
public:
    KeyTable() : multiplier_(drawMultiplier()) {}
    ~KeyTable();
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    const V* find(std::uint64_t key) const {
        if (count_ == 0) return nullptr;
        for (std::size_t i = home(key);; i = i + 1 == capacity_ ? 0 : i + 1) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == 0) return nullptr;
        }
    }
    V* find(std::uint64_t key) { return const_cast<V*>(std::as_const(*this).find(key)); }
    // Adds a key that is not in the table.
    void insert(std::uint64_t key, V value);
    // The key's value, or, when it is not there, nullptr and the free slot
    // where an insert of it without growing goes (see insertAt).
    V* findOrFree(std::uint64_t key, std::size_t& free) {
        if (count_ == 0) {
            free = capacity_;  // none: insert must grow first
            return nullptr;
        }
        for (std::size_t i = home(key);; i = i + 1 == capacity_ ? 0 : i + 1) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == 0) {
                free = i;
                return nullptr;
            }
        }
    }
    // Adds a key that findOrFree did not find, at the slot it gave.
    void insertAt(std::size_t free, std::uint64_t key, V value) {
        if (free == capacity_ || 4 * (count_ + 1) > 3 * capacity_) return insert(key, value);
        slots_[free] = {key, value};
        ++count_;
    }
    // Removes a key that is in the table.
    void erase(std::uint64_t key);

    std::size_t size() const { return count_; }
    std::size_t bytes() const { return bytes_; }
    FarView::Table view() const { return {slots_, capacity_, multiplier_}; }
    template <class F>
    void forEach(F f) const {
        for (std::size_t i = 0; i < capacity_; ++i)
            if (slots_[i].key != 0) f(slots_[i].key, slots_[i].value);
    }

private:
    // Zeroed memory, large tables straight from the system (far.cpp).
    struct Slot {
        std::uint64_t key;
        V value;
    };
    static_assert(sizeof(Slot) == 16 && offsetof(Slot, value) == 8, "the slot FarView describes");
    std::size_t home(std::uint64_t key, std::size_t capacity) const {
        // The key times the table's multiplier, as a fraction of 2^64, times
        // the capacity.
        return std::size_t((static_cast<unsigned __int128>(key * multiplier_) * capacity) >> 64);
    }
    std::size_t home(std::uint64_t key) const { return home(key, capacity_); }
    // Puts an entry whose key is not there into the first free slot from
    // its home in `slots` of `capacity`.
    void place(Slot* slots, std::size_t capacity, const Slot& entry) const;
    // Moves every entry into `capacity` slots.
    void rehash(std::size_t capacity);

    Slot* slots_ = nullptr;
    std::size_t capacity_ = 0, count_ = 0, bytes_ = 0;
    std::uint64_t multiplier_;
};

// A machine's far cells. Storing 0 in a missing cell creates nothing: it
// reads 0 either way. The fourth new cell in a row, created one after the
// other upwards or downwards (in up to `streams` rows at once), turns its
// block of `blockCells` aligned cells into a dense one, and so does every
// later one of the row: a program that fills an array far out, or below
// 0, pays about what it pays in the dense range, and at most a block per
// four cells.
class FarCells {
public:
    FarCells() = default;
    ~FarCells() { budget::give(charged_); }
    FarCells(const FarCells&) = delete;
    FarCells& operator=(const FarCells&) = delete;

    Word get(Word key) const {
        const auto u = std::uint64_t(key);
        if (const Word* known = view_.knownCell(u)) return *known;
        if (blocks_.size() != 0)
            if (Block* const* block = blocks_.find(u / blockCells)) return (*block)->cells[u % blockCells];
        const Word* cell = cells_.find(u);
        return cell ? *cell : 0;
    }
    // Throws std::bad_alloc, changing nothing, when there is no memory for
    // the cell or the memory budget (budget.hpp) does not allow it.
    void set(Word key, Word value);
    // For compiled code: the tables as they stand, for as long as the cells
    // live (see FarView).
    FarView& view() { return view_; }
    // The cells created.
    std::size_t size() const { return cells_.size() + blockMade_; }
    // The bytes they hold, with the index.
    std::size_t bytes() const { return cells_.bytes() + blocks_.bytes() + charged_; }

    // The first key from `from` upwards, as unsigned numbers wrapping from
    // 2^64 - 1 to 0, whose cell holds a non-zero word; none if no cell does.
    // Keeps an ordered index of such keys from its first use on, so that
    // each search costs O(log n).
    std::optional<Word> nextNonZero(Word from) const;

private:
    static constexpr std::uint64_t blockCells = std::uint64_t(1) << FarView::blockShift;
    struct Block {
        Word cells[blockCells] = {};
        std::uint32_t made = 0;  // bit c: cell c was created
    };
    static_assert(offsetof(Block, made) == FarView::madeOffset, "the block FarView describes");

    // A row of new cells being created: the last one's key, and how many
    // in a row up to it, upwards (step 1) or downwards (step -1).
    struct Row {
        std::uint64_t last = 0;
        std::uint64_t step = 0;
        unsigned length = 0;
    };
    static constexpr int streams = 4;
    // Notes a new cell; true when it makes a row long enough for a block.
    bool inARow(std::uint64_t key);
    // Makes key's block dense, moving its cells there.
    void makeBlock(std::uint64_t key);
    // Puts the tables' slots, and whether a store may skip the index, into
    // view_; forgets the cells known there if one may have moved (or
    // stores must now see the index).
    void refreshView(bool moved) const;
    // Notes where the cell of key u lives, as known, if stores may skip the
    // index.
    void remember(std::uint64_t u, Word* cell) {
        if (view_.plainStores) view_.entry(u) = {u, cell};
    }
    void reindex(bool nonZeroBefore, Word key, bool nonZeroAfter);
    template <class F>
    void forEachNonZero(F f) const;

    KeyTable<Word> cells_;
    KeyTable<Block*> blocks_;  // by key / blockCells
    std::vector<std::unique_ptr<Block>> blockStore_;
    std::size_t blockMade_ = 0;  // cells created in blocks
    Row rows_[streams];
    unsigned nextRow_ = 0;  // the row a cell in none of them replaces
    // Bytes taken from the budget beside the tables': blocks and the index.
    mutable std::size_t charged_ = 0;
    // The non-zero keys in order, once nextNonZero has been asked, and its
    // last answer, which holds until the index changes: a loop passing
    // through the same zero cell asks the same question each time.
    mutable std::unique_ptr<std::set<std::uint64_t>> index_;
    mutable bool answered_ = false;
    mutable Word askedFrom_ = 0, answer_ = 0;
    mutable FarView view_;
};
