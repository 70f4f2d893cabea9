// The compiler of hot code: compiled runs against interpreted ones, state
// for state, on random loops and programs, on code that rewrites itself,
// and for machines that go on at ports.

#include "jit/compiler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "differential.hpp"
#include "mem/budget.hpp"
#include "net/engine.hpp"
#include "net/network.hpp"
#include "tuning.hpp"
#include "vm/machine.hpp"
#include "support.hpp"

namespace {

constexpr Memory::Layout layouts[] = {Memory::Layout::copied, Memory::Layout::shared};

// The outputs of a compiling machine on the image, answering its inputs in
// turn (then -1), up to `count` outputs or its end.
std::vector<Word> outputsOf(const Image& image, Memory::Layout layout, const std::vector<Word>& inputs,
                            std::size_t count) {
    Machine m(image, layout);
    std::vector<Word> out;
    std::size_t next = 0;
    for (Why e; out.size() < count && ((e = m.run({})) == Why::input || e == Why::output);) {
        if (e == Why::output) out.push_back(m.output());
        if (e == Why::input) m.input(next < inputs.size() ? inputs[next++] : -1);
    }
    return out;
}

// A program with the outputs it gives for its inputs.
struct CodeCase {
    const char* what;
    const char* source;
    std::vector<Word> inputs, outputs;
};

// The case's outputs, and its runs compiled against interpreted, cut
// finely and coarsely, in both layouts.
void expectCompiledAsInterpreted(const CodeCase& c) {
    jit::forgetAll();  // each case on its own
    const Image image = imageOf(c.source);
    for (const Memory::Layout layout : layouts) {
        EXPECT_EQ(outputsOf(image, layout, c.inputs, c.outputs.size()), c.outputs)
            << c.what << (layout == Memory::Layout::copied ? " (copied)" : " (shared)");
        const std::vector<Word> words(image.data(), image.data() + image.size());
        for (const std::uint64_t most : {1, 3, 1000000}) {
            EXPECT_EQ(differential::compiledDifference(words, layout, c.inputs, 100000,
                                                       [&](std::uint64_t left) { return std::min(left, most); }),
                      "")
                << c.what;
        }
    }
    EXPECT_GT(jit::regionsCompiled(), 0u) << c.what;
}

TEST(Compiler, RunsRandomCodeAsTheInterpreterDoes) {
    if (!jit::available) GTEST_SKIP() << "this build has no compiler";
    const differential::CompileEverything eager;
    int compiledSome = 0;
    std::mt19937_64 random(1234);
    auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
    for (int k = 0; k < 600; ++k) {
        const std::vector<Word> image = k % 3 == 2 ? differential::randomProgram(pick) : differential::randomLoop(pick);
        std::vector<Word> inputs;
        for (std::size_t n = pick(5); n > 0; --n) inputs.push_back(Word(pick(41)) - 20);
        const std::uint64_t most = 1 + pick(k % 2 ? 40 : 5000);  // cut finely or coarsely
        for (const Memory::Layout layout : layouts) {
            const std::string difference = differential::compiledDifference(
                image, layout, inputs, 20000, [&](std::uint64_t left) { return std::min(left, 1 + pick(most)); });
            ASSERT_EQ(difference, "") << "case " << k;
        }
        // Each case on its own: the regions of one would only crowd the
        // next (there are at most a few made from other words at an address).
        compiledSome += jit::regionsCompiled() > 0;
        jit::forgetAll();
    }
    // Not a vacuous comparison: most of those programs were compiled.
    EXPECT_GT(compiledSome, 400);
}

TEST(Compiler, FollowsCodeThatRewritesItself) {
    if (!jit::available) GTEST_SKIP() << "this build has no compiler";
    const differential::CompileEverything eager;
    const CodeCase cases[] = {
        {"a loop rewrites its own immediate operand", R"(
loop:   add acc, #1, acc        ; adds 1, then 2, 3, ...
        add loop + 2, #1, loop + 2
        add n, #-1, n
        jnz n, #loop
        out acc
        halt
acc:    .word 0
n:      .word 10
)",
         {},
         {55}},
        {"a loop rewrites its own opcode", R"(
loop:   add acc, #3, acc        ; becomes mul once n is 5
        add n, #-1, n
        eq n, #5, t
        jz t, #skip
        add #1002, #0, loop
skip:   jnz n, #loop
        out acc
        halt
acc:    .word 1
n:      .word 10
t:      .word 0
)",
         {},
         {3888}},
        {"an instruction rewrites the one after it", R"(
loop:   add n, #100, next + 1
next:   add #0, acc, acc
        add n, #-1, n
        jnz n, #loop
        out acc
        halt
acc:    .word 0
n:      .word 10
)",
         {},
         {1055}},
        {"a jump's destination is rewritten", R"(
loop:   add n, #-1, n
        jz n, #done
        eq n, #3, t
        jz t, #back
        add #alt, #0, back + 2
back:   jz #0, #loop
alt:    add acc, #1, acc
        jz #0, #loop
done:   out acc
        halt
acc:    .word 0
n:      .word 10
t:      .word 0
)",
         {},
         {3}},
        {"code written by input", R"(
start:  in loop + 2
loop:   add acc, #0, acc
        add n, #-1, n
        jnz n, #loop
        out acc
        add #3, #0, n
        jz #0, #start
acc:    .word 0
n:      .word 3
)",
         {5, 7},
         {15, 36}},
        {"a relative write into the instruction running", R"(
        arb #loop
loop:   add @2, #1, @2          ; doubles its own immediate operand
        add n, #-1, n
        jnz n, #loop
        out loop + 2
        halt
n:      .word 5
)",
         {},
         {32}},
        {"jumps to the cell after them, which are no transfer", R"(
        arb #dest
loop:   jnz n, #next1
next1:  jnz n, @0               ; its destination read from the cell dest
next2:  add n, #-1, n
        jnz n, #loop
        out n
        halt
n:      .word 50
dest:   .word next2
)",
         {},
         {0}},
        {"the relative base walks past the image's end, then below 0", R"(
        arb #top
up:     add @0, #7, @0          ; top, then cells never written
        arb #1
        add n, #-1, n
        jnz n, #up
        arb #-1000000000
        add #20, #0, n
down:   add @0, #3, @0          ; far cells far below 0
        arb #-1
        add n, #-1, n
        jnz n, #down
        out top + 19
        out @1
        halt
n:      .word 20
top:    .word 0
)",
         {},
         {7, 3}},
        {"a loop reads and writes far and new cells", R"(
        arb #-1000
loop:   add @-5, #7, @-5
        add 5000, @-5, 5000
        mul n, #1, 1099511627776
        add n, #-1, n
        jnz n, #loop
        out 5000
        out 1099511627776
        halt
n:      .word 4
)",
         {},
         {7 + 14 + 21 + 28, 1}},
        {"a loop rewrites the word its jump tests", R"(
loop:   add acc, #1, acc
        add n, #-1, n
        lt #0, n, j + 1         ; 0 once n is 0: the jump falls through
j:      jnz #1, #loop
        out acc
        halt
acc:    .word 0
n:      .word 5
)",
         {},
         {5}},
        {"an instruction counts in its own immediate destination", R"(
loop:   add loop + 3, #1, #0    ; reads and writes the cell of its third parameter
        add n, #-1, n
        jnz n, #loop
        out loop + 3
        halt
n:      .word 4
)",
         {},
         {4}},
        {"a jump's destination, written by its own loop, after the base moved far", R"(
        arb #n
        jz #0, #loop            ; the loop's code is entered with the base at n
loop:   add @0, #1, @0          ; n, then cells far beyond the image
        arb #100000000
        add #loop, #0, back + 2
        add n, #-1, n
back:   jnz n, #0               ; its destination is the loop's first cell
        out n
        halt
n:      .word 3
)",
         {},
         {0}},
    };
    for (const CodeCase& c : cases) expectCompiledAsInterpreted(c);
}

