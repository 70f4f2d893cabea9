// ports_x86.cpp: the x86-64 code generator's inputs and outputs, compiled
// in port regions: completing one where its outcome is known.

#ifdef VMNET_COMPILER

#include <bit>

#include "jit/x86/emitter.hpp"

namespace jit::x86 {

// As the interpreter's loop that goes on at ports does them
// (its goOnAtPort): a completed one moves ip and the run's start past
// it and marks the run ahead of the router, with the work left.

void Emitter::completed(const Piece& p) {
    mov(landingReg, std::uint64_t(plus(p.at, p.length)));
    mov(byte[contextReg + int(offsetof(Context, ahead))], 1);
    mov(qword[contextReg + int(offsetof(Context, allowanceAtPort))], allowanceReg);
}

std::shared_ptr<Label> Emitter::stopAtPort(const Piece& p, Label& exit) {
    return outOfLine([this, at = p.at, &exit] {
        mov(rax, std::uint64_t(at));
        jmp(exit, T_NEAR);
    });
}

void Emitter::input(const Piece& p) {
    // Every check that fails stops at the input, its cell's address in rdx.
    ExitBefore none(*this, stopAtPort(p, exitInput_));
    const bool relativeCell = p.ins.m1 == Mode::relative;
    const std::uint64_t address = p.ins.m1 == Mode::immediate ? std::uint64_t(plus(p.at, 1)) : std::uint64_t(p.param[0]);
    if (relativeCell) {
        relative(rcx, p.param[0]);
        mov(rdx, rcx);
    } else {
        mov(rdx, address);
    }
    cmp(byte[portsReg + ports_.hasQueued], 0);
    je(none.label(), T_NEAR);
    if (relativeCell) checkUsed(none);
    const Xbyak::Address target = relativeCell ? cellAtRcx(&none) : fixedCell(address, &none);
    mov(rax, qword[portsReg + ports_.queued]);
    mov(byte[portsReg + ports_.hasQueued], 0);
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

void Emitter::output(const Piece& p, ExitBefore& before) {
    value(rdx, p, 0, before);
    const auto atOutput = stopAtPort(p, exitOutput_);
    cmp(byte[portsReg + ports_.hasQueued], 0);
    jne(*atOutput, T_NEAR);
    movzx(ecx, byte[portsReg + ports_.boxed]);
    cmp(ecx, ports_.boxSize);
    je(*atOutput, T_NEAR);
    shl(ecx, std::countr_zero(std::uint32_t(ports_.entryBytes)));
    mov(qword[portsReg + rcx + ports_.box + ports_.entryWord], rdx);
    if (fitsInt32(p.at)) {
        mov(qword[portsReg + rcx + ports_.box + ports_.entryAt], std::int32_t(p.at));
    } else {
        mov(rax, std::uint64_t(p.at));
        mov(qword[portsReg + rcx + ports_.box + ports_.entryAt], rax);
    }
    inc(byte[portsReg + ports_.boxed]);
    completed(p);
}

}  // namespace jit::x86

#endif
