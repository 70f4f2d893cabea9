// The disassembler: its source assembles back to exactly the words it was
// made from, for any image, and reads as the program where it can.

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "asm.hpp"
#include "dis.hpp"
#include "image/image.hpp"

namespace {

// The words, through the disassembler and back through the assembler.
std::vector<Word> roundTrip(const std::vector<Word>& words) { return assemble(disassemble(words)); }

TEST(Disassembler, GivesBackEveryImageExactly) {
    constexpr Word maxWord = std::numeric_limits<Word>::max(), minWord = std::numeric_limits<Word>::min();
    const struct {
        const char* what;
        std::vector<Word> words;
    } cases[] = {
        {"one zero", {0}},
        {"a halt", {99}},
        {"the ends of the word range", {1101, maxWord, minWord, 0, minWord, maxWord, -1}},
        {"unknown opcodes and six-character words", {1042, 10, 98, 100, 123456, -123456, 99999, 100000}},
        {"mode digits 3 to 9", {301, 1, 2, 3, 4401, 5, 6, 7, 98701, 1, 1, 1, 909, 5}},
        {"negative words that decode as instructions", {-1, 1, 2, 3, -1101, 5, 6, 7, -99}},
        {"a jump into the middle of an instruction", {1105, 1, 4, 1101, 7, 8, 9, 99}},
        {"a jump past the end and a jump below 0", {1105, 1, 1000, 1106, 0, -5, 99}},
        {"an instruction cut by the end of the image", {1101, 1, 2}},
        {"zero runs at the start, inside and at the end", {0, 0, 0, 1101, 0, 0, 0, 0, 0, 99, 0, 0}},
        {"data reached by no jump", {1105, 1, 7, 4, 5, 6, 1101, 99, 12, 1101, 1, 1, 1}},
        {"a self-referring jump", {1105, 1, 0}},
        {"the image of the ring example", assemble(R"(
            in x
        spin: jz #0, #spin
        x: .word 0)")},
    };
    for (const auto& c : cases) EXPECT_EQ(roundTrip(c.words), c.words) << c.what << "\n" << disassemble(c.words);
}

TEST(Disassembler, GivesBackRandomImagesExactly) {
    std::mt19937_64 random(99);
    for (int k = 0; k < 3000; ++k) {
        std::vector<Word> words(1 + random() % 80);
        for (Word& w : words) {
            switch (random() % 6) {
            case 0: w = Word(random()); break;                              // anything
            case 1: w = Word(random() % 200) - 100; break;                  // small
            case 2: w = Word(random() % 3) * 100 + Word(random() % 10); break;  // instruction-like
            default: {  // a real instruction word, its modes 0 to 9
                const Word ops[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 99};
                w = ops[random() % 10] + 100 * Word(random() % 10) + 1000 * Word(random() % 10) +
                    10000 * Word(random() % 3);
            }
            }
        }
        ASSERT_EQ(roundTrip(words), words) << disassemble(words);
    }
}

TEST(Disassembler, CountsTheWordsInItsFirstLine) {
    EXPECT_EQ(disassemble(std::vector<Word>{99}).rfind("; 1 word\n", 0), 0u);
    EXPECT_EQ(disassemble(std::vector<Word>{1101, 1, 2, 3, 99}).rfind("; 5 words\n", 0), 0u);
}

TEST(Disassembler, ReadsAsTheProgram) {
    const std::string text = disassemble(assemble(R"(
            in x
    loop:   add @1, #-2, x
            jnz x, #loop
            out #7
            halt
    x:      .word 3, -4)"));
    EXPECT_NE(text.find("in 12"), std::string::npos) << text;
    EXPECT_NE(text.find("at2:\n        add @1, #-2, 12"), std::string::npos) << text;
    EXPECT_NE(text.find("jnz 12, #at2"), std::string::npos) << text;
    EXPECT_NE(text.find("out #7"), std::string::npos) << text;
    EXPECT_NE(text.find(".word 3, -4"), std::string::npos) << text;
}

TEST(Disassembler, GivesBackALargeImage) {
    std::string text;
    for (long k = 0; k < 2000000; ++k) text += std::to_string(k * 7919 % 20011 - 10000) + ",";
    text += "99";
    const Image image = buildImage(text);
    const std::vector<Word> words(image.data(), image.data() + image.size());
    EXPECT_EQ(roundTrip(words), words);
}

}  // namespace