// Far cells are the compiled code's own: a loop over them, entered with the
// relative base far out or below 0, runs to its end in one call of the code
// (no instruction left to the interpreter), and leaves its cells, its base
// and the far cells' index as an interpreted run of it does: single cells
// scattered (found at their home slot or past it, made by a call), a row
// made into dense blocks, cells set to 0 and back in place; with the index
// of non-zero cells kept from before the run, and without.
TEST(Compiler, ReadsAndWritesFarCellsItself) {
    if (!jit::available) GTEST_SKIP() << "this build has no compiler";
    const differential::CompileEverything eager;
    struct Case {
        const char* what;
        const char* source;  // a loop from address 0 to the `out` at `end`
        Word base;
    };
    const char* const refill = R"(
fill:   add n, #0, @0           ; n, n - 1, .. 1 into cells a stride apart
        arb #stride
        add n, #-1, n
        jnz n, #fill
back:   arb #-stride
        add @0, #1, @0          ; each once more, in place
        add sum, @0, sum
        add m, #-1, m
        jnz m, #back
zero:   mul @0, #0, @0          ; then 0, in place
        arb #stride
        add k, #-1, k
        jnz k, #zero
again:  arb #-stride
        add @0, #k, @0          ; a cell of 0 written again (k is its address)
        add j, #-1, j
        jnz j, #again
end:    out sum
n:      .word 300
m:      .word 300
k:      .word 200
j:      .word 100
sum:    .word 0
)";
    const Case cases[] = {
        {"single cells far beyond the image", "stride = 1000003", Word(1) << 40},
        {"single cells far below 0", "stride = -999983", -(Word(1) << 50)},
        {"a row below 0, made dense blocks", "stride = 1", -5000},
        {"a row downwards, across the end of the addresses", "stride = -1", std::numeric_limits<Word>::min() + 150},
    };
    const jit::PortLayout ports{0, 8, 9, 16, 1, 16, 0, 8};
    for (const Case& k : cases)
        for (const Memory::Layout layout : layouts)
            for (const bool indexed : {false, true}) {
                const std::string what = differential::say(
                    k.what, layout == Memory::Layout::copied ? " (copied" : " (shared", indexed ? ", indexed)" : ")");
                jit::forgetAll();
                const Image image = imageOf(std::string(k.source) + refill);
                const Word end = 56;  // `out sum`
                ASSERT_EQ(image[std::size_t(end)], 4) << what;
                differential::Twins twins(std::vector<Word>(image.data(), image.data() + image.size()), layout);
                for (Machine* m : {&twins.interpreted, &twins.compiled}) {
                    m->rb = k.base;
                    m->mem.write(Word(image.size()) - 1, 0);  // the image's page its own (shared layout)
                    if (!indexed) continue;
                    m->mem.write(-1, 5);  // a far cell, so that the index is built
                    ASSERT_TRUE(m->mem.nextNonZero(Word(m->mem.denseCells())).has_value()) << what;
                }
                EXPECT_EQ(twins.interpreted.run({}), Why::output) << what;
                Memory& mem = twins.compiled.mem;
                jit::Local local(ports);
                const jit::Region* region = local.at(0, mem.dense());
                ASSERT_NE(region, nullptr) << what;
                jit::Context c(mem, mem.dense(), k.base, 0, 1000000);
                EXPECT_EQ(region->code(&c), jit::Exit::interpret) << what;
                EXPECT_EQ(c.ip, end) << what;
                EXPECT_EQ(c.rb, twins.interpreted.rb) << what;
                EXPECT_TRUE(differential::sameCells(twins.interpreted.mem, mem)) << what;
                EXPECT_EQ(mem.read(Word(image.size()) - 1), 300 * 301 / 2 + 300) << what;
            }
}

