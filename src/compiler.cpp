// compiler.cpp: choosing what to compile and keeping it: the regions of the
// process, found by address and words, and each machine's view of them.
// The machine code itself is made by emit_x86.cpp.

#include "compiler.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "decode.hpp"
#include "emit.hpp"
#include "ops.hpp"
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

namespace {

constexpr std::uint64_t pageCells = Memory::pageCells;

Word cellAt(const Memory::Dense& d, std::uint64_t u) {
    return d.cells ? d.cells[u] : d.pages[u / pageCells][u % pageCells];
}

}  // namespace

bool Region::fits(const Memory::Dense& d) const {
    if (reach > d.used || shared != (d.cells == nullptr)) return false;
    if (d.cells) return std::memcmp(d.cells + start, words.get(), length * sizeof(Word)) == 0;
    // Page by page.
    for (std::uint64_t u = std::uint64_t(start), end = u + length; u < end;) {
        const std::uint64_t stretch = std::min(end - u, pageCells - u % pageCells);
        if (std::memcmp(d.pages[u / pageCells] + u % pageCells, words.get() + (u - std::uint64_t(start)),
                        stretch * sizeof(Word)) != 0)
            return false;
        u += stretch;
    }
    return true;
}

namespace {

// The instructions of a region from ip on, in the order they fall through,
// up to the first that stops it (which is not compiled: the code stops
// before it), or to one after which nothing falls through.
std::vector<Piece> sweep(Word ip, const Memory::Dense& d) {
    const std::uint64_t used = d.used;
    std::vector<Piece> pieces;
    while (pieces.size() < tuning::regionInstructions) {
        const auto u = std::uint64_t(ip);
        // Beyond the dense cells' high-water mark, and for the copied
        // layout's reach of the code's addressing, the interpreter's.
        if (u >= used || used - u < std::uint64_t(maxParams) + 1 || u >= directReach) break;
        const Word word = cellAt(d, u);
        Piece p{ip, word, decode(word), {}, 0};
        const int params = paramCount(p.ins.op);
        p.length = params + 1;
        for (int i = 0; i < params; ++i) p.param[i] = cellAt(d, u + 1 + std::size_t(i));
        // A direct-mode cell at or beyond the high-water mark is the
        // interpreter's (far, or the first write to it takes memory).
        if (!compiled(p) || directlyAddressed(p) > used) break;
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
    const Region* find(Word ip, const Memory::Dense& dense) {
        const std::lock_guard<std::mutex> hold(mutex_);
        const auto it = regions_.find(ip);
        if (it == regions_.end()) return nullptr;
        for (const auto& r : it->second)
            if (r->fits(dense)) return r.get();
        return nullptr;
    }

    // Null when nothing at ip can be compiled, or the compiler is out of
    // room for code.
    const Region* compile(Word ip, const Memory::Dense& dense) {
        const std::lock_guard<std::mutex> hold(mutex_);
        auto& versions = regions_[ip];
        for (const auto& r : versions)
            if (r->fits(dense)) return r.get();  // compiled by another machine meanwhile
        if (versions.size() >= tuning::regionVersions || bytes_ >= tuning::codeBytes) return nullptr;
        const std::vector<Piece> pieces = sweep(ip, dense);
        if (pieces.empty()) return nullptr;
        auto region = std::unique_ptr<Region>(new (std::nothrow) Region);
        if (!region) return nullptr;
        const Piece& last = pieces.back();
        region->start = ip;
        region->length = std::size_t(std::uint64_t(last.at) + std::uint64_t(last.length) - std::uint64_t(ip));
        region->words.reset(new (std::nothrow) Word[region->length]);
        if (!region->words) return nullptr;
        for (std::size_t k = 0; k < region->length; ++k) region->words[k] = cellAt(dense, std::uint64_t(ip) + k);
        region->shared = dense.cells == nullptr;
        region->reach = std::uint64_t(ip) + region->length;
        for (const Piece& p : pieces) region->reach = std::max(region->reach, directlyAddressed(p));
        if (!emit(*region, pieces)) return nullptr;
        bytes_ += region->codeBytes;
        ++count_;
        versions.push_back(std::move(region));
        return versions.back().get();
    }

    void clear() {
        const std::lock_guard<std::mutex> hold(mutex_);
        regions_.clear();
        count_ = bytes_ = 0;
    }

    std::size_t count() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::unordered_map<Word, std::vector<std::unique_ptr<Region>>> regions_;
    std::size_t count_ = 0, bytes_ = 0;
};

// Never destroyed: compiled code may be running on a worker while the
// process ends.
Store& store() {
    static Store* const s = new Store;
    return *s;
}

constexpr std::uint32_t never = ~std::uint32_t(0);  // cold_: nothing to compile there

}  // namespace

const Region* Local::at(Word ip, const Memory::Dense& dense) {
    Slot& slot = found_[(std::uint64_t(ip) * 0x9e3779b97f4a7c15u) >> 58];
    if (slot.region && slot.ip == ip && slot.region->fits(dense)) return slot.region;
    // Out of memory for the compiler's own records, the interpreter runs:
    // nothing it computes depends on them.
    try {
        if (const Region* r = store().find(ip, dense)) {
            slot = {ip, r};
            return r;
        }
        if (cold_.size() >= tuning::coldAddresses) cold_.clear();
        std::uint32_t& entries = cold_[ip];
        if (entries == never || ++entries < settings().hotEntries.load(std::memory_order_relaxed)) return nullptr;
        const Region* r = store().compile(ip, dense);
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

std::size_t regionsCompiled() { return store().count(); }
void forgetAll() { store().clear(); }

}  // namespace jit
