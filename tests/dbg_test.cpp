// vmdbg as a user meets it: scripted sessions, each a table of commands and
// the exact lines expected (worked out from the images), sessions that must
// run exactly as vmnet does, complaints about bad commands, and the prompt
// at a real terminal.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

std::string example(const std::string& name) { return readFile(std::string(VMNET_EXAMPLES) + "/" + name + "/input"); }

RunResult session(const std::string& image, const std::vector<std::string>& commands) {
    RunOptions o;
    o.program = VMDBG_BIN;
    o.stdinText = joined(commands);
    if (o.stdinText.empty()) o.stdinText = "\n";
    return runWithInput(image, o);
}

// The lines of `text` that are not vmdbg's own complaints.
std::string vmnetErr(const std::string& text) {
    std::istringstream in(text);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("vmdbg: ", 0) != 0) kept += line + "\n";
    return kept;
}

// The lines of `text` that are the monitor's (numbers), in order.
std::string monitorLines(const std::string& text) {
    std::istringstream in(text);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        const bool number = !line.empty() && line.find_first_not_of("-0123456789") == std::string::npos;
        if (number) kept += line + "\n";
    }
    return kept;
}

std::string toMonitor(Word x, Word y) {
    return "out #255\nout #" + std::to_string(x) + "\nout #" + std::to_string(y) + "\n";
}

// The image of the scripted halting session: every machine takes its two
// boot words at 100 and 101, adds 5 to its address into 102 and halts.
//   0: in 100   2: in 101   4: add 100, #5, 102   8: halt
const char* haltingSource = "in 100\nin 101\nadd 100, #5, 102\nhalt\n";

}  // namespace

// Only `continue`, a breakpoint never reached, one reached and deleted, and
// steps, turns and packets on the way: vmnet's lines, its report and its
// status, whatever vmdbg says of its own between them.
TEST(DbgSessions, RunExactlyAsVmnet) {
    const std::string sendTo7 = "out #7\nout #1\nout #2";
    const struct {
        const char* what;
        std::string input;
    } images[] = {
        {"ring", example("ring")},
        {"quiet", example("quiet")},
        {"chatter", example("chatter")},
        {"an empty file", ""},
        {"a halt during boot", "99"},
        {"a halt before the machine's own turn", "3,100,3,100,1099"},
        {"a jump to itself", "1106,0,0"},
        {"an endless loop after a line was printed",
         imageText(assemble(perMachine({{1, toMonitor(1, 5)}, {2, "in x\nspin: add n, #0, n\njz #0, #spin"}})))},
        {"an endless loop through a thousand states",
         imageText(assemble(perMachine(
             {{3, "spin: add n, #1, n\neq n, #1000, t\njz t, #spin\nadd #0, #0, n\njz #0, #spin"}})))},
        {"an unknown opcode after a line was printed",
         imageText(assemble(perMachine({{1, toMonitor(1, 5) + "in x\nbad: .word 42"}})))},
        {"a destination beyond the machines", imageText(assemble(perMachine({{2, "out #300\nout #1\nout #2"}})))},
        {"a destination waiting at an output",
         imageText(assemble(perMachine({{3, sendTo7}, {7, "out #255\nout #0\nout #0"}})))},
        {"an input between X and Y", imageText(assemble(perMachine({{3, "out #255\nout #1\nin a"}})))},
        {"a destination that has halted", imageText(assemble(perMachine({{3, sendTo7}, {7, "halt"}})))},
    };
    const std::vector<std::vector<std::string>> sessions = {
        {"continue"},
        {"break 0:999999", "continue"},
        {"break *:0", "continue", "delete 1", "continue"},
        {"watch 7:999999", "step 7", "turn 3", "packet", "packet", "continue"},
        {"machine 2", "step 40", "turn 60", "finish"},
    };
    for (const auto& image : images) {
        const RunResult v = runWithInput(image.input);
        ASSERT_TRUE(v.status == 0 || v.err.rfind("vmnet: ", 0) == 0) << image.what << ": " << v.err;
        for (const auto& commands : sessions) {
            const RunResult d = session(image.input, commands);
            const std::string said = image.what + std::string(": ") + commands[0];
            EXPECT_EQ(d.status, v.status) << said << "\n" << d.err;
            EXPECT_EQ(vmnetErr(d.err), v.err) << said;
            EXPECT_EQ(monitorLines(d.out), v.out) << said;
            if (commands.size() <= 2) {  // nothing of vmdbg's own
                EXPECT_EQ(d.out, v.out) << said;
                EXPECT_EQ(d.err, v.err) << said;
            }
        }
    }
}

