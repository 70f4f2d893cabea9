// cells_x86.cpp: the x86-64 code generator's reads and writes of cells:
// the two memory layouts, relative addresses and their checks, far cells
// (the known ones inline, the stubs), and stores.

#ifdef VMNET_COMPILER

#include <bit>

#include "jit/x86/emitter.hpp"

namespace jit::x86 {

namespace {

// Where FarView's fields lie, in bytes: its tables, and in a table.
constexpr int cellsAt = int(offsetof(FarView, cells)), blocksAt = int(offsetof(FarView, blocks));
constexpr int slotsAt = int(offsetof(FarView::Table, slots)), capacityAt = int(offsetof(FarView::Table, capacity)),
              multiplierAt = int(offsetof(FarView::Table, multiplier));
constexpr int knownAt = int(offsetof(FarView, known));
static_assert(sizeof(FarView::Known) == 16, "an entry of the known cells is found by shifting its index");
static_assert(std::has_single_bit(FarView::knownCells), "a key's entry is its low bits");

}  // namespace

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

void Emitter::knownFirst(const Reg64* into, ExitBefore& before, std::function<void()> dense) {
    auto back = std::make_shared<Label>();
    const bool read = into != nullptr;
    const Reg64 reg = read ? *into : rax;
    const auto stub = read ? readStub(reg) : writeStub();
    const auto rest = outOfLine([this, dense, stub, leave = before.handle(), back] {
        Label far;
        cmp(rcx, usedReg);
        jae(far, T_NEAR);
        dense();
        jmp(*back, T_NEAR);
        L(far);
        call(*stub);
        jc(*leave, T_NEAR);
        jmp(*back, T_NEAR);
    });
    knownCell(reg, read, *rest);
    L(*back);
}

void Emitter::knownCell(const Reg64& reg, bool read, Label& unknown) {
    mov(r8, qword[contextReg + int(offsetof(Context, far))]);
    mov(r9d, ecx);
    and_(r9d, FarView::knownCells - 1);
    shl(r9d, 4);
    cmp(qword[r8 + r9 + knownAt], rcx);
    jne(unknown, T_NEAR);
    mov(r9, qword[r8 + r9 + knownAt + 8]);
    if (read)
        mov(reg, qword[r9]);
    else
        mov(qword[r9], rax);
}

std::shared_ptr<Label> Emitter::beyondUsed(const Reg64* into, ExitBefore& before) {
    auto back = std::make_shared<Label>();
    const auto stub = into ? readStub(*into) : writeStub();
    const bool read = into != nullptr;
    const Reg64 reg = read ? *into : rax;
    const auto far = outOfLine([this, read, reg, stub, leave = before.handle(), back] {
        Label unknown;
        knownCell(reg, read, unknown);
        jmp(*back, T_NEAR);
        L(unknown);
        call(*stub);
        jc(*leave, T_NEAR);
        jmp(*back, T_NEAR);
    });
    cmp(rcx, usedReg);
    jae(*far, T_NEAR);
    return back;
}

// ---- Far cells ------------------------------------------------------------
// The stubs below are called from the code of an instruction with a cell's
// address in rcx, at or beyond the high-water mark; in a stub rsp is a
// multiple of 16 (the code's caller, the frame's six pushes and the call of
// the stub make it so), as a call out needs. They keep every
// register but r8 to r11, those they are said to set, and the flags; they
// return with the carry set where the instruction is the interpreter's: a
// dense cell beyond the mark, or a write that found no memory.


void Emitter::homeSlot(int table, const Reg64& key) {
    // As KeyTable::home: the key times the table's multiplier, as a
    // fraction of 2^64, times the capacity; in bytes, a slot being 16.
    mov(rax, key);
    imul(rax, qword[r8 + table + multiplierAt]);
    mul(qword[r8 + table + capacityAt]);
    shl(rdx, 4);
}

void Emitter::callOut(void* function, bool write) {
    for (const Reg64& r : {rax, rcx, rdx, rsi, rdi, r11}) push(r);  // six: rsp stays aligned
    mov(rdi, qword[contextReg + int(offsetof(Context, memory))]);
    mov(rsi, rcx);
    if (write) mov(rdx, rax);
    mov(rax, reinterpret_cast<std::uintptr_t>(function));
    call(rax);
    mov(r8, rax);
    for (const Reg64& r : {r11, rdi, rsi, rdx, rcx, rax}) pop(r);
}

void Emitter::locate(Label& free, Label& unmade, Label& elsewhere) {
    Label inBlocks, found, located;
    mov(r9, qword[r8 + blocksAt + slotsAt]);
    test(r9, r9);
    jnz(inBlocks, T_NEAR);
    mov(r9, qword[r8 + cellsAt + slotsAt]);
    test(r9, r9);
    jz(free, T_NEAR);  // no far cell at all
    homeSlot(cellsAt, rcx);
    cmp(qword[r9 + rdx], rcx);
    je(found, T_NEAR);
    cmp(qword[r9 + rdx], 0);
    je(free, T_NEAR);
    jmp(elsewhere, T_NEAR);  // another key at its home: the rest of the probe
    L(inBlocks);
    mov(rax, rcx);
    shr(rax, FarView::blockShift);
    homeSlot(blocksAt, rax);
    mov(rax, rcx);
    shr(rax, FarView::blockShift);
    cmp(qword[r9 + rdx], rax);
    jne(elsewhere, T_NEAR);  // another block there, or none (the cell may be a single one)
    mov(r9, qword[r9 + rdx + 8]);
    mov(eax, ecx);
    and_(eax, (1 << FarView::blockShift) - 1);
    bt(dword[r9 + FarView::madeOffset], eax);
    lea(r9, ptr[r9 + rax * 8]);
    jnc(unmade, T_NEAR);
    jmp(located, T_NEAR);
    L(found);
    lea(r9, ptr[r9 + rdx + 8]);
    L(located);
}

void Emitter::remember() {
    Label done;
    cmp(qword[r8 + int(offsetof(FarView, plainStores))], 0);
    je(done, T_NEAR);
    mov(edx, ecx);
    and_(edx, FarView::knownCells - 1);
    shl(edx, 4);
    mov(qword[r8 + rdx + knownAt], rcx);
    mov(qword[r8 + rdx + knownAt + 8], r9);
    L(done);
}

std::shared_ptr<Label> Emitter::readStub(const Reg64& reg) {
    const bool intoRax = reg == rax;
    auto& stub = readStubs_[intoRax ? 0 : 1];
    if (stub) return stub;
    stub = outOfLine([this, reg, intoRax] {
        const Reg64& other = intoRax ? rdx : rax;
        const Reg64& saved = intoRax ? r11 : r10;  // other's
        Label dense, free, unmade, call;
        cmp(rcx, qword[contextReg + int(offsetof(Context, farFrom))]);
        jb(dense, T_NEAR);
        mov(r8, qword[contextReg + int(offsetof(Context, far))]);
        mov(r10, rax);
        mov(r11, rdx);
        locate(free, unmade, call);
        remember();
        L(unmade);  // (holds 0)
        mov(reg, qword[r9]);
        mov(other, saved);
        clc();
        ret();
        L(free);  // never written, or written 0
        mov(other, saved);
        xor_(reg.cvt32(), reg.cvt32());
        ret();
        L(call);
        mov(rax, r10);
        mov(rdx, r11);
        callOut(reinterpret_cast<void*>(&farRead), false);
        mov(reg, r8);
        clc();
        ret();
        L(dense);
        stc();
        ret();
    });
    return stub;
}

std::shared_ptr<Label> Emitter::writeStub() {
    if (writeStub_) return writeStub_;
    writeStub_ = outOfLine([this] {
        Label leave, call, restored;
        cmp(rcx, qword[contextReg + int(offsetof(Context, farFrom))]);
        jb(leave, T_NEAR);
        mov(r8, qword[contextReg + int(offsetof(Context, far))]);
        cmp(qword[r8 + int(offsetof(FarView, plainStores))], 0);
        je(call, T_NEAR);
        mov(r10, rax);
        mov(r11, rdx);
        // A new cell, or one of a block not yet created (counted as it is
        // made), is the memory's.
        locate(restored, restored, restored);
        remember();
        mov(qword[r9], r10);
        mov(rax, r10);
        mov(rdx, r11);
        clc();
        ret();
        L(restored);
        mov(rax, r10);
        mov(rdx, r11);
        L(call);
        callOut(reinterpret_cast<void*>(&farWrite), true);
        test(r8b, r8b);
        jz(leave, T_NEAR);
        clc();
        ret();
        L(leave);
        stc();
        ret();
    });
    return writeStub_;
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
    case Mode::relative: {
        const bool checked = checkedCopy_ || plan_.checked[current_];
        if (!checked && !shared_) {
            mov(reg, qword[cellsReg + rbReg * 8 + std::int32_t(w * 8)]);
            break;
        }
        relative(rcx, w);
        if (checkedCopy_) {
            knownFirst(&reg, before, [this, reg] { mov(reg, cellAtRcx()); });
            break;
        }
        const auto back = checked ? beyondUsed(&reg, before) : nullptr;
        mov(reg, cellAtRcx());
        if (back) L(*back);
        break;
    }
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
        if (checkedCopy_) {
            before.handle();  // one exit for the copy below and this
            knownFirst(nullptr, before, [this, next, copy = before]() mutable {
                storeRelative(cellAtRcx(&copy), rcx, rdx, next);
            });
        } else {
            const auto back = plan_.checked[current_] ? beyondUsed(nullptr, before) : nullptr;
            storeRelative(cellAtRcx(&before), rcx, rdx, next);
            if (back) L(*back);
        }
        carry(Mode::relative, w);
        break;
    }
    }
}

}  // namespace jit::x86

#endif
