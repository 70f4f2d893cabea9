// The built program, run end to end in a fresh directory holding "input":
// the examples, the monitor's edge cases and every diagnostic.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// An example is a directory holding "input", "expected" and a source named after the directory
// itself: for a directory foo that is foo/foo.asm. The output must match "expected" to the byte,
// with nothing on stderr and status 0.
TEST(Examples, GiveTheirExpectedOutput) {
    int seen = 0;
    for (const fs::directory_entry& dir : fs::directory_iterator(VMNET_EXAMPLES)) {
        if (!dir.is_directory() || !fs::exists(dir.path() / "input")) continue;  // embed/ is a program, not an image
        const std::string name = dir.path().filename().string();
        const std::string input = readFile(dir.path() / "input");
        const RunResult r = runWithInput(input);
        EXPECT_EQ(r.out, readFile(dir.path() / "expected")) << name;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(r.status, 0) << name;
        // The image is the assembled source beside it.
        EXPECT_EQ(input, imageText(assemble(readFile(dir.path() / (name + ".asm"))))) << name;
        // Counts the examples really run, as a skipped entry leaves the loop before this line.
        ++seen;
    }
    // Without this floor a directory with no example in it would pass, since the loop would then
    // check nothing.
    EXPECT_GE(seen, 3);
}

// One image, the exact output and status it must give, and its one line on
// stderr, in which @label stands for the address of that label.
struct Case {
    // Names the case in failure messages; the checks in check() stream it.
    const char* what;
    // The cases fill these fields by position, so their order matters. The last three have
    // defaults, so a case that ends well can stop after `out`.
    std::string source;  // assembly, or the raw text of "input" when raw
    std::string out;
    int status = 0;
    std::string err = "";
    // A raw case goes round the assembler, so it has no labels and its `err` is compared as it
    // stands, with no @ replaced.
    bool raw = false;
};

// Builds one whole line of stderr, prefix and newline included, so a diagnostic followed by a hint
// is two calls joined with +.
std::string line(const std::string& message) { return "vmnet: " + message + "\n"; }

// `text` with each @label (a letter or '_', then letters, digits and '_')
// replaced by the label's address in `p`.
std::string withAddresses(const std::string& text, const Program& p) {
    auto isStart = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    // Digits count only after the first character, so an operand such as @0 is no label and stays
    // as it is.
    auto isPart = [&](char c) { return isStart(c) || (c >= '0' && c <= '9'); };
    std::string resolved;
    // The loop header has no increment because the two branches advance by different amounts: one
    // character when copying, the whole label when replacing.
    for (std::size_t at = 0; at < text.size();) {
        // The test for the end of the text must come before text[at + 1] is looked at. An '@' that
        // is last, or not followed by a letter or '_', is copied like any other character.
        if (text[at] != '@' || at + 1 == text.size() || !isStart(text[at + 1])) {
            resolved += text[at++];
            continue;
        }
        // Starts at + 2 because the label's first character was checked above; that is at most
        // text.size(), so a label of one letter at the very end works too. The scan takes the
        // longest name it can: @w1 is the label w1, not w followed by a 1.
        std::size_t end = at + 2;
        while (end < text.size() && isPart(text[end])) ++end;
        // The name lies between the '@' and `end`, hence end - at - 1 characters. In "address
        // @here, but" the '@' is at 8 and the comma at 13, which gives 4 characters, "here".
        resolved += std::to_string(p.symbols.at(text.substr(at + 1, end - at - 1)));
        at = end;
    }
    return resolved;
}

// Runs one case and compares everything the process leaves behind. For assembly, the image and the
// label addresses come from the same Program, so an expected message stays right when the code
// before a label changes length.
void check(const Case& c) {
    std::string input = c.source, err = c.err;
    if (!c.raw) {
        const Program p = assembleProgram(c.source);
        input = imageText(p.words);
        err = withAddresses(c.err, p);
    }
    const RunResult r = runWithInput(input);
    // These are EXPECTs rather than ASSERTs, so a timeout or a wrong output still shows the other
    // results, and the cases after this one still run.
    EXPECT_FALSE(r.timedOut) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, err) << c.what;
}

