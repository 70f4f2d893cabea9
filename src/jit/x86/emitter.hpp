// emitter.hpp: the x86-64 code generator's one type, Emitter, declared for
// the files that define its parts: frame and exits, cells, instructions, ports.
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
// Relative cells: where one check for a whole stretch of one base stands
// for the check of each (region.hpp, Stretch), every piece has two copies.
// The first takes the check's word for it; where the check fails, the
// second goes on, checking each relative cell where it is used: first
// among the far cells known where they live (FarView::known), inline; then,
// out of line, a dense cell below the high-water mark, and beyond it a far
// one (or a dense one never written) by a stub that probes the key's home
// slot in the far tables (FarView) and calls the memory for anything else.
// An arb whose stretch passes its check goes back to the first copy.
//
// Exits: "before" an instruction (the interpreter does it: a dense cell at
// or beyond the high-water mark, a far cell there was no memory for),
// "after" one (it wrote into the region's own
// cells and changed one, but one the region loads), at a jump whose
// destination has no code in the region, and at a jump that spends the
// work allowed. Each stores the state
// back into the Context and returns why.
#pragma once

#ifdef VMNET_COMPILER

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <xbyak/xbyak.h>

#include "jit/region.hpp"
#include "tuning.hpp"

namespace jit::x86 {

using Xbyak::Label;
using Xbyak::Reg64;

static_assert(tuning::longRunCells == 64, "a long run's work is its cells shifted right by 6");

// The fast loop's state, in registers the code's callers keep.
static const Reg64& cellsReg = Xbyak::util::rbx;   // Context::cells, or in the shared layout Context::pages
static const Reg64& rbReg = Xbyak::util::r12;      // Context::rb
static const Reg64& allowanceReg = Xbyak::util::r13;    // Context::allowance
static const Reg64& landingReg = Xbyak::util::r14; // Context::landing
static const Reg64& usedReg = Xbyak::util::r15;    // Context::used
static const Reg64& contextReg = Xbyak::util::rbp;
static const Reg64& ownReg = Xbyak::util::rdi;     // shared layout: Context::own
static const Reg64& portsReg = Xbyak::util::rsi;   // port regions: Context::ports
using Pages = mem::Pages;  // the shared layout's page geometry

constexpr bool fitsInt32(Word w) {
    return w >= std::numeric_limits<std::int32_t>::min() && w <= std::numeric_limits<std::int32_t>::max();
}

class Emitter : public Xbyak::CodeGenerator {
public:
    // Emits the whole region's code into the `size` bytes at `at`; throws
    // (Xbyak's errors) when it does not fit.
    Emitter(std::size_t size, void* at, const Region& region, const Plan& plan, const PortLayout& ports);
    // Whether the plan has a stretch checked where it begins (see Stretch):
    // then the code has two copies of every piece. In the first, the
    // relative cells of such a stretch are not checked where they are used;
    // in the second, each is, and one at or beyond the high-water mark is
    // read or written as a far cell.
    static bool guarded(const Plan& plan);

private:
    // Emits a copy of every piece.
    void copy(bool checked);
    // Where a stretch begins (at the entry, from = the number of pieces;
    // after the arb at piece from), to go on at piece `resume`: in the
    // first copy, goes on in the second unless the relative cells the
    // stretch reaches all lie below the high-water mark; in the second,
    // back to the first where they do.
    void guard(std::size_t from, std::size_t resume);
    // Piece k's code in the copy being emitted.
    Label& start(std::size_t k) { return *starts_[checkedCopy_][k]; }

    // Loads the fast loop's state from the Context into its registers.
    void prologue();

    // ip in rax; at a port, Context::port in rdx.
    void epilogue();

    // A label of code emitted after all pieces.
    std::shared_ptr<Label> outOfLine(std::function<void()> code);

    // Out of line: leaves the region at `at`, for the interpreter.
    std::shared_ptr<Label> leaveAt(Word at);

    // The exit taken before an instruction when one of its checks fails:
    // by default it leaves the instruction to the interpreter, by code out
    // of line made only if some check needs it; or, given one, the code
    // goes there instead (a port instruction's own exit at the port).
    class ExitBefore {
    public:
        ExitBefore(Emitter& e, Word at) : e_(e), at_(at) {}
        ExitBefore(Emitter& e, std::shared_ptr<Label> instead) : e_(e), at_(0), label_(std::move(instead)) {}
        Label& label() { return *handle(); }
        // The same, for code out of line that outlives this.
        std::shared_ptr<Label> handle() {
            if (!label_) label_ = e_.leaveAt(at_);
            return label_;
        }

    private:
        Emitter& e_;
        Word at_;
        std::shared_ptr<Label> label_;
    };

    bool inRegion(std::uint64_t cell) const { return cell - std::uint64_t(region_.start) < region_.length; }

