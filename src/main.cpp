// main.cpp: the entry. Builds the image from "input", boots the network and
// routes until the monitor's final report; prints the monitor's lines on
// standard output, and a network that cannot go on as one line on standard
// error, with exit status 1 (and a second line when the input file looks
// mistaken).

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "mem/budget.hpp"
#include "image/hints.hpp"
#include "image/image.hpp"
#include "net/network.hpp"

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
void printLine(Word w) {
    char line[24];
    char* end = std::to_chars(line, line + sizeof line - 1, w).ptr;
    *end++ = '\n';
    writeAll(STDOUT_FILENO, line, std::size_t(end - line));
}

// The line on standard error, exit status 1. A reader of standard error that
// has gone must not turn that into death by SIGPIPE (status 141): the write
// just fails.
int report(const std::string& what) {
    signal(SIGPIPE, SIG_IGN);
    std::string line = "vmnet: " + what + "\n";
    if (const std::string hint = inputFileHint("input"); !hint.empty()) line += "vmnet: " + hint + "\n";
    writeAll(STDERR_FILENO, line.data(), line.size());
    return 1;
}

// Ends the process at once: the engine's workers may still be running
// machines ahead of the router, which nothing needs any more; no thread is
// waited for and nothing is torn down (the lines are written already).
[[noreturn]] void finish(int status) { _exit(status); }

}  // namespace

int main() {
    std::optional<Image> image;
    try {
        image.emplace(loadImage());
    } catch (const std::system_error& e) {
        finish(report(e.what()));
    } catch (const std::bad_alloc&) {
        finish(report("out of memory while reading input"));
    }
    // The machines may take what the system has to give, less a margin, so
    // that a machine that would take more stops with a report.
    budget::limit(budget::ofSystem());
    // Outside the try: a report must not wait for the network to be taken
    // apart.
    std::optional<Network> network;
    try {
        network.emplace(*image, printLine);
        network->boot();
        network->route();
    } catch (const NetworkError& e) {
        finish(report(e.what()));
    } catch (const std::bad_alloc&) {  // machines report their own; this is the router's
        finish(report("out of memory while routing"));
    }
    finish(0);
}