// Three outputs make one packet: the destination 255, then X, then Y. The text ends in a newline
// so that more packets or instructions can be appended directly, as the cases with several packets
// do.
std::string toMonitor(Word x, Word y) {
    return "out #255\nout #" + std::to_string(x) + "\nout #" + std::to_string(y) + "\n";
}

// Where order matters, the programs compute a value that betrays a wrong one. Of (1, 10), (2, 20)
// and (3, 30), only the last gives x + y = 33; the others would give 11 or 22. The wake-up case
// sends 10 * x + y = 3 * 10 + 4 = 34, where swapped words would give 43. The packet a machine
// sends itself becomes 100 * 11 + 22 = 1122, against 2211 if swapped.
TEST(Monitor, EdgeCasesEndToEnd) {
    // The most negative Y is written as -9223372036854775807 - 1 because 9223372036854775808 does
    // not fit a signed 64-bit literal, and the minus sign would be applied only afterwards.
    const Case cases[] = {
        {"the network falls idle before any packet reaches the monitor", perMachine({}), "0\n"},
        {"a first packet (5, 0) prints 0, and 0 again at once when idle", perMachine({{1, toMonitor(5, 0)}}), "0\n0\n"},
        {"a (0, 0) packet leaves the store empty, also after a wake-up",
         perMachine({{1, toMonitor(0, 0) + toMonitor(3, 7)},
                     {0, awaitPacket("w1") + toMonitor(0, 0) + awaitPacket("w2") + toMonitor(1, 9)}}),
         "0\n7\n9\n9\n"},
        {"a (0, 7) packet fills the store: the next prints nothing",
         perMachine({{1, toMonitor(0, 7)}, {2, toMonitor(5, 8)}}), "7\n8\n"},
        {"of several packets before idle only the last is kept and handed over",
         perMachine({{1, toMonitor(1, 10)},
                     {2, toMonitor(2, 20)},
                     {3, toMonitor(3, 30)},
                     {0, awaitPacket("w") + "add x, y, y\nout #255\nout #0\nout y"}}),
         "10\n33\n"},
        {"(4, 7) after (3, 7) was handed over ends with 7 and is not handed over",
         perMachine(
             {{1, toMonitor(3, 7)}, {0, awaitPacket("w1") + toMonitor(4, 7) + awaitPacket("w2") + toMonitor(5, 99)}}),
         "7\n7\n"},
        {"a wake-up gives X then Y, with no -1 between",
         perMachine(
             {{1, toMonitor(3, 4)}, {0, awaitPacket("w") + "mul x, #10, x\nadd x, y, y\nout #255\nout #0\nout y"}}),
         "4\n34\n"},
        {"a negative Y", perMachine({{1, toMonitor(1, -5)}}), "-5\n-5\n"},
        {"the most negative Y", perMachine({{1, toMonitor(1, -9223372036854775807 - 1)}}),
         "-9223372036854775808\n-9223372036854775808\n"},
        {"a packet a machine sends itself and takes back at inputs",
         perMachine({{3,
                      "out #3\nout #11\nin a\nout #22\nin b\nmul a, #100, y\nadd y, b, y\nout #255\nout #0\nout "
                      "y"}}),
         "1122\n1122\n"},
    };
    for (const Case& c : cases) check(c);
}

