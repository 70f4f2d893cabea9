// emit_x86.cpp: the compiler's code generator for x86-64: each instruction
// of a region as a short piece of machine code, laid end to end, every check
// of the interpreter's fast path kept. Built only where the assembler
// (Xbyak, header-only) is found; elsewhere emit() compiles nothing.
//
// The code keeps the fast loop's state in callee-saved registers for the
// whole run: the dense cells' base, the relative base, the work left, where
// the current run of instructions began, and the high-water mark. Every
// cell is read from and written to memory, so that nothing cached can go
// stale when a relative address meets a cell another instruction named.
// One exception: an instruction that reads first the cell the instruction
// just before it wrote, named the same way, and that no jump reaches, takes
// the word from the register that was stored (Carried). The processor
// would otherwise wait on its own store every time (a counting loop's
// `add i, #1, i` then `lt i, ...`), and nothing can come between the two.
//
// Exits: "before" an instruction (the interpreter does it: a cell at or
// beyond the high-water mark), "after" one (it wrote into the region's own
// cells and changed one), at a jump whose destination has no code in the
// region, and at a jump that spends the work allowed. Each stores the state
// back into the Context and returns why.

#include "jit/emit.hpp"

#ifndef VMNET_COMPILER

namespace jit {
bool emit(Region&, const std::vector<Piece>&) { return false; }
void releaseCode(Region&) {}
}  // namespace jit

#else

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include <xbyak/xbyak.h>

#include "tuning.hpp"

namespace jit {
namespace {

using namespace Xbyak::util;
using Xbyak::Label;
using Xbyak::Reg64;

static_assert(tuning::longRunCells == 64, "a long run's work is its cells shifted right by 6");

// The fast loop's state, in registers the code's callers keep.
const Reg64& cellsReg = rbx;   // Context::cells, or in the shared layout Context::pages
const Reg64& rbReg = r12;      // Context::rb
const Reg64& leftReg = r13;    // Context::left
const Reg64& landingReg = r14; // Context::landing
const Reg64& usedReg = r15;    // Context::used
const Reg64& contextReg = rbp;
const Reg64& ownReg = rdi;     // shared layout: Context::own
const Reg64& portsReg = rsi;   // port regions: Context::ports
using Pages = mem::Pages;

constexpr bool fitsInt32(Word w) {
    return w >= std::numeric_limits<std::int32_t>::min() && w <= std::numeric_limits<std::int32_t>::max();
}

class Emitter : public Xbyak::CodeGenerator {
public:
    Emitter(std::size_t size, void* at, const Region& region, const std::vector<Piece>& pieces)
        : CodeGenerator(size, at), region_(region), shared_(region.shared) {
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            starts_.push_back(std::make_unique<Label>());
            index_[pieces[k].at] = k;
        }
        entry_ = index_.at(region.ports ? region.entry : region.start);
        markJumpedTo(pieces);
        boundRelative(pieces);
        prologue();
        guard(pieces.size(), pieces[entry_].at);
        if (entry_ != 0) jmp(*starts_[entry_], T_NEAR);
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            L(*starts_[k]);
            current_ = k;
            // What the piece before left in rax, if it falls through into
            // this one with nothing emitted after its store.
            incoming_ = !jumpedTo_[k] && carried_.at == getSize() ? carried_ : Carried{};
            carried_ = {};
            pieceStart_ = getSize();
            piece(pieces[k]);
        }
        // Past the last piece (even one that always jumps, if it jumps to
        // the cell after it): what the interpreter does.
        mov(rax, std::uint64_t(plus(pieces.back().at, pieces.back().length)));
        jmp(exitInterpret_, T_NEAR);
        for (std::size_t k = 0; k < later_.size(); ++k) later_[k]();  // by index: one may add another
        epilogue();
    }

private:
    // ---- Relative addresses ------------------------------------------------
    // The relative base changes only at an `arb`. From the region's entry,
    // and from each `arb`, the code reaches (falling through and by its
    // jumps inside the region, up to the next `arb`) a set of relative
    // parameters: when all of them are small offsets, one check where that
    // stretch begins, that the lowest and the highest land below the
    // high-water mark (which the code never moves), stands for the check of
    // each, since all those in between do too, none wrapping: the mark is
    // below 2^63 and the offsets are less than 2^27 apart. A parameter some
    // unchecked stretch reaches is checked where it is used.
    struct Stretch {
        bool small = true;  // every offset it reaches is small
        bool any = false;   // it reaches one at all
        std::int32_t lowest = 0, highest = 0;
    };
    static constexpr Word relativeReach = Word(1) << 26;

