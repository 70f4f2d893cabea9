// The machine: decoding, every instruction and mode, wrapping, memory at any
// address, and the task's port protocol.

#include "vm/machine.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mem/budget.hpp"
#include "isa/decode.hpp"
#include "jit/compiler.hpp"
#include "mem/far.hpp"
#include "support.hpp"
#include "vm/task.hpp"
#include "tuning.hpp"

namespace {

struct Trace {
    std::vector<Word> outputs;
    Why end = Why::allowanceSpent;
};

// Runs m, answering its inputs from `inputs` in order. Ends at the first
// event that is not a port operation, at an input once the inputs are used
// up, after `maxOutputs` outputs, or when the fuel is spent.
Trace drive(Machine& m, const std::vector<Word>& inputs = {}, std::size_t maxOutputs = 100,
            std::uint64_t fuel = 1'000'000) {
    Trace t;
    std::size_t next = 0;
    for (;;) {
        t.end = m.run({.allowance = &fuel, .inSteps = true});
        if (t.end == Why::input && next < inputs.size()) {
            m.input(inputs[next++]);
        } else if (t.end == Why::output && t.outputs.size() + 1 < maxOutputs) {
            t.outputs.push_back(m.output());
        } else {
            if (t.end == Why::output) t.outputs.push_back(m.output());
            return t;
        }
    }
}

constexpr Memory::Layout layouts[] = {Memory::Layout::copied, Memory::Layout::shared};

std::string layoutName(Memory::Layout layout) { return layout == Memory::Layout::copied ? " (copied)" : " (shared)"; }

// A machine with the image it runs, which must outlive it.
struct Running {
    Image image;
    Machine m;
    Running(const std::vector<Word>& words, Memory::Layout layout) : image(words), m(image, layout) {}
    Running(const std::string& source, Memory::Layout layout) : image(imageOf(source)), m(image, layout) {}
};

TEST(Decode, ReadsOpcodeAndModesFromTheText) {
    using enum Op;
    using enum Mode;
    const struct {
        Word word;
        Decoded expected;
    } cases[] = {
        {0, {nop, direct, direct, direct}},
        {1002, {mul, direct, immediate, direct}},
        {21101, {add, immediate, immediate, relative}},
        {109, {arb, immediate, direct, direct}},
        {209, {arb, relative, direct, direct}},
        {103, {in, immediate, direct, direct}},
        {203, {in, relative, direct, direct}},
        {303, {in, direct, direct, direct}},  // mode character 3 is direct
        {98765, {bad, direct, direct, direct}},
        {100, {nop, immediate, direct, direct}},  // "00100": opcode 00
        {199, {halt, immediate, direct, direct}},
        {-1, {add, direct, direct, direct}},           // "-0001"
        {-1101, {add, immediate, immediate, direct}},  // "-1101": the minus sign is parameter 3's mode
        {-99, {halt, direct, direct, direct}},
        {-12345, {bad, relative, immediate, direct}},  // "-12345": opcode 345
        {-10005, {jnz, direct, immediate, direct}},    // "-10005": opcode 005
        {-10000, {nop, direct, immediate, direct}},
        {100001, {add, direct, direct, immediate}},  // "100001": opcode 001
        {1099, {halt, direct, immediate, direct}},
        {100099, {halt, direct, direct, immediate}},
        {100000, {nop, direct, direct, immediate}},
        {123456, {bad, direct, relative, immediate}},        // "123456": modes '3', '2', '1'
        {2110000007, {lt, immediate, immediate, relative}},  // "2110000007": opcode 0000007
        {wordMax, {bad, relative, relative, direct}},        // "9223372036854775807"
        {wordMin, {bad, relative, direct, direct}},          // "-9223372036854775808"
    };
    for (const auto& c : cases) {
        const Decoded d = decode(c.word);
        EXPECT_EQ(int(d.op), int(c.expected.op)) << c.word;
        EXPECT_EQ(int(d.m1), int(c.expected.m1)) << c.word;
        EXPECT_EQ(int(d.m2), int(c.expected.m2)) << c.word;
        EXPECT_EQ(int(d.m3), int(c.expected.m3)) << c.word;
    }
    for (Word op = 10; op <= 98; ++op) EXPECT_EQ(int(decode(op).op), int(Op::bad)) << op;
    EXPECT_EQ(opcodeOf(123456), 456u);
    EXPECT_EQ(opcodeOf(wordMin), 23372036854775808u);
}

// Small images given word by word, each with its inputs, the outputs it must
// give and the event it must end with.
TEST(Machine, ExecutesEachInstructionAndMode) {
    const struct {
        const char* what;
        std::vector<Word> image;
        std::vector<Word> inputs;
        std::vector<Word> outputs;
        Why end;
    } cases[] = {
        {"1002 multiplies a cell by its immediate second parameter",
         {1002, 7, 6, 8, 4, 8, 99, 7},
         {},
         {42},
         Why::halted},
        {"21101 adds two immediates into rb plus its third parameter",
         {109, 50, 21101, 40, 2, 3, 204, 3, 99},
         {},
         {42},
         Why::halted},
        {"209 adds the cell at rb plus its parameter to rb",
         {109, 10, 209, -8, 203, 1, 4, 220, 99},
         {42},
         {42},
         Why::halted},
        {"103 stores into its own parameter cell", {103, 0, 4, 1, 99}, {42}, {42}, Why::halted},
        {"203 stores at rb plus its parameter", {109, 20, 203, 5, 4, 25, 99}, {42}, {42}, Why::halted},
        {"303 stores like 3, at the address its parameter holds", {303, 9, 4, 9, 99}, {42}, {42}, Why::halted},
        {"-1 adds with all parameters direct", {-1, 8, 9, 10, 4, 10, 99, 0, 40, 2}, {}, {42}, Why::halted},
        {"-1101 adds two immediates into a direct target", {-1101, 40, 2, 7, 4, 7, 99, 0}, {}, {42}, Why::halted},
        {"100001 writes into its own third parameter", {100001, 7, 8, 0, 4, 3, 99, 20, 22}, {}, {42}, Why::halted},
        {"1099 halts", {1099}, {}, {}, Why::halted},
        {"100099 halts", {100099}, {}, {}, Why::halted},
        {"-99 halts", {-99}, {}, {}, Why::halted},
        {"the largest word plus 1 is the smallest", {1101, wordMax, 1, 7, 4, 7, 99, 0}, {}, {wordMin}, Why::halted},
        {"a product keeps its low 64 bits",
         {1102, (Word(1) << 32) + 1, (Word(1) << 32) + 1, 20, 1102, wordMin, -1, 21, 4, 20, 4, 21, 99},
         {},
         {(Word(1) << 33) + 1, wordMin},
         Why::halted},
        {"set if less compares signed",
         {1107, -1, 0, 20, 4, 20, 1107, 0, -1, 20, 4, 20, 1107, 5, 5, 20, 4, 20, 99},
         {},
         {1, 0, 0},
         Why::halted},
        {"set if equal", {1108, 7, 7, 20, 4, 20, 1108, 7, -7, 20, 4, 20, 99}, {}, {1, 0}, Why::halted},
        {"a taken jump goes to b exactly", {1105, 1, 7, 104, 1, 99, 0, 104, 2, 99}, {}, {2}, Why::halted},
        {"a jump not taken advances by 3", {1105, 0, 7, 104, 1, 99, 0, 104, 2, 99}, {}, {1}, Why::halted},
        {"jump if zero", {1106, 0, 7, 104, 1, 99, 0, 104, 2, 1106, 1, 0, 104, 3, 99}, {}, {2, 3}, Why::halted},
        {"the jump destination comes from its mode", {105, 1, 6, 104, 1, 99, 7, 104, 2, 99}, {}, {2}, Why::halted},
        {"input then output in turn", {3, 9, 4, 9, 3, 9, 4, 9, 99}, {5, -6}, {5, -6}, Why::halted},
        {"unknown opcode 42", {104, 1, 42}, {}, {1}, Why::badOpcode},
        {"unknown opcode 456 in a six-character word", {123456}, {}, {}, Why::badOpcode},
        {"100 is a no-op of length 1", {100, 104, 7, 99}, {}, {7}, Why::halted},
        {"-10000 is a no-op too", {-10000, 104, 8, 99}, {}, {8}, Why::halted},
    };
    for (const Memory::Layout layout : layouts)
        for (const auto& c : cases) {
            Running r(c.image, layout);
            const Trace t = drive(r.m, c.inputs);
            EXPECT_EQ(t.outputs, c.outputs) << c.what << layoutName(layout);
            EXPECT_EQ(int(t.end), int(c.end)) << c.what << layoutName(layout);
        }
}

TEST(Machine, StopsAtTheInstructionThatEndsIt) {
    for (const Memory::Layout layout : layouts) {
        Running halts(std::vector<Word>{104, 1, 1099}, layout);
        drive(halts.m);
        const Stop s = halts.m.stop(Why::halted);
        EXPECT_EQ(s.why, Why::halted);
        EXPECT_EQ(s.ip, 2);
        EXPECT_EQ(s.word, 1099);

        Running bad(std::vector<Word>{1101, 1, 1, 5, 4, 5, 77}, layout);
        EXPECT_EQ(drive(bad.m).end, Why::badOpcode);
        EXPECT_EQ(bad.m.stop(Why::badOpcode).ip, 6);
        EXPECT_EQ(bad.m.stop(Why::badOpcode).word, 77);
    }
}

TEST(Machine, SelfModifyingCodeAdvancesByTheOldLength) {
    // The add at 0 turns its own cell into "out #104" (length 2) yet advances
    // by 4; the new word runs only when the jump at 6 comes back to it. From
    // there the zero cell at 2 is a no-op that leads on to 4 again.
    for (const Memory::Layout layout : layouts) {
        Running r(R"(
            add #104, #0, 0
            out #7
            jz #0, #0
        )",
                  layout);
        EXPECT_EQ(drive(r.m, {}, 5).outputs, (std::vector<Word>{7, 104, 7, 104, 7})) << layoutName(layout);
        EXPECT_EQ(r.m.mem.read(0), 104);
        EXPECT_EQ(r.image[0], 1101);  // the image itself is never written
    }
}

