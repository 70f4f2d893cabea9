// The assembler that the other tests and the examples are written with.

#include "asm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Assembler, EncodesOpcodesModesAndLabels) {
    const Program p = assembleProgram(R"(
    n = 3 + 4              ; a constant
    top:
        add x, #n, @-2     ; direct, immediate, relative
        mul #1, @2, x
        jnz x, #top
        jz #0, #end
        in @1
        out #-5
        arb #n - 1
        lt x, x, x
        eq x, x, x
        nop
    end: halt
    x:  .word 1, -2, end
        .zero 2
    )");
    // Layout: add 0-3, mul 4-7, jnz 8-10, jz 11-13, in 14-15, out 16-17,
    // arb 18-19, lt 20-23, eq 24-27, nop 28, halt 29, x 30.
    EXPECT_EQ(p.symbols.at("top"), 0);
    EXPECT_EQ(p.symbols.at("end"), 29);
    EXPECT_EQ(p.symbols.at("x"), 30);
    EXPECT_EQ(p.symbols.at("n"), 7);
    const std::vector<Word> words = {
        21001, 30, 7, -2, 2102, 1,  2, 30, 1005, 30, 0, 1106, 0, 29, 203, 1, 104, -5,
        109,   6,  7, 30, 30,   30, 8, 30, 30,   30, 0, 99,   1, -2, 29,  0, 0,
    };
    EXPECT_EQ(p.words, words);
}

TEST(Assembler, NamesTheLineOfAFault) {
    const struct {
        std::string source, message;
    } cases[] = {
        {"add 1, 2", "line 1: add takes 3 parameter(s)"},
        {"\n  frob 1", "line 2: unknown instruction 'frob'"},
        {"out missing", "line 1: unknown name 'missing'"},
        {"a: nop\na: nop", "line 2: 'a' defined twice"},
        {"k = later\nlater: nop", "line 1: unknown name 'later'"},
        {"out #1 +", "line 1: bad expression '1 +'"},
        {"out 12x", "line 1: bad number '12x'"},
    };
    for (const auto& c : cases) {
        try {
            assemble(c.source);
            ADD_FAILURE() << "no error for: " << c.source;
        } catch (const AsmError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Assembler, WritesImageText) {
    const std::vector<Word> words = {1, -2, 0};
    EXPECT_EQ(imageText(words), "1,-2,0\n");
}

}  // namespace
