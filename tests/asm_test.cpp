// The assembler that the other tests and the examples are written with,
// and the command lines of vmasm and vmdis.

#include "asm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace {

TEST(Assembler, EncodesOpcodesModesAndLabels) {
    // The jz names end, and several instructions name x, before those labels are defined, so
    // labels must resolve forwards. The constant n takes no cell: the first instruction is still
    // at 0.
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
    // The last two digits of an instruction are its opcode, and the digits above them the
    // parameters' modes, the first parameter's lowest: 0 direct, 1 immediate, 2 relative. So add
    // x, #n, @-2 is 1 + 0 * 100 + 1 * 1000 + 2 * 10000 = 21001, followed by 30, 7 and -2.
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
            // Reached only when the source assembles, which would otherwise let a case pass with
            // nothing checked.
            ADD_FAILURE() << "no error for: " << c.source;
        } catch (const AsmError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // The same fault in the form editors jump to.
            EXPECT_EQ("x.asm:" + std::to_string(e.line) + ": " + e.message, e.inFile("x.asm"));
            // The error carries its line and its bare message apart; put together they must give
            // the same text as what().
            EXPECT_EQ("line " + std::to_string(e.line) + ": " + e.message, c.message);
        }
    }
}

// vmasm and vmdis at their command lines: a fault as FILE:LINE, "-" for
// standard input, "--" before a name that begins with '-', "=value" refused
// where an option takes none.
TEST(Tools, TakeFilesStandardInputAndOptionsAsUsual) {
    const std::string bad = "in x\nx: .word 0\nbogus 1, 2\n";
    // The cases with status 1 expect nothing on standard output, and those with status 0 nothing
    // on the error stream. Wrong usage gives status 1, as a fault in the source does.
    const struct {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        std::string stdinText;
        int status;
        std::string out, err;
    } cases[] = {
        {"a fault in a file", VMASM_BIN, {"bad.asm"}, "", 1, "", "bad.asm:3: unknown instruction 'bogus'\n"},
        {"a fault in a file in a folder", VMASM_BIN, {"./bad.asm"}, "", 1, "", "./bad.asm:3: unknown instruction 'bogus'\n"},
        {"a fault in standard input", VMASM_BIN, {}, bad, 1, "", "<stdin>:3: unknown instruction 'bogus'\n"},
        {"a fault in standard input named -", VMASM_BIN, {"-"}, bad, 1, "", "<stdin>:3: unknown instruction 'bogus'\n"},
        {"standard input named -", VMASM_BIN, {"-"}, "out #7\nhalt\n", 0, "104,7,99\n", ""},
        {"a listing of standard input", VMASM_BIN, {"--listing", "-"}, "halt\n", 0,
         "0: 99                           | halt\n", ""},
        {"a file whose name begins with -, after --", VMASM_BIN, {"--", "-x.asm"}, "", 0, "99\n", ""},
        {"a flag given a value", VMASM_BIN, {"--listing=yes", "ok.asm"}, "", 1, "",
         "vmasm: --listing takes no value (see vmasm --help)\n"},
        {"an unknown option given a value", VMASM_BIN, {"--output=x"}, "", 1, "",
         "vmasm: unknown option --output (see vmasm --help)\n"},
        {"two sources", VMASM_BIN, {"ok.asm", "-"}, "", 1, "", "vmasm: one source file at most (see vmasm --help)\n"},
        {"vmdis on standard input", VMDIS_BIN, {"-"}, "104,7,99", 0,
         "; 3 words\n        out #7                          ; 0\n        halt                            ; 2\n", ""},
        {"vmdis on a file whose name begins with -, after --", VMDIS_BIN, {"--", "-x.asm"}, "", 0,
         "; 1 word\n        .word 0                         ; 0\n", ""},
        {"vmdis, a flag given a value", VMDIS_BIN, {"--version=2"}, "", 1, "",
         "vmdis: --version takes no value (see vmdis --help)\n"},
        {"vmdis, two files", VMDIS_BIN, {"input", "-"}, "", 1, "", "vmdis: one file at most (see vmdis --help)\n"},
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.program = c.program;
        options.args = c.args;
        options.stdinText = c.stdinText;
        // The callback fills the folder the program is run with; the cases name these files by
        // relative paths, and a report repeats the path as it was given, "./" included.
        const RunResult r = runProgram(
            [&](const std::string& dir) {
                writeFile(dir + "/bad.asm", bad);
                writeFile(dir + "/ok.asm", "halt\n");
                // Both tools are given this file. To vmasm it is a source that assembles to 99;
                // vmdis reads it as an image, where "halt" is no number and becomes the single
                // word 0, hence the .word 0 it is expected to print.
                writeFile(dir + "/-x.asm", "halt\n");
                writeFile(dir + "/input", "99");
            },
            options);
        // Each comparison names its case and lets the others go on, so a wrong status is shown
        // along with the output that explains it.
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

TEST(Assembler, WritesImageText) {
    const std::vector<Word> words = {1, -2, 0};
    // Commas stand only between the words, and one newline ends the text: the form vmasm prints in
    // the cases above.
    EXPECT_EQ(imageText(words), "1,-2,0\n");
}

}  // namespace