TEST(Machine, AddressesFarAndNegativeCellsWithoutGrowing) {
    for (const Memory::Layout layout : layouts) {
        Running r(R"(
            add #5, #0, 1000000000000000
            add #-6, #0, -1000000000000000
            add 1000000000000000, -1000000000000000, 40
            out 40
            out -7
            out 9000000000000000000
            arb #-1000000000000000
            out @0
            halt
        )",
                  layout);
        EXPECT_EQ(drive(r.m).outputs, (std::vector<Word>{-1, 0, 0, -6})) << layoutName(layout);
        EXPECT_EQ(r.m.mem.farCells(), 2u);
        EXPECT_EQ(r.m.mem.read(1000000000000000), 5);
        EXPECT_EQ(r.m.mem.read(-1000000000000000), -6);
        EXPECT_EQ(r.m.mem.read(1000000000000001), 0);
        EXPECT_EQ(r.m.mem.farCells(), 2u);  // reads create nothing
    }
}

TEST(Machine, FarCellsGrowOnlyWithTheCellsWritten) {
    const Image image(std::vector<Word>{0});
    Memory mem(image);
    for (Word k = 1; k <= 10000; ++k) mem.write(k * 1000000007 + (Word(1) << 40), k);
    for (Word k = 1; k <= 10000; ++k) mem.write(-k * 7919, -k);
    EXPECT_EQ(mem.farCells(), 20000u);
    for (Word k = 1; k <= 10000; ++k) {
        ASSERT_EQ(mem.read(k * 1000000007 + (Word(1) << 40)), k);
        ASSERT_EQ(mem.read(-k * 7919), -k);
    }
    mem.write(-7919, 0);  // rewriting with 0 keeps the cell, reading 0
    EXPECT_EQ(mem.read(-7919), 0);
    mem.write(-1, 0);  // a zero never written makes nothing
    EXPECT_EQ(mem.farCells(), 20000u);
}

