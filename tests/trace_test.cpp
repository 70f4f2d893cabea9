// vmtrace as a user meets it: its report and status against vmnet's on
// every way a run can fail, its lines while a machine computes, a reader
// that goes away, SIGINT and SIGTERM, its exit statuses; the picture, and
// the page's data (the page in a browser: page_test.js).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "page.hpp"
#include "support.hpp"
#include "trace.hpp"

namespace {

namespace fs = std::filesystem;

std::string lastLine(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

// The rows of the summary's machine table.
int tableRows(const std::string& out) {
    const std::size_t header = out.find("\nmachine ");
    if (header == std::string::npos) return -1;
    int rows = 0;
    std::size_t at = out.find('\n', header + 1);
    while (at != std::string::npos && at + 1 < out.size() && std::isdigit(static_cast<unsigned char>(out[at + 1]))) {
        ++rows;
        at = out.find('\n', at + 1);
    }
    return rows;
}

std::string toMonitor(Word x, Word y) {
    return "out #255\nout #" + std::to_string(x) + "\nout #" + std::to_string(y) + "\n";
}

// An image that boots machines up to k, which halts after taking its address.
std::string haltsInBoot(int k) {
    return "    in me\n    eq me, #" + std::to_string(k) + ", t\n    jnz t, #stop\n    in x\nidle: in x\n    jz #0, #idle\n"
           "stop: halt\nme: .word 0\nt: .word 0\nx: .word 0\n";
}

TEST(TraceReports, AreVmnetsOnEveryWayARunFails) {
    const std::string sendTo7 = "out #7\nout #1\nout #2";
    std::string binary;
    for (int k = 0; k < 4096; ++k) binary += char((k * 131 + 7) % 256);
    const struct {
        const char* what;
        std::string input;  // the text of "input"
        int started;        // machines the summary lists
    } cases[] = {
        {"an empty file", "", 1},
        {"white space only", "\n \t\r\n", 1},
        {"a binary file", binary, 1},
        {"an output before the first boot word", "104,5", 1},
        {"an output before the second boot word", "3,100,104,5", 1},
        {"a halt during boot", "99", 1},
        {"a halt while machine 7 boots", imageText(assemble(haltsInBoot(7))), 8},
        {"a halt before the machine's own turn", "3,100,3,100,1099", 50},
        {"a jump to itself", "1106,0,0", 1},
        {"an endless loop after a line was printed",
         imageText(assemble(perMachine({{1, toMonitor(1, 5)}, {2, "in x\nspin: add n, #0, n\njz #0, #spin"}}))), 50},
        {"an unknown opcode", "3,100,3,100,1042", 50},
        {"an unknown opcode after a line was printed",
         imageText(assemble(perMachine({{1, toMonitor(1, 5) + "in x\nbad: .word 42"}}))), 50},
        {"a destination beyond the machines", imageText(assemble(perMachine({{2, "out #300\nout #1\nout #2"}}))), 50},
        {"a negative destination", imageText(assemble(perMachine({{2, "out #-1\nout #1\nout #2"}}))), 50},
        {"a destination waiting at an output",
         imageText(assemble(perMachine({{3, sendTo7}, {7, "out #255\nout #0\nout #0"}}))), 50},
        {"a packet to itself given back to back", imageText(assemble(perMachine({{3, "out #3\nout #1\nout #2"}}))), 50},
        {"an input between destination and X", imageText(assemble(perMachine({{3, "out #7\nin a"}}))), 50},
        {"an input between X and Y", imageText(assemble(perMachine({{3, "out #255\nout #1\nin a"}}))), 50},
        {"a destination that has halted", imageText(assemble(perMachine({{3, sendTo7}, {7, "halt"}}))), 50},
        {"machine 0 halting during a wake-up",
         imageText(assemble(perMachine({{0, "w: in x\neq x, #-1, t\njnz t, #w\nhalt"}, {1, toMonitor(1, 5)}}))), 50},
        {"machine 0 at an output during a wake-up",
         imageText(assemble(perMachine({{0, "w: in x\neq x, #-1, t\njnz t, #w\nout #5"}, {1, toMonitor(1, 5)}}))), 50},
    };
    for (const auto& c : cases) {
        const RunResult v = runWithInput(c.input);
        RunOptions trace;
        trace.program = VMTRACE_BIN;
        const RunResult t = runWithInput(c.input, trace);
        ASSERT_EQ(v.status, 1) << c.what << ": " << v.err;  // each case is one of vmnet's reports
        ASSERT_EQ(v.err.rfind("vmnet: ", 0), 0u) << c.what;
        EXPECT_EQ(t.signal, 0) << c.what;
        EXPECT_EQ(t.status, v.status) << c.what;
        EXPECT_EQ(lastLine(t.err), lastLine(v.err)) << c.what;
        // vmnet's lines, the report and any hint about the input, end
        // vmtrace's standard error too.
        ASSERT_GE(t.err.size(), v.err.size()) << c.what;
        EXPECT_EQ(t.err.substr(t.err.size() - v.err.size()), v.err) << c.what;
        // The event stream ends with the same report, and the summary lists
        // only the machines that were started.
        const std::string report = v.err.substr(0, v.err.find('\n'));
        EXPECT_NE(t.out.find(": " + report + "\n"), std::string::npos) << c.what << "\n" << t.out;
        EXPECT_EQ(tableRows(t.out), c.started) << c.what << "\n" << t.out;
    }
}

TEST(TraceReports, AreVmnetsWhenTheInputCannotBeRead) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> setUp;
    } cases[] = {
        {"missing", [](const std::string&) {}},
        {"a directory", [](const std::string& dir) { fs::create_directory(dir + "/input"); }},
        {"a dangling link", [](const std::string& dir) { fs::create_symlink("nowhere", dir + "/input"); }},
        {"unreadable",
         [](const std::string& dir) {
             writeFile(dir + "/input", "99");
             chmod((dir + "/input").c_str(), 0);
         }},
    };
    for (const auto& c : cases) {
        if (std::string(c.what) == "unreadable" && geteuid() == 0) continue;  // root reads any file
        const RunResult v = runProgram(c.setUp);
        RunOptions trace;
        trace.program = VMTRACE_BIN;
        const RunResult t = runProgram(c.setUp, trace);
        ASSERT_EQ(v.status, 1) << c.what;
        ASSERT_EQ(v.err.rfind("vmnet: cannot read input: ", 0), 0u) << c.what;
        EXPECT_EQ(t.status, 1) << c.what;
        EXPECT_EQ(t.err, v.err) << c.what;
        EXPECT_EQ(t.out, "") << c.what;  // nothing ran
    }
}

