// instructions_x86.cpp: the x86-64 code generator's code for each
// instruction, and for a jump taken (the work it counts, where it goes on).

#ifdef VMNET_COMPILER

#include "jit/x86/emitter.hpp"

namespace jit::x86 {

void Emitter::taken(const Piece& p, bool fixed, Word destination) {
    const auto spend = [this, fixed, destination] {
        if (fixed) mov(rax, std::uint64_t(destination));
        jmp(exitSpent_, T_NEAR);
    };
    auto counted = std::make_shared<Label>();
    // A short run's work is one; a long one's, one more per 64 cells.
    const auto spentOne = outOfLine([this, spend] {
        dec(allowanceReg);
        spend();
    });
    const auto longRun = outOfLine([this, spend, counted] {
        Label spent;
        shr(rcx, 6);
        inc(rcx);
        cmp(rcx, allowanceReg);
        jae(spent, T_NEAR);
        sub(allowanceReg, rcx);
        jmp(*counted, T_NEAR);
        L(spent);
        sub(allowanceReg, rcx);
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
    cmp(allowanceReg, 1);
    jbe(*spentOne, T_NEAR);
    dec(allowanceReg);
    L(*counted);
    const auto there = fixed ? plan_.index.find(destination) : plan_.index.end();
    if (there != plan_.index.end()) {
        jmp(start(there->second), T_NEAR);
        return;
    }
    if (fixed) {
        mov(rax, std::uint64_t(destination));
    } else {
        // A destination read from a cell (a loaded operand among them) that
        // is the region's entry goes on there, through the entry's check of
        // the relative cells, as a run entering the region from outside:
        // the analyses know of no such jump.
        mov(rcx, std::uint64_t(plan_.pieces[plan_.entry].at));
        cmp(rax, rcx);
        je(entered_, T_NEAR);
    }
    jmp(exitInterpret_, T_NEAR);
}

void Emitter::piece(const Piece& p) {
    ExitBefore before(*this, p.at);
    switch (p.ins.op) {
    case Op::nop:  // a cell not 0: nothing
        break;
    case Op::add:
    case Op::mul:
        value(rax, p, 0, before);
        if (const auto b = smallImmediate(p, 1)) {
            if (p.ins.op == Op::add)
                add(rax, *b);
            else
                imul(rax, rax, *b);
        } else {
            value(rdx, p, 1, before);
            if (p.ins.op == Op::add)
                add(rax, rdx);
            else
                imul(rax, rdx);
        }
        store(p, 2, before);
        break;
    case Op::lt:
    case Op::eq:
        value(rax, p, 0, before);
        if (const auto b = smallImmediate(p, 1)) {
            cmp(rax, *b);
        } else {
            value(rdx, p, 1, before);
            cmp(rax, rdx);
        }
        if (p.ins.op == Op::lt)
            setl(al);
        else
            sete(al);
        movzx(eax, al);
        store(p, 2, before);
        break;
    case Op::jnz:
    case Op::jz: {
        Label notTaken;
        if (!alwaysJumps(p)) {
            value(rax, p, 0, before);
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
            value(rax, p, 1, before);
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
            value(rax, p, 0, before);
            add(rbReg, rax);
        }
        guard(current_, current_ + 1);  // the base moved: a stretch begins
        break;
    case Op::in:
        input(p);
        break;
    case Op::out:
        output(p, before);
        break;
    default:  // not compiled (see compiled())
        jmp(before.label(), T_NEAR);
        break;
    }
}

}  // namespace jit::x86

#endif
