// support.cpp: the helpers of support.hpp.

#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "net/network.hpp"

// Builds assembly snippets for the network's machines, runs images in this process, and runs built
// programs as child processes whose output, exit and peak memory are collected. The snippet
// builders return plain text to be joined and then assembled into an Image for runNetwork.
// runProgram makes a temporary directory, lets the caller fill it, forks, and reads the output
// pipes until they close or the deadline passes. A failed setup throws std::runtime_error, while a
// NetworkError ends up in the NetResult.
Image imageOf(const std::string& source) { return Image(assemble(source)); }

std::string logValue(const std::string& v) { return "out #255\nout #0\nout " + v + "\nout #255\nout #0\nout #0\n"; }

// A chain of tests sends each machine to its body: k = 3 adds "eq me, #3, t" and "jnz t,
// #machine3". Without a match control falls into idle, so that label must directly follow the
// chain. "jz #0" is always taken, which keeps one body from running on into the next.
std::string perMachine(const std::vector<std::pair<int, std::string>>& bodies) {
    std::string source = "    in me\n    in second\n";
    for (const auto& [k, body] : bodies)
        source += "    eq me, #" + std::to_string(k) + ", t\n    jnz t, #machine" + std::to_string(k) + "\n";
    source += "idle:\n    in x\n    jz #0, #idle\n";
    for (const auto& [k, body] : bodies)
        source += "machine" + std::to_string(k) + ":\n" + body + "\n    jz #0, #idle\n";
    source += "me: .word 0\nsecond: .word 0\nt: .word 0\nx: .word 0\ny: .word 0\n";
    source += "a: .word 0\nb: .word 0\nc: .word 0\nn: .word 0\n";
    return source;
}

// The second "in" runs only once x is not -1, because an idle turn gives a lone -1 but a packet
// two words. A packet whose X is -1 would be taken for an idle turn.
std::string awaitPacket(const std::string& label) {
    return label + ":\n    in x\n    eq x, #-1, t\n    jnz t, #" + label + "\n    in y\n";
}

NetResult runNetwork(const Image& image, bool skipQuiet, std::uint64_t turnLimit, Engine::Options engine) {
    NetResult result;
    Network network(image, [&](Word w) { result.lines.push_back(w); }, engine);
    network.skipQuiet(skipQuiet);
    try {
        network.boot();
        network.route(turnLimit);
    } catch (const NetworkError& e) {
        result.error = e.what();
    }
    // Read after the catch, so that a run ended by a NetworkError still reports how far it got.
    result.turns = network.turns();
    result.idle = network.idleTurns();
    result.skipped = network.skippedTurns();
    result.ranAhead = network.ranAhead();
    return result;
}

NetResult runNetwork(const Image& image) { return runNetwork(image, true, ~std::uint64_t(0)); }

NetResult runNetwork(const std::string& source) { return runNetwork(imageOf(source)); }

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::stringstream s;
    s << file.rdbuf();
    return s.str();
}

std::string linesOf(const std::vector<Word>& values) {
    std::string text;
    for (Word v : values) text += std::to_string(v) + "\n";
    return text;
}

RunResult runProgram(const std::function<void(const std::string&)>& setUp, const RunOptions& options) {
    std::string dir = (std::filesystem::temp_directory_path() / "vmnet-test-XXXXXX").string();
    if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    // Also runs when setUp throws. Owner permissions come back first, since a directory that setUp
    // made read-only could not be emptied; the error_code forms keep the destructor from throwing.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    setUp(dir);
    // A file rather than a pipe, so the parent need not feed the child while it reads the child's
    // output.
    if (!options.stdinText.empty()) writeFile(dir + "/.stdin", options.stdinText);

    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);  // as a shell would leave it
        if (options.out == RunOptions::devFull) {
            const int full = open("/dev/full", O_WRONLY);
            // Puts /dev/full in place of the pipe's write end, so the dup2 onto STDOUT_FILENO
            // below picks it up; the parent then reads end of file and out stays empty.
            dup2(full, outPipe[1]);
        }
        if (options.out == RunOptions::closedPipe) close(outPipe[0]);
        if (options.errClosed) close(errPipe[0]);
        // Joined before execv, so the program's memory is charged to the group from its start, and
        // before chdir, so a relative group path still resolves.
        if (!options.group.empty()) {
            const std::string pid = std::to_string(getpid());
            const int procs = open((options.group + "/cgroup.procs").c_str(), O_WRONLY);
            if (procs < 0 || write(procs, pid.data(), pid.size()) != ssize_t(pid.size())) _exit(125);
            close(procs);
        }
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        if (options.memoryBytes) {
            const rlimit limit{options.memoryBytes, options.memoryBytes};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (chdir(dir.c_str()) != 0) _exit(126);
        const std::string in = options.stdinText.empty() ? "/dev/null" : dir + "/.stdin";
        const int inFd = open(in.c_str(), O_RDONLY);
        if (inFd >= 0) dup2(inFd, STDIN_FILENO);
        std::vector<char*> argv{const_cast<char*>(options.program.c_str())};
        for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(options.program.c_str(), argv.data());
        // Reached only if execv fails. _exit runs no destructors, so the child's copy of cleanup
        // does not delete the directory the parent is using.
        _exit(127);
    }
    // While the parent held a write end, its reads would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    if (options.out == RunOptions::closedPipe) close(outPipe[0]);
    if (options.errClosed) close(errPipe[0]);

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
    // poll passes over an entry whose descriptor is -1, which serves both for a pipe not read at
    // all and for one already finished.
    pollfd fds[2] = {{options.out == RunOptions::closedPipe ? -1 : outPipe[0], POLLIN, 0},
                     {options.errClosed ? -1 : errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = (fds[0].fd >= 0) + (fds[1].fd >= 0);
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        // An interrupted poll goes round again with the time left worked out afresh; a poll that
        // times out leaves revents at 0, and the next pass finds the deadline gone.
        if (poll(fds, 2, int(left.count())) < 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t got = read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[k]->append(buf, std::size_t(got));
            } else {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this child alone, not a total over earlier runs. After a timeout
    // the child died of SIGKILL, so status stays -1 and signal is set.
    wait4(child, &status, 0, &usage);
    result.peakKB = usage.ru_maxrss;
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

RunResult runWithInput(const std::string& text, const RunOptions& options) {
    return runProgram([&](const std::string& dir) { writeFile(dir + "/input", text); }, options);
}
