// dense.hpp: the one view of a machine's dense cells, in either of their two
// layouts, through which the interpreter, the compiler and the memos reach them.
//
// Memory (memory.hpp) owns the cells; this is what it lends out: four words,
// small enough for a loop to keep in machine registers, and the arithmetic
// of both layouts written once. Code that generates machine code reads the
// shared layout's page geometry from Pages, so that it too follows this file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "isa/word.hpp"

namespace mem {

// How the dense cells are laid out:
//  - copied: one flat array holding a copy of the image; the stretch after
//    it costs nothing until written.
//  - shared: pages, each read from the image itself (or a shared page of
//    zeros past its end) until the machine first writes to it, and from the
//    machine's own copy after that.
enum class Layout { copied, shared };

// The shared layout's pages: a cell's page is its address shifted right by
// `shift`, its place in the page the address's low bits.
struct Pages {
    static constexpr unsigned shift = 9;
    static constexpr std::uint64_t cells = std::uint64_t(1) << shift;
    static constexpr std::uint64_t mask = cells - 1;
    static constexpr std::uint64_t page(std::uint64_t u) { return u >> shift; }
    static constexpr std::uint64_t offset(std::uint64_t u) { return u & mask; }
};

// The dense cells below the high-water mark `used` (cells from `used` on
// have never been written). Each accessor takes an address below `used`;
// those with the layout as a template parameter are for loops compiled once
// per layout, the others choose it at run time.
struct Dense {
    Word* cells;               // copied: all dense cells; else null
    const Word* const* pages;  // shared: where each page is read from
    Word* const* own;          // shared: the machine's copy of each page, or null
    std::uint64_t used;        // at least 4, so that a whole instruction fits below it

    Layout layout() const { return cells ? Layout::copied : Layout::shared; }

    template <Layout layout>
    [[gnu::always_inline]] Word read(std::uint64_t u) const {
        if constexpr (layout == Layout::copied) return cells[u];
        return pages[Pages::page(u)][Pages::offset(u)];
    }
    Word read(std::uint64_t u) const { return cells ? read<Layout::copied>(u) : read<Layout::shared>(u); }

    // Whether the cell may be written in place: in the shared layout only
    // in a page the machine owns (a write to any other copies the page).
    template <Layout layout>
    [[gnu::always_inline]] bool owns(std::uint64_t u) const {
        if constexpr (layout == Layout::copied) return true;
        return own[Pages::page(u)] != nullptr;
    }
    // Where it lives, when it owns it.
    template <Layout layout>
    [[gnu::always_inline]] Word* owned(std::uint64_t u) const {
        if constexpr (layout == Layout::copied) return cells + u;
        return own[Pages::page(u)] + Pages::offset(u);
    }
    // The same, or null when it is not owned; so written, a cell stays where
    // it is for as long as the memory lives.
    Word* ownedOrNull(std::uint64_t u) const {
        if (cells) return cells + u;
        Word* const page = own[Pages::page(u)];
        return page ? page + Pages::offset(u) : nullptr;
    }
    // Whether the `count` cells from u lie one after another, so that at()
    // gives them all (in the shared layout, not across a page's end). count
    // is at most Pages::cells.
    template <Layout layout>
    [[gnu::always_inline]] bool together(std::uint64_t u, std::uint64_t count) const {
        if constexpr (layout == Layout::copied) return true;
        return Pages::offset(u) <= Pages::cells - count;
    }
    // Where the cell is read from.
    template <Layout layout>
    [[gnu::always_inline]] const Word* at(std::uint64_t u) const {
        if constexpr (layout == Layout::copied) return cells + u;
        return pages[Pages::page(u)] + Pages::offset(u);
    }

    // Whether the `count` cells from u hold `words` (in the shared layout,
    // compared page by page).
    template <Layout layout>
    bool holds(std::uint64_t u, const Word* words, std::uint64_t count) const {
        if constexpr (layout == Layout::copied) return std::memcmp(cells + u, words, count * sizeof(Word)) == 0;
        for (const std::uint64_t end = u + count; u < end;) {
            const std::uint64_t stretch = std::min(end - u, Pages::cells - Pages::offset(u));
            if (std::memcmp(pages[Pages::page(u)] + Pages::offset(u), words, stretch * sizeof(Word)) != 0)
                return false;
            words += stretch;
            u += stretch;
        }
        return true;
    }
};

}  // namespace mem
