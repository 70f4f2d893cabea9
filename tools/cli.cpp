// cli.cpp: file and output handling for the companion programs.

#include "cli.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef VMNET_VERSION
#define VMNET_VERSION "unknown"
#endif

namespace cli {

std::optional<std::string> readFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        errno = EISDIR;
        return std::nullopt;
    }
    std::string text;
    char buf[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buf, std::size_t(got));
    }
    close(fd);
    return text;
}

bool writeOut(std::string_view text) {
    // A gone reader is a failed write here, not death by SIGPIPE: the tool
    // says so and exits with 1.
    signal(SIGPIPE, SIG_IGN);
    while (!text.empty()) {
        const ssize_t done = write(STDOUT_FILENO, text.data(), text.size());
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        text.remove_prefix(std::size_t(done));
    }
    return true;
}

int fail(std::string_view program, const std::string& what) {
    const std::string line = std::string(program) + ": " + what + "\n";
    signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    return 1;
}

int version(std::string_view program) {
    return writeOut(std::string(program) + " " + VMNET_VERSION + "\n") ? 0 : fail(program, "cannot write output");
}

}  // namespace cli
