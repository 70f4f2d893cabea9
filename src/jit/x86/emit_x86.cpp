// emit_x86.cpp: the compiler's code generator for x86-64: a region's code
// into memory of its own, and the frame and exits every region's code has.
// Built only where the assembler (Xbyak, header-only) is found; elsewhere
// emit() compiles nothing and every machine is interpreted.

#include "jit/emit.hpp"

#ifndef VMNET_COMPILER

namespace jit {
bool emit(Region&, const Plan&, const PortLayout&) { return false; }
void releaseCode(Region&) {}
}  // namespace jit

#else

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <new>

#include "jit/x86/emitter.hpp"
#include "mem/budget.hpp"

namespace jit::x86 {

Emitter::Emitter(std::size_t size, void* at, const Region& region, const Plan& plan, const PortLayout& ports)
    : CodeGenerator(size, at), region_(region), shared_(region.shared), plan_(plan), ports_(ports),
      twoCopies_(guarded(plan)) {
    const std::vector<Piece>& pieces = plan.pieces;
    for (auto& starts : starts_)
        for (std::size_t k = 0; k < pieces.size(); ++k) starts.push_back(std::make_unique<Label>());
    prologue();
    L(entered_);
    guard(pieces.size(), plan.entry);
    if (plan.entry != 0) jmp(*starts_[0][plan.entry], T_NEAR);
    copy(false);
    if (twoCopies_) copy(true);
    for (std::size_t k = 0; k < later_.size(); ++k) later_[k]();  // by index: one may add another
    epilogue();
}

bool Emitter::guarded(const Plan& plan) {
    return std::any_of(plan.stretchAt.begin(), plan.stretchAt.end(),
                       [](const Stretch& s) { return s.small && s.any; });
}

void Emitter::copy(bool checked) {
    const std::vector<Piece>& pieces = plan_.pieces;
    checkedCopy_ = checked;
    carried_ = {};
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        L(start(k));
        current_ = k;
        // What the piece before left in rax, if it falls through into
        // this one with nothing emitted after its store.
        incoming_ = !plan_.jumpedTo[k] && carried_.at == getSize() ? carried_ : Carried{};
        carried_ = {};
        pieceStart_ = getSize();
        piece(pieces[k]);
    }
    // Past the last piece (even one that always jumps, if it jumps to
    // the cell after it): what the interpreter does.
    mov(rax, std::uint64_t(plus(pieces.back().at, pieces.back().length)));
    jmp(exitInterpret_, T_NEAR);
}

void Emitter::guard(std::size_t from, std::size_t resume) {
    const Stretch& stretch = plan_.stretchAt[from];
    if (!stretch.small || !stretch.any) return;
    // (A stretch reaches a piece, so the one it resumes at exists.)
    if (!checkedCopy_) {
        // Either end at or beyond the mark: the checked copy goes on.
        Label& checked = *starts_[1][resume];
        lea(rcx, ptr[rbReg + stretch.lowest]);
        cmp(rcx, usedReg);
        jae(checked, T_NEAR);
        lea(rcx, ptr[rbReg + stretch.highest]);
        cmp(rcx, usedReg);
        jae(checked, T_NEAR);
        return;
    }
    // Both below it: back to the unchecked copy.
    Label stay;
    lea(rcx, ptr[rbReg + stretch.lowest]);
    cmp(rcx, usedReg);
    jae(stay, T_NEAR);
    lea(rcx, ptr[rbReg + stretch.highest]);
    cmp(rcx, usedReg);
    jb(*starts_[0][resume], T_NEAR);
    L(stay);
}

void Emitter::prologue() {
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
    mov(allowanceReg, qword[contextReg + int(offsetof(Context, allowance))]);
    if (region_.ports) mov(portsReg, qword[contextReg + int(offsetof(Context, ports))]);
}

void Emitter::epilogue() {
    Label restore;
    for (const Exit exit : {Exit::interpret, Exit::allowanceSpent, Exit::input, Exit::output}) {
        L(exit == Exit::interpret ? exitInterpret_
          : exit == Exit::allowanceSpent ? exitSpent_
          : exit == Exit::input     ? exitInput_
                                    : exitOutput_);
        if (exit == Exit::input || exit == Exit::output) mov(qword[contextReg + int(offsetof(Context, port))], rdx);
        mov(qword[contextReg + int(offsetof(Context, ip))], rax);
        mov(qword[contextReg + int(offsetof(Context, rb))], rbReg);
        mov(qword[contextReg + int(offsetof(Context, landing))], landingReg);
        mov(qword[contextReg + int(offsetof(Context, allowance))], allowanceReg);
        mov(eax, std::uint32_t(exit));
        jmp(restore, T_NEAR);
    }
    L(restore);
    for (const Reg64& r : {r15, r14, r13, r12, rbp, rbx}) pop(r);
    ret();
}

std::shared_ptr<Label> Emitter::outOfLine(std::function<void()> code) {
    auto label = std::make_shared<Label>();
    later_.push_back([this, label, code] {
        L(*label);
        code();
    });
    return label;
}

std::shared_ptr<Label> Emitter::leaveAt(Word at) {
    return outOfLine([this, at] {
        mov(rax, std::uint64_t(at));
        jmp(exitInterpret_, T_NEAR);
    });
}

}  // namespace jit::x86

namespace jit {

using x86::Emitter;

bool emit(Region& region, const Plan& plan, const PortLayout& ports) {
    // A box entry is found by shifting its index.
    if (region.ports && !std::has_single_bit(std::uint32_t(ports.entryBytes))) return false;
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t copies = Emitter::guarded(plan) ? 2 : 1;
    const std::size_t size = (copies * plan.pieces.size() * tuning::pieceBytes + 2048 + page - 1) / page * page;
    // Counted with the machines' memory: the interpreter runs where there
    // is no room for code.
    if (!budget::take(size)) return false;
    void* const at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
        budget::give(size);
        return false;
    }
    try {
        Emitter code(size, at, region, plan, ports);
        // Written, now executable: never both at once.
        if (mprotect(at, size, PROT_READ | PROT_EXEC) != 0) throw std::bad_alloc();
        region.code = reinterpret_cast<Code>(at);
        region.codeBytes = size;
        return true;
    } catch (...) {  // Xbyak's errors (code beyond the room), or no protection
        munmap(at, size);
        budget::give(size);
        return false;
    }
}

void releaseCode(Region& region) {
    if (!region.code) return;
    munmap(reinterpret_cast<void*>(region.code), region.codeBytes);
    budget::give(region.codeBytes);
    region.code = nullptr;
}

}  // namespace jit

#endif