// Far cells against an ordered map of the cells created, under each way a
// program lays them out: scattered, in rows upwards and downwards (which
// become dense blocks, moving the cells written before), two rows
// interleaved, rows across the wrap from 2^64 - 1 to 0, rewrites with 0,
// a cell written twice and then moved into a block (the cells known where
// they live must follow), and reads of cells never written; and the next
// non-zero cell from anywhere, before and after its index exists.
TEST(FarCells, HoldWhatAnOrderedMapHolds) {
    std::mt19937_64 random(77);
    for (int round = 0; round < 8; ++round) {
        FarCells far;
        std::map<std::uint64_t, Word> model;  // every cell created
        auto set = [&](std::uint64_t key, Word value) {
            if (key < 100000) return;  // dense in a real memory: never far
            far.set(Word(key), value);
            if (value != 0 || model.count(key)) model[key] = value;
        };
        auto someKey = [&] {  // of a cell created
            auto it = model.lower_bound(random());
            return it == model.end() ? model.begin()->first : it->first;
        };
        auto nextNonZero = [&](std::uint64_t from) -> std::optional<Word> {
            for (auto it = model.lower_bound(from); it != model.end(); ++it)
                if (it->second != 0) return Word(it->first);
            for (const auto& [key, value] : model)
                if (value != 0) return Word(key);
            return std::nullopt;
        };
        for (int step = 0; step < 3000; ++step) {
            const std::uint64_t base = random() >> (random() % 64);
            const Word value = random() % 4 == 0 ? 0 : Word(random() % 1000) - 500;
            switch (random() % 7) {
            case 0:  // scattered
                set(random(), value);
                break;
            case 1:  // a row upwards, or downwards
            case 2: {
                const std::uint64_t step1 = random() % 2 ? 1 : ~std::uint64_t(0);
                const int length = int(random() % 100);
                for (int k = 0; k < length; ++k) set(base + std::uint64_t(k) * step1, Word(k) + value);
                break;
            }
            case 3: {  // two rows interleaved
                const std::uint64_t other = random();
                for (std::uint64_t k = 0; k < 40; ++k) {
                    set(base + k, Word(k));
                    set(other - k, -Word(k) - 1);
                }
                break;
            }
            case 4:  // a row across the wrap
                for (std::uint64_t k = 0; k < 20; ++k) set(~std::uint64_t(0) - 10 + k, value + Word(k));
                break;
            case 5: {  // a cell written again (so known where it lives), then moved into the block of a row from it
                set(base, value + 1);
                set(base, value + 2);
                for (std::uint64_t k = 1; k < 8; ++k) set(base + k, Word(k));
                const auto it = model.find(base);
                if (base >= 100000) {
                    ASSERT_EQ(far.get(Word(base)), it == model.end() ? 0 : it->second) << base;
                }
                break;
            }
            default:  // rewrite an existing cell with 0
                if (!model.empty()) set(someKey(), 0);
                break;
            }
            if (step % 97 == 0 || step > 2900) {
                ASSERT_EQ(far.size(), model.size()) << "round " << round << " step " << step;
                for (int probe = 0; probe < 20; ++probe) {
                    const std::uint64_t key = probe % 2 && !model.empty() ? someKey() : random();
                    if (key < 100000) continue;
                    const auto it = model.find(key);
                    ASSERT_EQ(far.get(Word(key)), it == model.end() ? 0 : it->second) << key;
                }
                if (step > 1500) {  // the index, once asked for, kept up to date
                    const std::uint64_t from = random();
                    ASSERT_EQ(far.nextNonZero(Word(from)), nextNonZero(from)) << from;
                }
            }
        }
        for (const auto& [key, value] : model) ASSERT_EQ(far.get(Word(key)), value) << key;
        EXPECT_GT(far.size(), 1000u);
    }
}

