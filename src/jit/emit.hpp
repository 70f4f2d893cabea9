// emit.hpp: what the compiler's code generator is given: the instructions
// of a region, decoded, and the rules for which of them it compiles.
#pragma once

#include <cstdint>
#include <vector>

#include "jit/compiler.hpp"
#include "isa/decode.hpp"
#include "isa/ops.hpp"

namespace jit {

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

// Makes the region's code from its pieces (the last of which may fall
// through to an instruction the code leaves to the interpreter). False when
// it cannot: no memory for code, or no compiler in this build.
bool emit(Region& region, const std::vector<Piece>& pieces);
// Gives back the memory of the region's code, if it has any.
void releaseCode(Region& region);

}  // namespace jit