// A far cell the compiled code cannot have memory for leaves the writing
// instruction to the interpreter, which stops the machine with outOfMemory
// there, with the cells made before it, as a run interpreted throughout
// does under the same budget: single cells scattered, and a row of them made
// into blocks (where the write that fails is one that makes a block).
TEST(Compiler, RunsOutOfMemoryForFarCellsAsTheInterpreterDoes) {
    if (!jit::available) GTEST_SKIP() << "this build has no compiler";
    const differential::CompileEverything eager;
    const jit::PortLayout ports{0, 8, 9, 16, 1, 16, 0, 8};
    const Word base = -1000000000000, fill = 2, here = 4;
    for (const char* stride : {"1000003", "1"})
        for (const Memory::Layout layout : layouts) {
            const std::string what =
                differential::say("stride ", stride, layout == Memory::Layout::copied ? " (copied)" : " (shared)");
            // (A word after the loop: its last instruction ends below the
            // high-water mark, so that the region has it.)
            const Image image = imageOf(std::string("arb #-1000000000000\nfill: arb #") + stride +
                                        "\nhere: add #1, #0, @0\njz #0, #fill\n.word 0");
            jit::forgetAll();
            std::optional<Machine> interpreted(std::in_place, image, layout);
            interpreted->compiles(false);
            Machine compiled(image, layout);
            // Its code first, so that the budget counts it for both runs.
            jit::Local local(ports);
            const jit::Region* region = local.at(fill, compiled.mem.dense());
            ASSERT_NE(region, nullptr) << what;
            budget::limit(budget::taken() + (std::uint64_t(4) << 20));
            EXPECT_EQ(interpreted->run({}), Why::outOfMemory) << what;
            const std::size_t made = interpreted->mem.farCells();
            interpreted.reset();  // its memory back to the budget
            jit::Context c(compiled.mem, compiled.mem.dense(), base, fill, ~std::uint64_t(0));
            EXPECT_EQ(region->code(&c), jit::Exit::interpret) << what;
            EXPECT_EQ(c.ip, here) << what;
            compiled.ip = c.ip;
            compiled.rb = c.rb;
            compiled.compiles(false);
            EXPECT_EQ(compiled.run({}), Why::outOfMemory) << what;  // the same write again
            budget::limit(~std::uint64_t(0));
            EXPECT_EQ(compiled.ip, here) << what;
            EXPECT_GT(made, 10000u) << what;
            EXPECT_EQ(compiled.mem.farCells(), made) << what;
        }
}

