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

bool Region::fitsSpans(const Memory::Dense& d) const {
    for (const Span s : compared) {
        const std::uint64_t at = std::uint64_t(start) + s.first;
        const Word* const w = words.get() + s.first;
        if (shared ? !d.holds<Memory::Layout::shared>(at, w, s.count) : !d.holds<Memory::Layout::copied>(at, w, s.count))
            return false;
    }
    return true;
}

bool Region::loads(Word addr) const {
    if (!covers(addr)) return false;
    return std::binary_search(loaded.begin(), loaded.end(), std::uint32_t(std::uint64_t(addr) - std::uint64_t(start)));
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

// Whether the cell at `cell`, which piece p covers, is an operand the code
// may load: an immediate parameter. (A jump whose tested word is loaded is
// no longer one always taken: where the region ends after it, the code
// leaves it past its last instruction when it falls through.)
bool loadable(const Piece& p, Word cell) {
    const auto i = int(std::uint64_t(cell) - std::uint64_t(p.at)) - 1;
    return i >= 0 && i < paramCount(p.ins.op) && modeOf(p, i) == Mode::immediate;
}

// The piece that covers a cell of the region (the pieces tile it, in order).
const Piece& coverOf(const std::vector<Piece>& pieces, std::uint64_t cell) {
    const auto after = std::upper_bound(pieces.begin(), pieces.end(), cell,
                                        [](std::uint64_t c, const Piece& p) { return c < std::uint64_t(p.at); });
    return *(after - 1);
}

// The cells the region loads (see Region::loaded), as offsets: those its
// code writes at a fixed address, and where its words differ from one of
// the `others` only in operands it can load, those and the ones that one
// loads. Only operands it can load: that, and comparing every other cell,
// is what makes it sound, whatever the others hold.
std::vector<std::uint32_t> loadedCells(const Region& r, const std::vector<Piece>& pieces, const Region* const* others,
                                       std::size_t count) {
    const auto canLoad = [&](std::uint64_t cell) {
        return cell - std::uint64_t(r.start) < r.length && loadable(coverOf(pieces, cell), Word(cell));
    };
    std::vector<std::uint32_t> loaded;
    for (const Piece& p : pieces) {
        const int i = info(p.ins.op).written - 1;  // the written cell's parameter
        if (i < 0 || modeOf(p, i) == Mode::relative) continue;
        const std::uint64_t cell = modeOf(p, i) == Mode::immediate ? std::uint64_t(p.at) + std::uint64_t(i) + 1
                                                                   : std::uint64_t(p.param[i]);
        if (canLoad(cell)) loaded.push_back(std::uint32_t(cell - std::uint64_t(r.start)));
    }
    for (std::size_t k = 0; k < count; ++k) {
        const Region& o = *others[k];
        if (o.ports || o.start != r.start || o.length != r.length || o.shared != r.shared) continue;
        std::vector<std::uint32_t> differ;
        bool alike = true;
        for (std::uint32_t c = 0; alike && c < r.length; ++c) {
            if (r.words[c] == o.words[c] && !std::binary_search(o.loaded.begin(), o.loaded.end(), c)) continue;
            if (canLoad(std::uint64_t(r.start) + c))
                differ.push_back(c);
            else
                alike = r.words[c] == o.words[c];  // loaded there, but an instruction's own word here
        }
        if (!alike) continue;
        loaded.insert(loaded.end(), differ.begin(), differ.end());
        break;
    }
    std::sort(loaded.begin(), loaded.end());
    loaded.erase(std::unique(loaded.begin(), loaded.end()), loaded.end());
    return loaded;
}

// Makes the pieces read each loaded cell as a direct-mode parameter naming
// it, and notes the spans of cells the region is still compared in.
void load(Region& r, std::vector<Piece>& pieces, std::vector<std::uint32_t> loaded) {
    if (loaded.empty()) return;
    for (Piece& p : pieces)
        for (int i = 0; i < paramCount(p.ins.op); ++i) {
            const std::uint64_t cell = std::uint64_t(p.at) + std::uint64_t(i) + 1;
            if (!std::binary_search(loaded.begin(), loaded.end(), std::uint32_t(cell - std::uint64_t(r.start))))
                continue;
            (i == 0 ? p.ins.m1 : i == 1 ? p.ins.m2 : p.ins.m3) = Mode::direct;
            p.param[i] = Word(cell);
        }
    std::uint32_t from = 0;
    for (const std::uint32_t c : loaded) {
        if (c > from) r.compared.push_back({from, c - from});
        from = c + 1;
    }
    if (from < r.length) r.compared.push_back({from, std::uint32_t(r.length) - from});
    r.loaded = std::move(loaded);
}

}  // namespace

Plan build(Word ip, const Memory::Dense& dense, bool ports, const Region* const* others, std::size_t count) {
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
    if (!ports) load(*region, plan.pieces, loadedCells(*region, pieces, others, count));
    for (const Piece& p : pieces) region->reach = std::max(region->reach, directlyAddressed(p));
    for (std::size_t k = 0; k < pieces.size(); ++k) plan.index[pieces[k].at] = k;
    plan.entry = plan.index.at(region->ports ? region->entry : region->start);
    markJumpedTo(plan);
    boundRelative(plan);
    plan.region = std::move(region);
    return plan;
}

}  // namespace jit
