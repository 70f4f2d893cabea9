// host.cpp: reading the kernel's count of runnable threads (host.hpp).

#include "net/host.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

int Host::affinityCores() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // If the call fails, one core is assumed, from which the engine's default makes no workers.
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

Host::Host(const std::string& loadFile) : cores_(affinityCores()) {
    // Taking the larger covers sysconf's -1 on failure and keeps the divisor in freeCores above
    // zero.
    online_ = std::max(cores_, int(sysconf(_SC_NPROCESSORS_ONLN)));
    if (!loadFile.empty()) fd_ = open(loadFile.c_str(), O_RDONLY | O_CLOEXEC);
}

Host::~Host() {
    if (fd_ >= 0) close(fd_);
}

int Host::runnableIn(const char* text) {
    // "0.52 0.58 0.59 3/467 12345": the field before the slash.
    const char* slash = text;
    while (*slash && *slash != '/') ++slash;
    if (*slash != '/') return -1;
    const char* digits = slash;
    while (digits > text && digits[-1] >= '0' && digits[-1] <= '9') --digits;
    // Nine digits at most always fit an int; strtol then stops at the slash.
    if (digits == slash || slash - digits > 9) return -1;
    return int(std::strtol(digits, nullptr, 10));
}

int Host::freeCores(int ours) {
    if (fd_ < 0) return cores_;
    char text[128];
    // Reading at offset 0 each time gets a new count from the one open descriptor.
    const ssize_t got = pread(fd_, text, sizeof text - 1, 0);
    if (got <= 0) return cores_;
    text[got] = '\0';
    const int runnable = runnableIn(text);
    if (runnable < 0) return cores_;
    others_[readings_++ % others_.size()] = std::max(0, runnable - ours);
    // Until four readings are in, unfilled slots are left out: their zeros would win the minimum.
    const std::size_t kept = std::min<std::size_t>(readings_, others_.size());
    const int others = *std::min_element(others_.begin(), others_.begin() + std::ptrdiff_t(kept));
    // Their share of this process's cores, rounded to the nearest core.
    const std::int64_t busy = (std::int64_t(others) * cores_ + online_ / 2) / online_;
    // With 8 cores of 16 online and 5 others, busy is (40 + 8) / 16 = 3, leaving 5.
    return int(std::max<std::int64_t>(0, cores_ - busy));
}