TEST(TraceReports, AreVmnetsWhenMemoryRunsOut) {
    if (sanitized) GTEST_SKIP() << "the sanitizer runtime needs an unlimited address space";
    const std::string image = imageText(assemble("in 1000\nin 1000\nfill: arb #1000003\nadd #1, #0, @0\njz #0, #fill\n"));
    RunOptions limited;
    limited.memoryBytes = 768ull << 20;
    const RunResult v = runWithInput(image, limited);
    limited.program = VMTRACE_BIN;
    const RunResult t = runWithInput(image, limited);
    ASSERT_EQ(v.status, 1);
    ASSERT_NE(v.err.find("ran out of memory"), std::string::npos) << v.err;
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(lastLine(t.err), lastLine(v.err));
}

// vmtrace started with pipes for its output, for the tests that watch it
// while it runs, signal it or go away as its reader.
class Traced {
public:
    Traced(const std::string& image, const std::vector<std::string>& args) {
        dir_ = (fs::temp_directory_path() / "vmtrace-test-XXXXXX").string();
        if (!mkdtemp(dir_.data())) throw std::runtime_error("mkdtemp failed");
        writeFile(dir_ + "/input", image);
        int outPipe[2], errPipe[2];
        if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            ::signal(SIGPIPE, SIG_DFL);  // as a shell would leave it
            dup2(outPipe[1], STDOUT_FILENO);
            dup2(errPipe[1], STDERR_FILENO);
            for (const int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
            if (chdir(dir_.c_str()) != 0) _exit(126);
            std::vector<char*> argv{const_cast<char*>(VMTRACE_BIN)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(VMTRACE_BIN, argv.data());
            _exit(127);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
    }
    ~Traced() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    // Reads standard output until it holds `text` (true) or a minute has
    // gone (false: a hang, not a measure).
    bool readUntil(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (out.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !readSome(out_, out, 100)) return false;
        }
        return true;
    }
    void closeOutput() {
        close(out_);
        out_ = -1;
    }
    void signal(int sig) { kill(pid_, sig); }
    // Reads what is left and waits for the end, a minute at most; the exit
    // status, or minus the signal that killed it, or hung after the minute.
    static constexpr int hung = -1000;
    int wait() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (out_ >= 0 && readSome(out_, out, 100)) {
            if (std::chrono::steady_clock::now() > deadline) return hung;
        }
        while (readSome(err_, err, 100)) {
            if (std::chrono::steady_clock::now() > deadline) return hung;
        }
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) return hung;
            usleep(10000);
        }
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    std::string out, err;