// In the raw images each "3,100" is an input of two words that takes one boot word. An image
// starting with two of them has finished booting at address 4, which is why those failures are
// expected there and in the machine's own turn. With fewer, the failure falls in the boot itself,
// and the message names the boot word that was due.
TEST(Diagnostics, NameTheMachineAddressAndWord) {
    // A complete packet (1, 2) for machine 7, used where machine 7 is the one that refuses it, so
    // the sender must be faultless. It has no newline at its end.
    const std::string sendTo7 = "out #7\nout #1\nout #2";
    // The opcode is the number from the fourth character of the "%05d" text: 1042 is "01042" and
    // gives 42, while -123456 gives 3456, more than two digits. In "1106,0,0" both parameters are
    // immediate, so the word jumps to 0 because 0 is zero, back onto itself. In the two wake-up
    // cases machine 0 passes over inputs of -1 and stops after the first other word, X = 1, so the
    // message names Y as the word that could not be delivered. Lines printed before a failure must
    // still be in `out`.
    const Case cases[] = {
        {"an empty file: one cell holding 0", "", "", 1,
         line("machine 0 can only execute no-ops from address 0 on: no cell of its memory holds a non-zero word "
              "while the router was booting machine 0 with its address") +
             line("hint: input is empty, so the image is one cell holding 0"),
         true},
        {"a file of white space only", "\n \t\r\n", "", 1,
         line("machine 0 can only execute no-ops from address 0 on: no cell of its memory holds a non-zero word "
              "while the router was booting machine 0 with its address") +
             line("hint: input holds only white space, so the image is one cell holding 0"),
         true},
        {"an output before the first boot word", "104,5", "", 1,
         line("machine 0 waits to output 5 at address 0 before taking its boot words while the router was "
              "booting machine 0 with its address"),
         true},
        {"an output before the second boot word", "3,100,104,5", "", 1,
         line("machine 0 waits to output 5 at address 2 before taking its boot words while the router was "
              "booting machine 0 with -1"),
         true},
        {"a halt during boot", "99", "", 1,
         line("machine 0 has halted at address 0 (word 99) while the router was booting machine 0 with its "
              "address"),
         true},
        {"a halt before the machine's own turn", "3,100,3,100,1099", "", 1,
         line("machine 0 has halted at address 4 (word 1099) while the router was serving machine 0's turn"), true},
        {"a jump to itself", "1106,0,0", "", 1,
         line("machine 0 loops for ever at address 0 (word 1106): it comes back there in the same state "
              "(memory and relative base) without reaching a port while the router was booting machine 0 with its address"),
         true},
        {"a loop that writes nothing new, after a line was printed",
         perMachine({{1, toMonitor(1, 5)}, {2, "in x\nspin: add n, #0, n\njz #0, #spin"}}), "5\n", 1,
         line("machine 2 loops for ever at address @spin (word 1001): it comes back there in the same "
              "state (memory and relative base) without reaching a port while the router was serving machine 2's turn")},
        {"an unknown opcode", "3,100,3,100,1042", "", 1,
         line("machine 0 reached unknown opcode 42 at address 4 (word 1042) while the router was serving "
              "machine 0's turn"),
         true},
        {"an unknown opcode in a six-character word", "3,100,3,100,-123456", "", 1,
         line("machine 0 reached unknown opcode 3456 at address 4 (word -123456) while the router was serving "
              "machine 0's turn"),
         true},
        {"an unknown opcode after a line was printed", perMachine({{1, toMonitor(1, 5) + "in x\nbad: .word 42"}}),
         "5\n", 1,
         line("machine 1 reached unknown opcode 42 at address @bad (word 42) while the router was serving "
              "machine 1's turn")},
        {"a destination beyond the machines", perMachine({{2, "here: out #300\nout #1\nout #2"}}), "", 1,
         line("machine 2 sent a packet to address 300 from its output at address @here, but only machines 0 "
              "to 49 and the monitor at 255 take packets")},
        {"the destination 50", perMachine({{2, "here: out #50\nout #1\nout #2"}}), "", 1,
         line("machine 2 sent a packet to address 50 from its output at address @here, but only machines 0 to "
              "49 and the monitor at 255 take packets")},
        {"a negative destination", perMachine({{2, "here: out #-1\nout #1\nout #2"}}), "", 1,
         line("machine 2 sent a packet to address -1 from its output at address @here, but only machines 0 to "
              "49 and the monitor at 255 take packets")},
        {"a destination waiting at an output itself", perMachine({{3, sendTo7}, {7, "here: out #255\nout #0\nout #0"}}),
         "", 1,
         line("machine 7 waits to output 255 at address @here instead of taking the word handed to it while the "
              "router was delivering X of machine 3's packet to machine 7")},
        {"a packet to itself given back to back", perMachine({{3, "out #3\nout #1\nhere: out #2"}}), "", 1,
         line("machine 3 waits to output 2 at address @here instead of taking back the packet it sent to itself "
              "while the router was delivering X of machine 3's packet to machine 3")},
        {"an input between destination and X", perMachine({{3, "out #7\nhere: in a"}}), "", 1,
         line("machine 3 waits for input at address @here in the middle of its packet while the router was "
              "taking X of machine 3's packet for machine 7")},
        {"an input between X and Y of a packet for the monitor", perMachine({{3, "out #255\nout #1\nhere: in a"}}), "",
         1,
         line("machine 3 waits for input at address @here in the middle of its packet while the router was "
              "taking Y of machine 3's packet for the monitor")},
        {"a destination that has halted", perMachine({{3, sendTo7}, {7, "here: halt"}}), "", 1,
         line("machine 7 has halted at address @here (word 99) while the router was delivering X of machine 3's "
              "packet to machine 7")},
        {"machine 0 halting during a wake-up",
         perMachine({{0, "w: in x\neq x, #-1, t\njnz t, #w\nhere: halt"}, {1, toMonitor(1, 5)}}), "5\n", 1,
         line("machine 0 has halted at address @here (word 99) while the router was waking machine 0 with the "
              "monitor's Y")},
        {"machine 0 waiting at an output during a wake-up",
         perMachine({{0, "w: in x\neq x, #-1, t\njnz t, #w\nhere: out #5"}, {1, toMonitor(1, 5)}}), "5\n", 1,
         line("machine 0 waits to output 5 at address @here instead of taking the word handed to it while the "
              "router was waking machine 0 with the monitor's Y")},
    };
    for (const Case& c : cases) check(c);
}

