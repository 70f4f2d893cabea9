// budget.cpp: the count of memory taken, and reading what the system allows.

#include "budget.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace budget {
namespace {

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
// Plain counts: the machines run on the router's thread only. An engine
// that runs them on others must make these atomic (and test under TSan).
std::uint64_t ceiling = unlimited;
std::uint64_t used = 0;

std::optional<std::uint64_t> number(const std::string& path) {
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (in >> value) return value;
    return std::nullopt;  // missing, unreadable, or "max"
}

// MemAvailable from /proc/meminfo, in bytes.
std::optional<std::uint64_t> available() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return kib * 1024;
    }
    return std::nullopt;
}

// What the process's control group lets it add: version 2's memory.max
// less memory.current, or version 1's memory controller likewise.
std::optional<std::uint64_t> groupRoom() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::optional<std::uint64_t> room;
    auto consider = [&](const std::string& dir, const char* max, const char* current) {
        const auto limit = number(dir + max), usage = number(dir + current);
        if (!limit || !usage) return;
        const std::uint64_t left = *limit > *usage ? *limit - *usage : 0;
        room = room ? std::min(*room, left) : left;
    };
    while (std::getline(in, line)) {
        // hierarchy-ID:controllers:path
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty())
            consider("/sys/fs/cgroup" + path, "/memory.max", "/memory.current");
        else if (("," + controllers + ",").find(",memory,") != std::string::npos)
            consider("/sys/fs/cgroup/memory" + path, "/memory.limit_in_bytes", "/memory.usage_in_bytes");
    }
    return room;
}

}  // namespace

bool take(std::size_t bytes) noexcept {
    if (bytes > ceiling || used > ceiling - bytes) return false;
    used += bytes;
    return true;
}

void give(std::size_t bytes) noexcept { used -= bytes; }

void limit(std::uint64_t bytes) noexcept { ceiling = bytes; }

std::uint64_t taken() noexcept { return used; }

std::uint64_t ofSystem() {
    std::optional<std::uint64_t> room = available();
    if (const auto group = groupRoom()) room = room ? std::min(*room, *group) : *group;
    if (!room) return unlimited;
    // The margin: an eighth, and at least 32 MiB, for the router, the
    // allocator's own overhead and what is not counted.
    const std::uint64_t margin = std::max<std::uint64_t>(*room / 8, std::uint64_t(32) << 20);
    return *room > margin ? *room - margin : 0;
}

}  // namespace budget
