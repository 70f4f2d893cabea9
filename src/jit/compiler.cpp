// compiler.cpp: each machine's view of the compiled code: the regions it
// found, by address, and when an address it comes to is hot enough to compile.

#include "jit/compiler.hpp"

#include <new>

#include "config.hpp"
#include "jit/cache.hpp"
#include "tuning.hpp"

namespace jit {

Settings& settings() {
    // The tests' build compiles everything at once.
    static Settings s{config::compileEager ? 0 : tuning::compileAfterWork,
                      config::compileEager ? 1 : tuning::compileHotEntries};
    return s;
}

const Region* Local::at(Word ip, const Memory::Dense& dense) {
    Slot& slot = found_[(std::uint64_t(ip) * 0x9e3779b97f4a7c15u) >> 58];
    if (slot.region && slot.ip == ip && slot.region->fits(dense)) return slot.region;
    // Out of memory for the compiler's own records, the interpreter runs:
    // nothing it computes depends on them.
    try {
        if (const Region* r = cache().find(ip, dense, false)) {
            slot = {ip, r};
            return r;
        }
        if (cold_.size() >= tuning::coldAddresses) cold_.clear();
        std::uint32_t& entries = cold_[ip];
        if (entries == never || ++entries < settings().hotEntries.load(std::memory_order_relaxed)) return nullptr;
        const Region* r = cache().compile(ip, dense, false, portLayout_);
        if (!r) {
            entries = never;
            return nullptr;
        }
        entries = 0;
        slot = {ip, r};
        return r;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const Region* Local::findPorts(Word ip, const Memory::Dense& dense) {
    PortSlot& slot = ports_[std::uint64_t(ip) % portSlots];
    if (slot.ip != ip) slot = {ip, nullptr, 0};
    // Another version, made from other words, or none yet.
    try {
        slot.region = cache().find(ip, dense, true);
        if (slot.region) return slot.region;
        if (++slot.entries < settings().hotEntries.load(std::memory_order_relaxed)) return nullptr;
        slot.region = cache().compile(ip, dense, true, portLayout_);
        slot.entries = slot.region ? 0 : never;
        return slot.region;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::size_t regionsCompiled() { return cache().count(false); }
std::size_t portRegionsCompiled() { return cache().count(true); }
void forgetAll() { cache().clear(); }

}  // namespace jit
