// compiler.cpp: each machine's view of the compiled code: the regions it
// found, by address, and when an address it comes to is hot enough to compile.

#include "jit/compiler.hpp"

#include <algorithm>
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
        // The machine's own answer first, where it has one.
        if (const auto known = cold_.find(ip); known != cold_.end() && known->second.entries == never) {
            Cold& cold = known->second;
            if (stillUnfit(cold, dense)) return nullptr;
            const Region* r = compare(cold, dense);
            if (r) slot = {ip, r};
            return r;
        }
        if (const Region* r = cache().find(ip, dense, false)) {
            slot = {ip, r};
            return r;
        }
        if (cold_.size() >= tuning::coldAddresses) cold_.clear();
        Cold& cold = cold_[ip];
        if (++cold.entries < settings().hotEntries.load(std::memory_order_relaxed)) return nullptr;
        const Region* r = cache().compile(ip, dense, false, portLayout_);
        if (!r) {
            cold.entries = never;
            cold.versions = cache().record(ip, false);
            r = compare(cold, dense);  // (one may fit by now)
            if (r) slot = {ip, r};
            return r;
        }
        cold.entries = 0;
        slot = {ip, r};
        return r;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Whether none of the regions the machine was compared with at the address
// fits it yet, and there are no others: each still differs in its witness.
// The dense cells' high-water mark only rises, so a witness stays below it.
bool Local::stillUnfit(const Cold& cold, const Memory::Dense& dense) const {
    if (cold.seen == never || cold.versions->count.load(std::memory_order_acquire) != cold.seen) return false;
    for (std::uint32_t k = 0; k < cold.seen; ++k) {
        const Witness& w = cold.witnesses[k];
        if (w.at != unlike && dense.read(w.at) != w.word) return false;
    }
    return true;
}

// Compares the machine's cells with each region at the address: the one
// that fits, or null, with a witness noted for each that does not.
const Region* Local::compare(Cold& cold, const Memory::Dense& dense) {
    cold.seen = never;
    if (!cold.versions) return nullptr;
    const Versions& v = *cold.versions;
    const std::size_t n = v.count.load(std::memory_order_acquire);
    if (!cold.witnesses) cold.witnesses.reset(new Witness[tuning::regionVersions]);
    for (std::size_t k = 0; k < n; ++k) {
        const Region& r = *v.regions[k];
        if (r.fits(dense)) return &r;
        Witness& w = cold.witnesses[k];
        if (r.shared != (dense.layout() == Memory::Layout::shared)) {
            w = {unlike, 0};
            continue;
        }
        // Beyond the high-water mark, no witness: compared again next time.
        if (r.reach > dense.used || std::uint64_t(r.start) + r.length > dense.used) return nullptr;
        std::size_t i = 0;
        while (i < r.length && (dense.read(std::uint64_t(r.start) + i) == r.words[i] || r.loads(plus(r.start, Word(i))))) ++i;
        if (i == r.length) return nullptr;  // (it fits after all: compared again next time)
        w = {std::uint64_t(r.start) + i, dense.read(std::uint64_t(r.start) + i)};
    }
    cold.seen = std::uint32_t(n);
    return nullptr;
}

void Local::judge(Word ip, Word word, bool gaveUpThere) {
    Verdict& v = verdicts_[verdictSlot(ip)];
    if (!gaveUpThere) {
        if (v.ip == ip) v = {};
        return;
    }
    const bool again = v.span != 0 && v.ip == ip && v.word == word;
    v.span = again ? std::min(2 * v.span, tuning::longestTrialVerdict) : tuning::trialVerdictWork;
    v.ip = ip;
    v.word = word;
    v.until = clock_ + v.span;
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

Word farRead(const Memory* memory, Word addr) noexcept { return memory->readBeyond(addr); }
bool farWrite(Memory* memory, Word addr, Word value) noexcept { return memory->write(addr, value); }

std::size_t regionsCompiled() { return cache().count(false); }
std::size_t portRegionsCompiled() { return cache().count(true); }
std::size_t regionsLoading() { return cache().loading(); }
std::size_t codeBytes() { return cache().bytes(); }
void forgetAll() { cache().clear(); }

}  // namespace jit
