// cache.hpp: the compiled regions of the whole process, shared by every
// machine of every network: found by first address and words, built once.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "isa/word.hpp"
#include "jit/region.hpp"
#include "mem/memory.hpp"
#include "tuning.hpp"

namespace jit {

// The regions at one address (port regions by their entry), made from
// different words: appended one by one under the cache's lock, each
// published by the release of `count`, and never changed or removed but by
// Cache::clear(). So a reader that loads `count` (acquire) may read that
// many regions without a lock.
struct Versions {
    Word ip = 0;
    bool ports = false;
    std::atomic<std::size_t> count{0};
    const Region* regions[tuning::regionVersions] = {};
    const Versions* next = nullptr;  // in its bucket, set before it is published

    // The first of them that fits these cells; null when none does.
    const Region* fitting(const Memory::Dense& dense) const {
        const std::size_t n = count.load(std::memory_order_acquire);
        for (std::size_t k = 0; k < n; ++k)
            if (regions[k]->fits(dense)) return regions[k];
        return nullptr;
    }
};

// All regions, by their first address (port regions by their entry); each
// address may have several, made from different words. Safe to use from
// any thread. Finding takes no lock: the machines on the workers look up
// regions at every entry, and must not wait for one another there. Only
// compiling, and making an address's record, take the lock.
class Cache {
public:
    Cache();
    // A region at ip that fits these cells; null when there is none.
    const Region* find(Word ip, const Memory::Dense& dense, bool ports) const {
        const Versions* v = versions(ip, ports);
        return v ? v->fitting(dense) : nullptr;
    }
    // The address's record, null when nothing was ever compiled or looked
    // for there; and the same made if there is none yet (null when there is
    // no memory for it).
    const Versions* versions(Word ip, bool ports) const;
    const Versions* record(Word ip, bool ports);
    // The same as find, compiling one when there is none. Null when nothing
    // at ip can be compiled, or the compiler is out of room for code. A port
    // region is entered at ip, and reaches the port record by `layout`.
    const Region* compile(Word ip, const Memory::Dense& dense, bool ports, const PortLayout& layout);
    // Drops every region: only while no machine exists.
    void clear();
    std::size_t count(bool ports) const {
        return (ports ? portCount_ : count_).load(std::memory_order_relaxed);
    }
    std::size_t loading() const { return loading_.load(std::memory_order_relaxed); }
    std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

private:
    static constexpr int bucketBits = 14;
    static constexpr std::size_t buckets = std::size_t(1) << bucketBits;
    static std::size_t bucket(Word ip, bool ports) {
        return std::size_t(((std::uint64_t(ip) << 1 | std::uint64_t(ports)) * 0x9e3779b97f4a7c15u) >> (64 - bucketBits));
    }
    Versions* recordLocked(Word ip, bool ports);
    std::unique_ptr<std::atomic<const Versions*>[]> heads_;  // each bucket's chain, newest first
    std::mutex mutex_;
    // What the chains and the records point to, owned here (under the lock).
    std::vector<std::unique_ptr<Versions>> records_;
    std::vector<std::unique_ptr<Region>> regions_;
    std::atomic<std::size_t> count_{0}, portCount_{0}, loading_{0};
    std::atomic<std::size_t> bytes_{0};  // written under the lock
};

// The process's one store. Never destroyed: compiled code may be running
// on a worker while the process ends.
Cache& cache();

}  // namespace jit