private:
    // Appends what can be read within `ms`; false at the end of the stream.
    static bool readSome(int fd, std::string& into, int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return true;
        char buf[65536];
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) return false;
        into.append(buf, std::size_t(got));
        return true;
    }
    std::string dir_;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool waited_ = false;
};

// Machine 1 prints 5, then computes for ever without reaching a port (a
// loop that writes, which nothing can tell from one that will end).
const std::string computes = perMachine({{1, toMonitor(1, 5) + "spin: add n, #1, n\njz #0, #spin"}});
// Machine 0 sends machine 1 packets for ever, one a turn.
const std::string chatters = perMachine({{0, "again: out #1\nout #1\nout #2\njz #0, #again"}});

TEST(TraceStreams, ItsLinesWhileAMachineComputes) {
    // To a pipe: the lines come before the machine is done, which it never is.
    Traced t(imageText(assemble(computes)), {});
    EXPECT_TRUE(t.readUntil("packet 1 -> monitor X=1 Y=5, Y printed\n")) << t.out;
    t.signal(SIGKILL);
    t.wait();
}

TEST(TraceStreams, EndsQuietlyWhenItsReaderGoes) {
    for (const std::string& source : {computes, chatters}) {
        Traced t(imageText(assemble(source)), {});
        ASSERT_TRUE(t.readUntil("turn 2")) << t.out;
        t.closeOutput();  // as `vmtrace | head -n 3` once head has its lines
        EXPECT_EQ(t.wait(), -SIGPIPE) << t.out;  // killed by it, as a filter is
        EXPECT_EQ(t.err, "");
    }
}

TEST(TraceSignals, EndTheRunWithItsSummaryAndPicture) {
    const struct {
        const char* what;
        std::string source;
        int signal;
        bool betweenTurns;  // the run stops between two turns, every machine's place known
    } cases[] = {
        {"SIGINT, packets every turn", chatters, SIGINT, true},
        {"SIGTERM, packets every turn", chatters, SIGTERM, true},
        {"SIGINT, a machine computing", computes, SIGINT, false},
        {"SIGTERM, a machine computing", computes, SIGTERM, false},
    };
    for (const auto& c : cases) {
        Traced t(imageText(assemble(c.source)), {"--svg", "run.svg", "--html", "run.html"});
        ASSERT_TRUE(t.readUntil("turn 2")) << c.what << "\n" << t.out;
        t.signal(c.signal);
        const int status = t.wait();
        const std::string name = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_EQ(status, 128 + c.signal) << c.what << "\n" << t.err;
        EXPECT_EQ(t.err, "") << c.what;
        const std::size_t said = t.out.find("\ninterrupted by " + name + " ");
        ASSERT_NE(said, std::string::npos) << c.what << "\n" << t.out.substr(t.out.size() > 3000 ? t.out.size() - 3000 : 0);
        const std::string how = t.out.substr(said + 17 + name.size(), 11);
        EXPECT_EQ(how.rfind(c.betweenTurns ? "after turn " : "in turn ", 0), 0u) << c.what << ": " << how;
        const std::size_t number = t.out.find("turn ", said + 1) + 5;
        const std::uint64_t turn = std::stoull(t.out.substr(number));
        // The summary follows, with the turns served so far and a row for each machine.
        const std::size_t summary = t.out.find("\nturns: ", said);
        ASSERT_NE(summary, std::string::npos) << c.what;
        const std::uint64_t turns = std::stoull(t.out.substr(summary + 8));
        EXPECT_EQ(turns + (c.betweenTurns ? 0 : 1), turn) << c.what;
        EXPECT_GE(turns, 2u) << c.what;
        EXPECT_EQ(tableRows(t.out), 50) << c.what;
        if (c.betweenTurns) {
            // Machine 1 has taken every packet: it waits for the next one or
            // has just been handed one.
            const std::size_t row = t.out.find("\n1 ", summary);
            ASSERT_NE(row, std::string::npos) << c.what;
            const std::string line = t.out.substr(row + 1, t.out.find('\n', row + 1) - row - 1);
            EXPECT_TRUE(line.find("  running") != std::string::npos || line.find("  waiting for input") != std::string::npos)
                << c.what << ": " << line;
            EXPECT_EQ(t.out.find("unknown"), std::string::npos) << c.what;
        } else {
            EXPECT_NE(t.out.find("\ninstructions: unknown\n"), std::string::npos) << c.what;
        }
        const std::string picture = readFile(t.dir() + "/run.svg");
        EXPECT_NE(picture.find("interrupted by " + name + (c.betweenTurns ? " after " : " in turn ")), std::string::npos)
            << c.what;
        EXPECT_EQ(picture.substr(picture.size() - 7), "</svg>\n") << c.what;
        const std::string page = readFile(t.dir() + "/run.html");
        EXPECT_NE(page.find("\"interrupted\":{\"turn\":" + std::to_string(turns) + ",\"signal\":\"" + name +
                            "\",\"betweenTurns\":" + (c.betweenTurns ? "true" : "false") + "}"),
                  std::string::npos)
            << c.what;
        EXPECT_EQ(page.substr(page.size() - 8), "</html>\n") << c.what;
    }
}

