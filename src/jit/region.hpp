// region.hpp: building a region of compiled code, between the machine's
// cells and the code generator: its instructions, its words and analyses.
//
// A region is the code from one address on, in the order it falls through,
// up to an instruction that stops it: a port operation, a halt, an opcode
// the instruction set does not have, a run of zero cells, or a jump that is
// always taken. It is made from the words of the cells it covers, and kept
// with them: it serves any machine whose cells hold those words when it
// enters. Some operands it may load from the machine's cells instead of
// taking them as constants (Region::loaded), so that it serves machines
// whose words differ there too. Building one decodes its instructions once (Piece), decides which
// of them the code does itself (compiled()), and works out what the code
// generator needs beyond each instruction alone (Plan): which instructions
// are reached by jumps, and where one check of the relative base stands for
// the checks of all the relative cells up to the base's next change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "isa/decode.hpp"
#include "isa/ops.hpp"
#include "isa/word.hpp"
#include "jit/context.hpp"
#include "mem/memory.hpp"

namespace jit {

struct Region {
    Word start = 0;
    std::size_t length = 0;        // cells covered, from start on
    std::unique_ptr<Word[]> words;  // their words when it was compiled
    std::uint64_t reach = 0;        // every cell the code addresses directly lies below it
    Code code = nullptr;
    std::size_t codeBytes = 0;
    bool shared = false;  // made for the shared layout (Memory::Layout)
    bool ports = false;   // a port region
    Word entry = 0;       // a port region's entry: start, or the cell after an input there
    // Operand cells its code reads from the machine's cells each time, as
    // if they were direct-mode parameters naming themselves, and writes
    // without leaving the region: the immediate operands in which the
    // machines' words differed when it was built, and those its own code
    // writes at a fixed address (a counter kept in an operand). Never a
    // cell an instruction's meaning depends on: opcodes and modes, and the
    // addresses of direct and relative parameters, stay constants. Their
    // offsets from start, ascending; and the spans of the other cells,
    // which its words must match (empty when it loads none: all of them).
    std::vector<std::uint32_t> loaded;
    struct Span {
        std::uint32_t first, count;
    };
    std::vector<Span> compared;

    // Whether it may run on these dense cells: of its layout, and holding
    // its words but where it loads them.
    bool fits(const Memory::Dense& dense) const {
        if (reach > dense.used || shared != (dense.layout() == Memory::Layout::shared)) return false;
        if (!compared.empty()) [[unlikely]] return fitsSpans(dense);
        if (!shared) return dense.holds<Memory::Layout::copied>(std::uint64_t(start), words.get(), length);
        return fitsPages(dense);
    }
    bool fitsPages(const Memory::Dense& dense) const;
    bool fitsSpans(const Memory::Dense& dense) const;
    // Whether the cell at addr is one it loads.
    bool loads(Word addr) const;
    // Whether the cell at addr is one of its words; whether one of the
    // cells from lowest to highest is (dense cells: not below 0).
    bool covers(Word addr) const { return std::uint64_t(addr) - std::uint64_t(start) < length; }
    bool meets(Word lowest, Word highest) const {
        return std::uint64_t(lowest) < std::uint64_t(start) + length && std::uint64_t(highest) >= std::uint64_t(start);
    }

    Region() = default;
    ~Region();  // gives back the memory of its code
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
};

// One instruction of a region: its address, its word decoded, and the
// words of its parameters.
struct Piece {
    Word at;
    Word word;  // the instruction's own cell
    Decoded ins;
    Word param[maxParams];
    int length;
};

// Cells the code addresses directly (by a direct-mode parameter, or a
// region's own cells) lie below this: their offsets from the dense cells'
// start, and their pages' from the page tables', fit the processor's
// 32-bit displacements. Beyond the copied layout's largest dense area; in
// the shared layout, code beyond it (an image of over 10^8 words) is
// interpreted.
inline constexpr std::uint64_t directReach = std::uint64_t(1) << 27;

inline Mode modeOf(const Piece& p, int i) { return i == 0 ? p.ins.m1 : i == 1 ? p.ins.m2 : p.ins.m3; }

// Whether the code does the instruction itself. Halts, unknown opcodes and
// a zero cell (which starts a run over zero cells) are the interpreter's,
// and so are port operations but in a port region; so is a direct-mode
// cell beyond directReach.
inline bool compiled(const Piece& p, bool ports) {
    switch (p.ins.op) {
    case Op::in: case Op::out:
        if (!ports) return false;
        break;
    case Op::halt: case Op::bad:
        return false;
    case Op::nop:
        return p.word != 0;
    default:
        break;
    }
    for (int i = 0; i < paramCount(p.ins.op); ++i)
        if (modeOf(p, i) == Mode::direct && std::uint64_t(p.param[i]) >= directReach) return false;
    return true;
}

// Whether it is a jump taken whatever the machine holds.
inline bool alwaysJumps(const Piece& p) {
    if (p.ins.m1 != Mode::immediate) return false;
    return (p.ins.op == Op::jnz && p.param[0] != 0) || (p.ins.op == Op::jz && p.param[0] == 0);
}

// One past the highest cell its direct-mode parameters name (0 if none).
inline std::uint64_t directlyAddressed(const Piece& p) {
    std::uint64_t reach = 0;
    for (int i = 0; i < paramCount(p.ins.op); ++i)
        if (modeOf(p, i) == Mode::direct) reach = std::max(reach, std::uint64_t(p.param[i]) + 1);
    return reach;
}

// ---- Relative addresses ------------------------------------------------
// The relative base changes only at an `arb`. From the region's entry, and
// from each `arb`, the code reaches (falling through and by its jumps
// inside the region, up to the next `arb`) a set of relative parameters:
// when all of them are small offsets, one check where that stretch begins,
// that the lowest and the highest land below the high-water mark (which
// the code never moves), stands for the check of each, since all those in
// between do too, none wrapping: the mark is below 2^63 and the offsets are
// less than 2^27 apart. A parameter some unchecked stretch reaches is
// checked where it is used.
struct Stretch {
    bool small = true;  // every offset it reaches is small
    bool any = false;   // it reaches one at all
    std::int32_t lowest = 0, highest = 0;
};
inline constexpr Word relativeReach = Word(1) << 26;

// A region ready for the code generator: the region (its cells' words and
// bounds, no code yet), its pieces, and what the analyses found of them.
struct Plan {
    std::unique_ptr<Region> region;  // null: nothing to compile
    std::vector<Piece> pieces;
    std::unordered_map<Word, std::size_t> index;  // piece by address
    std::size_t entry = 0;                        // the piece the code is entered at
    std::vector<bool> jumpedTo;  // by piece: reached other than by falling into it
    // The stretches of one relative base: [n] from the entry, [k] after the
    // arb at piece k; and for each piece whether its relative cells are
    // checked where they are used.
    std::vector<Stretch> stretchAt;
    std::vector<bool> checked;
};

// The region to compile at ip for these cells (a port region is entered
// at ip), with its analyses; its region null when nothing there can be
// compiled or there is no memory for it. `others`: the `count` regions
// already made at ip from other words. Where the cells differ from one of
// them only in operands it can load (and those it loads), the new region
// loads them all, so that it serves both kinds of machine and those to come
// that differ there too. Port regions load none.
Plan build(Word ip, const Memory::Dense& dense, bool ports, const Region* const* others = nullptr,
           std::size_t count = 0);

}  // namespace jit