// Machines whose words differ at an address, as boot code that patches
// operands makes them, share what was compiled there: random loops and
// variants of them (mostly operands changed, now and then any cell), each
// run compiled against interpreted after the others with their regions
// kept, then all at once on threads of their own. In four shards that run
// as tests of their own, each its own 30 cases.
class MachinesWithDifferentWordsShareRegions : public ::testing::TestWithParam<int> {};

TEST_P(MachinesWithDifferentWordsShareRegions, AsTheInterpreterWould) {
    if (!jit::available) GTEST_SKIP() << "this build has no compiler";
    const differential::CompileEverything eager;
    std::mt19937_64 random(4321 + GetParam());
    auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
    int loading = 0;
    for (int k = 0; k < 30; ++k) {
        std::vector<std::vector<Word>> machines{differential::randomLoop(pick)};
        for (int v = 0; v < 3; ++v) machines.push_back(differential::variantOf(machines[0], pick));
        const std::vector<Word> inputs{Word(pick(9)), Word(pick(9)) - 4};
        const std::uint64_t most = 1 + pick(k % 2 ? 40 : 5000);
        for (const Memory::Layout layout : layouts) {
            for (std::size_t m = 0; m < machines.size(); ++m) {
                const std::string difference = differential::compiledDifference(
                    machines[m], layout, inputs, 20000, [&](std::uint64_t left) { return std::min(left, 1 + pick(most)); });
                ASSERT_EQ(difference, "") << "case " << k << ", machine " << m;
            }
            std::vector<std::string> found(machines.size());
            std::vector<std::thread> threads;
            for (std::size_t m = 0; m < machines.size(); ++m)
                threads.emplace_back([&, m] {
                    std::uint64_t cuts = m;
                    found[m] = differential::compiledDifference(machines[m], layout, inputs, 20000, [&](std::uint64_t left) {
                        return std::min(left, 1 + (cuts++ * 7919) % most);
                    });
                });
            for (std::thread& t : threads) t.join();
            for (std::size_t m = 0; m < machines.size(); ++m)
                ASSERT_EQ(found[m], "") << "case " << k << ", machine " << m << " on a thread";
        }
        loading += jit::regionsLoading() > 0;
        jit::forgetAll();
    }
    // Not vacuous: many of those cases made regions that load operands.
    EXPECT_GT(loading, 7);
}
INSTANTIATE_TEST_SUITE_P(Compiler, MachinesWithDifferentWordsShareRegions, ::testing::Range(0, 4));

// The code takes the word an instruction just stored, from its register,
// for the next one's first read of that cell: only where it is that cell
// (named the same way) and nothing but the instruction before leads there.
TEST(Compiler, TakesAStoredWordOnlyForTheCellStored) {
    if (!jit::available) GTEST_SKIP() << "this build has no compiler";
    const differential::CompileEverything eager;
    const CodeCase cases[] = {
        {"a relative write, then a direct read of the same number", R"(
        arb #1000
loop:   add n, #0, @x           ; cell x + 1000
        add x, acc, acc         ; cell x, which stays 1
        add n, #-1, n
        jnz n, #loop
        out acc
        out @x
        halt
x:      .word 1
acc:    .word 0
n:      .word 4
)",
         {},
         {4, 1}},
        {"a direct write, then a relative read of the same number", R"(
        arb #1000
loop:   add n, #0, x
        add @x, acc, acc        ; cell x + 1000, which stays 0
        add n, #-1, n
        jnz n, #loop
        out acc
        out x
        halt
x:      .word 1
acc:    .word 0
n:      .word 4
)",
         {},
         {0, 1}},
        {"the read is also a jump's destination", R"(
loop:   add n, #-1, n
        jz n, #done
        eq n, #2, t
        jnz t, #use             ; skips the write when n is 2
        add n, #10, x
use:    add x, acc, acc
        jz #0, #loop
done:   out acc
        halt
x:      .word 0
acc:    .word 0
n:      .word 5
t:      .word 0
)",
         {},
         {14 + 13 + 13 + 11}},
        {"a counting loop, each instruction reading what the one before wrote", R"(
        arb #h
loop:   mul @0, #31, @0
        add @0, i, @0
        add i, #1, i
        lt i, #6, t
        jnz t, #loop
        out h
        out i
        halt
h:      .word 0
i:      .word 1
t:      .word 0
)",
         {},
         {((((1 * 31 + 2) * 31 + 3) * 31 + 4) * 31 + 5), 6}},
        {"an input, then the instruction after it reads its cell", R"(
loop:   in x
        eq x, #-1, t
        jnz t, #loop
        add x, acc, acc
        out acc
        jz #0, #loop
x:      .word 0
acc:    .word 0
t:      .word 0
)",
         {3, -1, 4, 5},
         {3, 7, 12}},
    };
    for (const CodeCase& c : cases) expectCompiledAsInterpreted(c);
}

