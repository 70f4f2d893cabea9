// memory.hpp: a machine's private memory, in which every 64-bit address has
// a cell reading 0 until it is written: dense cells for the image and a
// stretch after it, far cells for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mem/dense.hpp"
#include "mem/far.hpp"
#include "image/image.hpp"
#include "isa/word.hpp"

// Addresses 0 to denseCells() - 1 (the image and a stretch after it) are
// dense, in one of the two layouts of dense.hpp: copied, the fastest, for
// all but large images; shared, so that fifty machines share one large
// image, each paying only for the pages it writes. All other cells, far or
// negative, live in FarCells.
class Memory {
public:
    using Layout = mem::Layout;
    using Dense = mem::Dense;
    static constexpr std::size_t pageCells = mem::Pages::cells;
    static_assert(pageCells == Image::pageWords, "a page of the image is a page of the shared layout");
    static Layout layoutFor(const Image& init);

    // The image must outlive the memory, which may read from it. Throws
    // std::bad_alloc when there is no memory for it.
    Memory(const Image& init, Layout layout);
    explicit Memory(const Image& init) : Memory(init, layoutFor(init)) {}
    Memory(const Image&&, Layout) = delete;
    explicit Memory(const Image&&) = delete;
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    Word read(Word addr) const {
        const auto u = std::uint64_t(addr);
        if (u >= size_) return far_.get(addr);
        return cells_ ? cells_[u] : pages_[mem::Pages::page(u)][mem::Pages::offset(u)];
    }
    // False, writing nothing, when memory has run out.
    bool write(Word addr, Word value) noexcept {
        const auto u = std::uint64_t(addr);
        if (u < used_) {
            if (cells_) {
                cells_[u] = value;
                return true;
            }
            if (Word* page = own_[mem::Pages::page(u)]) {
                page[mem::Pages::offset(u)] = value;
                return true;
            }
        }
        return writeBeyond(addr, value, used_) != 0;
    }

    // The first address from `from` upwards, wrapping from 2^63 - 1 to -2^63,
    // whose cell holds a non-zero word; none if every cell holds 0. Far cells
    // cost O(log n) by their index; dense cells the scan of those below the
    // high-water mark, passing over the image's pages of zeros (and in the
    // shared layout, those not written) eight at a time.
    std::optional<Word> nextNonZero(Word from);

    // ---- For the interpreter, the compiler and the memos --------------------
    // Their fast paths read and write the dense cells below the high-water
    // mark through this view (dense.hpp); the rest goes through readBeyond
    // and writeBeyond, one cell at a time.
    Dense dense() const { return {cells_, pages_.get(), own_.get(), used_}; }
    // Where the interpreter hands its high-water mark back.
    void setUsed(std::uint64_t used) { used_ = used; }
    [[gnu::noinline]] Word readBeyond(Word addr) const;
    // Returns the new high-water mark, or 0 when memory has run out.
    [[gnu::noinline]] std::uint64_t writeBeyond(Word addr, Word value, std::uint64_t used) noexcept;

    // For compiled code: the far cells' tables, for a read or a write that
    // settles at a key's home slot (far.hpp); every other goes through
    // readBeyond and writeBeyond. Far cells are those from denseCells() up,
    // wrapping to those below 0.
    FarView& farView() { return far_.view(); }

    Layout layout() const { return cells_ ? Layout::copied : Layout::shared; }
    std::size_t denseCells() const { return size_; }
    std::size_t farCells() const { return far_.size(); }
    // The bytes taken from the memory budget (budget.hpp).
    std::size_t bytes() const { return charged_ + far_.bytes(); }
    // Shared layout: the pages the machine has written and so copied.
    std::size_t ownPages() const { return owned_; }

private:
    Word* ownPage(std::size_t page) noexcept;  // null when memory has run out
    // The first dense cell from lo to hi - 1 that holds something.
    std::optional<std::size_t> firstDense(std::size_t lo, std::size_t hi);

    std::size_t size_ = 0;  // dense cells
    std::size_t used_ = 0;  // dense cells from here on have never been written
    Word* cells_ = nullptr;
    std::unique_ptr<const Word*[]> pages_;
    std::unique_ptr<Word*[]> own_;
    std::vector<std::unique_ptr<Word[]>> chunks_;  // storage for own pages
    std::size_t chunkFree_ = 0;                    // pages left in the last chunk
    std::size_t owned_ = 0;
    // Shared layout, per page the machine has not written: 1 if it is known
    // to hold only zeros, else 0 (not known, or written).
    std::unique_ptr<std::uint8_t[]> zeroPages_;
    std::size_t charged_ = 0;                   // bytes taken from the budget, far cells aside
    FarCells far_;
};