TEST(TraceStatus, TwoForABadOptionOneForABadFile) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--machine", "50"}, 2, "vmtrace: --machine takes a machine from 0 to 49\n"},
        {{"--machine=x"}, 2, "vmtrace: --machine takes a machine from 0 to 49\n"},
        {{"--turns", "9:3"}, 2, "vmtrace: --turns takes A:B, the first and last turn, A <= B\n"},
        {{"--svg"}, 2, "vmtrace: --svg takes a file name\n"},
        {{"--json=yes"}, 2, "vmtrace: option --json takes no value (see vmtrace --help)\n"},
        {{"--bogus"}, 2, "vmtrace: unknown option --bogus (see vmtrace --help)\n"},
        {{"a", "b"}, 2, "vmtrace: one image file at most (see vmtrace --help)\n"},
        {{"nothing"}, 1, "vmtrace: cannot read nothing: No such file or directory\n"},
        // The picture's file is opened first: the run, which would never
        // end, does not start.
        {{"--svg", "no/such/dir/run.svg"}, 1, "vmtrace: cannot write no/such/dir/run.svg: No such file or directory\n"},
        {{"--svg=."}, 1, "vmtrace: cannot write .: Is a directory\n"},
        {{"--html"}, 2, "vmtrace: --html takes a file name\n"},
        {{"--html", "no/such/dir/run.html"}, 1, "vmtrace: cannot write no/such/dir/run.html: No such file or directory\n"},
        {{"--svg", "run.svg", "--html=."}, 1, "vmtrace: cannot write .: Is a directory\n"},
    };
    const std::string never = imageText(assemble(computes));
    for (const auto& c : cases) {
        RunOptions options;
        options.program = VMTRACE_BIN;
        options.args = c.args;
        const RunResult r = runWithInput(never, options);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    // The options' values after '=', and - for standard input.
    RunOptions options;
    options.program = VMTRACE_BIN;
    options.args = {"--summary", "--machine=3", "--turns=1:5", "-"};
    options.stdinText = readFile(std::string(VMNET_EXAMPLES) + "/ring/input");
    const RunResult r = runProgram([](const std::string&) {}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("turns: 550\n", 0), 0u) << r.out;

    // A full disk is a failure of vmtrace's own, after the run.
    RunOptions full;
    full.program = VMTRACE_BIN;
    full.out = RunOptions::devFull;
    const RunResult f = runWithInput(readFile(std::string(VMNET_EXAMPLES) + "/ring/input"), full);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "vmtrace: cannot write output: No space left on device\n");
}