// Machines that go on at ports run the start of each run in port regions,
// whose inputs and outputs are compiled too: against the interpreter's
// loop for that, state for state, ports included. The cases in eight
// shards that run as tests of their own, case k in shard k % 8.
class GoesOnAtPortsAsTheInterpreterDoes : public ::testing::TestWithParam<int> {};
constexpr int portShards = 8;

TEST_P(GoesOnAtPortsAsTheInterpreterDoes, Shard) {
    if (!jit::available) GTEST_SKIP() << "this build has no compiler";
    const differential::CompileEverything eager;
    // Packet loops: take X and Y, give three words, back to the input;
    // each with a twist that the code must leave to the interpreter or
    // follow exactly.
    const char* const sources[] = {
        // plain, as a forwarding machine's loop
        "loop: in x\neq x, #-1, t\njnz t, #loop\nin y\nadd x, #1, x\nout #3\nout x\nout y\njz #0, #loop\n"
        "x: .word 0\ny: .word 0\nt: .word 0",
        // the input writes into the loop's own code: its immediate operand
        "loop: in x\nin code + 2\ncode: add x, #0, x\nout #3\nout x\nout x\njz #0, #loop\nx: .word 0",
        // relative cells, the base moving each round, and a far one
        "arb #100\nloop: in @0\nin @1\nadd @0, @1, @2\nout @2\narb #3\nout @-3\nin 1099511627776\n"
        "out 1099511627776\njz #0, #loop",
        // an input into a cell never written (new memory: the router's run)
        "loop: in x\nin 200000\nout 200000\nout x\nout #1\nadd n, #1, n\njz #0, #loop\nx: .word 0\nn: .word 0",
        // more outputs than a box holds, then an input
        "loop: in x\nout x\nout #1\nout #2\nout #3\nout #4\nin y\nout y\njz #0, #loop\nx: .word 0\ny: .word 0",
        // the router's word into the loop's own code, the next instruction
        "loop: in code + 2\ncode: add x, #0, x\nout x\nout #1\nout #2\njz #0, #loop\nx: .word 5",
        // a loop that computes between its ports, the jump back outside
        // what falls through
        "loop: in x\nin y\njz #0, #body\nback: out #1\nout x\nout y\njz #0, #loop\nbody: add #0, #0, i\n"
        "spin: add i, #1, i\nadd x, y, x\nlt i, #40, t\njnz t, #spin\njz #0, #back\n"
        "x: .word 0\ny: .word 0\ni: .word 0\nt: .word 0",
    };
    int compiledSome = 0, tried = 0;
    // Fewer under the sanitizers, which make it several times slower (it
    // runs on one thread: ThreadSanitizer has nothing to see in it).
    const int count = sanitized ? 200 : 400;
    for (int k = GetParam(); k < count; k += portShards) {
        std::mt19937_64 random = caseRandom(4321, k);
        auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
        std::vector<Word> image;
        if (k < 70) {
            const Image source = imageOf(sources[k % std::size(sources)]);
            image.assign(source.data(), source.data() + source.size());
        } else {
            image = k % 3 == 2 ? differential::randomProgram(pick) : differential::randomLoop(pick);
        }
        std::vector<Word> inputs;
        for (std::size_t n = 1 + pick(6); n > 0; --n) inputs.push_back(Word(pick(41)) - 20);
        const std::uint64_t most = 1 + pick(k % 2 ? 40 : 5000);  // cut finely or coarsely
        for (const Memory::Layout layout : layouts) {
            const std::string difference = differential::portsDifference(
                image, layout, inputs, 10000, [&](std::uint64_t left) { return std::min(left, 1 + pick(most)); },
                pick);
            ASSERT_EQ(difference, "") << "case " << k;
        }
        compiledSome += jit::portRegionsCompiled() > 0;
        jit::forgetAll();
        ++tried;
    }
    // Not a vacuous comparison: about half of them ran port regions (the
    // rest reach no port, or none from a start the compiler can serve), in
    // each shard.
    EXPECT_GT(compiledSome, tried * 2 / 5) << "of " << tried;
}