// Sessions whose every line is worked out from the image.
TEST(DbgSessions, SayWhatTheImageDoes) {
    const struct {
        const char* what;
        std::string input;
        std::vector<std::string> commands;
        std::string out, err;
        int status;
    } cases[] = {
        {"the halting image, before and after its run",
         imageText(assemble(haltingSource)),
         {"regs 3", "print 3:0..1", "print 3:-1", "disas 0 2", "break 0:4", "info breakpoints", "continue", "regs 0",
          "print 0:100..101", "step", "print 0:102", "regs 1", "queue 1", "continue", "regs 0", "info network",
          "continue"},
         // Boot stops no machine at 4: machine 0 reaches the add in its first
         // turn, having taken 0 and -1; machine 1 was handed -1 and has not
         // run since. The halt is vmnet's report in turn 1.
         joined({"machine 3: ip=0 rb=0 not started", "3:0 = 3", "3:1 = 100", "3:-1 = 0", "=> 0: in 100", "   2: in 101",
                 "1 breakpoint 0:4", "machine 0 stopped at 4: add 100, #5, 102", "machine 0: ip=4 rb=0 running",
                 "0:100 = 0", "0:101 = -1", "machine 0 stopped at 8: halt", "0:102 = 5",
                 "machine 1: ip=2 rb=0 running", "machine 1 input queue: -1", "machine 0: ip=8 rb=0 halted",
                 "turn 1, ended", "idle turns in a row: 0", "monitor stored: X=0 Y=0", "halted at 8: 0",
                 "running at 2: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 "
                 "31 32 33 34 35 36 37 38 39 40 41 42 43 44 45 46 47 48 49"}),
         joined({"vmnet: machine 0 has halted at address 8 (word 99) while the router was serving machine 0's turn",
                 "vmdbg: the network has ended"}),
         1},
        {"the ring: packets, turns and a watched cell",
         example("ring"),
         // ring.asm: x at 88, y at 89, the relay's `in x` at 7, `in y` at 16.
         // Machine 1 is the first at 7, given (1, 0) in turn 1; machine k
         // passes y + k on; machine 4 has taken x = 1 and been handed y = 6
         // by the end of turn 4, and takes it in its own turn 5.
         {"break *:7", "continue", "delete 1", "packet", "packet", "turn 3", "print 4:88..89", "regs 4", "queue 4",
          "watch 4:89", "continue", "continue", "delete 2", "finish", "regs 0"},
         joined({"machine 1 stopped at 7: in 88", "turn 1: packet 0 -> 1 X=1 Y=0", "turn 2: packet 1 -> 2 X=1 Y=1",
                 "stopped after turn 4", "4:88 = 1", "4:89 = 0", "machine 4: ip=16 rb=0 running",
                 "machine 4 input queue: 6", "machine 4 stopped at 18: mul 87, 88, 90",
                 "4:89 changed from 0 to 6 by 16: in 89", "machine 4 stopped at 26: add 87, #1, 91",
                 "4:89 changed from 6 to 10 by 22: add 89, 90, 89", "1225", "18375"}) +
             // Machine 0 keeps still at its `in x` after the five rounds: it
             // took -1 there in its last turn and nothing has run it since.
             "machine 0: ip=56 rb=0 running\n",
         "",
         0},
        {"bad commands, each one line, and the session goes on",
         imageText(assemble(haltingSource)),
         {"frobnicate", "break 50:3", "break 3", "watch *:3", "print 0:5..2", "step 0", "turn x", "delete 7",
          "regs 99", "info frogs", "continue now", "disas 0 0", "print 0:1", "quit", "print 0:2"},
         "0:1 = 100\n",
         joined({"vmdbg: unknown command 'frobnicate' (try help)",
                 "vmdbg: break takes M:ADDR, a machine 0 to 49 or * and an address, not '50:3'",
                 "vmdbg: break takes M:ADDR, a machine 0 to 49 or * and an address, not '3'",
                 "vmdbg: watch takes M:ADDR, a machine 0 to 49 and an address, not '*:3'",
                 "vmdbg: print takes M:ADDR or M:ADDR..END (END not below ADDR), not '0:5..2'",
                 "vmdbg: step takes a count of at least 1, not 0", "vmdbg: turn takes a count of at least 1, not x",
                 "vmdbg: no breakpoint or watchpoint 7", "vmdbg: no machine 99 (machines are 0 to 49)",
                 "vmdbg: info takes breakpoints (b) or network (n), not 'frogs'",
                 "vmdbg: too many arguments to continue: now", "vmdbg: disas takes a count from 1 to 100000, not 0"}),
         0},
        {"an endless loop stops the run with vmnet's line, its state examinable",
         // Machine 0 spins at 4 for ever, from its first turn.
         "3,100,3,101,1105,1,4",
         {"continue", "regs 0", "break 0:4", "continue"},
         "machine 0: ip=4 rb=0 looping for ever\n",
         joined({"vmnet: machine 0 loops for ever at address 4 (word 1105): it comes back there in the same state "
                 "(memory and relative base) without reaching a port while the router was serving machine 0's turn",
                 "vmdbg: the network has ended"}),
         1},
    };
    for (const auto& c : cases) {
        const RunResult d = session(c.input, c.commands);
        EXPECT_EQ(d.out, c.out) << c.what;
        EXPECT_EQ(d.err, c.err) << c.what;
        EXPECT_EQ(d.status, c.status) << c.what;
    }
}