// The picture, drawn from events told to a trace directly.
struct Drawn {
    std::string svg;
    explicit Drawn(const std::function<void(Trace&)>& events) {
        std::string sink;
        TraceOptions drawing;
        drawing.picture = true;
        drawing.summaryOnly = true;
        Trace trace(drawing, sink, [](std::string& s) { s.clear(); });
        events(trace);
        svg = trace.svg();
    }
    // The tags that begin with `start`.
    std::vector<std::string> tags(const std::string& start) const {
        std::vector<std::string> found;
        for (std::size_t at = svg.find(start); at != std::string::npos; at = svg.find(start, at + 1))
            found.push_back(svg.substr(at, svg.find('>', at) - at + 1));
        return found;
    }
    // The texts of the elements whose tags begin with `start`.
    std::vector<std::string> texts(const std::string& start) const {
        std::vector<std::string> found;
        for (std::size_t at = svg.find(start); at != std::string::npos; at = svg.find(start, at + 1)) {
            const std::size_t from = svg.find('>', at) + 1;
            found.push_back(svg.substr(from, svg.find('<', from) - from));
        }
        return found;
    }
    // The values of attribute `name` in the tags that begin with `start`.
    std::vector<std::string> attributes(const std::string& start, const std::string& name) const {
        std::vector<std::string> found;
        for (const std::string& tag : tags(start)) {
            const std::size_t at = tag.find(" " + name + "=\"");
            if (at == std::string::npos) continue;
            const std::size_t from = at + name.size() + 3;
            found.push_back(tag.substr(from, tag.find('"', from) - from));
        }
        return found;
    }
};

// A ring of packets for `turns` turns, every third turn idle, a wake-up
// now and then, the monitor printing at `printedAt`, then the final answer.
void ringRun(Trace& trace, std::uint64_t turns, const std::vector<std::uint64_t>& printedAt) {
    trace.booted();
    std::size_t next = 0;
    for (std::uint64_t turn = 1; turn <= turns; ++turn) {
        const int from = int(turn % 50);
        if (next < printedAt.size() && printedAt[next] == turn)
            trace.monitorPacket(turn, from, 0, Word(1000 + next++), true);
        else if (turn % 3 == 0)
            trace.idleTurn(turn, from);
        else
            trace.packet(turn, from, (from + 1) % 50, 1, Word(turn));
        if (turn % 997 == 0) trace.wakeUp(turn, 1, 2);
    }
    trace.finalAnswer(turns, 4242);
}

std::uint64_t turnOf(const std::string& label) {
    const double v = std::stod(label);
    if (label.back() == 'M') return std::uint64_t(v * 1e6 + 0.5);
    if (label.back() == 'k') return std::uint64_t(v * 1e3 + 0.5);
    return std::uint64_t(v);
}

TEST(TracePicture, TicksAreRoundAndWithinTheRun) {
    for (const std::uint64_t turns : {7ull, 550ull, 1234ull, 99999ull, 5000000ull}) {
        const Drawn d([&](Trace& t) { ringRun(t, turns, {}); });
        const std::vector<std::string> labels = d.texts("<text class=\"tick\"");
        ASSERT_GE(labels.size(), 3u) << turns;
        std::vector<std::uint64_t> ticks;
        for (const std::string& l : labels) ticks.push_back(turnOf(l));
        const std::uint64_t step = ticks[1] - ticks[0];
        EXPECT_EQ(ticks[0], 0u);
        std::string digits = std::to_string(step);
        EXPECT_TRUE(digits[0] == '1' || digits[0] == '2' || digits[0] == '5') << turns << ": step " << step;
        EXPECT_EQ(digits.find_first_not_of('0', 1), std::string::npos) << turns << ": step " << step;
        for (std::size_t k = 1; k < ticks.size(); ++k) EXPECT_EQ(ticks[k] - ticks[k - 1], step) << turns;
        EXPECT_LE(ticks.back(), turns);
        EXPECT_GT(ticks.back() + step, turns);  // the last round tick within the run is there
    }
}