INSTANTIATE_TEST_SUITE_P(Compiler, GoesOnAtPortsAsTheInterpreterDoes, ::testing::Range(0, portShards));

// Code a port region was made from, written between runs by each writer
// that is not the region's own code: the router's word (an input into the
// code), a memo's replay (an idle run that writes the code) and a write
// from outside (Machine::write). The region last found to fit is entered
// again without comparing its words only while none of them wrote its
// cells, and a memo whose cells lie in that region fits without comparing
// them then too: each case writes the code just after a run that ran
// wholly in the region, and the next run must follow the new code.
// Against an interpreted machine driven alike.
TEST(Compiler, FollowsCodeWrittenBetweenRuns) {
    if (!jit::available) GTEST_SKIP() << "this build has no compiler";
    const differential::CompileEverything eager;
    // Script steps: a word handed to the machine at its input (it then
    // runs to its next one); an idle turn (-1, recorded for a memo the
    // first time, later replayed where the memo fits and run where it does
    // not); a write of `word` into cell `at` from outside.
    struct Step {
        enum { hand, idle, poke } what;
        Word word = 0;
        Word at = 0;
    };
    struct Case {
        const char* what;
        const char* source;
        std::vector<Step> script;
        std::vector<Word> boxed;
    };
    const Case cases[] = {
        {"the router's word is the immediate operand of the next instruction",
         "loop: in use + 2\nuse: add x, #0, x\nout x\nout #1\nout #2\njz #0, #loop\nx: .word 100",
         {{Step::hand, 5}, {Step::hand, 7}, {Step::hand, 9}},
         {105, 1, 2, 112, 1, 2, 121, 1, 2}},
        {"an idle run's memo writes the immediate operand of the packet's code",
         // K, the operand at use + 2, is 5; the first idle run (recorded)
         // makes it 7, a big X (interpreted: outside the region) 9, and a
         // replay of the memo 7 again.
         "loop: in x\neq x, #-1, t\njnz t, #idle\nlt x, #100, t\njz t, #big\nuse: add x, #5, y\nout y\n"
         "out #1\nout #2\njz #0, #loop\nbig: add #9, #0, use + 2\njz #0, #use\n"
         "idle: add #7, #0, use + 2\njz #0, #loop\nx: .word 0\ny: .word 0\nt: .word 0",
         {{Step::hand, 1}, {Step::idle}, {Step::hand, 200}, {Step::hand, 2}, {Step::idle}, {Step::hand, 3}},
         {6, 1, 2, 209, 1, 2, 11, 1, 2, 10, 1, 2}},
        {"a write into the code an idle run's memo read, after the memo fit with the region",
         // The idle run goes back to the input at -1: its memo reads the
         // code up to the jump. Once eq compares with 5, -1 is a packet.
         "loop: in x\neq x, #-1, t\njnz t, #loop\nadd x, #1, x\nout x\nout #0\nout #0\njz #0, #loop\n"
         "x: .word 0\nt: .word 0",
         {{Step::hand, 1}, {Step::idle}, {Step::hand, 2}, {Step::idle}, {Step::poke, 5, 4}, {Step::idle}},
         {2, 0, 0, 3, 0, 0, 0, 0, 0}},
        {"a write from outside changes the operand",
         "loop: in x\nadd x, #1, x\nout x\nout #0\nout #0\njz #0, #loop\nx: .word 0",
         {{Step::hand, 0}, {Step::hand, 100}, {Step::poke, 10, 4}, {Step::hand, 200}},
         {1, 0, 0, 101, 0, 0, 210, 0, 0}},
    };
    for (const Case& c : cases) {
        const Image image = imageOf(c.source);
        for (const Memory::Layout layout : layouts) {
            jit::forgetAll();
            std::vector<Word> boxed[2];
            Machine interpreted(image, layout), compiled(image, layout);
            interpreted.compiles(false);
            Machine* const machines[2] = {&interpreted, &compiled};
            for (int k = 0; k < 2; ++k) {
                Machine& m = *machines[k];
                m.goOnAtPorts(true);
                ASSERT_EQ(m.run({}), Why::input) << c.what;
                bool recorded = false;
                for (const Step& step : c.script) {
                    if (step.what == Step::poke) {
                        ASSERT_TRUE(m.write(step.at, step.word));
                        continue;
                    }
                    if (step.what == Step::idle && recorded && m.idleRunFits()) {
                        m.replayIdleRun();
                        continue;
                    }
                    if (step.what == Step::idle) {
                        m.recordIdleRun();
                        recorded = true;
                    }
                    m.input(step.what == Step::idle ? -1 : step.word);
                    Why why;
                    while ((why = m.run({})) == Why::output) boxed[k].push_back(m.output());
                    ASSERT_EQ(why, Why::input) << c.what;
                    while (m.hasBoxed()) boxed[k].push_back(m.takeBoxed());
                }
            }
            EXPECT_GT(jit::portRegionsCompiled(), 0u) << c.what;
            EXPECT_EQ(boxed[0], c.boxed) << c.what << ", interpreted, layout " << int(layout);
            EXPECT_EQ(boxed[1], c.boxed) << c.what << ", compiled, layout " << int(layout);
            EXPECT_TRUE(differential::sameCells(interpreted.mem, compiled.mem)) << c.what;
        }
    }
}

}  // namespace