// A cell written again is known where it lives, and read and written there
// at once; when it moves (its table grows, or it joins a row's block), what
// is written after must still be in the cell, as another key with the same
// entry among the known ones replaces it and the table is read again.
TEST(FarCells, KnownCellsFollowTheirMoves) {
    FarCells far;
    const Word a = Word(1) << 40;  // its block holds a to a + 31
    const auto forgetA = [&](Word value) {
        far.set(a + 8, value);  // the same entry as a's
        far.set(a + 8, value);
    };
    far.set(a, 1);
    far.set(a, 2);
    for (std::uint64_t k = 1; k <= 1000; ++k) far.set(Word(k * 7046029254386353131u), Word(k));  // it grows
    far.set(a, 3);
    forgetA(-1);
    EXPECT_EQ(far.get(a), 3);
    far.set(a, 4);
    for (Word k = 1; k <= 4; ++k) far.set(a + k, k);  // a row from a + 1: a's block made
    far.set(a, 5);
    forgetA(-2);
    EXPECT_EQ(far.get(a), 5);
    EXPECT_EQ(far.get(a + 8), -2);
    EXPECT_EQ(far.get(a + 4), 4);
}

// What far cells hold: a row far below 0, up or down, costs about a dense
// cell's 8 bytes; scattered cells a slot of 16 bytes at least half used.
TEST(FarCells, CostAboutADenseCellInARow) {
    for (const Word step : {Word(1), Word(-1)}) {
        FarCells row;
        for (Word k = 0; k < 50000; ++k) row.set(-1000000000000 + k * step, k + 1);
        EXPECT_EQ(row.size(), 50000u);
        EXPECT_LT(row.bytes(), 50000u * 10) << "step " << step;
    }
    FarCells scattered;
    for (Word k = 1; k <= 120000; ++k) scattered.set(Word(std::uint64_t(k) * 7046029254386353131u), k);
    EXPECT_EQ(scattered.size(), 120000u);
    EXPECT_LE(scattered.bytes(), 120000u * 32);
}

TEST(Machine, RunsAcrossTheWrapOfTheAddressSpace) {
    // "out #42" straddles 2^63 - 1 and -2^63; the halt follows at -2^63 + 1.
    for (const Memory::Layout layout : layouts) {
        Running r(R"(
            add #104, #0, 9223372036854775807
            add #42, #0, -9223372036854775808
            add #99, #0, -9223372036854775807
            jz #0, #9223372036854775807
        )",
                  layout);
        const Trace t = drive(r.m);
        EXPECT_EQ(t.outputs, std::vector<Word>{42}) << layoutName(layout);
        EXPECT_EQ(int(t.end), int(Why::halted));
        EXPECT_EQ(r.m.ip, wordMin + 1);
    }
}

