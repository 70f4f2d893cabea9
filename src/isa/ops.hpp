// ops.hpp: the instruction set, written once. Every other list of operations
// (the enumeration, the lengths, the interpreter's handlers and its generic
// path, the assembler's and disassembler's mnemonics, the reports) is
// derived from VMNET_OPS below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "isa/word.hpp"

// One line per operation: X(H, name, opcode, params, written, effect).
//   name     the enumerator and the assembler's mnemonic
//   opcode   the number read from the word's text
//   params   how many parameters follow the word; the length is params + 1
//   written  which parameter is the cell written (0: none)
//   effect   what it does; a, b, c are the cells of parameters 1, 2, 3
// H is passed through untouched, for lists built from this one.
// Adding an operation means adding a line here and its effect in `step`
// (interpret.hpp).
#define VMNET_OPS(X, H)                                                         \
    X(H, nop, 0, 0, 0, "nothing (a run of cells holding 0 is crossed at once)") \
    X(H, add, 1, 3, 3, "c := a + b, wrapping")                                  \
    X(H, mul, 2, 3, 3, "c := a * b, the low 64 bits")                           \
    X(H, in, 3, 1, 1, "a := the next word taken from the input port")           \
    X(H, out, 4, 1, 0, "give a to the output port")                             \
    X(H, jnz, 5, 2, 0, "if a != 0: ip := b")                                    \
    X(H, jz, 6, 2, 0, "if a == 0: ip := b")                                     \
    X(H, lt, 7, 3, 3, "c := 1 if a < b (signed), else 0")                       \
    X(H, eq, 8, 3, 3, "c := 1 if a == b, else 0")                               \
    X(H, arb, 9, 1, 0, "rb := rb + a, wrapping")                                \
    X(H, halt, 99, 0, 0, "stop")

// The operations, and `bad` for every opcode the table does not name.
enum class Op : std::uint8_t {
#define VMNET_OP_ENUM(H, name, opcode, params, written, effect) name,
    VMNET_OPS(VMNET_OP_ENUM, _) bad
#undef VMNET_OP_ENUM
};

// How a parameter is resolved: the cell at the address it holds (direct),
// the parameter's own cell (immediate), or the cell at rb plus the address
// it holds (relative).
enum class Mode : std::uint8_t { direct, immediate, relative };
inline constexpr int modeCount = 3;

struct OpInfo {
    std::string_view name;
    Word opcode;  // -1 for bad
    int params;
    int written;
    std::string_view effect;
};

inline constexpr OpInfo opInfo[] = {
#define VMNET_OP_INFO(H, name, opcode, params, written, effect) {#name, opcode, params, written, effect},
    VMNET_OPS(VMNET_OP_INFO, _){"bad", -1, 0, 0, "unknown opcode: the machine cannot go on"},
#undef VMNET_OP_INFO
};
inline constexpr std::size_t opCount = std::size(opInfo);

constexpr const OpInfo& info(Op op) { return opInfo[std::size_t(op)]; }
constexpr int paramCount(Op op) { return info(op).params; }

inline constexpr int maxParams = [] {
    int most = 0;
    for (const OpInfo& o : opInfo) most = o.params > most ? o.params : most;
    return most;
}();

// The operation of an opcode number.
inline constexpr auto opcodeTable = [] {
    std::array<Op, 100> table{};
    for (Op& op : table) op = Op::bad;
    for (std::size_t k = 0; k + 1 < opCount; ++k) table[std::size_t(opInfo[k].opcode)] = Op(k);
    return table;
}();
constexpr Op opFor(std::uint64_t opcode) { return opcode < opcodeTable.size() ? opcodeTable[opcode] : Op::bad; }

// How far ip advances after each of the opcodes 0 to 9.
inline constexpr auto lengths = [] {
    std::array<Word, 10> table{};
    for (std::size_t code = 0; code < table.size(); ++code) table[code] = paramCount(opFor(code)) + 1;
    return table;
}();
static_assert(lengths == std::array<Word, 10>{1, 4, 4, 2, 2, 3, 3, 4, 4, 2});

// The interpreter has a handler for every operation and every combination of
// modes of the parameters it has: VMNET_HANDLERS(H) calls
// H(name, mode1, mode2, mode3) for each, `bad` last. Modes of parameters an
// operation does not have are given as direct.
#define VMNET_MODES_0(H, op) H(op, direct, direct, direct)
#define VMNET_MODES_1_(H, op, m2, m3) H(op, direct, m2, m3) H(op, immediate, m2, m3) H(op, relative, m2, m3)
#define VMNET_MODES_1(H, op) VMNET_MODES_1_(H, op, direct, direct)
#define VMNET_MODES_2_(H, op, m3) \
    VMNET_MODES_1_(H, op, direct, m3) VMNET_MODES_1_(H, op, immediate, m3) VMNET_MODES_1_(H, op, relative, m3)
#define VMNET_MODES_2(H, op) VMNET_MODES_2_(H, op, direct)
#define VMNET_MODES_3(H, op) \
    VMNET_MODES_2_(H, op, direct) VMNET_MODES_2_(H, op, immediate) VMNET_MODES_2_(H, op, relative)
#define VMNET_HANDLERS_OF(H, name, opcode, params, written, effect) VMNET_MODES_##params(H, name)
#define VMNET_HANDLERS(H) VMNET_OPS(VMNET_HANDLERS_OF, H) VMNET_MODES_0(H, bad)

// For lists of the operations alone: VMNET_EACH_OP(F) calls F(name) for each,
// `bad` last.
#define VMNET_EACH_OP_(F, name, opcode, params, written, effect) F(name)
#define VMNET_EACH_OP(F) VMNET_OPS(VMNET_EACH_OP_, F) F(bad)