    // The piece a jump at piece p goes to, if its destination is fixed and
    // in the region.
    std::optional<std::size_t> jumpsTo(const Piece& p) const {
        if ((p.ins.op != Op::jnz && p.ins.op != Op::jz) || p.ins.m2 != Mode::immediate) return std::nullopt;
        const auto there = index_.find(p.param[1]);
        if (there == index_.end()) return std::nullopt;
        return there->second;
    }

    // The pieces after piece k, in the region.
    void successors(const std::vector<Piece>& pieces, std::size_t k, std::vector<std::size_t>& out) const {
        const Piece& p = pieces[k];
        if (!alwaysJumps(p) && k + 1 < pieces.size()) out.push_back(k + 1);
        if (const auto there = jumpsTo(p)) out.push_back(*there);
    }

    // The pieces code can reach other than by falling into them from the
    // piece before: the entry, and every jump's destination in the region.
    void markJumpedTo(const std::vector<Piece>& pieces) {
        jumpedTo_.assign(pieces.size(), false);
        jumpedTo_[entry_] = true;
        for (const Piece& p : pieces)
            if (const auto there = jumpsTo(p)) jumpedTo_[*there] = true;
    }

    void boundRelative(const std::vector<Piece>& pieces) {
        const std::size_t n = pieces.size();
        std::vector<bool> reachedSmall(n, false), reachedLarge(n, false);
        stretchAt_.assign(n + 1, Stretch{});  // [n]: from the entry; [k]: after the arb at k
        for (std::size_t from = 0; from <= n; ++from) {
            std::vector<std::size_t> next;
            if (from == n)
                next.push_back(entry_);
            else if (pieces[from].ins.op == Op::arb)
                successors(pieces, from, next);
            else
                continue;
            Stretch& stretch = stretchAt_[from];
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
                if (!arb) successors(pieces, k, next);
            }
            for (const std::size_t k : reached) (stretch.small ? reachedSmall : reachedLarge)[k] = true;
        }
        checked_.assign(n, true);
        for (std::size_t k = 0; k < n; ++k) checked_[k] = !reachedSmall[k] || reachedLarge[k];
    }

    // Where a stretch begins (at the entry, from = the number of pieces;
    // after the arb at piece from): leaves the region at `resumeAt`, for
    // the interpreter, unless the relative cells it reaches all lie below
    // the high-water mark.
    void guard(std::size_t from, Word resumeAt) {
        const Stretch& stretch = stretchAt_[from];
        if (!stretch.small || !stretch.any) return;
        const auto fail = leaveAt(resumeAt);
        lea(rcx, ptr[rbReg + stretch.lowest]);
        cmp(rcx, usedReg);
        jae(*fail, T_NEAR);
        lea(rcx, ptr[rbReg + stretch.highest]);
        cmp(rcx, usedReg);
        jae(*fail, T_NEAR);
    }

    void prologue() {
        for (const Reg64& r : {rbx, rbp, r12, r13, r14, r15}) push(r);
        mov(contextReg, rdi);
        if (shared_) {
            mov(cellsReg, qword[contextReg + int(offsetof(Context, pages))]);
            mov(ownReg, qword[contextReg + int(offsetof(Context, own))]);
        } else {
            mov(cellsReg, qword[contextReg + int(offsetof(Context, cells))]);
        }
        mov(usedReg, qword[contextReg + int(offsetof(Context, used))]);
        mov(rbReg, qword[contextReg + int(offsetof(Context, rb))]);
        mov(landingReg, qword[contextReg + int(offsetof(Context, landing))]);
        mov(leftReg, qword[contextReg + int(offsetof(Context, left))]);
        if (region_.ports) mov(portsReg, qword[contextReg + int(offsetof(Context, ports))]);
    }

    // ip in rax; at a port, Context::port in rdx.
    void epilogue() {
        Label restore;
        for (const Exit exit : {Exit::interpret, Exit::fuelSpent, Exit::input, Exit::output}) {
            L(exit == Exit::interpret ? exitInterpret_
              : exit == Exit::fuelSpent ? exitSpent_
              : exit == Exit::input     ? exitInput_
                                        : exitOutput_);
            if (exit == Exit::input || exit == Exit::output) mov(qword[contextReg + int(offsetof(Context, port))], rdx);
            mov(qword[contextReg + int(offsetof(Context, ip))], rax);
            mov(qword[contextReg + int(offsetof(Context, rb))], rbReg);
            mov(qword[contextReg + int(offsetof(Context, landing))], landingReg);
            mov(qword[contextReg + int(offsetof(Context, left))], leftReg);
            mov(eax, std::uint32_t(exit));
            jmp(restore, T_NEAR);
        }
        L(restore);
        for (const Reg64& r : {r15, r14, r13, r12, rbp, rbx}) pop(r);
        ret();
    }

    // A label of code emitted after all pieces.
    std::shared_ptr<Label> outOfLine(std::function<void()> code) {
        auto label = std::make_shared<Label>();
        later_.push_back([this, label, code] {
            L(*label);
            code();
        });
        return label;
    }

    // Out of line: leaves the region at `at`, for the interpreter.
    std::shared_ptr<Label> leaveAt(Word at) {
        return outOfLine([this, at] {
            mov(rax, std::uint64_t(at));
            jmp(exitInterpret_, T_NEAR);
        });
    }

    // Where an instruction is left to the interpreter: code out of line,
    // made only if some check of the instruction needs it.
    // Or, given one, where the code goes instead (a port instruction's
    // own stop).
    class Stop {
    public:
        Stop(Emitter& e, Word at) : e_(e), at_(at) {}
        Stop(Emitter& e, std::shared_ptr<Label> instead) : e_(e), at_(0), label_(std::move(instead)) {}
        Label& label() {
            if (!label_) label_ = e_.leaveAt(at_);
            return *label_;
        }

    private:
        Emitter& e_;
        Word at_;
        std::shared_ptr<Label> label_;
    };

    bool inRegion(std::uint64_t cell) const { return cell - std::uint64_t(region_.start) < region_.length; }

    // rb + w into reg, wrapping.
    void relative(const Reg64& reg, Word w) {
        if (fitsInt32(w)) {
            lea(reg, ptr[rbReg + std::int32_t(w)]);
        } else {
            mov(reg, std::uint64_t(w));
            add(reg, rbReg);
        }
    }
    // A relative address in rcx must lie below the high-water mark.
    void checkUsed(Stop& stop) {
        cmp(rcx, usedReg);
        jae(stop.label(), T_NEAR);
    }
    // ---- Cells: copied, one array; shared, through the page tables ----
    // (r8 and r9 are free for that; each operand is used at once.) Given a
    // `stop`, the cell is to be written: in the shared layout only in a
    // page the machine owns, a write to any other being the interpreter's
    // (it copies the page).

    // The cell at a fixed address (below directReach).
    Xbyak::Address fixedCell(std::uint64_t address, Stop* stop = nullptr) {
        if (!shared_) return qword[cellsReg + std::int32_t(address * sizeof(Word))];
        mov(r8, qword[(stop ? ownReg : cellsReg) + std::int32_t(Pages::page(address) * sizeof(Word))]);
        if (stop) ownedOr(*stop);
        return qword[r8 + std::int32_t(Pages::offset(address) * sizeof(Word))];
    }
    // The cell at rcx (checked below the high-water mark).
    Xbyak::Address cellAtRcx(Stop* stop = nullptr) {
        if (!shared_) return qword[cellsReg + rcx * 8];
        mov(r8, rcx);
        shr(r8, Pages::shift);
        mov(r8, qword[(stop ? ownReg : cellsReg) + r8 * 8]);
        if (stop) ownedOr(*stop);
        mov(r9, rcx);
        and_(r9, std::uint32_t(Pages::mask));
        return qword[r8 + r9 * 8];
    }
    // The page in r8 is the machine's own, or the instruction is left to
    // the interpreter.
    void ownedOr(Stop& stop) {
        test(r8, r8);
        jz(stop.label(), T_NEAR);
    }

    // The value of parameter i into reg (rcx is free to use).
    void value(const Reg64& reg, const Piece& p, int i, Stop& stop) {
        const Word w = p.param[i];
        if (getSize() == pieceStart_ && incoming_.holds(modeOf(p, i), w)) {
            // The piece's first read, of the cell just stored from rax.
            if (reg != rax) mov(reg, rax);
            return;
        }
        switch (modeOf(p, i)) {
        case Mode::immediate:
            mov(reg, std::uint64_t(w));
            break;
        case Mode::direct:
            mov(reg, fixedCell(std::uint64_t(w)));
            break;
        case Mode::relative:
            if (!checked_[current_] && !shared_) {
                mov(reg, qword[cellsReg + rbReg * 8 + std::int32_t(w * 8)]);
                break;
            }
            relative(rcx, w);
            if (checked_[current_]) checkUsed(stop);
            mov(reg, cellAtRcx());
            break;
        }
    }

    // Parameter i's word, if it is immediate and fits the 32 bits (sign
    // extended) of an operand of the processor's instruction.
    static std::optional<std::int32_t> smallImmediate(const Piece& p, int i) {
        if (modeOf(p, i) != Mode::immediate || !fitsInt32(p.param[i])) return std::nullopt;
        return std::int32_t(p.param[i]);
    }

    // Stores rax into the region's own cell at `address` and, if that
    // changed it, leaves the region just after the instruction.
    void storeOwn(std::uint64_t address, Word next, Stop& stop) { storeOwnCell(fixedCell(address, &stop), next); }
    // The same for the cell at `target`.
    void storeOwnCell(const Xbyak::Address& target, Word next) {
        Label same;
        cmp(target, rax);
        je(same, T_NEAR);
        mov(target, rax);
        mov(rax, std::uint64_t(next));
        jmp(exitInterpret_, T_NEAR);
        L(same);
    }
    // Stores rax into `target`, a relative cell whose address is in
    // `address`; as storeOwnCell, out of line, where that is one of the
    // region's own cells. `scratch` is free to use.
    void storeRelative(const Xbyak::Address& target, const Reg64& address, const Reg64& scratch, Word next) {
        auto back = std::make_shared<Label>();
        const auto own = outOfLine([this, back, next, target] {
            cmp(target, rax);
            je(*back, T_NEAR);
            mov(target, rax);
            mov(rax, std::uint64_t(next));
            jmp(exitInterpret_, T_NEAR);
        });
        mov(scratch, address);
        sub(scratch, std::uint32_t(region_.start));
        cmp(scratch, std::uint32_t(region_.length));
        jb(*own, T_NEAR);
        mov(target, rax);
        L(*back);
    }

    // Stores rax into the cell of parameter i.
    void store(const Piece& p, int i, Stop& stop) {
        const Word next = plus(p.at, p.length);
        const Word w = p.param[i];
        switch (modeOf(p, i)) {
        case Mode::immediate:
            storeOwn(std::uint64_t(plus(p.at, i + 1)), next, stop);
            carry(Mode::direct, plus(p.at, i + 1));
            break;
        case Mode::direct:
            if (inRegion(std::uint64_t(w)))
                storeOwn(std::uint64_t(w), next, stop);
            else
                mov(fixedCell(std::uint64_t(w), &stop), rax);
            carry(Mode::direct, w);
            break;
        case Mode::relative: {
            relative(rcx, w);
            if (checked_[current_]) checkUsed(stop);
            storeRelative(cellAtRcx(&stop), rcx, rdx, next);
            carry(Mode::relative, w);
            break;
        }
        }
    }

    // ---- The word carried from one piece to the next ------------------------
    // After a store, rax holds the word now in the cell (every path that
    // goes on past the store leaves it there). The next piece, if code
    // only falls into it from this one, reads that cell, named the same
    // way, with the same base (only an arb moves it, and an arb stores
    // nothing), at the same address: the word is the one in rax. Its
    // checks passed for the store: the address lies below the high-water
    // mark, which the code never moves, and in the shared layout a stored
    // cell's page is the machine's own, which reads see too.
    struct Carried {
        std::size_t at = std::size_t(-1);  // the code's size just after the store
        Mode mode = Mode::immediate;       // immediate: nothing carried
        Word param = 0;                    // the cell's address, or its offset from the base
        bool holds(Mode m, Word w) const { return mode != Mode::immediate && m == mode && w == param; }
    };
    void carry(Mode mode, Word param) { carried_ = {getSize(), mode, param}; }

    // A jump taken, its destination in rax unless fixed: counts its work
    // as the interpreter's `transferred` does, then goes on at the
    // destination, in the region if it has code for it there.
    void taken(const Piece& p, bool fixed, Word destination) {
        const auto spend = [this, fixed, destination] {
            if (fixed) mov(rax, std::uint64_t(destination));
            jmp(exitSpent_, T_NEAR);
        };
        auto counted = std::make_shared<Label>();
        // A short run's work is one; a long one's, one more per 64 cells.
        const auto spentOne = outOfLine([this, spend] {
            dec(leftReg);
            spend();
        });
        const auto longRun = outOfLine([this, spend, counted] {
            Label spent;
            shr(rcx, 6);
            inc(rcx);
            cmp(rcx, leftReg);
            jae(spent, T_NEAR);
            sub(leftReg, rcx);
            jmp(*counted, T_NEAR);
            L(spent);
            sub(leftReg, rcx);
            spend();
        });
        mov(rcx, std::uint64_t(plus(p.at, p.length)));
        sub(rcx, landingReg);
        if (fixed)
            mov(landingReg, std::uint64_t(destination));
        else
            mov(landingReg, rax);
        cmp(rcx, std::uint32_t(tuning::longRunCells));
        ja(*longRun, T_NEAR);
        cmp(leftReg, 1);
        jbe(*spentOne, T_NEAR);
        dec(leftReg);
        L(*counted);
        const auto there = fixed ? index_.find(destination) : index_.end();
        if (there != index_.end()) {
            jmp(*starts_[there->second], T_NEAR);
        } else {
            if (fixed) mov(rax, std::uint64_t(destination));
            jmp(exitInterpret_, T_NEAR);
        }
    }

    void piece(const Piece& p) {
        Stop stop(*this, p.at);
        switch (p.ins.op) {
        case Op::nop:  // a cell not 0: nothing
            break;
        case Op::add:
        case Op::mul:
            value(rax, p, 0, stop);
            if (const auto b = smallImmediate(p, 1)) {
                if (p.ins.op == Op::add)
                    add(rax, *b);
                else
                    imul(rax, rax, *b);
            } else {
                value(rdx, p, 1, stop);
                if (p.ins.op == Op::add)
                    add(rax, rdx);
                else
                    imul(rax, rdx);
            }
            store(p, 2, stop);
            break;
        case Op::lt:
        case Op::eq:
            value(rax, p, 0, stop);
            if (const auto b = smallImmediate(p, 1)) {
                cmp(rax, *b);
            } else {
                value(rdx, p, 1, stop);
                cmp(rax, rdx);
            }
            if (p.ins.op == Op::lt)
                setl(al);
            else
                sete(al);
            movzx(eax, al);
            store(p, 2, stop);
            break;
        case Op::jnz:
        case Op::jz: {
            Label notTaken;
            if (!alwaysJumps(p)) {
                value(rax, p, 0, stop);
                test(rax, rax);
                if (p.ins.op == Op::jnz)
                    jz(notTaken, T_NEAR);
                else
                    jnz(notTaken, T_NEAR);
            }
            // A jump to the cell after it is no transfer: the interpreter
            // counts no work for it, and the run of instructions goes on.
            const bool fixed = p.ins.m2 == Mode::immediate;
            const Word next = plus(p.at, p.length);
            if (!fixed) {
                value(rax, p, 1, stop);
                mov(rcx, std::uint64_t(next));
                cmp(rax, rcx);
                je(notTaken, T_NEAR);
            }
            if (!fixed || p.param[1] != next) taken(p, fixed, p.param[1]);
            L(notTaken);
            break;
        }
        case Op::arb:
            if (p.ins.m1 == Mode::immediate && fitsInt32(p.param[0])) {
                add(rbReg, std::int32_t(p.param[0]));
            } else {
                value(rax, p, 0, stop);
                add(rbReg, rax);
            }
            guard(current_, plus(p.at, p.length));  // the base moved: a stretch begins
            break;
        case Op::in:
            input(p);
            break;
        case Op::out:
            output(p, stop);
            break;
        default:  // not compiled (see compiled())
            jmp(stop.label(), T_NEAR);
            break;
        }
    }

    // ---- Ports (port regions) ----------------------------------------------
    // As the interpreter's loop that goes on at ports does them
    // (Machine::goOnAtPort): a completed one moves ip and the run's start
    // past it and marks the run ahead of the router, with the work left.

    void completed(const Piece& p) {
        mov(landingReg, std::uint64_t(plus(p.at, p.length)));
        mov(byte[contextReg + int(offsetof(Context, ahead))], 1);
        mov(qword[contextReg + int(offsetof(Context, leftAtPort))], leftReg);
    }

    // Out of line: stops at the port instruction, its word or cell in rdx.
    std::shared_ptr<Label> stopAtPort(const Piece& p, Label& exit) {
        return outOfLine([this, at = p.at, &exit] {
            mov(rax, std::uint64_t(at));
            jmp(exit, T_NEAR);
        });
    }

    // Takes the queued word into its cell, if there is one and the cell is
    // the machine's already (taking memory is the router's run's).
    void input(const Piece& p) {
        // Every check that fails stops at the input, its cell's address in rdx.
        Stop none(*this, stopAtPort(p, exitInput_));
        const bool relativeCell = p.ins.m1 == Mode::relative;
        const std::uint64_t address = p.ins.m1 == Mode::immediate ? std::uint64_t(plus(p.at, 1)) : std::uint64_t(p.param[0]);
        if (relativeCell) {
            relative(rcx, p.param[0]);
            mov(rdx, rcx);
        } else {
            mov(rdx, address);
        }
        cmp(byte[portsReg + int(offsetof(PortState, hasQueued))], 0);
        je(none.label(), T_NEAR);
        if (relativeCell) checkUsed(none);
        const Xbyak::Address target = relativeCell ? cellAtRcx(&none) : fixedCell(address, &none);
        mov(rax, qword[portsReg + int(offsetof(PortState, queued))]);
        mov(byte[portsReg + int(offsetof(PortState, hasQueued))], 0);
        completed(p);
        // Into the region's own cells, a change ends the run after it.
        const Word next = plus(p.at, p.length);
        if (relativeCell)
            storeRelative(target, rcx, rdx, next);
        else if (inRegion(address))
            storeOwnCell(target, next);
        else
            mov(target, rax);
        carry(relativeCell ? Mode::relative : Mode::direct, relativeCell ? p.param[0] : Word(address));
    }

    // Boxes the word, unless a word is queued (the router wants it taken
    // first) or the box is full.
    void output(const Piece& p, Stop& stop) {
        value(rdx, p, 0, stop);
        const auto atOutput = stopAtPort(p, exitOutput_);
        cmp(byte[portsReg + int(offsetof(PortState, hasQueued))], 0);
        jne(*atOutput, T_NEAR);
        movzx(ecx, byte[portsReg + int(offsetof(PortState, boxed))]);
        cmp(ecx, PortState::boxSize);
        je(*atOutput, T_NEAR);
        shl(ecx, 4);
        static_assert(sizeof(Given) == 16, "a boxed word and its address");
        mov(qword[portsReg + rcx + int(offsetof(PortState, box) + offsetof(Given, word))], rdx);
        if (fitsInt32(p.at)) {
            mov(qword[portsReg + rcx + int(offsetof(PortState, box) + offsetof(Given, at))], std::int32_t(p.at));
        } else {
            mov(rax, std::uint64_t(p.at));
            mov(qword[portsReg + rcx + int(offsetof(PortState, box) + offsetof(Given, at))], rax);
        }
        inc(byte[portsReg + int(offsetof(PortState, boxed))]);
        completed(p);
    }

    const Region& region_;
    const bool shared_;
    // The stretches of one relative base (boundRelative), and for each
    // piece whether its relative cells are checked where they are used.
    std::vector<Stretch> stretchAt_;
    std::vector<bool> checked_;
    std::size_t current_ = 0;  // the piece being emitted
    std::vector<std::unique_ptr<Label>> starts_;  // each piece's code
    std::unordered_map<Word, std::size_t> index_;  // piece by address
    std::vector<std::function<void()>> later_;
    Label exitInterpret_, exitSpent_, exitInput_, exitOutput_;
    std::size_t entry_ = 0;  // the piece the code is entered at
    std::vector<bool> jumpedTo_;  // by piece: reached other than by falling into it
    Carried carried_, incoming_;  // left by the piece just emitted; by the one before this
    std::size_t pieceStart_ = 0;  // the code's size where this piece begins
};

}  // namespace

bool emit(Region& region, const std::vector<Piece>& pieces) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t size = (pieces.size() * tuning::pieceBytes + 1024 + page - 1) / page * page;
    void* const at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return false;
    try {
        Emitter code(size, at, region, pieces);
        // Written, now executable: never both at once.
        if (mprotect(at, size, PROT_READ | PROT_EXEC) != 0) throw std::bad_alloc();
        region.code = reinterpret_cast<Code>(at);
        region.codeBytes = size;
        return true;
    } catch (...) {  // Xbyak's errors (code beyond the room), or no protection
        munmap(at, size);
        return false;
    }
}

void releaseCode(Region& region) {
    if (region.code) munmap(reinterpret_cast<void*>(region.code), region.codeBytes);
    region.code = nullptr;
}

}  // namespace jit

#endif