TEST(TracePicture, HasALegendForEveryColourItDrawsWith) {
    for (const std::uint64_t turns : {550ull, 5000000ull}) {
        const Drawn d([&](Trace& t) { ringRun(t, turns, {20, 300}); });
        const std::size_t legend = d.svg.find("<g class=\"legend\">");
        ASSERT_NE(legend, std::string::npos) << turns;
        const std::string plot = d.svg.substr(0, legend), key = d.svg.substr(legend);
        std::set<std::string> colours;
        for (const std::string attribute : {"fill=\"#", "stroke=\"#"})
            for (std::size_t at = plot.find(attribute); at != std::string::npos; at = plot.find(attribute, at + 1)) {
                const std::size_t from = at + attribute.size() - 1;
                colours.insert(plot.substr(from, plot.find('"', from) - from));
            }
        colours.erase("#f4f6fa");  // the rows' stripes
        colours.erase("#444");     // text and the axis
        colours.erase("#8a5200");  // the printed values' labels
        EXPECT_GE(colours.size(), 4u) << turns;
        for (const std::string& colour : colours)
            EXPECT_NE(key.find("\"" + colour + "\""), std::string::npos) << turns << ": no legend for " << colour;
    }
}

TEST(TracePicture, LabelsThePrintedValuesAndTheAnswer) {
    const Drawn d([](Trace& t) { ringRun(t, 550, {40, 200, 420}); });
    EXPECT_EQ(d.texts("<text class=\"value\""), (std::vector<std::string>{"1000", "1001", "1002"}));
    EXPECT_NE(d.svg.find(">final answer 4242<"), std::string::npos);
    EXPECT_NE(d.svg.find("550 turns, final answer 4242"), std::string::npos);
}

TEST(TracePicture, DrawsALongRunAsDensityStrips) {
    const Drawn shortRun([](Trace& t) { ringRun(t, 550, {}); });
    const Drawn longRun([](Trace& t) { ringRun(t, 5000000, {20, 300}); });
    // A short run draws its packets as lines from sender to receiver...
    auto packetLines = [](const Drawn& d) {
        const std::vector<std::string> lines = d.attributes("<line ", "stroke");
        return std::count(lines.begin(), lines.end(), "#1f5fbf");
    };
    EXPECT_GT(packetLines(shortRun), 300);
    EXPECT_TRUE(shortRun.tags("<rect class=\"strip\"").empty());
    // ... a long one as a strip per machine, and no packet lines.
    EXPECT_EQ(packetLines(longRun), 0);
    const std::vector<std::string> strips = longRun.attributes("<rect class=\"strip\"", "y");
    EXPECT_EQ(std::set<std::string>(strips.begin(), strips.end()).size(), 51u);  // 50 machines and the monitor
    EXPECT_LT(longRun.svg.size(), 2u << 20);
}

TEST(TracePicture, MarksAFailureAtItsTurnWithTheMachineAndReason) {
    const std::string report = "machine 7 has halted at address 4 (word 99) while the router was serving machine 7's turn";
    const Drawn d([&](Trace& t) {
        t.booted();
        for (std::uint64_t turn = 1; turn <= 36; ++turn) t.idleTurn(turn, int(turn % 50));
        t.failed(37, report);
    });
    EXPECT_NE(d.svg.find("failed in turn 37: machine 7 has halted at address 4 (word 99)"), std::string::npos);
    EXPECT_NE(d.svg.find("vmnet: " + report), std::string::npos);
    EXPECT_EQ(d.attributes("<path class=\"failed\"", "data-machine"), std::vector<std::string>{"7"});
    EXPECT_EQ(d.svg.find(" 0 turns"), std::string::npos);

    const Drawn boot([](Trace& t) { t.failed(0, "machine 0 has halted at address 0 (word 99) while the router was booting machine 0 with its address"); });
    EXPECT_NE(boot.svg.find("failed during boot: machine 0 has halted at address 0 (word 99)"), std::string::npos);
    EXPECT_EQ(boot.svg.find("0 turns"), std::string::npos);
}

// The page's data: the JSON in its data element.
std::string dataOf(const std::string& page) {
    const std::string open = "<script id=\"data\" type=\"application/json\">";
    const std::size_t from = page.find(open);
    if (from == std::string::npos) return "";
    const std::size_t start = from + open.size();
    return page.substr(start, page.find("</script>", start) - start);
}