// Machines whose words differ at one address, run on the engine's workers
// (and the router's thread) compiled, give what the interpreter gives: each
// machine patches its own operand into its loop (fifty versions of it, more
// than an address keeps, served by a region that loads it), then half of
// them make it one word, then each counts in the operands of its loop's
// first instruction by its own step (its words there change every round). Machine k's result is passed round the ring
// as in the router's boot test, so every machine's counts reach the one
// line printed. With every address compiled at once and with the defaults;
// copied and shared layouts; on the plain path, the engine as it chooses,
// and its stress mode.
TEST(Compiler, MachinesWithDifferentWordsRunAsInterpreted) {
    if (!jit::available) GTEST_SKIP() << "this build has no compiler";
    constexpr long rounds = 20000, count = 30000;
    const std::string source = "rounds = " + std::to_string(rounds) + "\ncount = " + std::to_string(count) + R"(
        in me
        in second
        add me, #1, p + 2
again:  add #0, #0, i
loop:
p:      add acc, #0, acc
        add i, #1, i
        lt i, #rounds, t
        jnz t, #loop
        add phase, #1, phase
        eq phase, #2, t
        jnz t, #counts
        lt me, #25, t
        jz t, #again
        add #3, #0, p + 2
        jz #0, #again
counts: add me, #0, lp + 1
        add me, #1, lp + 2
lp:     add #0, #0, lp + 1
        lt lp + 1, #count, t
        jnz t, #lp
        mul acc, #3, v
        add v, lp + 1, v
        jnz me, #relay
        out #1
        out #0
        out v
        jz #0, #idle
relay:  in x
        eq x, #-1, t
        jnz t, #relay
        in y
        mul y, #7, y
        add y, v, y
        add me, #1, next
        eq next, #50, t
        jz t, #send
        add #255, #0, next
send:   out next
        out x
        out y
idle:   in x
        jz #0, #idle
me:     .word 0
second: .word 0
acc:    .word 0
i:      .word 0
phase:  .word 0
v:      .word 0
next:   .word 0
t:      .word 0
x:      .word 0
y:      .word 0
)";
    // Each machine's v, computed here.
    std::uint64_t y = 0;
    for (std::uint64_t k = 0; k < Network::machines; ++k) {
        const std::uint64_t acc = rounds * (k + 1) + rounds * (k < 25 ? 3 : k + 1);
        std::uint64_t c = k;
        do c += k + 1;
        while (c < std::uint64_t(count));
        y = y * 7 + acc * 3 + c;
    }
    const std::vector<Word> expected{Word(y), Word(y)};
    std::vector<Word> words = assemble(source);
    const Image copied(words);
    words.resize(std::max(words.size(), tuning::sharedImageWords), 0);
    const Image shared(words);
    ASSERT_EQ(Memory::layoutFor(shared), Memory::Layout::shared);
    const Engine::Options interpreted{0, false, false, false}, alone{0, false, true}, chosen{3, false, true},
        stress{3, true, true};
    for (const bool eager : {true, false}) {
        std::optional<differential::CompileEverything> everything;
        if (eager) everything.emplace();
        for (const Image* image : {&copied, &shared}) {
            jit::forgetAll();
            const std::string what = std::string(eager ? "compiled at once" : "as by default") +
                                     (image == &copied ? ", copied" : ", shared");
            const NetResult plain = runNetwork(*image, false, ~std::uint64_t(0), interpreted);
            EXPECT_EQ(plain.error, "") << what;
            EXPECT_EQ(plain.lines, expected) << what;
            for (const Engine::Options& options : {alone, chosen, stress}) {
                const NetResult r = runNetwork(*image, true, ~std::uint64_t(0), options);
                EXPECT_EQ(r, plain) << what << ", " << options.workers << " workers, stress " << options.stress;
                // (The engine as it chooses may keep every run on the
                // router's thread, on a busy host; its stress mode never.)
                if (options.stress) {
                    EXPECT_GT(r.ranAhead, 0u) << what;
                }
            }
            if (eager) {
                EXPECT_GT(jit::regionsCompiled(), tuning::regionVersions) << what;
                EXPECT_GT(jit::regionsLoading(), 0u) << what;
            }
        }
    }
}

