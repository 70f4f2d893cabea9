// region.cpp: building a region of compiled code from a machine's cells:
// the sweep over its instructions and the analyses of their flow.

#include "jit/region.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "jit/emit.hpp"
#include "tuning.hpp"

namespace jit {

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

// The piece a jump at piece p goes to, if its destination is fixed and in
// the region.
std::optional<std::size_t> jumpsTo(const Plan& plan, const Piece& p) {
    if ((p.ins.op != Op::jnz && p.ins.op != Op::jz) || p.ins.m2 != Mode::immediate) return std::nullopt;
    const auto there = plan.index.find(p.param[1]);
    if (there == plan.index.end()) return std::nullopt;
    return there->second;
}

// The pieces after piece k, in the region.
void successors(const Plan& plan, std::size_t k, std::vector<std::size_t>& out) {
    const Piece& p = plan.pieces[k];
    if (!alwaysJumps(p) && k + 1 < plan.pieces.size()) out.push_back(k + 1);
    if (const auto there = jumpsTo(plan, p)) out.push_back(*there);
}

// The pieces code can reach other than by falling into them from the piece
// before: the entry, and every jump's destination in the region.
void markJumpedTo(Plan& plan) {
    plan.jumpedTo.assign(plan.pieces.size(), false);
    plan.jumpedTo[plan.entry] = true;
    for (const Piece& p : plan.pieces)
        if (const auto there = jumpsTo(plan, p)) plan.jumpedTo[*there] = true;
}

// The stretches of each relative base (see Stretch), and which pieces'
// relative cells are left to be checked where they are used: those some
// stretch with a large offset reaches, and those no stretch does.
void boundRelative(Plan& plan) {
    const std::vector<Piece>& pieces = plan.pieces;
    const std::size_t n = pieces.size();
    std::vector<bool> reachedSmall(n, false), reachedLarge(n, false);
    plan.stretchAt.assign(n + 1, Stretch{});  // [n]: from the entry; [k]: after the arb at k
    for (std::size_t from = 0; from <= n; ++from) {
        std::vector<std::size_t> next;
        if (from == n)
            next.push_back(plan.entry);
        else if (pieces[from].ins.op == Op::arb)
            successors(plan, from, next);
        else
            continue;
        Stretch& stretch = plan.stretchAt[from];
        std::vector<bool> seen(n, false);
        std::vector<std::size_t> reached;
        while (!next.empty()) {
            const std::size_t k = next.back();
            next.pop_back();
            if (seen[k]) continue;
            seen[k] = true;
            reached.push_back(k);
            const Piece& p = pieces[k];
            const bool arb = p.ins.op == Op::arb;
            // An arb's own parameter is read with the base before it.
            for (int i = 0; i < (arb ? 1 : paramCount(p.ins.op)); ++i) {
                if (modeOf(p, i) != Mode::relative) continue;
                const Word w = p.param[i];
                if (w < -relativeReach || w > relativeReach) {
                    stretch.small = false;
                    continue;
                }
                stretch.lowest = stretch.any ? std::min(stretch.lowest, std::int32_t(w)) : std::int32_t(w);
                stretch.highest = stretch.any ? std::max(stretch.highest, std::int32_t(w)) : std::int32_t(w);
                stretch.any = true;
            }
            if (!arb) successors(plan, k, next);
        }
        for (const std::size_t k : reached) (stretch.small ? reachedSmall : reachedLarge)[k] = true;
    }
    plan.checked.assign(n, true);
    for (std::size_t k = 0; k < n; ++k) plan.checked[k] = !reachedSmall[k] || reachedLarge[k];
}

}  // namespace

Plan build(Word ip, const Memory::Dense& dense, bool ports) {
    Plan plan;
    plan.pieces = sweep(ip, dense, ports);
    const std::vector<Piece>& pieces = plan.pieces;
    const std::size_t fromEntry = pieces.size() - (!pieces.empty() && pieces[0].at != ip);
    if (pieces.empty() || (ports && fromEntry < tuning::portRegionPieces)) return plan;
    auto region = std::unique_ptr<Region>(new (std::nothrow) Region);
    if (!region) return plan;
    const Piece& last = pieces.back();
    region->start = pieces[0].at;
    region->entry = ip;
    region->ports = ports;
    region->length = std::size_t(std::uint64_t(last.at) + std::uint64_t(last.length) - std::uint64_t(region->start));
    region->words.reset(new (std::nothrow) Word[region->length]);
    if (!region->words) return plan;
    for (std::size_t k = 0; k < region->length; ++k)
        region->words[k] = dense.read(std::uint64_t(region->start) + k);
    region->shared = dense.layout() == Memory::Layout::shared;
    region->reach = std::uint64_t(region->start) + region->length;
    for (const Piece& p : pieces) region->reach = std::max(region->reach, directlyAddressed(p));
    for (std::size_t k = 0; k < pieces.size(); ++k) plan.index[pieces[k].at] = k;
    plan.entry = plan.index.at(region->ports ? region->entry : region->start);
    markJumpedTo(plan);
    boundRelative(plan);
    plan.region = std::move(region);
    return plan;
}

}  // namespace jit