    // rb + w into reg, wrapping.
    void relative(const Reg64& reg, Word w);
    // A relative address in rcx must lie below the high-water mark.
    void checkUsed(ExitBefore& before);
    // One in rcx at or beyond it goes out of line: a far cell known where
    // it lives (FarView::known) is read into *into (rax or rdx), or with
    // `into` null written from rax, there; any other goes to the read or
    // write stub below. Then on to the label returned (to be placed after
    // the code for a dense cell), or to `before` where the stub says so.
    std::shared_ptr<Label> beyondUsed(const Reg64* into, ExitBefore& before);
    // The same in the second copy, where far cells are expected: the known
    // far cell inline, and out of line the dense cell (by `dense`, which
    // reads or writes the cell at rcx) and the stub.
    void knownFirst(const Reg64* into, ExitBefore& before, std::function<void()> dense);
    // The cell at rcx read into reg, or written from rax, if it is known;
    // else to `unknown`. r8 and r9 are lost.
    void knownCell(const Reg64& reg, bool read, Label& unknown);

    // ---- Far cells (the stubs, emitted once each where some code calls them) ----
    // Reads the cell at rcx into reg (rax or rdx).
    std::shared_ptr<Label> readStub(const Reg64& reg);
    // Writes rax into the cell at rcx.
    std::shared_ptr<Label> writeStub();
    // With the FarView in r8: where the far cell at rcx lives into r9, when
    // it is at its key's home slot, or in a block there (`unmade` if the
    // block has not created it: it holds 0); to `free` when no cell of its
    // key is anywhere, to `elsewhere` when the memory must look further.
    // rax and rdx are lost.
    void locate(Label& free, Label& unmade, Label& elsewhere);
    // Notes the cell located, in r9, as known (FarView::known), unless
    // writes must go through the memory; rdx is lost.
    void remember();
    // rdx: the offset of the home slot of `key` (rax, or not rdx) in the
    // table at `table` in the FarView in r8; rax is lost.
    void homeSlot(int table, const Reg64& key);
    // Calls farRead or farWrite with the address in rcx (and the word in
    // rax); its result in r8, every other register as it was.
    void callOut(void* function, bool write);
    // ---- Cells: copied, one array; shared, through the page tables ----
    // (r8 and r9 are free for that; each operand is used at once.) Given a
    // `before`, the cell is to be written: in the shared layout only in a
    // page the machine owns, a write to any other being the interpreter's
    // (it copies the page).

    // The cell at a fixed address (below directReach).
    Xbyak::Address fixedCell(std::uint64_t address, ExitBefore* before = nullptr);
    // The cell at rcx (checked below the high-water mark).
    Xbyak::Address cellAtRcx(ExitBefore* before = nullptr);
    // The page in r8 is the machine's own, or the instruction is left to
    // the interpreter.
    void ownedOr(ExitBefore& before);

    // The value of parameter i into reg (rcx is free to use).
    void value(const Reg64& reg, const Piece& p, int i, ExitBefore& before);

    // Parameter i's word, if it is immediate and fits the 32 bits (sign
    // extended) of an operand of the processor's instruction.
    static std::optional<std::int32_t> smallImmediate(const Piece& p, int i);

    // Stores rax into the region's own cell at `address` and, if that
    // changed it, leaves the region just after the instruction.
    void storeOwn(std::uint64_t address, Word next, ExitBefore& before) { storeOwnCell(fixedCell(address, &before), next); }
    // The same for the cell at `target`.
    void storeOwnCell(const Xbyak::Address& target, Word next);
    // Stores rax into `target`, a relative cell whose address is in
    // `address`; as storeOwnCell, out of line, where that is one of the
    // region's own cells. `scratch` is free to use.
    void storeRelative(const Xbyak::Address& target, const Reg64& address, const Reg64& scratch, Word next);

    // Stores rax into the cell of parameter i.
    void store(const Piece& p, int i, ExitBefore& before);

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
    // destination, in the region if it has code for it there (for one in
    // rax, only at the entry, through its check: `entered_`).
    void taken(const Piece& p, bool fixed, Word destination);

    // The code of one instruction.
    void piece(const Piece& p);

    // ---- Ports (port regions: ports_x86.cpp) --------------------------------

    // A port operation completed: the run's start past it, ahead of the
    // router, with the work left now.
    void completed(const Piece& p);

    // Out of line: stops at the port instruction, its word or cell in rdx.
    std::shared_ptr<Label> stopAtPort(const Piece& p, Label& exit);

    // Takes the queued word into its cell, if there is one and the cell is
    // the machine's already (taking memory is the router's run's).
    void input(const Piece& p);

    // Boxes the word, unless a word is queued (the router wants it taken
    // first) or the box is full.
    void output(const Piece& p, ExitBefore& before);

    const Region& region_;
    const bool shared_;
    const Plan& plan_;  // the pieces and what region building found of them
    const PortLayout& ports_;  // port regions: where the port record's fields lie
    const bool twoCopies_;      // guarded(plan_)
    bool checkedCopy_ = false;  // the second copy is being emitted
    std::size_t current_ = 0;  // the piece being emitted
    std::vector<std::unique_ptr<Label>> starts_[2];  // each piece's code, in each copy
    std::shared_ptr<Label> readStubs_[2], writeStub_;  // into rax, into rdx; null: not emitted
    std::vector<std::function<void()>> later_;
    Label exitInterpret_, exitSpent_, exitInput_, exitOutput_;
    Label entered_;  // the code a run entering the region goes through, after the prologue
    Carried carried_, incoming_;  // left by the piece just emitted; by the one before this
    std::size_t pieceStart_ = 0;  // the code's size where this piece begins
};

}  // namespace jit::x86

#endif