// Port code finds the port record's fields only where the layout it was
// compiled with says: a record laid out otherwise than the machine's, with
// a smaller box of larger entries, is read and written field by field.
TEST(Compiler, PortCodeReachesTheRecordThroughItsLayout) {
    if (!jit::available) GTEST_SKIP() << "this build has no compiler";
    const differential::CompileEverything eager;
    struct Entry {
        Word at = -1, spare = -7, word = -1, spareToo = -7;
    };
    struct Record {
        std::uint8_t spare[5] = {9, 9, 9, 9, 9};
        std::uint8_t boxed = 0;
        bool hasQueued = false;
        Word queued = 0;
        Entry box[4];
    };
    const jit::PortLayout layout{int(offsetof(Record, queued)), int(offsetof(Record, hasQueued)),
                                 int(offsetof(Record, boxed)),  int(offsetof(Record, box)),
                                 2,                             int(sizeof(Entry)),
                                 int(offsetof(Entry, word)),    int(offsetof(Entry, at))};
    // 0: in x, 2: add x, #1, x, 6: out x, 8: jz #0, #loop, 11: x
    const Image image = imageOf("loop: in x\nadd x, #1, x\nout x\njz #0, #loop\nx: .word 0");
    struct Case {
        const char* what;
        Word entry;
        std::uint8_t boxed;
        bool hasQueued;
        Word queued;
        jit::Exit exit;
        Word ip, port;
        Word x;        // the cell x after
        Entry second;  // box[1] after
    };
    const Case cases[] = {
        {"boxes 1, then stops at the input with no word queued", 2, 1, false, 0,
         jit::Exit::input, 0, 11, 1, {6, -7, 1, -7}},
        {"takes 41, boxes 42, then stops at the input", 0, 1, true, 41,
         jit::Exit::input, 0, 11, 42, {6, -7, 42, -7}},
        {"takes 7, then stops at the output of 8: the box of two is full", 0, 2, true, 7,
         jit::Exit::output, 6, 8, 8, {-1, -7, -1, -7}},
    };
    for (const Case& k : cases) {
        jit::forgetAll();  // no region compiled with the machine's layout
        Memory mem(image, Memory::Layout::copied);
        jit::Local local(layout);
        const jit::Region* region = local.portsAt(k.entry, mem.dense());
        ASSERT_NE(region, nullptr) << k.what;
        Record record;
        record.boxed = k.boxed;
        record.box[0].word = 55;
        record.hasQueued = k.hasQueued;
        record.queued = k.queued;
        jit::Context c(mem, mem.dense(), 0, k.entry, 1000, &record);
        EXPECT_EQ(region->code(&c), k.exit) << k.what;
        EXPECT_EQ(c.ip, k.ip) << k.what;
        EXPECT_EQ(c.port, k.port) << k.what;
        EXPECT_TRUE(c.ahead) << k.what;
        EXPECT_EQ(mem.dense().cells[11], k.x) << k.what;
        EXPECT_FALSE(record.hasQueued) << k.what;
        EXPECT_EQ(record.boxed, 2) << k.what;
        EXPECT_EQ(record.box[0].word, 55) << k.what;
        EXPECT_EQ(record.box[0].at, -1) << k.what;
        EXPECT_EQ(record.box[1].at, k.second.at) << k.what;
        EXPECT_EQ(record.box[1].word, k.second.word) << k.what;
        for (const Entry& e : record.box) EXPECT_TRUE(e.spare == -7 && e.spareToo == -7) << k.what;
        EXPECT_TRUE(record.box[2].at == -1 && record.box[2].word == -1) << k.what;
        for (const std::uint8_t b : record.spare) EXPECT_EQ(b, 9) << k.what;
    }
    jit::forgetAll();  // nor one compiled with this layout, for what runs next
}