// vmdbg at a pseudo-terminal, in a directory of its own holding `input`.
class AtTerminal {
public:
    explicit AtTerminal(const std::string& image) {
        dir_ = (fs::temp_directory_path() / "vmdbg-test-XXXXXX").string();
        if (!mkdtemp(dir_.data())) {
            dir_.clear();
            return;
        }
        writeFile(dir_ + "/input", image);
        child_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (child_ == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(126);
            setenv("TERM", "xterm", 1);
            execl(VMDBG_BIN, VMDBG_BIN, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~AtTerminal() {
        if (child_ > 0 && !waited_) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    bool started() const { return child_ > 0; }
    // Reads until `text` has been seen since the last mark (false after
    // a minute: a hang, not a measure).
    bool readUntil(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen.find(text, mark_) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char buf[4096];
            const ssize_t got = read(master_, buf, sizeof buf);
            if (got <= 0) return false;
            seen.append(buf, std::size_t(got));
        }
        mark_ = seen.find(text, mark_) + text.size();
        return true;
    }
    bool send(const std::string& text) { return write(master_, text.data(), text.size()) == ssize_t(text.size()); }
    // The exit status, or -1.
    int status() {
        int status = 0;
        waitpid(child_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string seen;

private:
    std::string dir_;
    int master_ = -1;
    pid_t child_ = -1;
    bool waited_ = false;
    std::size_t mark_ = 0;
};

// The prompt, an acknowledgement and the last line said again, at a real
// terminal.
TEST(DbgTerminal, PromptsAndRepeatsTheLastLine) {
    AtTerminal t(imageText(assemble(haltingSource)));
    if (!t.started()) GTEST_SKIP() << "no pseudo-terminal here (forkpty failed)";
    EXPECT_TRUE(t.readUntil("(vmdbg) ")) << t.seen;
    ASSERT_TRUE(t.send("break 0:4\r"));
    EXPECT_TRUE(t.readUntil("breakpoint 1 at 0:4")) << t.seen;
    EXPECT_TRUE(t.readUntil("(vmdbg) ")) << t.seen;
    ASSERT_TRUE(t.send("print 0:1\r"));
    EXPECT_TRUE(t.readUntil("0:1 = 100")) << t.seen;
    EXPECT_TRUE(t.readUntil("(vmdbg) ")) << t.seen;
    // An empty line says the last command again.
    ASSERT_TRUE(t.send("\r"));
    EXPECT_TRUE(t.readUntil("0:1 = 100")) << t.seen;
    EXPECT_TRUE(t.readUntil("(vmdbg) ")) << t.seen;
    ASSERT_TRUE(t.send("continue\r"));
    EXPECT_TRUE(t.readUntil("machine 0 stopped at 4: add 100, #5, 102")) << t.seen;
    EXPECT_TRUE(t.readUntil("(vmdbg) ")) << t.seen;
    ASSERT_TRUE(t.send("quit\r"));
    EXPECT_EQ(t.status(), 0) << t.seen;
}

// Ctrl-C stops a machine that counts for ever (never the same state, so
// never reported) where it is, and the session goes on.
TEST(DbgTerminal, CtrlCStopsARunThatNeverEnds) {
    // 0: in 100  2: in 101  4: add 102, #1, 102  8: jnz #1, #4
    AtTerminal t("3,100,3,101,1001,102,1,102,1105,1,4");
    if (!t.started()) GTEST_SKIP() << "no pseudo-terminal here (forkpty failed)";
    EXPECT_TRUE(t.readUntil("(vmdbg) ")) << t.seen;
    // Into machine 0's count, in turn 1, from which it never comes back.
    ASSERT_TRUE(t.send("break 0:8\r"));
    EXPECT_TRUE(t.readUntil("(vmdbg) ")) << t.seen;
    ASSERT_TRUE(t.send("continue\r"));
    EXPECT_TRUE(t.readUntil("machine 0 stopped at 8: jnz #1, #4")) << t.seen;
    ASSERT_TRUE(t.send("delete 1\r"));
    EXPECT_TRUE(t.readUntil("(vmdbg) ")) << t.seen;
    ASSERT_TRUE(t.send("continue\r"));
    EXPECT_TRUE(t.readUntil("continuing (Ctrl-C stops the run)")) << t.seen;
    ASSERT_TRUE(t.send("\x03"));
    EXPECT_TRUE(t.readUntil("interrupted")) << t.seen;
    EXPECT_TRUE(t.readUntil("machine 0 stopped at ")) << t.seen;
    EXPECT_TRUE(t.readUntil("(vmdbg) ")) << t.seen;
    ASSERT_TRUE(t.send("regs 0\r"));
    EXPECT_TRUE(t.readUntil(" rb=0 running")) << t.seen;
    ASSERT_TRUE(t.send("quit\r"));
    EXPECT_EQ(t.status(), 0) << t.seen;
}