// The expected texts are the system's own for ENOENT, EISDIR and ELOOP, and the program must add
// its prefix, exit with 1 and print nothing on stdout.
TEST(Diagnostics, ReportAnInputFileThatCannotBeRead) {
    // Each setUp gets the path of the run's directory and puts there whatever stands in for
    // "input"; the first leaves it out. A symbolic link's relative target is resolved from the
    // directory holding the link, so "input" points to itself and "nowhere" to a missing
    // neighbour. Opening a directory for reading succeeds on Linux and the read fails, so that
    // case reaches an error the others don't.
    const struct {
        const char* what;
        std::function<void(const std::string&)> setUp;
        std::string err;
    } cases[] = {
        {"missing", [](const std::string&) {}, line("cannot read input: No such file or directory")},
        {"a directory", [](const std::string& dir) { fs::create_directory(dir + "/input"); },
         line("cannot read input: Is a directory")},
        {"a link to itself", [](const std::string& dir) { fs::create_symlink("input", dir + "/input"); },
         line("cannot read input: Too many levels of symbolic links")},
        {"a dangling link", [](const std::string& dir) { fs::create_symlink("nowhere", dir + "/input"); },
         line("cannot read input: No such file or directory")},
    };
    for (const auto& c : cases) {
        const RunResult r = runProgram(c.setUp);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// Here "input" exists but its mode forbids reading. Permission bits do not stop root, so the test
// can show nothing in that case and is skipped.
TEST(Diagnostics, ReportAnUnreadableInputFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    const RunResult r = runProgram([](const std::string& dir) {
        writeFile(dir + "/input", "99");
        // The mode is cleared after the file is written, as with no permission bits the owner
        // could not open it for writing either.
        chmod((dir + "/input").c_str(), 0);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line("cannot read input: Permission denied"));
}

// The two inputs take the boot words, so the failure falls in the machine's own turn. Each round
// then moves the relative base on by 1000003 and stores 1 + 0 = 1 there: at 1000003, 2000006 and
// so on, never twice in the same cell. As the base differs in every round, the state does not
// repeat and the run is not ended as an endless loop. The storing word is 21101: opcode 1, two
// immediate parameters and a relative target.
TEST(Diagnostics, ReportMemoryExhausted) {
    if (sanitized) GTEST_SKIP() << "the sanitizer runtime needs an unlimited address space";
    // Machine 0 writes a far cell after another until memory runs out.
    const Program p = assembleProgram(R"(
        in 1000
        in 1000
    fill:
        arb #1000003
        here: add #1, #0, @0
        jz #0, #fill
    )");
    RunOptions options;
    // 768 MiB, as a shift by 20 multiplies by 1048576.
    options.memoryBytes = 768ull << 20;
    // About 5 s alone; it touches over 500 MB, which on a host short of
    // memory (the other suites of `make test` beside it) took over a minute.
    options.seconds = 180;
    const RunResult r = runWithInput(imageText(p.words), options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line("machine 0 ran out of memory at address " + std::to_string(p.symbols.at("here")) +
                          " (word 21101) while the router was serving machine 0's turn"));
}

// The timeout is the expected end here: machine 2 keeps the network from finishing, so the process
// is stopped from outside. A line held in a buffer until exit would be lost, and `out` would be
// empty.
TEST(Output, EachLineIsWrittenAtOnce) {
    // Machine 1's value is printed; then machine 2 counts for ever (a loop that
    // writes, which nothing can tell from one that will end).
    const std::string source = perMachine({{1, toMonitor(1, 5)}, {2, "spin: add n, #1, n\njz #0, #spin"}});
    RunOptions options;
    // Long enough for machine 1's packet to be printed, and also the time this test takes, since
    // the run does not end by itself.
    options.seconds = 3;
    const RunResult r = runWithInput(imageText(assemble(source)), options);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.out, "5\n");
}

// Two ways for stdout to fail, with opposite outcomes: a write that reports an error changes
// neither the status nor stderr, while a pipe without a reader ends the process.
TEST(Output, AFailedWriteIsIgnoredAndAGoneReaderEndsTheProcess) {
    const std::string input = imageText(assemble(perMachine({{1, toMonitor(1, 5)}})));
    RunOptions full;
    full.out = RunOptions::devFull;
    const RunResult r = runWithInput(input, full);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    RunOptions gone;
    gone.out = RunOptions::closedPipe;
    const RunResult g = runWithInput(input, gone);
    // Writing to a pipe nobody reads raises SIGPIPE, whose default action kills the process, so
    // the signal is checked and not a status. A program that ignored the signal would get an error
    // from the write instead and fail this check.
    EXPECT_EQ(g.signal, SIGPIPE);
}

}  // namespace

namespace {

// Every machine counts to 300,000 after each word it takes, so at the final
// report (and at a report that ends the network) all of them are still
// running ahead of the router on the engine's workers, where there are
// any: the process ends at once all the same, with its lines and status.
TEST(Exit, EndsWhateverTheMachinesAheadAreDoing) {
    // After the two boot words, machine 0, whose `me` is 0, sends (0, 7) to the monitor; the
    // others jump straight to the loop. The counter is cleared for every word taken: left at
    // 300000, it would go to 300001 and the spin would end after one round, leaving no machine
    // busy.
    const std::string busy = R"(
        in me
        in x
        jnz me, #loop
        out #255
        out #0
        out #7
loop:   in x
        add #0, #0, c
spin:   add c, #1, c
        lt c, #300000, t
        jnz t, #spin
        jz #0, #loop
me: .word 0
x:  .word 0
c:  .word 0
t:  .word 0
)";
    RunResult r = runWithInput(imageText(assemble(busy)));
    EXPECT_EQ(r.out, "7\n7\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The same with machine 0 ending the network by halting once woken.
    std::string halting = busy;
    // 12 is the length of "loop:   in x", spaces included, so the text searched for must match the
    // source above exactly; if it were not found, replace would throw. The new jump is taken only
    // where `me` is 0, by machine 0, and comes after the input, so that machine takes one more
    // word before it halts.
    halting.replace(halting.find("loop:   in x"), 12, "loop:   in x\n        jz me, #stop");
    // The word 99 is a halt. It stands after the data, where only the new jump leads.
    halting += "stop: .word 99\n";
    const Program p = assembleProgram(halting);
    r = runWithInput(imageText(p.words));
    // Only the first packet's line appears: the network ends while the packet is being handed
    // back, before its Y could be printed a second time.
    EXPECT_EQ(r.out, "7\n");
    // The address is looked up in the assembled program because the inserted jump moves everything
    // behind it. Machine 0 has already halted when the wake-up comes, so the message names X, the
    // first word of the packet.
    EXPECT_EQ(r.err, "vmnet: machine 0 has halted at address " + std::to_string(p.symbols.at("stop")) +
                         " (word 99) while the router was waking machine 0 with the monitor's X\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
