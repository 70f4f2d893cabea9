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

bool Region::fits(const Word* cells, std::uint64_t used) const {
    return reach <= used && std::memcmp(cells + start, words.get(), length * sizeof(Word)) == 0;
}

namespace {

// The instructions of a region from ip on, in the order they fall through,
// up to the first that stops it (which is not compiled: the code stops
// before it), or to one after which nothing falls through.
std::vector<Piece> sweep(Word ip, const Word* cells, std::uint64_t used) {
    std::vector<Piece> pieces;
    while (pieces.size() < tuning::regionInstructions) {
        const auto u = std::uint64_t(ip);
        // Beyond the dense cells' high-water mark, and for the copied
        // layout's reach of the code's addressing, the interpreter's.
        if (u >= used || used - u < std::uint64_t(maxParams) + 1 || u >= directReach) break;
        Piece p{ip, cells[u], decode(cells[u]), {}, 0};
        const int params = paramCount(p.ins.op);
        p.length = params + 1;
        for (int i = 0; i < params; ++i) p.param[i] = cells[u + 1 + std::size_t(i)];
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
    const Region* find(Word ip, const Word* cells, std::uint64_t used) {
        const std::lock_guard<std::mutex> hold(mutex_);
        const auto it = regions_.find(ip);
        if (it == regions_.end()) return nullptr;
        for (const auto& r : it->second)
            if (r->fits(cells, used)) return r.get();
        return nullptr;
    }

    // Null when nothing at ip can be compiled, or the compiler is out of
    // room for code.
    const Region* compile(Word ip, const Word* cells, std::uint64_t used) {
        const std::lock_guard<std::mutex> hold(mutex_);
        auto& versions = regions_[ip];
        for (const auto& r : versions)
            if (r->fits(cells, used)) return r.get();  // compiled by another machine meanwhile
        if (versions.size() >= tuning::regionVersions || bytes_ >= tuning::codeBytes) return nullptr;
        const std::vector<Piece> pieces = sweep(ip, cells, used);
        if (pieces.empty()) return nullptr;
        auto region = std::unique_ptr<Region>(new (std::nothrow) Region);
        if (!region) return nullptr;
        const Piece& last = pieces.back();
        region->start = ip;
        region->length = std::size_t(std::uint64_t(last.at) + std::uint64_t(last.length) - std::uint64_t(ip));
        region->words.reset(new (std::nothrow) Word[region->length]);
        if (!region->words) return nullptr;
        std::memcpy(region->words.get(), cells + ip, region->length * sizeof(Word));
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
    std::size_t bytes() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return bytes_;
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

const Region* Local::at(Word ip, const Word* cells, std::uint64_t used) {
    Slot& slot = found_[(std::uint64_t(ip) * 0x9e3779b97f4a7c15u) >> 58];
    if (slot.region && slot.ip == ip && slot.region->fits(cells, used)) return slot.region;
    if (const Region* r = store().find(ip, cells, used)) {
        slot = {ip, r};
        return r;
    }
    if (cold_.size() >= tuning::coldAddresses) cold_.clear();
    std::uint32_t& entries = cold_[ip];
    if (entries == never || ++entries < settings().hotEntries.load(std::memory_order_relaxed)) return nullptr;
    const Region* r = store().compile(ip, cells, used);
    if (!r) {
        entries = never;
        return nullptr;
    }
    entries = 0;
    slot = {ip, r};
    return r;
}

std::size_t regionsCompiled() { return store().count(); }
std::size_t codeBytes() { return store().bytes(); }
void forgetAll() { store().clear(); }

}  // namespace jit
