// cache.cpp: the process's compiled regions: looking them up without a
// lock, and building and emitting one where none fits, under one lock.

#include "jit/cache.hpp"

#include "jit/emit.hpp"

namespace jit {

Cache::Cache() : heads_(new std::atomic<const Versions*>[buckets]) {
    for (std::size_t b = 0; b < buckets; ++b) heads_[b].store(nullptr, std::memory_order_relaxed);
}

// The acquire load pairs with the release store in recordLocked, so a record reached here already
// has its ip, ports and next filled in.
const Versions* Cache::versions(Word ip, bool ports) const {
    for (const Versions* v = heads_[bucket(ip, ports)].load(std::memory_order_acquire); v; v = v->next)
        if (v->ip == ip && v->ports == ports) return v;
    return nullptr;
}

// The caller holds mutex_. The chain is searched again because another thread may have added the
// record between the caller's lookup without the lock and its taking the lock.
Versions* Cache::recordLocked(Word ip, bool ports) {
    if (const Versions* v = versions(ip, ports)) return const_cast<Versions*>(v);  // made and owned here
    auto made = std::make_unique<Versions>();
    made->ip = ip;
    made->ports = ports;
    std::atomic<const Versions*>& head = heads_[bucket(ip, ports)];
    made->next = head.load(std::memory_order_relaxed);
    // Owned before it is published: if push_back throws, no chain points to the freed record.
    records_.push_back(std::move(made));
    Versions* const v = records_.back().get();
    head.store(v, std::memory_order_release);
    return v;
}

const Versions* Cache::record(Word ip, bool ports) {
    if (const Versions* v = versions(ip, ports)) return v;
    const std::lock_guard<std::mutex> hold(mutex_);
    return recordLocked(ip, ports);
}

const Region* Cache::compile(Word ip, const Memory::Dense& dense, bool ports, const PortLayout& layout) {
    const std::lock_guard<std::mutex> hold(mutex_);
    Versions& v = *recordLocked(ip, ports);
    if (const Region* r = v.fitting(dense)) return r;  // compiled by another machine meanwhile
    const std::size_t n = v.count.load(std::memory_order_relaxed);
    // The first limit keeps regions[n] inside its array. The second is tested before the new
    // code's size is known, so the last region accepted may carry bytes_ past codeBytes.
    if (n >= tuning::regionVersions || bytes_.load(std::memory_order_relaxed) >= tuning::codeBytes) return nullptr;
    Plan plan = build(ip, dense, ports, v.regions, n);
    if (!plan.region || !emit(*plan.region, plan, layout)) return nullptr;
    regions_.reserve(regions_.size() + 1);  // so that nothing below throws
    bytes_.fetch_add(plan.region->codeBytes, std::memory_order_relaxed);
    // Port regions are counted here too, so count(false) is the total and count(true) a part of
    // it.
    count_.fetch_add(1, std::memory_order_relaxed);
    if (ports) portCount_.fetch_add(1, std::memory_order_relaxed);
    if (!plan.region->loaded.empty()) loading_.fetch_add(1, std::memory_order_relaxed);
    regions_.push_back(std::move(plan.region));
    // The pointer goes in before the count: with n = 2, readers still stop after regions[1] until
    // the store of 3 lets them read regions[2].
    v.regions[n] = regions_.back().get();
    v.count.store(n + 1, std::memory_order_release);
    return v.regions[n];
}

// Each Local keeps plain pointers to regions and records, which would dangle after this.
void Cache::clear() {
    const std::lock_guard<std::mutex> hold(mutex_);
    for (std::size_t b = 0; b < buckets; ++b) heads_[b].store(nullptr, std::memory_order_relaxed);
    records_.clear();
    regions_.clear();
    count_.store(0, std::memory_order_relaxed);
    portCount_.store(0, std::memory_order_relaxed);
    loading_.store(0, std::memory_order_relaxed);
    bytes_.store(0, std::memory_order_relaxed);
}

Cache& cache() {
    static Cache* const s = new Cache;
    return *s;
}

}  // namespace jit
