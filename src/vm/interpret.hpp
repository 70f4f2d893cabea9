// interpret.hpp: the interpreter loop, included by the files that
// instantiate it for each way of counting and each memory layout.
//
// Its state is one record, Regs, held in locals of the loop and passed by
// reference only to inlined code, so that the compiler keeps it in machine
// registers; in the Machine object, any store into memory could alias it and
// every access would reload it. It is written back at two named points:
// syncUsed, before the memory is asked about itself, and saveState, when the
// loop stops. Each operation's effect is in `step`, which reads like the
// instruction table of ops.hpp.
#pragma once

#include <algorithm>
#include <optional>

#include "config.hpp"
#include "isa/decode.hpp"
#include "vm/interpreter.hpp"
#include "isa/ops.hpp"
#include "tuning.hpp"

// The step and its helpers are small and used by every handler: the compiler
// must not leave them as calls.
#define VMNET_INLINE __attribute__((always_inline)) inline

namespace interp {

using Layout = Memory::Layout;
// What a step returns when the loop goes on: not one of Why's values, so
// that no run can stop for it.
inline constexpr Why goOn = Why(0);

struct Regs {
    Word ip;
    Word rb;
    Word port;               // an input's target address, or an output's word
    Word landing;            // where the run of instructions since the last jump began
    // The view of the dense cells (Memory::Dense), field by field, so that
    // each stays in a register of its own; dense() below puts it together.
    std::uint64_t used;      // the dense cells' high-water mark
    std::uint64_t fetchEnd;  // used - 3: an instruction that starts below it ends below used
    const Word* code;        // the instruction's cells, when it is fetchable
    Word* cells;
    const Word* const* pages;
    Word* const* own;
    Memory* mem;