TEST(Machine, StepsOverNeverWrittenCellsToTheNextWrittenOne) {
    const struct {
        const char* what;
        const char* source;
        std::vector<Word> outputs;
        Word ip;  // where it halts
    } cases[] = {
        {"past 10^12 nothing is written: up to 2^63 - 1, round, and to -20 first",
         R"(
            add #104, #0, -20
            add #7, #0, -19
            add #99, #0, -18
            jz #0, #1000000000000
        )",
         {7},
         -18},
        {"from the dense cells past the image into a far cell",
         R"(
            add #104, #0, 1000000000
            add #9, #0, 1000000001
            add #99, #0, 1000000002
            jz #0, #100
        )",
         {9},
         1000000002},
        {"from a far cell back into the dense ones, here the image at 0",
         R"(
            jz flag, #first
            out #3
            halt
        first:
            add #1, #0, flag
            jz #0, #5000000000
        flag: .word 0
        )",
         {3},
         5},
        {"over a page of zeros that the machine has written itself",
         R"(
            add #0, #0, 5000
            add #104, #0, 6000
            add #11, #0, 6001
            add #99, #0, 6002
            jz #0, #4000
        )",
         {11},
         6002},
    };
    for (const Memory::Layout layout : layouts)
        for (const auto& c : cases) {
            Running r(c.source, layout);
            const Trace t = drive(r.m);
            EXPECT_EQ(t.outputs, c.outputs) << c.what << layoutName(layout);
            EXPECT_EQ(int(t.end), int(Why::halted)) << c.what << layoutName(layout);
            EXPECT_EQ(r.m.ip, c.ip) << c.what << layoutName(layout);
        }
}

TEST(Machine, ReportsWhenOnlyNoOpsRemain) {
    for (const Memory::Layout layout : layouts) {
        Running empty(std::vector<Word>{0}, layout);
        EXPECT_EQ(int(drive(empty.m).end), int(Why::onlyNoOps));
        EXPECT_EQ(empty.m.stop(Why::onlyNoOps).why, Why::onlyNoOps);

        // The add clears its own cell, the last non-zero one.
        Running clears(std::vector<Word>{1101, 0, 0, 0}, layout);
        EXPECT_EQ(int(drive(clears.m).end), int(Why::onlyNoOps));
        EXPECT_EQ(clears.m.ip, 4);

        // A loop through empty memory that still holds its jump is no such case.
        Running loops(std::vector<Word>{1106, 0, 100}, layout);
        EXPECT_EQ(int(drive(loops.m, {}, 100, 10000).end), int(Why::allowanceSpent));
    }
}

// A run reports a machine that comes back to an exact earlier state, memory
// included, whether its memory never changes or changes and changes back;
// loops whose state moves on run to their end however long they take (each
// of those runs about 10^8 cells of work, far past where the watch starts).
TEST(Machine, FindsExactlyTheLoopsThatRepeatTheirState) {
    const struct {
        const char* what;
        const char* source;
        Why why;
    } cases[] = {
        {"a jump to itself", "spin: jz #0, #spin", Why::endlessLoop},
        {"a cell negated and negated back", "spin: mul x, #-1, x\njz #0, #spin\nx: .word 5", Why::endlessLoop},
        {"two cells swapped for ever", R"(
            spin: add a, #0, t
                  add b, #0, a
                  add t, #0, b
                  jz #0, #spin
            a: .word 1
            b: .word 2
            t: .word 0)",
         Why::endlessLoop},
        {"a far cell set and cleared in turn", R"(
            spin: add #7, #0, 1099511627776
                  add #0, #0, 1099511627776
                  jz #0, #spin)",
         Why::endlessLoop},
        {"a counter", "spin: add x, #-1, x\njnz x, #spin\nout #1\nx: .word 15000000", Why::output},
        {"a swap while counting", R"(
            spin: add a, #0, t
                  add b, #0, a
                  add t, #0, b
                  add n, #-1, n
                  jnz n, #spin
                  out #1
            a: .word 1
            b: .word 2
            t: .word 0
            n: .word 4000000)",
         Why::output},
        {"a cell negated while counting", "spin: mul x, #-1, x\nadd n, #-1, n\njnz n, #spin\nout #1\n"
                                          "x: .word 5\nn: .word 8000000",
         Why::output},
    };
    for (const Memory::Layout layout : layouts) {
        for (const auto& c : cases) {
            Running r(c.source, layout);
            EXPECT_EQ(r.m.run({}), c.why) << c.what;
        }
    }
}

// A loop over a few cells is found whatever its period, however many writes
// it takes: a counter that wraps at 2^16, 2^20 or 2^24 and toggles a flag
// comes back to its state after twice that many rounds. Each wrap a test
// of its own.
class FindsALoopOverAFewCells : public ::testing::TestWithParam<int> {};

