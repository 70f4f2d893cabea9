// Field conversion, trimming and the building of images from text.

#include "image/image.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "support.hpp"

namespace {

std::vector<Word> cells(const Image& image) { return {image.data(), image.data() + image.size()}; }

TEST(ParseWord, FollowsTheFieldRule) {
    const std::string nines19(19, '9'), nines20(20, '9');
    const struct {
        std::string field;
        Word value;
    } cases[] = {
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"7", 7},
        {"+7", 7},
        {"-7", -7},
        {"-0", 0},
        {"007", 7},
        {std::string(30, '0') + "5", 5},
        {"1234567890", 1234567890},
        {"9223372036854775807", wordMax},
        {"9223372036854775808", wordMax},   // one past the largest word: clamped
        {"-9223372036854775808", wordMin},  // the smallest word, exactly
        {"-9223372036854775809", wordMin},
        {"18446744073709551615", wordMax},  // 2^64 - 1 still converts, then clamps
        {"18446744073709551616", wordMax},  // 2^64 overflows the magnitude
        {"-18446744073709551616", wordMin},
        {nines20, wordMax},
        {"-" + nines20, wordMin},
        {nines20 + "x", wordMax},  // clamped before the letter is reached
        {"-" + nines20 + "x", wordMin},
        {nines19 + "x", 0},            // the letter comes first
        {"18446744073709551615x", 0},  // at most 2^64 - 1 when the letter comes
        {std::string(1000, '0') + "42", 42},
        {"--1", 0},
        {"+-1", 0},
        {"-+1", 0},
        {"1_000", 0},
        {"0x10", 0},
        {"1.5", 0},
        {"1e3", 0},
        {" 1", 0},
        {"1 ", 0},
        {"1\n", 0},
        {"12a", 0},
        {"\xEF\xBC\x91", 0},  // a full-width digit one
        {std::string("1\0", 2), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parseWord(c.field), c.value) << "field '" << c.field << "'";
}

TEST(Trim, RemovesExactlyUnicodeWhiteSpaceAtBothEnds) {
    const struct {
        std::string text, trimmed;
    } cases[] = {
        {"", ""},
        {"\n", ""},
        {" \t\n\v\f\r", ""},
        {" 1 ", "1"},
        {"1\r\n", "1"},
        {" 1 , 2 ", "1 , 2"},  // the inside is left alone
        {"1\xC2\xA0", "1"},    // U+00A0 in UTF-8
        {"1\xA0", "1\xA0"},    // a lone A0 byte is not a character
        {"1\xC2\x85", "1"},    // U+0085
        {"1 \x85", "1 \x85"},  // a lone continuation byte stops the trim
        {"\xEF\xBB\xBF"
         "1",
         "\xEF\xBB\xBF"
         "1"},  // the byte-order mark is not space
        {"\xE3\x80\x80"
         "1"
         "\xE2\x80\xAF",
         "1"},                                 // U+3000, U+202F
        {"\xE1\x9A\x80 1 \xE2\x81\x9F", "1"},  // U+1680, U+205F
        {"\xE2\x80\x80\xE2\x80\x8A"
         "1\xE2\x80\xA8\xE2\x80\xA9",
         "1"},                               // U+2000, U+200A, U+2028, U+2029
        {"1\xE2\x80\x8B", "1\xE2\x80\x8B"},  // U+200B is not White_Space
        {"\x1C"
         "1",
         "\x1C"
         "1"},                                             // nor is the file separator
        {std::string("\0 1", 3), std::string("\0 1", 3)},  // nor NUL
        {"\xC2 1", "\xC2 1"},                              // a lead byte without its continuation
        {"1\xE2\x80", "1\xE2\x80"},                        // a truncated sequence
        {"\xC0\xA0"
         "1",
         "\xC0\xA0"
         "1"},                         // an overlong space
        {"\xF0\xE2\x80\x85", "\xF0"},  // U+2005 after an invalid byte
        {"\xC2\xA0\xC2\xA0", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << "text '" << c.text << "'";
}

// Texts and the cells they must give.
const struct {
    std::string text;
    std::vector<Word> cells;
} buildCases[] = {
    {"", {0}},
    {"\n", {0}},
    {"5", {5}},
    {"5\n", {5}},
    {"5\r\n", {5}},
    {"1,2,", {1, 2, 0}},
    {",1", {0, 1}},
    {"1,,3", {1, 0, 3}},
    {",", {0, 0}},
    {"1, 2", {1, 0}},  // a blank after a comma spoils the field
    {"  1,2  ", {1, 2}},
    {"1,2\n3,4", {1, 0, 4}},  // a line break joins two numbers
    {"1\n2\n3", {0}},
    {"42\n", {42}},
    {"\xEF\xBB\xBF"
     "1,2",
     {0, 2}},
    {"1,2\xC2\xA0", {1, 2}},
    {"1,\xC2\xA0"
     "2",
     {1, 0}},
    {"-9223372036854775808,9223372036854775807", {wordMin, wordMax}},
    {"+7,007,-0", {7, 7, 0}},
    {"1 ,2", {0, 2}},  // the first field keeps its inside blank
    {" \xC2\xA0 1,2 \n", {1, 2}},
    {"\n,\n", {0, 0}},
    {"12345678901234567890,9999999999999999999,-9999999999999999999", {wordMax, wordMax, wordMin}},
    {"99999999999999999999x,1", {wordMax, 1}},
};

TEST(BuildImage, SplitsAtEveryCommaAndConvertsEachField) {
    for (const auto& c : buildCases) EXPECT_EQ(cells(buildImage(c.text)), c.cells) << "text '" << c.text << "'";
}

// The file is read in pieces: wherever they cut the text, the image is the
// same.
TEST(BuildImage, GivesTheSameImageHoweverTheTextIsCut) {
    for (const auto& c : buildCases) {
        const std::string& t = c.text;
        for (std::size_t i = 0; i <= t.size(); ++i)
            for (std::size_t j = i; j <= t.size(); ++j) {
                ImageBuilder builder;
                builder.add(std::string_view(t).substr(0, i));
                builder.add(std::string_view(t).substr(i, j - i));
                builder.add(std::string_view(t).substr(j));
                ASSERT_EQ(cells(builder.finish()), c.cells) << "text '" << t << "' cut at " << i << " and " << j;
            }
    }
}

TEST(BuildImage, KeepsEveryFieldOfALargeText) {
    std::string text;
    std::vector<Word> expected;
    for (Word k = 0; k < 100000; ++k) {
        const Word v = (k % 7 == 0) ? -k : k * 1000003;
        text += std::to_string(v) + ",";
        expected.push_back(v);
    }
    expected.push_back(0);  // after the final comma
    EXPECT_EQ(cells(buildImage(text)), expected);
}

TEST(Image, IsPaddedToWholePagesOfZeros) {
    const Word words[] = {1, 2, 3};
    const Image image(words);
    ASSERT_EQ(image.size(), 3u);
    ASSERT_EQ(image.paddedSize(), Image::pageWords);
    for (std::size_t k = 3; k < image.paddedSize(); ++k) ASSERT_EQ(image.data()[k], 0);
    EXPECT_EQ(Image(std::span<const Word>()).size(), 1u);  // never empty
    EXPECT_EQ(buildImage(std::string(511, ',')).paddedSize(), Image::pageWords);
    EXPECT_EQ(buildImage(std::string(512, ',')).paddedSize(), 2 * Image::pageWords);
}

// loadImage reads "input" in the working directory; each test runs in a
// process of its own, so changing directory here is safe.
class LoadImage : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("vmnet-load-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir, previous;
};

TEST_F(LoadImage, ReadsTheWholeFile) {
    writeFile("input", "3,\r\n-4,5\xE2\x80\xA8");
    EXPECT_EQ(cells(loadImage()), (std::vector<Word>{3, 0, 5}));
}

TEST_F(LoadImage, ReportsAMissingFileOrADirectory) {
    try {
        loadImage();
        FAIL() << "no error for a missing file";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    std::filesystem::create_directory("input");
    try {
        loadImage();
        FAIL() << "no error for a directory";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
    }
}

}  // namespace
