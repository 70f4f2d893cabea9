// cells_x86.cpp: the x86-64 code generator's reads and writes of cells:
// the two memory layouts, relative addresses and their checks, and stores.

#ifdef VMNET_COMPILER

#include "jit/x86/emitter.hpp"

namespace jit::x86 {

void Emitter::relative(const Reg64& reg, Word w) {
    if (fitsInt32(w)) {
        lea(reg, ptr[rbReg + std::int32_t(w)]);
    } else {
        mov(reg, std::uint64_t(w));
        add(reg, rbReg);
    }
}

void Emitter::checkUsed(ExitBefore& before) {
    cmp(rcx, usedReg);
    jae(before.label(), T_NEAR);
}

Xbyak::Address Emitter::fixedCell(std::uint64_t address, ExitBefore* before) {
    if (!shared_) return qword[cellsReg + std::int32_t(address * sizeof(Word))];
    mov(r8, qword[(before ? ownReg : cellsReg) + std::int32_t(Pages::page(address) * sizeof(Word))]);
    if (before) ownedOr(*before);
    return qword[r8 + std::int32_t(Pages::offset(address) * sizeof(Word))];
}

Xbyak::Address Emitter::cellAtRcx(ExitBefore* before) {
    if (!shared_) return qword[cellsReg + rcx * 8];
    mov(r8, rcx);
    shr(r8, Pages::shift);
    mov(r8, qword[(before ? ownReg : cellsReg) + r8 * 8]);
    if (before) ownedOr(*before);
    mov(r9, rcx);
    and_(r9, std::uint32_t(Pages::mask));
    return qword[r8 + r9 * 8];
}

void Emitter::ownedOr(ExitBefore& before) {
    test(r8, r8);
    jz(before.label(), T_NEAR);
}

void Emitter::value(const Reg64& reg, const Piece& p, int i, ExitBefore& before) {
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
        if (!plan_.checked[current_] && !shared_) {
            mov(reg, qword[cellsReg + rbReg * 8 + std::int32_t(w * 8)]);
            break;
        }
        relative(rcx, w);
        if (plan_.checked[current_]) checkUsed(before);
        mov(reg, cellAtRcx());
        break;
    }
}

std::optional<std::int32_t> Emitter::smallImmediate(const Piece& p, int i) {
    if (modeOf(p, i) != Mode::immediate || !fitsInt32(p.param[i])) return std::nullopt;
    return std::int32_t(p.param[i]);
}

void Emitter::storeOwnCell(const Xbyak::Address& target, Word next) {
    Label same;
    cmp(target, rax);
    je(same, T_NEAR);
    mov(target, rax);
    mov(rax, std::uint64_t(next));
    jmp(exitInterpret_, T_NEAR);
    L(same);
}

void Emitter::storeRelative(const Xbyak::Address& target, const Reg64& address, const Reg64& scratch, Word next) {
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

void Emitter::store(const Piece& p, int i, ExitBefore& before) {
    const Word next = plus(p.at, p.length);
    const Word w = p.param[i];
    switch (modeOf(p, i)) {
    case Mode::immediate:
        storeOwn(std::uint64_t(plus(p.at, i + 1)), next, before);
        carry(Mode::direct, plus(p.at, i + 1));
        break;
    case Mode::direct:
        if (inRegion(std::uint64_t(w)) && !region_.loads(w))
            storeOwn(std::uint64_t(w), next, before);
        else
            mov(fixedCell(std::uint64_t(w), &before), rax);
        carry(Mode::direct, w);
        break;
    case Mode::relative: {
        relative(rcx, w);
        if (plan_.checked[current_]) checkUsed(before);
        storeRelative(cellAtRcx(&before), rcx, rdx, next);
        carry(Mode::relative, w);
        break;
    }
    }
}

}  // namespace jit::x86

#endif