TEST_P(FindsALoopOverAFewCells, WhateverItsPeriod) {
    const int bits = GetParam();
    const std::string source = "wrap = " + std::to_string(1 << bits) + R"(
        spin: add c, #1, c
              eq c, #wrap, t
              jz t, #spin
              add #0, #0, c
              eq f, #0, f
              jz #0, #spin
        c: .word 0
        f: .word 0
        t: .word 0)";
    for (const Memory::Layout layout : layouts) {
        Running r(source, layout);
        std::uint64_t allowance = std::uint64_t(1) << 34;  // hundreds of the longest period
        EXPECT_EQ(r.m.run({.allowance = &allowance}), Why::endlessLoop)
            << "wrapping at 2^" << bits << ", " << layoutName(layout);
    }
}
INSTANTIATE_TEST_SUITE_P(Machine, FindsALoopOverAFewCells, ::testing::Values(16, 20, 24));

// The journal that confirms a repetition holds tuning::journalCells cells:
// a loop that raises `cells` cells by one and then lowers them again is
// found while that is within it, and not (the machine runs on) beyond it.
TEST(Machine, FindsLoopsOverAsManyCellsAsTheJournalHolds) {
    for (const std::size_t cells : {tuning::journalCells - 16, tuning::journalCells + 16}) {
        const std::string source = "cells = " + std::to_string(cells) + R"(
                  arb #base
            up:   add @0, #1, @0
                  arb #1
                  add n, #-1, n
                  jnz n, #up
                  add #cells, #0, n
            down: arb #-1
                  add @0, #-1, @0
                  add n, #-1, n
                  jnz n, #down
                  add #cells, #0, n
                  jz #0, #up
            n:    .word cells
            base: .word 0)";
        const bool within = cells <= tuning::journalCells;
        Running r(source, Memory::Layout::copied);
        std::uint64_t allowance = std::uint64_t(1) << 27;  // windows far longer than the loop's period
        EXPECT_EQ(r.m.run({.allowance = &allowance}), within ? Why::endlessLoop : Why::allowanceSpent) << cells << " cells";
    }
}

// Counting instructions (for traces) counts what a metered run counts, and
// changes nothing else: each port instruction once, a run over zeros once.
TEST(Machine, CountsTheInstructionsItExecutes) {
    const char* source = R"(
            in x
    loop:   add x, #-1, x
            jnz x, #loop
            .zero 5
            out x
            halt
    x:      .word 0)";
    for (const Memory::Layout layout : layouts) {
        Running counted(source, layout), metered(source, layout);
        counted.m.countSteps(true);
        ASSERT_EQ(counted.m.run({}), Why::input);
        counted.m.input(1000);
        ASSERT_EQ(counted.m.run({}), Why::output);
        ASSERT_EQ(counted.m.run({}), Why::halted);
        std::uint64_t fuel = 1 << 20;
        ASSERT_EQ(metered.m.run({.allowance = &fuel, .inSteps = true}), Why::input);
        metered.m.input(1000);
        ASSERT_EQ(metered.m.run({.allowance = &fuel, .inSteps = true}), Why::output);
        ASSERT_EQ(metered.m.run({.allowance = &fuel, .inSteps = true}), Why::halted);
        // The metered run counts the port instructions and the halt as it
        // begins them; the counted one the port instructions as they end.
        EXPECT_EQ(counted.m.steps(), (1u << 20) - fuel);
        EXPECT_EQ(counted.m.steps(), 1 + 2 * 1000 + 1 + 1 + 1);
        EXPECT_EQ(counted.m.ip, metered.m.ip);
    }
}

// A debugged machine (Machine::debug) tells its hook before each instruction
// it executes, with ip at that instruction and its number, and otherwise
// runs as an undebugged one: the same stops at the same ip, endless loops
// found as ever.
TEST(Machine, TellsItsHookBeforeEachInstruction) {
    struct Hook : StepHook {
        std::vector<Word> ips;
        bool keep = true;
        std::uint64_t calls = 0;
        int id = -1;
        void before(int k, const MachineState& m) override {
            id = k;
            ++calls;
            if (keep) ips.push_back(m.ip);
        }
    };
    // 0: in x  2: add x, #-1, x  6: jnz x, #2  9: five zeros  14: out x  16: halt
    const char* source = "in x\nloop: add x, #-1, x\njnz x, #loop\n.zero 5\nout x\nhalt\nx: .word 0";
    const char* loops[] = {
        "spin: jz #0, #spin",
        "spin: add a, #0, t\nadd b, #0, a\nadd t, #0, b\njz #0, #spin\na: .word 1\nb: .word 2\nt: .word 0",
        "spin: add x, #-1, x\njnz x, #spin\nout #1\nx: .word 300000",
    };
    for (const Memory::Layout layout : layouts) {
        Running r(source, layout);
        Hook hook;
        r.m.debug(&hook, 7);
        ASSERT_EQ(r.m.run({}), Why::input);
        r.m.input(3);
        ASSERT_EQ(r.m.run({}), Why::output);
        ASSERT_EQ(r.m.run({}), Why::halted);
        EXPECT_EQ(hook.ips, (std::vector<Word>{0, 2, 6, 2, 6, 2, 6, 9, 14, 16}));
        EXPECT_EQ(hook.id, 7);
        EXPECT_EQ(r.m.steps(), hook.ips.size());
        for (const char* loop : loops) {
            Running plain(loop, layout), debugged(loop, layout);
            Hook counter;
            counter.keep = false;
            debugged.m.debug(&counter, 0);
            EXPECT_EQ(debugged.m.run({}), plain.m.run({})) << loop;
            EXPECT_EQ(debugged.m.ip, plain.m.ip) << loop;
            EXPECT_GT(counter.calls, 0u) << loop;
        }
    }
}

