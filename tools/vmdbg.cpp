// vmdbg: a debugger for images of vmnet. Runs the network on the image as
// vmnet does, and reads commands from standard input: at a terminal with a
// prompt, line editing and history (where built with libedit), from a pipe
// or file without a prompt, so that sessions can be scripted.
//   vmdbg [FILE | -]      (FILE defaults to "input")

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "cli.hpp"
#include "debugger.hpp"
#include "image/image.hpp"
#include "mem/budget.hpp"

#ifdef VMDBG_EDITLINE
#include <editline/readline.h>
#endif

namespace {

constexpr const char* usage =
    "usage: vmdbg [FILE]\n"
    "Runs the network on the image in FILE (default: input; -: standard input,\n"
    "the commands then come from the terminal) as vmnet does, under commands\n"
    "read from standard input: breakpoints, watchpoints, steps, turns, packets\n"
    "and the machines' state (type help at the prompt).\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "Exit status: 0 at the session's end, 1 when the network stopped with\n"
    "vmnet's report or the image cannot be read, 2 for a bad option.\n";

// Ends the process at once, as vmnet does: the network's thread may be
// stopped inside a machine's run, and nothing needs taking apart.
[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    _exit(status);
}

Debugger* session = nullptr;

// Ctrl-C stops a debugged run where it is, and ends vmnet's own run (a
// session's first continue with nothing set) as it ends vmnet; at the
// prompt it does nothing.
void onInterrupt(int) {
    if (!session) return;
    if (session->runningAsVmnet()) {
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
    } else if (session->running()) {
        session->interrupt();
    }
}

// Command lines, from a terminal with a prompt, else plain.
class Lines {
public:
    explicit Lines(FILE* from) : from_(from), terminal_(isatty(fileno(from))) {
#ifdef VMDBG_EDITLINE
        if (terminal_) {
            rl_instream = from;
            using_history();
        }
#endif
    }
    bool terminal() const { return terminal_; }
    std::optional<std::string> next() {
#ifdef VMDBG_EDITLINE
        if (terminal_) {
            char* got = readline("(vmdbg) ");
            if (!got) return std::nullopt;
            std::string line = got;
            std::free(got);
            if (!line.empty()) add_history(line.c_str());
            return line;
        }
#endif
        if (terminal_) {
            cli::writeOut("(vmdbg) ");
        }
        std::string line;
        int c;
        while ((c = std::fgetc(from_)) != EOF && c != '\n') line += char(c);
        if (c == EOF && line.empty()) return std::nullopt;
        return line;
    }

private:
    FILE* from_;
    bool terminal_;
};

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> path;
    if (const std::optional<int> status = cli::oneFile(argc, argv, "vmdbg", usage, 2, path)) return *status;
    const std::string file = path.value_or("input");

    std::optional<Image> image;
    try {
        image.emplace(loadImage(file == "-" ? "/dev/stdin" : file.c_str()));  // as vmnet reads it
    } catch (const std::system_error& e) {
        cli::fail("vmnet", e.what());
        finish(1);
    } catch (const std::bad_alloc&) {
        cli::fail("vmnet", "out of memory while reading input");
        finish(1);
    }
    budget::limit(budget::ofSystem());

    // With the image on standard input, the commands come from the terminal.
    FILE* commands = stdin;
    if (file == "-") {
        commands = std::fopen("/dev/tty", "r");
        if (!commands) finish(0);  // no terminal: an empty session
    }
    Lines lines(commands);
    Debugger::Output output{[](const std::string& text) { cli::writeOut(text); },
                            [](const std::string& text) {
                                std::string line = text;
                                if (!line.empty() && line.back() == '\n') line.pop_back();
                                cli::failLine(line);
                            }};
    Debugger debugger(*image, file == "-" ? "" : file, output, lines.terminal());
    session = &debugger;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    std::string last;
    while (const std::optional<std::string> line = lines.next()) {
        // At a terminal an empty line says the last command again.
        const std::string& command = line->find_first_not_of(" \t") == std::string::npos && lines.terminal() ? last : *line;
        if (!debugger.execute(command)) break;
        if (lines.terminal() && !command.empty()) last = command;
    }
    finish(debugger.failed() ? 1 : 0);
}