// The numbers of the array `name` in the page's data (each a number there,
// or a string of digits).
std::vector<std::string> arrayOf(const std::string& data, const std::string& name) {
    std::vector<std::string> values;
    const std::size_t at = data.find("\"" + name + "\":[");
    if (at == std::string::npos) return values;
    std::size_t k = at + name.size() + 4;
    while (k < data.size() && data[k] != ']') {
        const std::size_t end = data.find_first_of(",]", k);
        std::string v = data.substr(k, end - k);
        if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
        values.push_back(v);
        k = data[end] == ',' ? end + 1 : end;
    }
    return values;
}

// A number field of the page's data.
std::uint64_t fieldOf(const std::string& data, const std::string& name) {
    const std::size_t at = data.find("\"" + name + "\":");
    return at == std::string::npos ? UINT64_MAX : std::stoull(data.substr(at + name.size() + 3));
}

// The packets the bins of the page's data count, over all rows.
std::uint64_t binnedOf(const std::string& data) {
    const std::size_t at = data.find("\"sent\":[");
    if (at == std::string::npos) return 0;
    std::uint64_t sum = 0, n = 0;
    int depth = 0;
    for (std::size_t k = at + 7; k < data.size(); ++k) {
        const char c = data[k];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            n = n * 10 + std::uint64_t(c - '0');
            continue;
        }
        sum += n;
        n = 0;
        if (c == '[') ++depth;
        if (c == ']' && --depth == 0) break;
    }
    return sum;
}

// What a page must not hold: anything that would ask another address.
void selfContained(const std::string& page, const std::string& what) {
    for (const char* reference : {"http://", "https://", "src=", "href=", "url(", "@import", "<link", "<iframe"})
        EXPECT_EQ(page.find(reference), std::string::npos) << what << ": " << reference;
}

TEST(TracePage, HoldsExactlyThePacketsTheTextLists) {
    std::vector<std::pair<std::string, std::string>> runs;  // what, image
    for (const char* example : {"ring", "chatter", "quiet"})
        runs.push_back({example, readFile(std::string(VMNET_EXAMPLES) + "/" + example + "/input")});
    // Machine 3 sends packets, then comes to an unknown opcode.
    std::string sends;
    for (int k = 1; k <= 12; ++k) sends += "out #4\nout #" + std::to_string(k) + "\nout #-" + std::to_string(k * 1000) + "\n";
    runs.push_back({"a failed run", imageText(assemble(perMachine({{3, sends + toMonitor(1, 7) + "bad: .word 42"}})))});
    for (const auto& [what, image] : runs) {
        Traced t(image, {"--html", "run.html"});
        t.wait();
        // The packets of the text, one line each: turn, from, to, X, Y.
        std::vector<std::string> listed;
        std::size_t monitor = 0;
        for (std::size_t at = t.out.find("turn "); at != std::string::npos; at = t.out.find("\nturn ", at + 1)) {
            if (t.out[at] == '\n') ++at;
            char to[16] = {};
            unsigned long long turn = 0;
            int from = 0;
            long long x = 0, y = 0;
            if (std::sscanf(t.out.c_str() + at, "turn %llu: packet %d -> %15s X=%lld Y=%lld", &turn, &from, to, &x, &y) != 5)
                continue;
            std::string dest = to;
            if (dest == "monitor") {
                // Printed or stored, as the text says.
                const std::size_t end = t.out.find('\n', at);
                dest = t.out.compare(end - 9, 9, "Y printed") == 0 ? "255" : "256";
                ++monitor;
            }
            for (const std::string& v : {std::to_string(turn), std::to_string(from), dest, std::to_string(x), std::to_string(y)})
                listed.push_back(v);
        }
        ASSERT_GT(listed.size(), 10u) << what << "\n" << t.out;
        const std::string page = readFile(t.dir() + "/run.html");
        const std::string data = dataOf(page);
        ASSERT_FALSE(data.empty()) << what;
        // The page's turns go after the previous packet's.
        std::vector<std::string> kept = arrayOf(data, "packets");
        ASSERT_EQ(kept.size() % 5, 0u) << what;
        std::uint64_t turn = 0;
        for (std::size_t k = 0; k < kept.size(); k += 5) kept[k] = std::to_string(turn += std::stoull(kept[k]));
        EXPECT_EQ(kept, listed) << what;
        EXPECT_EQ(fieldOf(data, "packetCount"), listed.size() / 5) << what;
        EXPECT_EQ(fieldOf(data, "packetsKept"), listed.size() / 5) << what;
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "255") + std::count(listed.begin(), listed.end(), "256"),
                  std::ptrdiff_t(monitor))
            << what;
        // The bins count them all too, each packet once, as sent.
        EXPECT_EQ(binnedOf(data), listed.size() / 5) << what;
        selfContained(page, what);
    }
}

