// The companion programs end to end: vmtrace's events, filters, summary and
// picture against vmnet's own run; the edges of vmasm, vmdis and vmtrace
// (help, versions, bad files, bad options, full disks).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support.hpp"
#include "trace.hpp"

namespace {

// Runs the command-line tools as child processes on small inputs and the example programs, and
// checks their exit status, output and error text. The Trace tests compare vmtrace's events,
// summary and picture with known figures of the ring example, or with what vmnet prints for the
// same image; one drives the Trace class directly to reach a million turns. The small parsers
// ahead of the tests pick numbers out of the text output, returning nothing, zero or a marker
// value where the expected form is absent. The Tools tests cover options, error messages and the
// round trip through disassembler and assembler.
std::vector<std::string> linesIn(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Overrides program and args in the caller's options and keeps the rest, such as stdinText or out.
// The input text is written as "input" in the tool's working directory even when the tool is told
// to read something else.
RunResult runTool(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                  RunOptions options = {}) {
    options.program = program;
    options.args = args;
    return runWithInput(input, options);
}

// Read during static initialization, so a missing example stops the whole test program before any
// test starts.
const std::string ringInput = readFile(std::string(VMNET_EXAMPLES) + "/ring/input");

// How many decimal digits `text` holds from `at` on.
std::size_t digitsAt(std::string_view text, std::size_t at) {
    std::size_t n = 0;
    while (at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9') ++n;
    return n;
}

// Whether `text` holds a whole line "turns A-B: idle", A and B numbers, after
// its first line.
bool hasIdleRange(std::string_view text) {
    // The newline in the search text is what leaves out the first line; at + 7 then skips it and
    // the six characters of "turns ". A candidate that fails a check moves the search on to the
    // next one.
    for (std::size_t at = text.find("\nturns "); at != std::string_view::npos; at = text.find("\nturns ", at + 1)) {
        std::size_t i = at + 7;
        const std::size_t first = digitsAt(text, i);
        if (first == 0 || i + first >= text.size() || text[i + first] != '-') continue;
        i += first + 1;
        const std::size_t last = digitsAt(text, i);
        if (last > 0 && text.substr(i + last, 7) == ": idle\n") return true;
    }
    return false;
}

// The first "packet A -> B" in a line, A a number and B one or "monitor":
// A and B, or nothing.
std::optional<std::pair<std::string, std::string>> packetIn(std::string_view line) {
    // In "turn 1: packet 0 -> 1 X=1 Y=0" the word is found at 8, so i = 15, from = 1 and j = 20,
    // giving "0" and "1". For "monitor", to becomes 7, the length of the word, so the same substr
    // takes it.
    for (std::size_t at = line.find("packet "); at != std::string_view::npos; at = line.find("packet ", at + 1)) {
        std::size_t i = at + 7;
        const std::size_t from = digitsAt(line, i);
        if (from == 0 || line.substr(i + from, 4) != " -> ") continue;
        const std::size_t j = i + from + 4;
        std::size_t to = digitsAt(line, j);
        if (to == 0 && line.substr(j, 7) == "monitor") to = 7;
        if (to > 0) return std::pair{std::string(line.substr(i, from)), std::string(line.substr(j, to))};
    }
    return std::nullopt;
}

// The number after "turn " or "turns " at the start of a line, or nothing.
std::optional<std::string> turnAtStart(std::string_view line) {
    // A range such as "turns 3-12: idle" gives its first number, 3. The summary's "turns: 550"
    // gives nothing, because a colon stands where the space is needed.
    for (std::string_view start : {"turn ", "turns "}) {
        if (line.substr(0, start.size()) != start) continue;
        const std::size_t n = digitsAt(line, start.size());
        if (n > 0) return std::string(line.substr(start.size(), n));
    }
    return std::nullopt;
}

// The value after "key: " in a summary.
std::uint64_t summaryValue(const std::string& out, const std::string& key) {
    // The leading newline keeps "packets" from matching inside "monitor packets", but also means a
    // key on the very first line is not found. The value starts after the newline, the key and ":
    // ", hence size + 3. A missing key gives the largest 64-bit value, which fails the equality
    // checks instead of throwing.
    const std::size_t at = out.find("\n" + key + ": ");
    if (at == std::string::npos) return ~std::uint64_t(0);
    return std::stoull(out.substr(at + key.size() + 3));
}

TEST(Trace, TellsTheRunAndEndsWithVmnetsAnswer) {
    const RunResult r = runTool(VMTRACE_BIN, {}, ringInput);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("boot: machines 0 to 49 took their addresses and -1\n"), std::string::npos);
    EXPECT_NE(r.out.find("turn 1: packet 0 -> 1 X=1 Y=0\n"), std::string::npos);
    EXPECT_TRUE(hasIdleRange(r.out));
    EXPECT_NE(r.out.find("the final answer is 18375\n"), std::string::npos);  // as vmnet prints it
    EXPECT_EQ(summaryValue(r.out, "turns"), 550u);
    EXPECT_EQ(summaryValue(r.out, "packets"), 245u);
    EXPECT_EQ(summaryValue(r.out, "monitor packets"), 5u);
    EXPECT_EQ(summaryValue(r.out, "wake-ups"), 5u);
    // Each turn is either idle or sends one packet, to a machine or to the monitor: 245 + 5 = 250
    // sent, which leaves 300 idle.
    EXPECT_EQ(summaryValue(r.out, "idle turns"), 550u - 250u);
    EXPECT_GT(summaryValue(r.out, "instructions"), 1000u);

    // The events as JSON Lines count the same.
    const RunResult j = runTool(VMTRACE_BIN, {"--json"}, ringInput);
    ASSERT_EQ(j.status, 0);
    int packets = 0, monitor = 0, wakes = 0;
    for (const std::string& line : linesIn(j.out)) {
        // Must come before the check of the last character: an empty line stops the test here, and
        // back() on an empty string is undefined.
        ASSERT_EQ(line.rfind("{\"event\":\"", 0), 0u) << line;
        ASSERT_EQ(line.back(), '}') << line;
        // The prefix includes the closing quote, so the whole event name has to match; each
        // comparison adds 0 or 1.
        packets += line.rfind("{\"event\":\"packet\"", 0) == 0;
        monitor += line.rfind("{\"event\":\"monitor\"", 0) == 0;
        wakes += line.rfind("{\"event\":\"wake\"", 0) == 0;
    }
    EXPECT_EQ(packets, 245);
    EXPECT_EQ(monitor, 5);
    EXPECT_EQ(wakes, 5);
    EXPECT_NE(j.out.find("{\"event\":\"final\",\"turn\":550,\"y\":18375}"), std::string::npos);
}

TEST(Trace, FiltersByMachineAndTurns) {
    const RunResult m = runTool(VMTRACE_BIN, {"--machine", "3", "--machine", "7"}, ringInput);
    ASSERT_EQ(m.status, 0);
    int shown = 0;
    for (const std::string& line : linesIn(m.out)) {
        const auto p = packetIn(line);
        if (!p) continue;
        ++shown;
        const auto& [from, to] = *p;
        EXPECT_TRUE(from == "3" || from == "7" || to == "3" || to == "7") << line;
    }
    // The exact count also shows that the loop above did check lines, and that none passing the
    // filter was lost.
    EXPECT_EQ(shown, 4 * 5);  // each round: 2->3, 3->4, 6->7, 7->8

    const RunResult t = runTool(VMTRACE_BIN, {"--turns", "10:120"}, ringInput);
    ASSERT_EQ(t.status, 0);
    for (const std::string& line : linesIn(t.out)) {
        if (const auto n = turnAtStart(line)) {
            EXPECT_GE(std::stoul(*n), 10u) << line;
            EXPECT_LE(std::stoul(*n), 120u) << line;
        }
    }
    // Turn 10 itself has to appear, so the lower bound is inclusive; the loop alone would also
    // accept a trace starting at 11.
    EXPECT_NE(t.out.find("turn 10: packet 9 -> 10"), std::string::npos);
    EXPECT_EQ(t.out.find("turn 121"), std::string::npos);

    const RunResult s = runTool(VMTRACE_BIN, {"--summary"}, ringInput);
    ASSERT_EQ(s.status, 0);
    // With --summary the turns line opens the output, where summaryValue cannot find it, so the
    // start is compared directly.
    EXPECT_EQ(s.out.rfind("turns: 550\n", 0), 0u) << s.out;
}

TEST(Trace, ReportsAFaultAsVmnetDoes) {
    const std::string image = "3,100,3,100,1042";
    // vmnet's own error text is the expected value, so its wording is not repeated here. vmtrace
    // has to give it twice: on standard error and as the event of turn 1.
    const RunResult v = runWithInput(image);
    const RunResult t = runTool(VMTRACE_BIN, {}, image);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, v.err);
    EXPECT_NE(t.out.find("turn 1: " + v.err), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\nturns: 1\n"), std::string::npos) << t.out;
}

TEST(Trace, DrawsThePictureInBoundedSize) {
    // An absolute path, because the tool's working directory is deleted before runTool returns.
    // The process id keeps test processes running at the same time from sharing a file.
    const std::string picture = "/tmp/vmnet-trace-" + std::to_string(getpid()) + ".svg";
    const RunResult r = runTool(VMTRACE_BIN, {"--summary", "--svg", picture}, ringInput);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string drawn = readFile(picture);
    std::remove(picture.c_str());
    EXPECT_EQ(drawn.rfind("<svg ", 0), 0u);
    EXPECT_NE(drawn.find("550 turns"), std::string::npos);

    // However long the run, the picture's columns merge: a million turns of
    // packets among all machines stay well under 2 MB.
    std::string sink;
    TraceOptions drawing;
    drawing.picture = true;
    // The callback empties the text it is handed, so the events of a million turns need not pile
    // up in memory.
    Trace trace(drawing, sink, [](std::string& s) { s.clear(); });
    for (std::uint64_t turn = 1; turn <= 1000000; ++turn) {
        // With 50 machines, turn 52 sends from 2 to 364 % 50 = 14. Since 7 and 50 share no factor,
        // the receivers run through all machines; every third turn is idle instead.
        const int from = int(turn % Network::machines), to = int(turn * 7 % Network::machines);
        if (turn % 3 == 0)
            trace.idleTurn(turn, from);
        else
            trace.packet(turn, from, to, Word(turn), -Word(turn));
        if (turn % 9973 == 0) trace.wakeUp(turn, 1, 2);
    }
    trace.finalAnswer(1000000, 5);
    const std::string svg = trace.svg();
    EXPECT_LT(svg.size(), 2u << 20);
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("final answer"), std::string::npos);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

TEST(Tools, AnswerHelpVersionAndBadInputWithOneLine) {
    // An empty outStart matches any output, so the failing cases are judged by status and error
    // text alone. The paths are relative to the fresh directory, which holds just "input": "." is
    // that directory, and "nothing" does not exist. Bad option values give status 2 in vmtrace,
    // while vmasm's unknown option gives 1.
    const struct {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string outStart;  // the start of standard output
        std::string err;       // standard error, exactly
    } cases[] = {
        {"vmasm --help", VMASM_BIN, {"--help"}, 0, "usage: vmasm", ""},
        {"vmasm --version", VMASM_BIN, {"--version"}, 0, "vmasm 1.5.0\n", ""},
        {"vmdis --version", VMDIS_BIN, {"--version"}, 0, "vmdis 1.5.0\n", ""},
        {"vmtrace --help", VMTRACE_BIN, {"--help"}, 0, "usage: vmtrace", ""},
        {"vmasm on a directory", VMASM_BIN, {"."}, 1, "", "vmasm: cannot read .: Is a directory\n"},
        {"vmasm on a missing file", VMASM_BIN, {"nothing.asm"}, 1, "",
         "vmasm: cannot read nothing.asm: No such file or directory\n"},
        {"vmasm, an unknown option", VMASM_BIN, {"--bogus"}, 1, "", "vmasm: unknown option --bogus (see vmasm --help)\n"},
        {"vmdis on a missing file", VMDIS_BIN, {"nothing"}, 1, "", "vmdis: cannot read nothing: No such file or directory\n"},
        {"vmdis on a directory", VMDIS_BIN, {"."}, 1, "", "vmdis: cannot read .: Is a directory\n"},
        {"vmtrace, a machine out of range", VMTRACE_BIN, {"--machine", "50"}, 2, "",
         "vmtrace: --machine takes a machine from 0 to 49\n"},
        {"vmtrace, turns backwards", VMTRACE_BIN, {"--turns", "9:3"}, 2, "",
         "vmtrace: --turns takes A:B, the first and last turn, A <= B\n"},
        {"vmtrace on a missing file", VMTRACE_BIN, {"nothing"}, 1, "",
         "vmtrace: cannot read nothing: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = runTool(c.program, c.args, "99");
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << c.what << ": " << r.out;
        EXPECT_EQ(r.err, c.err) << c.what;
    }

    // An error in the source names its line; a full disk is a failure.
    RunOptions source;
    // The first line is valid, so the 2 in the message shows that lines are counted from 1.
    source.stdinText = "in x\nbogus 1, 2\n";
    const RunResult bad = runTool(VMASM_BIN, {}, "", source);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "<stdin>:2: unknown instruction 'bogus'\n");
    RunOptions full;
    full.out = RunOptions::devFull;
    // The source has to assemble, so that writing the result is the step that fails.
    full.stdinText = "halt\n";
    const RunResult f = runTool(VMASM_BIN, {}, "", full);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "vmasm: cannot write output: No space left on device\n");
}

TEST(Tools, ListAndDisassembleTheExamples) {
    for (const char* name : {"ring", "quiet", "chatter"}) {
        const std::string dir = std::string(VMNET_EXAMPLES) + "/" + name;
        const std::string input = readFile(dir + "/input");
        const RunResult dis = runTool(VMDIS_BIN, {}, input);
        ASSERT_EQ(dis.status, 0) << name;
        RunOptions back;
        // The disassembly goes back in through standard input, and the assembler must reproduce
        // the example byte for byte, final newline included.
        back.stdinText = dis.out;
        const RunResult again = runTool(VMASM_BIN, {}, "", back);
        EXPECT_EQ(again.out, input) << name;

        // The tool opens this path from its own temporary directory, so VMNET_EXAMPLES has to be
        // absolute.
        const RunResult list = runTool(VMASM_BIN, {"--listing", dir + "/" + name + ".asm"}, "");
        ASSERT_EQ(list.status, 0) << name;
        // A line of the listing starts at address 0 with a word.
        bool atZero = false;
        // Matching at position 0 rules out addresses such as "10: "; the word then starts at index
        // 3, right after "0: ".
        for (const std::string& line : linesIn(list.out))
            atZero = atZero || (line.rfind("0: ", 0) == 0 && digitsAt(line, 3) > 0);
        EXPECT_TRUE(atZero) << list.out;
    }
}

}  // namespace
