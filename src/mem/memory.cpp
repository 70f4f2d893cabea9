// memory.cpp: building a machine's memory from the image in either layout,
// the slow paths of reading and writing, and the search for the next cell
// that holds anything.

#include "mem/memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "mem/budget.hpp"
#include "tuning.hpp"

namespace {

// What every page past the image reads until it is written.
alignas(64) const Word zeroPage[Memory::pageCells] = {};

}  // namespace

Memory::Layout Memory::layoutFor(const Image& init) {
    return init.size() >= tuning::sharedImageWords ? Layout::shared : Layout::copied;
}

Memory::Memory(const Image& init, Layout layout)
    : size_(init.paddedSize() + tuning::denseSlackCells), used_(std::max<std::size_t>(init.size(), 4)) {
    const std::size_t pages = size_ / pageCells;
    if (layout == Layout::copied) {
        // The copy is paid for; the pages after it as they are first written.
        if (!budget::take(used_ * sizeof(Word))) throw std::bad_alloc();
        charged_ = used_ * sizeof(Word);
        // Untouched pages past the image cost nothing until written.
        void* at = mmap(nullptr, size_ * sizeof(Word), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at == MAP_FAILED) {
            budget::give(charged_);
            throw std::bad_alloc();
        }
        cells_ = static_cast<Word*>(at);
        std::memcpy(cells_, init.data(), init.size() * sizeof(Word));
        return;
    }
    const std::size_t imagePages = init.paddedSize() / pageCells;
    pages_.reset(new const Word*[pages]);
    own_.reset(new Word*[pages]());
    zeroPages_.reset(new std::uint8_t[pages]);
    for (std::size_t p = 0; p < pages; ++p) {
        pages_[p] = p < imagePages ? init.data() + p * pageCells : zeroPage;
        zeroPages_[p] = p >= imagePages;  // the image's pages are looked at when first needed
    }
}

Memory::~Memory() {
    if (cells_) munmap(cells_, size_ * sizeof(Word));
    budget::give(charged_);
}

Word* Memory::ownPage(std::size_t page) noexcept {
    if (chunkFree_ == 0) {
        const std::size_t bytes = tuning::pagesPerChunk * pageCells * sizeof(Word);
        if (!budget::take(bytes)) return nullptr;
        Word* chunk = new (std::nothrow) Word[tuning::pagesPerChunk * pageCells];
        if (!chunk) {
            budget::give(bytes);
            return nullptr;
        }
        try {
            chunks_.emplace_back(chunk);
        } catch (const std::bad_alloc&) {
            delete[] chunk;
            budget::give(bytes);
            return nullptr;
        }
        charged_ += bytes;
        chunkFree_ = tuning::pagesPerChunk;
    }
    Word* copy = chunks_.back().get() + (tuning::pagesPerChunk - chunkFree_--) * pageCells;
    std::memcpy(copy, pages_[page], pageCells * sizeof(Word));
    pages_[page] = own_[page] = copy;
    zeroPages_[page] = 0;
    ++owned_;
    return copy;
}

Word Memory::readBeyond(Word addr) const { return read(addr); }

std::uint64_t Memory::writeBeyond(Word addr, Word value, std::uint64_t used) noexcept {
    const auto u = std::uint64_t(addr);
    if (u >= size_) {
        try {
            far_.set(addr, value);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return used;
    }
    // A 0 where nothing was ever written, or onto a page of zeros, changes
    // nothing: the high-water mark stays put and no page is copied.
    if (value == 0 && (u >= used || (!cells_ && pages_[u / pageCells] == zeroPage))) return used;
    if (cells_) {
        if (u >= used) {
            // The cells up to this one are now below the mark: counted as
            // taken, though the system gives only the pages written.
            const std::size_t bytes = (u + 1 - used) * sizeof(Word);
            if (!budget::take(bytes)) return 0;
            charged_ += bytes;
        }
        cells_[u] = value;
    } else {
        Word* page = own_[u / pageCells];
        if (!page && !(page = ownPage(u / pageCells))) return 0;
        page[u % pageCells] = value;
    }
    used = std::max(used, u + 1);
    used_ = std::max(used_, used);
    return used;
}

// Only cells below the high-water mark can hold anything. In the shared
// layout, pages the machine has not written change only when it does, so a
// look at one of them that finds only zeros holds until then.
std::optional<std::size_t> Memory::firstDense(std::size_t lo, std::size_t hi) {
    hi = std::min(hi, used_);
    constexpr std::uint64_t eightZeroPages = 0x0101010101010101u;
    for (std::size_t k = lo; k < hi;) {
        const std::size_t p = k / pageCells;
        if (zeroPages_ && zeroPages_[p]) {
            // Pass over pages known to be zeros, eight at a time.
            const std::size_t lastPage = (hi - 1) / pageCells;
            std::size_t q = p + 1;
            while (q % 8 != 0 && q <= lastPage && zeroPages_[q]) ++q;
            for (std::uint64_t eight; q + 8 <= lastPage + 1; q += 8) {
                std::memcpy(&eight, zeroPages_.get() + q, 8);
                if (eight != eightZeroPages) break;
            }
            while (q <= lastPage && zeroPages_[q]) ++q;
            k = q * pageCells;
            continue;
        }
        const std::size_t end = std::min(hi, (p + 1) * pageCells);
        const Word* page = cells_ ? cells_ + p * pageCells : pages_[p];
        const bool whole = k == p * pageCells && end == (p + 1) * pageCells;
        // Eight cells at a time while they are all zero.
        for (; k % 8 != 0 && k < end; ++k)
            if (page[k % pageCells] != 0) return k;
        for (; k + 8 <= end; k += 8) {
            const Word* c = page + k % pageCells;
            if ((c[0] | c[1] | c[2] | c[3] | c[4] | c[5] | c[6] | c[7]) != 0) break;
        }
        for (; k < end; ++k)
            if (page[k % pageCells] != 0) return k;
        if (whole && zeroPages_ && !own_[p]) zeroPages_[p] = 1;
        k = end;
    }
    return std::nullopt;
}

std::optional<Word> Memory::nextNonZero(Word from) {
    // The candidate nearest above `from`, distances taken modulo 2^64.
    std::optional<std::uint64_t> best;
    auto consider = [&](Word addr) {
        const std::uint64_t distance = std::uint64_t(addr) - std::uint64_t(from);
        if (!best || distance < *best) best = distance;
    };
    const auto start = std::uint64_t(from);
    if (start < size_) {
        // A dense cell above `from` is nearer than any far cell.
        if (auto k = firstDense(start, size_)) return Word(*k);
    }
    if (auto k = far_.nextNonZero(from)) consider(*k);
    // Past the far cells above `from`, the search wraps round to the dense
    // cells from 0; those below `from` are nearer than any far cell below it.
    if (auto k = firstDense(0, std::min<std::size_t>(start, size_))) consider(Word(*k));
    if (!best) return std::nullopt;
    return plus(from, Word(*best));
}
