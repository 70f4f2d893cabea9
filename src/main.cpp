// main.cpp: the program vmnet, built on the public library alone: loads the
// image from "input", runs the network on it and prints the monitor's lines
// on standard output, and a network that cannot go on as one line on
// standard error, with exit status 1 (and a second line when the input file
// looks mistaken).

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <optional>
#include <string>

#include "vmnet/vmnet.hpp"

namespace {

void writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;  // a failed write is not examined
        p += done;
        n -= std::size_t(done);
    }
}

// One decimal line on standard output, written at once.
void printLine(vmnet::Word w) {
    char line[24];
    char* end = std::to_chars(line, line + sizeof line - 1, w).ptr;
    *end++ = '\n';
    writeAll(STDOUT_FILENO, line, std::size_t(end - line));
}

// The error's line on standard error, and its exit status. A reader of
// standard error that has gone must not turn that into death by SIGPIPE
// (status 141): the write just fails.
int report(const vmnet::Error& error) {
    signal(SIGPIPE, SIG_IGN);
    std::string line = error.report() + "\n";
    if (const std::string hint = vmnet::Image::hintFor("input"); !hint.empty()) line += "vmnet: " + hint + "\n";
    writeAll(STDERR_FILENO, line.data(), line.size());
    return error.exitStatus();
}

// Ends the process at once: the engine's workers may still be running
// machines ahead of the router, which nothing needs any more; no thread is
// waited for and nothing is torn down (the lines are written already).
[[noreturn]] void finish(int status) { _exit(status); }

}  // namespace

int main() {
    std::optional<vmnet::Image> image;
    try {
        image.emplace(vmnet::Image::fromFile("input"));
    } catch (const vmnet::Error& e) {
        finish(report(e));
    }
    vmnet::limitMemoryToSystem();
    // Outside the try: a report must not wait for the network to be taken
    // apart.
    std::optional<vmnet::Network> network;
    try {
        network.emplace(*image, printLine);
        network->run();
    } catch (const vmnet::Error& e) {
        finish(report(e));
    }
    finish(0);
}