    VMNET_INLINE Memory::Dense dense() const { return {cells, pages, own, used}; }
};

VMNET_INLINE Regs loadState(MachineState& m) {
    const Memory::Dense d = m.mem.dense();
    return {m.ip, m.rb, 0, m.ip, d.used, d.used - 3, nullptr, d.cells, d.pages, d.own, &m.mem};
}

VMNET_INLINE void syncUsed(const Regs& r) { r.mem->setUsed(r.used); }

// ---- Memory, as the fast path sees it -----------------------------------
// It covers the dense cells below the high-water mark (and in the shared
// layout, for writes, the pages the machine owns already); the rest goes
// through Memory.

template <Layout layout>
VMNET_INLINE Word load(const Regs& r, Word addr) {
    const auto u = std::uint64_t(addr);
    if (u >= r.used) return r.mem->readBeyond(addr);
    return r.dense().read<layout>(u);
}

// Whether the fast path of store would write the cell at u (below the
// high-water mark, and in the shared layout in a page the machine owns).
// For going on at ports, where no new memory may be taken.
template <Layout layout>
VMNET_INLINE bool ownsCell(const Regs& r, std::uint64_t u) {
    if (u >= r.used) return false;
    return r.dense().owns<layout>(u);
}
// That cell, where ownsCell says it is.
template <Layout layout>
VMNET_INLINE Word* ownedCell(const Regs& r, std::uint64_t u) {
    return r.dense().owned<layout>(u);
}

// False when memory has run out.
template <Layout layout>
VMNET_INLINE bool store(Regs& r, Word addr, Word value) {
    const auto u = std::uint64_t(addr);
    if (u < r.used) {
        if constexpr (layout == Layout::copied) {
            *r.dense().owned<layout>(u) = value;
            return true;
        } else if (r.dense().owns<layout>(u)) {
            *r.dense().owned<layout>(u) = value;
            return true;
        }
    }
    const std::uint64_t next = r.mem->writeBeyond(addr, value, r.used);
    if (next == 0) return false;
    r.used = next;
    r.fetchEnd = next - 3;
    return true;
}

// Whether the instruction at ip lies wholly below the high-water mark (and
// in the shared layout, in one page); if so, r.code points at its cells.
template <Layout layout>
VMNET_INLINE bool fetchable(Regs& r) {
    const auto u = std::uint64_t(r.ip);
    if (u >= r.fetchEnd || !r.dense().together<layout>(u, maxParams + 1)) return false;
    r.code = r.dense().at<layout>(u);
    return true;
}

// ---- One instruction ----------------------------------------------------

// A cell read by an instruction, its own cells included: a recorded run
// notes it.
template <Layout layout, class Kind>
VMNET_INLINE Word read(const Regs& r, typename Kind::Notes& n, Word addr) {
    const Word word = load<layout>(r, addr);
    if constexpr (Kind::records) n.memo->noteRead(addr, word);
    return word;
}

// The word of parameter i, and the address it resolves to. `dense` says
// whether the instruction is fetchable, and then r.code holds its cells
// (never in a recorded run).
template <bool dense, Layout layout, class Kind>
VMNET_INLINE Word param(const Regs& r, typename Kind::Notes& n, int i) {
    if constexpr (dense) return r.code[i];
    return read<layout, Kind>(r, n, plus(r.ip, i));
}
template <bool dense, Layout layout, class Kind>
VMNET_INLINE Word paramAddr(const Regs& r, typename Kind::Notes& n, int i, Mode mode) {
    if (mode == Mode::immediate) return plus(r.ip, i);
    if (mode == Mode::relative) return plus(r.rb, param<dense, layout, Kind>(r, n, i));
    return param<dense, layout, Kind>(r, n, i);
}

// The word an instruction's parameter i stands for. An immediate one is
// the parameter's own cell, read straight from the instruction where it is
// fetchable (its cells are below the high-water mark); every other one is
// read where it points.
template <bool dense, Layout layout, class Kind>
VMNET_INLINE Word operand(const Regs& r, typename Kind::Notes& n, int i, Mode mode) {
    if (dense && mode == Mode::immediate) return r.code[i];
    return read<layout, Kind>(r, n, paramAddr<dense, layout, Kind>(r, n, i, mode));
}

// A write that fails leaves ip at the instruction. When watched, only writes
// that change a cell count (storing a cell's own word changes nothing), and
// each is noted in the print and, while there is room, the journal.
template <Layout layout, class Kind>
VMNET_INLINE bool write(Regs& r, typename Kind::Notes& n, Word addr, Word value) {
    if constexpr (Kind::watches || Kind::counts) {
        const Word old = load<layout>(r, addr);
        if (old != value) {
            if (!store<layout>(r, addr, value)) return false;
            if constexpr (Kind::counts) ++n.changes;
            if constexpr (Kind::watches) {
                ++n.writes;
                n.print += (std::uint64_t(value) - std::uint64_t(old)) * LoopWatch::printKey(addr);
                n.journal->note(addr, old);
            }
        }
        return true;
    }
    if constexpr (Kind::atPorts) {
        // A cell the machine has is written at once; any other only when
        // not ahead of the router, which takes no new memory. (Asked in
        // this order, the common write tests one bound, as store's does.)
        if (const auto u = std::uint64_t(addr); ownsCell<layout>(r, u)) {
            *ownedCell<layout>(r, u) = value;
            return true;
        }
        if (n.ahead) return false;
    }
    if constexpr (Kind::records) n.memo->noteWrite(addr);
    return store<layout>(r, addr, value);
}

// The instruction at ip. The modes are constants for a handler of its own
// and values read at run time on the generic path. Returns goOn, or
// why the loop must stop.
template <Op op, bool dense, Layout layout, class Kind>
VMNET_INLINE Why step(Regs& r, typename Kind::Notes& n, Mode m1, Mode m2, Mode m3) {
#define addr(i, mode) paramAddr<dense, layout, Kind>(r, n, i, mode)
#define value(i, mode) operand<dense, layout, Kind>(r, n, i, mode)
    if constexpr (op == Op::nop) {
        if (param<dense, layout, Kind>(r, n, 0) != 0) {
            r.ip = plus(r.ip, lengths[0]);
            return goOn;
        }
        // The search may build the far cells' index: not ahead of the
        // router, which takes no new memory (a pause, at the no-op). Nor
        // in a recorded run, which would have to note every cell passed.
        if constexpr (Kind::atPorts)
            if (n.ahead) return Why::allowanceSpent;
        if constexpr (Kind::records) {
            n.memo->full = true;
            return Why::allowanceSpent;
        }
        syncUsed(r);
        const std::optional<Word> next = r.mem->nextNonZero(r.ip);
        if (!next) return Why::onlyNoOps;
        r.ip = *next;  // the same as stepping over every zero cell between
        return goOn;
    } else if constexpr (op == Op::add || op == Op::mul) {
        const Word c = addr(3, m3);
        const Word a = value(1, m1);
        const Word b = value(2, m2);
        if (!write<layout, Kind>(r, n, c, op == Op::add ? plus(a, b) : times(a, b))) return Why::outOfMemory;
    } else if constexpr (op == Op::in) {
        r.port = addr(1, m1);
        return Why::input;
    } else if constexpr (op == Op::out) {
        r.port = value(1, m1);
        return Why::output;
    } else if constexpr (op == Op::jnz || op == Op::jz) {
        const Word a = value(1, m1);
        if ((a != 0) == (op == Op::jnz)) {
            r.ip = value(2, m2);
            return goOn;  // a taken jump does not advance
        }
    } else if constexpr (op == Op::lt || op == Op::eq) {
        const Word a = value(1, m1);
        const Word b = value(2, m2);
        if (!write<layout, Kind>(r, n, addr(3, m3), (op == Op::lt ? a < b : a == b) ? 1 : 0)) return Why::outOfMemory;
    } else if constexpr (op == Op::arb) {
        r.rb = plus(r.rb, value(1, m1));
    } else if constexpr (op == Op::halt) {
        return Why::halted;
    } else {
        static_assert(op == Op::bad, "every operation of ops.hpp has its effect here");
        return Why::badOpcode;
    }
    r.ip = plus(r.ip, paramCount(op) + 1);
    return goOn;
#undef addr
#undef value
}

// ---- Counting and watching ----------------------------------------------

// After a jump or a run over zero cells, which went on at r.ip rather than
// at `next`, the instruction after: counts the work of the run of
// instructions it ends (loop_watch.hpp), and when watching, compares
// the state with the one at the window's start. goOn, or why the loop
// must stop.
//
// The count is one for the jump and one more for every tuning::longRunCells
// cells of a long run: kept apart from the count itself, which a short run
// (nearly every one) only decrements, so that the jump's destination, just
// loaded, does not hold up the count. At the end of the allowance `unspent` goes
// below zero by what the last run went past it (modulo 2^64), so that the
// caller knows the work done exactly.
template <class Kind>
VMNET_INLINE Why transferred(Regs& r, const typename Kind::Notes& n, Word next, std::uint64_t& unspent, Word startIp,
                             Word startRb) {
    if constexpr (Kind::metered) return goOn;
    if (r.ip == next) return goOn;  // it fell through
    const std::uint64_t cells = std::uint64_t(next) - std::uint64_t(r.landing);
    r.landing = r.ip;
    std::uint64_t work = 1;
    if (cells > tuning::longRunCells) [[unlikely]] {
        // A branch, not a select: the count must not wait for the cells.
        asm("");
        work += cells / tuning::longRunCells;
    }
    if constexpr (Kind::watches) {
        if (r.ip == startIp && r.rb == startRb && n.print == 0) {
            // Back where the window began, and memory very likely as it was:
            // certainly when nothing changed, and by the journal otherwise.
            if (n.writes == 0) return Why::endlessLoop;
            if (n.journal->complete() && n.journal->holdsAgain(*r.mem)) return Why::endlessLoop;
        }
    }
    const bool spent = work >= unspent;
    unspent -= work;
    return spent ? Why::allowanceSpent : goOn;
}

// Going on at a port (FastPorts): completes the output or input at
// r.ip when its outcome is known, as finishPortOp would, and from the
// first one on bounds the run, which is now ahead of the router. `cut` is
// work taken off `unspent` for that bound: not done, so still the caller's.
template <Memory::Layout layout>
VMNET_INLINE bool goOnAtPort(MachineState& m, Regs& r, FastPorts::Notes& n, bool output, std::uint64_t& unspent,
                             std::uint64_t& cut) {
    if (output) {
        PortState& p = m.ports_;
        if (p.hasQueued || p.boxed == PortState::boxSize) return false;  // the router wants a word in first
        p.box[p.boxed++] = {r.port, r.ip};
    } else {
        if (!m.ports_.hasQueued) return false;
        const auto u = std::uint64_t(r.port);
        if (!ownsCell<layout>(r, u)) return false;  // it may need new memory: the router's run stores it
        *ownedCell<layout>(r, u) = m.ports_.queued;
        m.ports_.hasQueued = false;
    }
    r.ip = r.landing = plus(r.ip, 2);
    if (!n.ahead) [[unlikely]] {
        n.ahead = true;
        const std::uint64_t most = std::min(unspent, tuning::portsAheadWork);
        cut = unspent - most;
        unspent = most;
    }
    // A port operation is progress: the watch starts afresh from the last
    // one, once the loop stops (saveState), the work done before it
    // (allowance - leftAtPort - cut) counted off as the caller counts this
    // call's work off watch_.left.
    n.leftAtPort = unspent;
    return true;
}

// Built aligned to a page (the run kinds' files are compiled so, in
// CMakeLists.txt): the loop's speed depends on where its handlers fall
// relative to the processor's fetch blocks and predictor tables, so it
// starts at the same place in every build, whatever is linked before it.
// (An alignment attribute here is lost when the program is optimised
// across units.)
template <class Kind, Memory::Layout layout>
Why interpret(MachineState& m, std::uint64_t allowance, std::uint64_t* unspentOut) {
    Regs r = loadState(m);
    r.landing = m.landing_;
    typename Kind::Notes n{};
    if constexpr (Kind::atPorts) {
        n.ahead = m.resumed_.ahead;
        n.leftAtPort = m.resumed_.leftAtPort;
    }
    if constexpr (Kind::records) n.memo = &m.memo_;
    std::uint64_t steps = 0;  // counted runs: the instructions begun
    std::uint64_t unspent = allowance;  // steps (metered) or work (otherwise) still allowed
    Why why = goOn;
    // Watched: the window's start, and its journal of changes.
    const Word startIp = m.watch_.ip, startRb = m.watch_.rb;
    if constexpr (Kind::watches) {
        n.writes = m.watch_.writes;
        n.print = m.watch_.print;
        n.journal = &m.watch_.journal;
    }

    std::uint64_t cut = 0;  // fastPorts: work taken off `unspent` to bound the run ahead (goOnAtPort)

    // Dispatch: each handler ends by jumping straight to the handler of the
    // next instruction, so that the processor predicts each jump apart. The
    // whole instruction lies in the dense cells nearly always; otherwise
    // (near their end or beyond), and in a build with config::genericDispatch,
    // it is stepped on the generic path, with its modes read at run time.
#define VMNET_LABEL(op, m1, m2, m3) &&op##_##m1##_##m2##_##m3,
    static const void* const labels[] = {VMNET_HANDLERS(VMNET_LABEL)};
#undef VMNET_LABEL
    // Recorded: every cell read through `read`; debugged: one place that
    // tells the hook.
    constexpr bool generic = config::genericDispatch || Kind::records || Kind::debugged;
#define VMNET_DISPATCH()                                     \
    do {                                                     \
        if constexpr (Kind::counts) ++steps;                  \
        if constexpr (Kind::debugged) {                       \
            m.ip = r.ip;                                      \
            m.rb = r.rb;                                      \
            syncUsed(r);                                      \
            m.hook_->before(m.hookId_, m);                    \
        }                                                     \
        if constexpr (Kind::metered) {                 \
            if (unspent == 0) {                                 \
                why = Why::allowanceSpent;                        \
                goto stop;                                   \
            }                                                \
            --unspent;                                          \
        }                                                    \
        if (generic || !fetchable<layout>(r)) goto anywhere; \
        goto* labels[handlerOf(r.code[0])];                  \
    } while (false)
// One step, and for a jump or a no-op that may run over zero cells, its
// count (see transferred). The specialised handlers and the generic path
// both use it.
#define VMNET_STEP(op, m1, m2, m3, dense)                                              \
    {                                                                                  \
        const Word next = plus(r.ip, op == Op::nop ? 1 : 3);                           \
        why = step<op, dense, layout, Kind>(r, n, m1, m2, m3);                          \
        if (why != goOn) {                                                        \
            if constexpr (!Kind::goesOnAt(op)) goto stop;                                  \
            else if (!goOnAtPort<layout>(m, r, n, op == Op::out, unspent, cut)) goto stop; \
        }                                                                              \
        if constexpr (op == Op::nop || op == Op::jnz || op == Op::jz)                  \
            if ((why = transferred<Kind>(r, n, next, unspent, startIp, startRb)) != goOn) goto stop; \
    }
#define VMNET_HANDLER(op, m1, m2, m3) \
    op##_##m1##_##m2##_##m3 : VMNET_STEP(Op::op, Mode::m1, Mode::m2, Mode::m3, true) VMNET_DISPATCH();

    VMNET_DISPATCH();
    VMNET_HANDLERS(VMNET_HANDLER)

anywhere:
    switch (const Decoded ins = decode(read<layout, Kind>(r, n, r.ip)); ins.op) {
#define VMNET_ANY(op)                                     \
    case Op::op:                                          \
        VMNET_STEP(Op::op, ins.m1, ins.m2, ins.m3, false) \
        break;
        VMNET_EACH_OP(VMNET_ANY)
#undef VMNET_ANY
    }
    VMNET_DISPATCH();
#undef VMNET_HANDLER
#undef VMNET_STEP
#undef VMNET_DISPATCH

stop:  // saveState
    // Ahead of the router, the end of its bound or a write that needs new
    // memory is a pause: the rest of the run waits until it is needed.
    if constexpr (Kind::atPorts) {
        if (n.ahead && (why == Why::allowanceSpent || why == Why::outOfMemory)) why = Why::paused;
        unspent += cut;
        if (n.ahead) m.restartWatch(allowance + m.resumed_.before - n.leftAtPort - cut);
    }
    *unspentOut = unspent;
    // The instruction that stopped the run is counted when it completes: a
    // port operation once the router has done its part, a write that found
    // no memory if it is tried again and succeeds.
    if constexpr (Kind::counts) {
        m.steps_ += steps - (why == Why::input || why == Why::output || why == Why::outOfMemory);
        m.changes_ += n.changes;
    }
    if constexpr (Kind::watches) {
        m.watch_.writes = n.writes;
        m.watch_.print = n.print;
    }
    m.ip = r.ip;
    m.rb = r.rb;
    m.landing_ = Kind::metered ? r.ip : r.landing;  // metered runs count no work
    syncUsed(r);
    if (why == Why::input) {
        m.pending_ = MachineState::Pending::input;
        m.target_ = r.port;
    } else if (why == Why::output) {
        m.pending_ = MachineState::Pending::output;
        m.value_ = r.port;
    }
    return why;
}

}  // namespace interp