// Memory comes from the budget: a machine whose next cell would take more
// stops with outOfMemory at the writing instruction, and what its memory
// took is given back when it goes (its compiled code is the process's).
TEST(Machine, StopsAtTheMemoryBudget) {
    const std::uint64_t before = budget::taken() - jit::codeBytes();
    const std::uint64_t most = budget::taken() + (std::uint64_t(8) << 20);
    budget::limit(most);
    {
        Running r("fill: arb #1000003\nhere: add #1, #0, @0\njz #0, #fill", Memory::Layout::copied);
        EXPECT_EQ(r.m.run({}), Why::outOfMemory);
        EXPECT_EQ(r.m.ip, 2);
        EXPECT_GT(r.m.mem.farCells(), 100000u);
        EXPECT_LE(budget::taken(), most);
    }
    budget::limit(~std::uint64_t(0));
    EXPECT_EQ(budget::taken() - jit::codeBytes(), before);
}

TEST(Machine, NextNonZeroFollowsCyclicAddressOrder) {
    const Image image(std::vector<Word>{0, 0, 5});
    for (const Memory::Layout layout : layouts) {
        Memory mem(image, layout);
        EXPECT_EQ(mem.nextNonZero(0), 2);
        EXPECT_EQ(mem.nextNonZero(3), 2);  // round the whole space
        mem.write(-3, 1);
        mem.write(Word(mem.denseCells()), 1);
        EXPECT_EQ(mem.nextNonZero(3), Word(mem.denseCells()));
        EXPECT_EQ(mem.nextNonZero(Word(mem.denseCells()) + 1), -3);
        EXPECT_EQ(mem.nextNonZero(wordMax), -3);
        EXPECT_EQ(mem.nextNonZero(-2), 2);
        mem.write(Word(mem.denseCells()) - 1, 7);  // the last dense cell
        EXPECT_EQ(mem.nextNonZero(3), Word(mem.denseCells()) - 1);
    }
    const Image zero(std::vector<Word>{0});
    for (const Memory::Layout layout : layouts) EXPECT_FALSE(Memory(zero, layout).nextNonZero(12345).has_value());
}

TEST(Machine, PrivateMemoriesShareNoWrites) {
    const Image image(std::vector<Word>{1, 2, 3});
    for (const Memory::Layout layout : layouts) {
        Memory a(image, layout), b(image, layout);
        a.write(1, 20);
        b.write(2, 30);
        EXPECT_EQ(a.read(1), 20);
        EXPECT_EQ(a.read(2), 3);
        EXPECT_EQ(b.read(1), 2);
        EXPECT_EQ(b.read(2), 30);
        EXPECT_EQ(image[1], 2);
        EXPECT_EQ(image[2], 3);
    }
}

TEST(Machine, ZerosWrittenWhereNothingWasMakeNothing) {
    const Image image(std::vector<Word>{1, 2, 3});
    Memory mem(image, Memory::Layout::shared);
    for (Word a = 100; a < Word(mem.denseCells()); a += 1000) ASSERT_TRUE(mem.write(a, 0));
    for (Word a = -5; a < 0; ++a) ASSERT_TRUE(mem.write(a, 0));
    EXPECT_EQ(mem.ownPages(), 0u);
    EXPECT_EQ(mem.farCells(), 0u);
    ASSERT_TRUE(mem.write(1, 0));  // the image's own cell does change
    EXPECT_EQ(mem.read(1), 0);
    EXPECT_EQ(mem.ownPages(), 1u);
    EXPECT_EQ(image[1], 2);
}

