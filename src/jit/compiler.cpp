// compiler.cpp: choosing what to compile and keeping it: the regions of the
// process, found by address and words, and each machine's view of them.
// The machine code itself is made by emit_x86.cpp.

#include "jit/compiler.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "isa/decode.hpp"
#include "jit/emit.hpp"
#include "isa/ops.hpp"
#include "tuning.hpp"

namespace jit {

Settings& settings() {
#ifdef VMNET_COMPILE_EAGER
    static Settings s{0, 1};  // the tests' build: everything is compiled
#else
    static Settings s{tuning::compileAfterWork, tuning::compileHotEntries};
#endif
    return s;
}

Region::~Region() { releaseCode(*this); }

bool Region::fitsPages(const Memory::Dense& d) const {
    return d.holds<Memory::Layout::shared>(std::uint64_t(start), words.get(), length);
}

namespace {

// The instructions of a region from ip on, in the order they fall through,
// up to the first that stops it (which is not compiled: the code stops
// before it), or to one after which nothing falls through. A port region
// begins with the input just before ip, if there is one, so that the jump
// back to it stays in the region.
std::vector<Piece> sweep(Word ip, const Memory::Dense& d, bool ports) {
    const std::uint64_t used = d.used;
    const auto pieceAt = [&](Word at, Piece& p) {
        const auto u = std::uint64_t(at);
        // Beyond the dense cells' high-water mark, and for the copied
        // layout's reach of the code's addressing, the interpreter's.
        if (u >= used || used - u < std::uint64_t(maxParams) + 1 || u >= directReach) return false;
        const Word word = d.read(u);
        p = {at, word, decode(word), {}, 0};
        const int params = paramCount(p.ins.op);
        p.length = params + 1;
        for (int i = 0; i < params; ++i) p.param[i] = d.read(u + 1 + std::size_t(i));
        // A direct-mode cell at or beyond the high-water mark is the
        // interpreter's (far, or the first write to it takes memory).
        return compiled(p, ports) && directlyAddressed(p) <= used;
    };
    std::vector<Piece> pieces;
    if (Piece before; ports && pieceAt(minus(ip, 2), before) && before.ins.op == Op::in) pieces.push_back(before);
    for (Piece p; pieces.size() < tuning::regionInstructions && pieceAt(ip, p);) {
        pieces.push_back(p);
        if (alwaysJumps(p)) break;
        ip = plus(ip, p.length);
    }
    return pieces;
}

// All regions, by their first address; each address may have several,
// made from different words.
class Store {
public:
    const Region* find(Word ip, const Memory::Dense& dense, bool ports) {
        const std::lock_guard<std::mutex> hold(mutex_);
        auto& regions = ports ? portRegions_ : regions_;
        const auto it = regions.find(ip);
        if (it == regions.end()) return nullptr;
        for (const auto& r : it->second)
            if (r->fits(dense)) return r.get();
        return nullptr;
    }

    // Null when nothing at ip can be compiled, or the compiler is out of
    // room for code. A port region is entered at ip.
    const Region* compile(Word ip, const Memory::Dense& dense, bool ports) {
        const std::lock_guard<std::mutex> hold(mutex_);
        auto& versions = (ports ? portRegions_ : regions_)[ip];
        for (const auto& r : versions)
            if (r->fits(dense)) return r.get();  // compiled by another machine meanwhile
        if (versions.size() >= tuning::regionVersions || bytes_ >= tuning::codeBytes) return nullptr;
        const std::vector<Piece> pieces = sweep(ip, dense, ports);
        const std::size_t fromEntry = pieces.size() - (!pieces.empty() && pieces[0].at != ip);
        if (pieces.empty() || (ports && fromEntry < tuning::portRegionPieces)) return nullptr;
        auto region = std::unique_ptr<Region>(new (std::nothrow) Region);
        if (!region) return nullptr;
        const Piece& last = pieces.back();
        region->start = pieces[0].at;
        region->entry = ip;
        region->ports = ports;
        region->length = std::size_t(std::uint64_t(last.at) + std::uint64_t(last.length) - std::uint64_t(region->start));
        region->words.reset(new (std::nothrow) Word[region->length]);
        if (!region->words) return nullptr;
        for (std::size_t k = 0; k < region->length; ++k)
            region->words[k] = dense.read(std::uint64_t(region->start) + k);
        region->shared = dense.layout() == Memory::Layout::shared;
        region->reach = std::uint64_t(region->start) + region->length;
        for (const Piece& p : pieces) region->reach = std::max(region->reach, directlyAddressed(p));
        if (!emit(*region, pieces)) return nullptr;
        bytes_ += region->codeBytes;
        ++count_;
        portCount_ += ports;
        versions.push_back(std::move(region));
        return versions.back().get();
    }

    void clear() {
        const std::lock_guard<std::mutex> hold(mutex_);
        regions_.clear();
        portRegions_.clear();
        count_ = portCount_ = bytes_ = 0;
    }

    std::size_t count(bool ports) {
        const std::lock_guard<std::mutex> hold(mutex_);
        return ports ? portCount_ : count_;
    }

private:
    std::mutex mutex_;
    std::unordered_map<Word, std::vector<std::unique_ptr<Region>>> regions_;
    std::unordered_map<Word, std::vector<std::unique_ptr<Region>>> portRegions_;  // by entry
    std::size_t count_ = 0, portCount_ = 0, bytes_ = 0;
};

// Never destroyed: compiled code may be running on a worker while the
// process ends.
Store& store() {
    static Store* const s = new Store;
    return *s;
}

}  // namespace

const Region* Local::at(Word ip, const Memory::Dense& dense) {
    Slot& slot = found_[(std::uint64_t(ip) * 0x9e3779b97f4a7c15u) >> 58];
    if (slot.region && slot.ip == ip && slot.region->fits(dense)) return slot.region;
    // Out of memory for the compiler's own records, the interpreter runs:
    // nothing it computes depends on them.
    try {
        if (const Region* r = store().find(ip, dense, false)) {
            slot = {ip, r};
            return r;
        }
        if (cold_.size() >= tuning::coldAddresses) cold_.clear();
        std::uint32_t& entries = cold_[ip];
        if (entries == never || ++entries < settings().hotEntries.load(std::memory_order_relaxed)) return nullptr;
        const Region* r = store().compile(ip, dense, false);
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
        slot.region = store().find(ip, dense, true);
        if (slot.region) return slot.region;
        if (++slot.entries < settings().hotEntries.load(std::memory_order_relaxed)) return nullptr;
        slot.region = store().compile(ip, dense, true);
        slot.entries = slot.region ? 0 : never;
        return slot.region;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::size_t regionsCompiled() { return store().count(false); }
std::size_t portRegionsCompiled() { return store().count(true); }
void forgetAll() { store().clear(); }

}  // namespace jit
