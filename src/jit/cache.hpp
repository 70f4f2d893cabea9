// cache.hpp: the compiled regions of the whole process, shared by every
// machine of every network: found by first address and words, built once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "isa/word.hpp"
#include "jit/region.hpp"
#include "mem/memory.hpp"

namespace jit {

// All regions, by their first address (port regions by their entry); each
// address may have several, made from different words. Safe to use from
// any thread.
class Cache {
public:
    // A region at ip that fits these cells; null when there is none.
    const Region* find(Word ip, const Memory::Dense& dense, bool ports);
    // The same, compiling one when there is none. Null when nothing at ip
    // can be compiled, or the compiler is out of room for code. A port
    // region is entered at ip, and reaches the port record by `layout`.
    const Region* compile(Word ip, const Memory::Dense& dense, bool ports, const PortLayout& layout);
    // Drops every region: only while no machine exists.
    void clear();
    std::size_t count(bool ports);

private:
    std::mutex mutex_;
    std::unordered_map<Word, std::vector<std::unique_ptr<Region>>> regions_;
    std::unordered_map<Word, std::vector<std::unique_ptr<Region>>> portRegions_;  // by entry
    std::size_t count_ = 0, portCount_ = 0, bytes_ = 0;
};

// The process's one store. Never destroyed: compiled code may be running
// on a worker while the process ends.
Cache& cache();

}  // namespace jit