TEST(Machine, LargeImagesAreSharedPageByPage) {
    std::vector<Word> words(tuning::sharedImageWords, 0);
    words[0] = 1101;  // add #5, #0, 3000: one page becomes the machine's own
    words[1] = 5;
    words[3] = 3000;
    words[4] = 99;
    words.back() = 77;
    const Image image(words);
    Machine m(image);
    ASSERT_EQ(m.mem.layout(), Memory::Layout::shared);
    EXPECT_EQ(drive(m).end, Why::halted);
    EXPECT_EQ(m.mem.read(3000), 5);
    EXPECT_EQ(m.mem.read(Word(words.size()) - 1), 77);
    EXPECT_EQ(m.mem.ownPages(), 1u);
    EXPECT_EQ(image[3000], 0);
    const Image smaller(std::vector<Word>(tuning::sharedImageWords - 1));
    EXPECT_EQ(Memory(smaller).layout(), Memory::Layout::copied);
}

TEST(Task, HandsOverAtPortsOnlyWhenTheOtherSideTakesPart) {
    const Image image = imageOf(R"(
        in 20
        out 20
        out #-5
        halt
    )");
    Task task(image);
    EXPECT_FALSE(task.in.parked);  // nothing runs before the first run
    task.run({});
    ASSERT_TRUE(task.in.parked);
    EXPECT_EQ(task.in.at, 0);
    task.in.word = 11;
    task.in.parked = false;
    task.run({});
    ASSERT_TRUE(task.out.parked);
    EXPECT_EQ(task.out.word, 11);
    EXPECT_EQ(task.out.at, 2);
    task.out.parked = false;
    task.run({});
    ASSERT_TRUE(task.out.parked);
    EXPECT_EQ(task.out.word, -5);
    task.out.parked = false;
    task.run({});
    ASSERT_TRUE(task.ended);
    EXPECT_FALSE(task.in.parked);
    EXPECT_FALSE(task.out.parked);
    EXPECT_EQ(task.stop.why, Why::halted);
    EXPECT_EQ(task.stop.ip, 6);
}

// Going on at ports: outputs go into the box (with the address that gave
// each), a queued word is taken at the next input, and past the first such
// port operation the run is bounded and takes no new memory: it pauses at
// a write that would need some and at the end of its bound, and a run from
// there goes on exactly. Only the start of a run goes on so: a port met
// after a long stretch stops the run as it always did. Both layouts.
TEST(Machine, GoesOnAtPortsWithinItsBounds) {
    const std::string source = R"(
        in a
        in b
        out #1
        out a
        add b, #0, 100000000
        out 100000000
        add #0, #0, n
spin:   add n, #1, n
        lt n, #1000, t
        jnz t, #spin
        out n
        halt
a: .word 0
b: .word 0
n: .word 0
t: .word 0
)";
    for (const Memory::Layout layout : layouts) {
        Running r(source, layout);
        Machine& m = r.m;
        m.goOnAtPorts(true);
        ASSERT_EQ(m.run({}), Why::input) << layoutName(layout);
        m.input(7);
        m.queueInput(9);
        // Takes 7 and 9, boxes 1 and 7, and pauses at the far write,
        // taking no memory for it.
        // (Shared layout: the page of a and b is the machine's before the
        // run, so that the router's own write of 7 takes nothing either.)
        ASSERT_TRUE(m.write(Word(r.image.size()) - 4, 0));
        // (Compiled code the run makes is the process's, not the machine's.)
        const std::uint64_t taken = budget::taken() - jit::codeBytes();
        ASSERT_EQ(m.run({}), Why::paused) << layoutName(layout);
        EXPECT_FALSE(m.hasQueued());
        EXPECT_EQ(m.mem.farCells(), 0u);
        EXPECT_EQ(budget::taken() - jit::codeBytes(), taken) << layoutName(layout);
        EXPECT_EQ(m.mem.read(m.ip), 1001) << "at the add into the far cell";
        ASSERT_TRUE(m.hasBoxed());
        EXPECT_EQ(m.firstBoxed().at, 4);
        EXPECT_EQ(m.takeBoxed(), 1);
        EXPECT_EQ(m.firstBoxed().at, 6);
        EXPECT_EQ(m.takeBoxed(), 7);
        EXPECT_FALSE(m.hasBoxed());
        // Run on as the router would: writes the far cell, boxes 9, and
        // pauses inside the spin, a little ahead.
        ASSERT_EQ(m.run({}), Why::paused) << layoutName(layout);
        EXPECT_EQ(m.mem.read(100000000), 9);
        EXPECT_EQ(m.takeBoxed(), 9);
        EXPECT_LT(m.mem.read(Word(r.image.size()) - 2), 1000) << "paused inside the spin";
        // The rest of the spin is long: its output stops the run.
        ASSERT_EQ(m.run({}), Why::output) << layoutName(layout);
        EXPECT_EQ(m.output(), 1000);
        EXPECT_FALSE(m.hasBoxed());
        EXPECT_EQ(m.run({}), Why::halted) << layoutName(layout);
    }
}

}  // namespace
