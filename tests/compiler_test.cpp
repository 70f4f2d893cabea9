// The compiler of hot code: compiled runs against interpreted ones, state
// for state, on random loops and programs and on code that rewrites itself.

#include "compiler.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "differential.hpp"
#include "machine.hpp"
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
    for (Why e; out.size() < count && ((e = m.exec()) == Why::input || e == Why::output);) {
        if (e == Why::output) out.push_back(m.output());
        if (e == Why::input) m.input(next < inputs.size() ? inputs[next++] : -1);
    }
    return out;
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
    struct Case {
        const char* what;
        const char* source;
        std::vector<Word> inputs, outputs;
    };
    const Case cases[] = {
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
    };
    for (const Case& c : cases) {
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
}

}  // namespace
