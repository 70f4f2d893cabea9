// The hint about the input file after a report: what it says for each common
// mistake, that it reads the fields as the loader does, and that the program
// gives it as the line after its report, and only then.

#include "image/hints.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "support.hpp"

namespace {

// Each row gives inputHint a whole file and compares the whole line it returns.
// FollowsTheProgramsReport below takes its expected hint from inputHint itself, so within this
// file the wording is pinned by this table: a reworded hint has to be changed here. Fields count
// from 1 and addresses from 0, so the blank in "3,100, 3,100,99" is in field 3 at address 2.
TEST(InputHint, NamesTheMistake) {
    // Kept as a string of its own because a hex escape takes in every hex digit that follows:
    // written in one literal, "\xBF" and a following "3" would be read as a single escape. The
    // literals split after "\xA0" are split for the same reason.
    const std::string bom = "\xEF\xBB\xBF";
    const struct {
        const char* what;
        std::string bytes;
        std::string hint;  // empty: nothing to say
    } cases[] = {
        {"an empty file", "", "hint: input is empty, so the image is one cell holding 0"},
        {"white space only", "\n \t\r\n", "hint: input holds only white space, so the image is one cell holding 0"},
        {"numbers and commas", "3,100,99\n", ""},
        {"signs, leading zeros and the word range's ends", "+7,-0,007,-9223372036854775808,9223372036854775807", ""},
        {"white space around the whole text, Unicode included", "  \t5,6\r\n\xC2\xA0", ""},
        {"a number beyond the word range is still a number", "99999999999999999999,1", ""},
        {"a blank after a comma", "3,100, 3,100,99",
         "hint: 1 of the 5 fields of input is not a number: field 3 (address 2) holds \" 3\", read as 0; a blank "
         "after a comma belongs to the next field"},
        {"blanks after every comma", "1, 2, 3",
         "hint: 2 of the 3 fields of input are not numbers; the first, field 2 (address 1), holds \" 2\", read as "
         "0; a blank after a comma belongs to the next field"},
        {"a blank before a comma", "1 ,2",
         "hint: 1 of the 2 fields of input is not a number: field 1 (address 0) holds \"1 \", read as 0; a blank "
         "before a comma belongs to the field"},
        {"one number a line", "3\n100\n3\n100\n99\n",
         "hint: the one field of input is not a number: it holds \"3\\n100\\n3\\n100\\n99\", read as 0; a line "
         "break separates nothing: numbers are separated by commas"},
        {"lines of numbers", "1,2\r\n3,4\r\n",
         "hint: 1 of the 3 fields of input is not a number: field 2 (address 1) holds \"2\\r\\n3\", read as 0; a "
         "line break separates nothing: numbers are separated by commas"},
        {"numbers separated by blanks", "1 2 3",
         "hint: the one field of input is not a number: it holds \"1 2 3\", read as 0; a blank separates nothing: "
         "numbers are separated by commas"},
        {"a comma at the end", "1,2,",
         "hint: 1 of the 3 fields of input is not a number: field 3 (address 2) holds \"\", read as 0; a comma at "
         "the end makes an empty field"},
        {"a comma at the start", ",1",
         "hint: 1 of the 2 fields of input is not a number: field 1 (address 0) holds \"\", read as 0; a comma at "
         "the start makes an empty field"},
        {"two commas in a row", "1,,2,,3",
         "hint: 2 of the 5 fields of input are not numbers; the first, field 2 (address 1), holds \"\", read as 0; "
         "two commas in a row make an empty field"},
        {"a sign alone", "5,-,6",
         "hint: 1 of the 3 fields of input is not a number: field 2 (address 1) holds \"-\", read as 0"},
        {"a hexadecimal number and a decimal point", "0x10,1.5",
         "hint: 2 of the 2 fields of input are not numbers; the first, field 1 (address 0), holds \"0x10\", read "
         "as 0"},
        {"digits beyond the word range before a letter are clamped", "1,-99999999999999999999x",
         "hint: 1 of the 2 fields of input is not a number: field 2 (address 1) holds \"-9999999999999999999\"..., "
         "read as -9223372036854775808"},
        {"a no-break space after a comma", "1,\xC2\xA0" "2",
         "hint: 1 of the 2 fields of input is not a number: field 2 (address 1) holds \"\\xC2\\xA02\", read as 0"},
        {"a lone byte A0 at the end is not trimmed", "1,2\xA0",
         "hint: 1 of the 2 fields of input is not a number: field 2 (address 1) holds \"2\\xA0\", read as 0"},
        {"bytes that are not text get no guess at a cause", "1,\x01\n2",
         "hint: 1 of the 2 fields of input is not a number: field 2 (address 1) holds \"\\x01\\n2\", read as 0"},
        {"a byte-order mark", bom + "3,100,99",
         "hint: input begins with a byte-order mark, which makes field 1 no number (read as 0)"},
        {"a byte-order mark after white space", "\n" + bom + "3",
         "hint: input begins with a byte-order mark, which makes field 1 no number (read as 0)"},
        {"a byte-order mark and one more mistake", bom + "3, 100,99",
         "hint: input begins with a byte-order mark, which makes field 1 no number (read as 0); 1 more field is "
         "not a number"},
        {"a byte-order mark and more mistakes", bom + "3, 100, 99",
         "hint: input begins with a byte-order mark, which makes field 1 no number (read as 0); 2 more fields are "
         "not numbers"},
    };
    for (const auto& c : cases) EXPECT_EQ(inputHint(c.bytes), c.hint) << c.what;
    // The second argument replaces the word "input" in the text; the rows above leave it out and
    // expect the default.
    EXPECT_EQ(inputHint("", "image.txt"), "hint: image.txt is empty, so the image is one cell holding 0");
}

// The fields counted are the image's cells, and the first field that is not
// a number holds what the loader put at its address; on random texts of the
// bytes that matter.
TEST(InputHint, ReadsTheFieldsAsTheLoaderDoes) {
    // Entries are drawn whole, so the multi-byte characters are never cut. The comma stands three
    // times among the 15, which makes one draw in five a separator, and the twenty nines lie
    // beyond the word range, so clamping is met too.
    const std::string alphabet[] = {"0", "7", "9", ",", ",", ",", "-", "+", " ", "\n", "\r", "x", "\xC2\xA0",
                                    "\xEF\xBB\xBF", "99999999999999999999"};
    // A fixed seed, and a generator whose sequence the standard defines: a failing text comes up
    // again on the next run.
    std::mt19937 random(26);
    int withMistakes = 0;
    for (int k = 0; k < 20000; ++k) {
        std::string text;
        // Draws 0 to 11 entries, so the empty text is among the cases, and its one cell must be
        // counted as one field.
        for (int n = int(random() % 12); n > 0; --n) text += alphabet[random() % std::size(alphabet)];
        const InputDiagnosis d = diagnoseInput(text);
        const Image image = buildImage(text);
        ASSERT_EQ(d.fields, image.size()) << text;
        ASSERT_LE(d.notNumbers, d.fields) << text;
        // The first mistake's address and text are looked at only when there is one.
        if (d.notNumbers == 0) continue;
        ++withMistakes;
        // Together with the equality of d.fields and image.size() above, this keeps the index into
        // the image in range; that is why these checks are ASSERTs, which leave the test at once.
        ASSERT_LT(d.firstNotNumber, d.fields) << text;
        // For "7, 9" the first mistake is field text " 9" at address 1, which parses as 0, and
        // cell 1 of the image must hold 0 as well.
        EXPECT_EQ(parseWord(d.firstText), image[d.firstNotNumber]) << text;
        // The first field that is not a number is the first that is not a
        // sign and digits alone.
        const std::string_view field = d.firstText;
        // The offset at which digits should begin: 1 after a sign, otherwise 0.
        const std::size_t digits = field.starts_with('+') || field.starts_with('-') ? 1 : 0;
        // The size comparison covers the empty field (0 == 0) and a sign alone (1 == 1), where the
        // search finds no offending character. In "7x" the search stops at the x; "+7" would
        // satisfy neither side and fail.
        EXPECT_TRUE(field.size() == digits || field.find_first_not_of("0123456789", digits) != std::string::npos)
            << text;
    }
    // Texts without a mistake leave the loop early, so without this floor the checks above could
    // pass by hardly ever running.
    EXPECT_GT(withMistakes, 1000);
}

// The program's last two lines on standard error: its report and the hint.
std::vector<std::string> lastTwoLines(const std::string& err) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line break leaves start equal to the size, so "a\nb\n" gives two lines and no empty
    // third.
    while (start < err.size()) {
        const std::size_t nl = err.find('\n', start);
        lines.push_back(err.substr(start, nl - start));
        // Text without a final line break still counts as a line, since substr stops at the end of
        // the string. The loop must end here: npos + 1 wraps to 0 and would start again from the
        // first line.
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // With two lines or fewer nothing is dropped, as end() - 2 could then lie before begin(). A
    // report without its hint comes back as one line and so differs from the two expected.
    if (lines.size() > 2) lines.erase(lines.begin(), lines.end() - 2);
    return lines;
}

TEST(InputHint, FollowsTheProgramsReport) {
    const struct {
        const char* what;
        std::string input;
        // The reports show what the misread field did. In "3,100, 3,100,99" the second 3 is read
        // as 0, so the machine passes over addresses 2 and 3 as no-ops and halts at 4 before it
        // takes the -1. Behind a byte-order mark it is the first 3 that is lost, and the remaining
        // input instruction takes the address instead.
        std::string report;
    } cases[] = {
        {"a blank after a comma", "3,100, 3,100,99",
         "vmnet: machine 0 has halted at address 4 (word 99) while the router was booting machine 0 with -1"},
        {"one number a line", "3\n100\n3\n100\n99\n",
         "vmnet: machine 0 can only execute no-ops from address 0 on: no cell of its memory holds a non-zero word "
         "while the router was booting machine 0 with its address"},
        {"an empty file", "",
         "vmnet: machine 0 can only execute no-ops from address 0 on: no cell of its memory holds a non-zero word "
         "while the router was booting machine 0 with its address"},
        {"a byte-order mark", "\xEF\xBB\xBF" "3,100,3,100,99",
         "vmnet: machine 0 has halted at address 4 (word 99) while the router was booting machine 0 with -1"},
    };
    for (const auto& c : cases) {
        const RunResult r = runWithInput(c.input);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err.back(), '\n') << c.what;
        const std::vector<std::string> expected{c.report, "vmnet: " + inputHint(c.input)};
        EXPECT_EQ(lastTwoLines(r.err), expected) << c.what;
    }
}

TEST(InputHint, IsNotGivenWithoutAReportOrWithoutAMistake) {
    // A run that ends well says nothing, mistakes in its file or not.
    const std::string ring = readFile(std::string(VMNET_EXAMPLES) + "/ring/input");
    // Establishes that this text does have a mistake to hint at; otherwise the silence checked
    // below would prove nothing.
    ASSERT_NE(inputHint(ring + ",x"), "");
    const RunResult fine = runWithInput(ring + ",x");
    EXPECT_EQ(fine.status, 0);
    EXPECT_EQ(fine.out, readFile(std::string(VMNET_EXAMPLES) + "/ring/expected"));
    EXPECT_EQ(fine.err, "");
    // A report about a file without a mistake is its one line.
    const RunResult halted = runWithInput("99\n");
    EXPECT_EQ(halted.status, 1);
    // Compares all of standard error, not its last two lines, so an added hint would fail here.
    // The line break after 99 ends the whole text and is no mistake.
    EXPECT_EQ(halted.err,
              "vmnet: machine 0 has halted at address 0 (word 99) while the router was booting machine 0 with its "
              "address\n");
}

}  // namespace
