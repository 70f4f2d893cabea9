// budget.cpp: the count of memory taken, and reading what the system allows.

#include "mem/budget.hpp"

#include "tuning.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace budget {
namespace {

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
// Set before any machine runs, then only read.
std::uint64_t ceiling = unlimited;
// Machines take and give on the router's thread and on the engine's workers.
std::atomic<std::uint64_t> used{0};
// On a thread running a machine ahead of the router: what that run may
// still take (see Ahead).
thread_local std::uint64_t* aheadRoom = nullptr;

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
    // Ahead of the router, a machine may take memory only while all of
    // them hold less than a share of the budget, and within its own run's
    // room.
    const std::uint64_t most = aheadRoom ? ceiling / tuning::aheadShare : ceiling;
    if (aheadRoom && bytes > *aheadRoom) return false;
    std::uint64_t now = used.load(std::memory_order_relaxed);
    do {
        if (bytes > most || now > most - bytes) return false;
    } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    if (aheadRoom) *aheadRoom -= bytes;
    return true;
}

void give(std::size_t bytes) noexcept { used.fetch_sub(bytes, std::memory_order_relaxed); }

void limit(std::uint64_t bytes) noexcept { ceiling = bytes; }

std::uint64_t taken() noexcept { return used.load(std::memory_order_relaxed); }

Ahead::Ahead(std::uint64_t room) noexcept : room_(room) { aheadRoom = &room_; }
Ahead::~Ahead() { aheadRoom = nullptr; }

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
