// cli.cpp: arguments, file and output handling for the companion programs.

#include "cli.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#ifndef VMNET_VERSION
// Stands in when the build defines no version, so that version() has text to print.
#define VMNET_VERSION "unknown"
#endif

namespace cli {

namespace {

// Opens the file at `path` for reading; -1, with errno set, when it cannot
// be opened or is a directory.
int openFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    // On POSIX systems a directory can be opened for reading and only read() fails, so it is
    // refused here.
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        // Set after close(), which may change errno itself.
        errno = EISDIR;
        return -1;
    }
    return fd;
}

// The same, with "-" standing for standard input (which stays open).
int openInput(const std::string& path) { return path == "-" ? STDIN_FILENO : openFile(path); }

// errno is kept across close(), so the caller still sees why a read failed.
void closeInput(int fd) {
    if (fd == STDIN_FILENO) return;
    const int saved = errno;
    close(fd);
    errno = saved;
}

// Everything left in `fd`, piece by piece; false, with errno set, when a
// read fails.
bool readAll(int fd, char* buffer, std::size_t pieceBytes, const std::function<void(std::string_view)>& take) {
    for (;;) {
        const ssize_t got = read(fd, buffer, pieceBytes);
        // A signal that arrives before any data is no failure; the read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        // Zero means the end of the input, so pieceBytes must be above 0.
        if (got == 0) return true;
        // A read may give less than was asked for. The buffer is reused, so `take` must copy what
        // it wants to keep.
        take(std::string_view(buffer, std::size_t(got)));
    }
}

// Takes over `fd` and closes it, apart from standard input. A negative one, from a failed open,
// gives none and leaves errno as it was.
std::optional<std::string> readWhole(int fd) {
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[1 << 16];
    const bool read = readAll(fd, buf, sizeof buf, [&](std::string_view piece) { text.append(piece); });
    closeInput(fd);
    if (!read) return std::nullopt;
    return text;
}

}  // namespace

// Leaves out the program's name; with an argc of 0 the range is simply empty.
Args::Args(int argc, char** argv) : args_(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)) {}

// Swallows only the first "--": operandsOnly_ then stays set, so a second one is an ordinary
// operand.
void Args::passEndOfOptions() {
    if (!operandsOnly_ && at_ < args_.size() && args_[at_] == "--") {
        operandsOnly_ = true;
        ++at_;
    }
}

bool Args::done() {
    passEndOfOptions();
    return at_ == args_.size();
}

bool Args::atOption() {
    passEndOfOptions();
    return !operandsOnly_ && at_ < args_.size() && args_[at_].size() > 1 && args_[at_][0] == '-';
}

std::string Args::next() {
    // Asked before at_ is used, since it may step over "--".
    const bool option = atOption();
    joined_.reset();
    if (at_ == args_.size()) return {};
    std::string arg = args_[at_++];
    if (!option) return arg;
    const std::size_t equals = arg.find('=');
    // Only long options are split, at the first '=': "--out=a=b" gives "--out" and the value
    // "a=b", while "-o=a" stays whole.
    if (equals != std::string::npos && arg.rfind("--", 0) == 0) {
        joined_ = arg.substr(equals + 1);
        arg.resize(equals);
    }
    return arg;
}

std::optional<std::string> Args::value() {
    // A joined value is handed out once and then forgotten, so joined() must be asked before
    // value(). "--name=" gives an empty text, not none.
    if (joined_) return std::exchange(joined_, std::nullopt);
    if (at_ == args_.size()) return std::nullopt;
    // Taken as it stands, even when it begins with '-'.
    return args_[at_++];
}

std::string displayName(const std::string& path) { return path == "-" ? "standard input" : path; }

std::optional<std::string> readFile(const std::string& path) { return readWhole(openFile(path)); }

std::optional<std::string> readInput(const std::string& path) { return readWhole(openInput(path)); }

bool readPieces(const std::string& path, std::size_t pieceBytes, const std::function<void(std::string_view)>& take) {
    const int fd = openInput(path);
    if (fd < 0) return false;
    const std::unique_ptr<char[]> buffer(new char[pieceBytes]);
    const bool read = readAll(fd, buffer.get(), pieceBytes, take);
    closeInput(fd);
    return read;
}

std::optional<Image> readImage(const std::string& path, std::size_t pieceBytes) {
    ImageBuilder builder;
    if (!readPieces(path, pieceBytes, [&](std::string_view piece) { builder.add(piece); })) return std::nullopt;
    // Reached only when the whole input was read, so a failed read never yields a partial image.
    return builder.finish();
}

bool writeOut(std::string_view text) {
    // A gone reader is a failed write here, not death by SIGPIPE: the tool
    // says so and exits with 1.
    signal(SIGPIPE, SIG_IGN);
    // write() may take only part of the text; the rest goes out in the next round.
    while (!text.empty()) {
        const ssize_t done = write(STDOUT_FILENO, text.data(), text.size());
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        text.remove_prefix(std::size_t(done));
    }
    return true;
}

namespace {

// Writes the pieces as one line on standard error in one call, allocating
// nothing: the line that reports memory running out must still get out.
int failPieces(std::initializer_list<std::string_view> pieces) {
    // Room for three pieces, as many as fail() passes, and the line feed; the list must not be
    // longer.
    iovec parts[4];
    int count = 0;
    for (const std::string_view piece : pieces) parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
    parts[count++] = {const_cast<char*>("\n"), 1};
    signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const ssize_t ignored = writev(STDERR_FILENO, parts, count);
    return 1;
}

}  // namespace

int fail(std::string_view program, const std::string& what) { return failPieces({program, ": ", what}); }

int failLine(const std::string& line) { return failPieces({line}); }

int version(std::string_view program) {
    return writeOut(std::string(program) + " " + VMNET_VERSION + "\n") ? 0 : fail(program, "cannot write output");
}

std::optional<int> oneFile(int argc, char** argv, std::string_view program, std::string_view usage, int usageStatus,
                           std::optional<std::string>& path) {
    const auto usageError = [&](const std::string& what) {
        fail(program, what + " (see " + std::string(program) + " --help)");
        return usageStatus;
    };
    for (Args args(argc, argv); !args.done();) {
        if (!args.atOption()) {
            // `path` must come in unset, or the first operand would already count as a second
            // file.
            if (path) return usageError("one file at most");
            path = args.next();
            continue;
        }
        const std::string option = args.next();
        if (option != "--help" && option != "--version") return usageError("unknown option " + option);
        if (args.joined()) return usageError(option + " takes no value");
        // --help and --version answer as soon as they are met; arguments after them are not looked
        // at.
        if (option == "--help") return writeOut(usage) ? 0 : fail(program, "cannot write output");
        return version(program);
    }
    return std::nullopt;
}

}  // namespace cli