TEST(TracePage, ShowsTheReportOfAFailedRunAsVmnetsLine) {
    const struct {
        const char* what;
        std::string input;
        bool inBoot;
    } cases[] = {
        {"a halt during boot", "99", true},
        {"a halt before the machine's own turn", "3,100,3,100,1099", false},
        {"a destination that has halted", imageText(assemble(perMachine({{3, "out #7\nout #1\nout #2"}, {7, "halt"}}))), false},
    };
    for (const auto& c : cases) {
        const RunResult v = runWithInput(c.input);
        ASSERT_EQ(v.status, 1) << c.what;
        const std::string report = v.err.substr(0, v.err.find('\n'));
        ASSERT_EQ(report.rfind("vmnet: ", 0), 0u) << c.what;
        Traced t(c.input, {"--summary", "--html", "run.html"});
        EXPECT_EQ(t.wait(), 1) << c.what;
        const std::string page = readFile(t.dir() + "/run.html");
        const std::string data = dataOf(page);
        EXPECT_NE(data.find(",\"report\":" + page::jsonString(report) + "}"), std::string::npos) << c.what << "\n" << report;
        EXPECT_NE(data.find("\"final\":null"), std::string::npos) << c.what;
        EXPECT_EQ(data.find("\"failure\":{\"turn\":0,") != std::string::npos, c.inBoot) << c.what;
        selfContained(page, c.what);
    }
}

TEST(TracePage, StaysSmallForARunOfMillionsOfTurns) {
    const struct {
        const char* what;
        std::function<void(Trace&)> run;
    } cases[] = {
        {"a ring", [](Trace& t) { ringRun(t, 5000000, {20, 300}); }},
        {"the widest words every turn, each machine to all the others",
         [](Trace& t) {
             t.booted();
             for (std::uint64_t turn = 1; turn <= 5000000; ++turn) {
                 const int from = int(turn % 50), to = int((turn * 7 + turn / 50) % 50);
                 t.packet(turn, from, to == from ? (to + 1) % 50 : to, INT64_MIN, INT64_MAX - Word(turn));
             }
         }},
    };
    for (const auto& c : cases) {
        std::string sink;
        TraceOptions options;
        options.page = true;
        options.summaryOnly = true;
        Trace trace(options, sink, [](std::string& s) { s.clear(); });
        c.run(trace);
        trace.summary(std::vector<Trace::Row>(50, Trace::Row{1234, "running"}));
        const std::string page = trace.page(), data = dataOf(page);
        EXPECT_LT(page.size(), 4u << 20) << c.what;
        // The first packets one by one, and all of them in the bins.
        EXPECT_EQ(arrayOf(data, "packets").size(), 5 * Trace::maxPagePackets) << c.what;
        EXPECT_EQ(fieldOf(data, "packetsKept"), Trace::maxPagePackets) << c.what;
        const std::uint64_t all = fieldOf(data, "packetCount");
        EXPECT_GT(all, 3000000u) << c.what;
        EXPECT_EQ(binnedOf(data), all) << c.what;
        // Kept up to the turn of the last packet kept.
        std::uint64_t last = 0;
        const std::vector<std::string> kept = arrayOf(data, "packets");
        for (std::size_t k = 0; k < kept.size(); k += 5) last += std::stoull(kept[k]);
        EXPECT_EQ(fieldOf(data, "keptThrough"), last) << c.what;
        EXPECT_LT(last, 5000000u) << c.what;
        // The bins cover the run: each spans a power of two turns, and there
        // are few enough of them.
        const std::uint64_t binTurns = fieldOf(data, "binTurns");
        const std::size_t bins = arrayOf(data, "binTurnsSeen").size();
        EXPECT_EQ(binTurns & (binTurns - 1), 0u) << c.what;
        EXPECT_GE(bins * binTurns, 5000000u) << c.what;
        EXPECT_LE(bins, 2048u) << c.what;
        selfContained(page, c.what);
    }
}

}  // namespace
