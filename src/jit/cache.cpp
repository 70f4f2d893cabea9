// cache.cpp: the process's compiled regions: looking them up, and building
// and emitting one where none fits, under one lock.

#include "jit/cache.hpp"

#include "jit/emit.hpp"
#include "tuning.hpp"

namespace jit {

const Region* Cache::find(Word ip, const Memory::Dense& dense, bool ports) {
    const std::lock_guard<std::mutex> hold(mutex_);
    auto& regions = ports ? portRegions_ : regions_;
    const auto it = regions.find(ip);
    if (it == regions.end()) return nullptr;
    for (const auto& r : it->second)
        if (r->fits(dense)) return r.get();
    return nullptr;
}

const Region* Cache::compile(Word ip, const Memory::Dense& dense, bool ports, const PortLayout& layout) {
    const std::lock_guard<std::mutex> hold(mutex_);
    auto& versions = (ports ? portRegions_ : regions_)[ip];
    for (const auto& r : versions)
        if (r->fits(dense)) return r.get();  // compiled by another machine meanwhile
    if (versions.size() >= tuning::regionVersions || bytes_ >= tuning::codeBytes) return nullptr;
    Plan plan = build(ip, dense, ports);
    if (!plan.region || !emit(*plan.region, plan, layout)) return nullptr;
    bytes_ += plan.region->codeBytes;
    ++count_;
    portCount_ += ports;
    versions.push_back(std::move(plan.region));
    return versions.back().get();
}

void Cache::clear() {
    const std::lock_guard<std::mutex> hold(mutex_);
    regions_.clear();
    portRegions_.clear();
    count_ = portCount_ = bytes_ = 0;
}

std::size_t Cache::count(bool ports) {
    const std::lock_guard<std::mutex> hold(mutex_);
    return ports ? portCount_ : count_;
}

Cache& cache() {
    static Cache* const s = new Cache;
    return *s;
}

}  // namespace jit
