// run_kinds.hpp: the interpreter's kinds of run (interpret.hpp), each a
// policy type saying what its loop does and carrying the notes it keeps.
//
// `Fast` counts the work of each run of instructions at the jump (or run
// over zero cells) that ends it, `Metered` counts every step, and `Watched`
// counts like `Fast` and also looks for an endless loop at each jump. The
// counted kinds also count the instructions executed (Machine::steps).
// `FastPorts` is `Fast` that also goes on at ports (Machine::goOnAtPorts): a
// loop of its own, used for the start of a run only, so that the code for
// going on does not slow the loop a long run spends its time in.
// `Recorded` is `Fast` that also notes what the run reads and writes, for a
// memo of an idle run: on the generic path only, so that every cell it
// reads is seen, and for a short stretch at most.
//
// `Debugged` and `DebuggedWatched` are the counted kinds that also tell a
// debugger (step_hook.hpp) before each instruction, on the generic path:
// chosen in place of FastCounted and WatchedCounted for a machine with a
// hook, so that the watch for endless loops goes on exactly as it would.
//
// A new kind is one more type here with its flags and notes, an instance
// in one of the interpret_*.cpp files, and the place in machine.cpp that
// chooses it. Notes live apart from the loop's registers, so that the fast
// kinds' record stays small enough for the compiler to keep in registers.
#pragma once

#include <cstdint>

#include "isa/ops.hpp"
#include "vm/idle_memo.hpp"
#include "vm/loop_watch.hpp"

namespace interp {

// What every kind says, false unless it says otherwise.
struct Kind {
    static constexpr bool metered = false;  // the allowance counts steps, not work
    static constexpr bool watches = false;  // looks for endless loops at each jump
    static constexpr bool counts = false;   // counts instructions and changed cells
    static constexpr bool atPorts = false;  // goes on at port operations whose outcome is known
    static constexpr bool records = false;  // notes what it reads and writes for a memo
    static constexpr bool debugged = false; // tells the machine's hook before each instruction
    // Whether the loop goes on at the instruction `op` where it would stop.
    static constexpr bool goesOnAt(Op) { return false; }
    struct Notes {};
};

// The notes of the kinds that watch: the writes that changed a cell and the
// print of them since the window's start (LoopWatch), and the journal.
struct WatchNotes {
    std::uint64_t writes, print;
    Journal* journal;
};

struct Fast : Kind {};

struct Metered : Kind {
    static constexpr bool metered = true;
};

struct Watched : Kind {
    static constexpr bool watches = true;
    struct Notes : WatchNotes {};
};

struct FastCounted : Kind {
    static constexpr bool counts = true;
    struct Notes {
        std::uint64_t changes;  // the writes that changed a cell
    };
};

struct WatchedCounted : Kind {
    static constexpr bool watches = true;
    static constexpr bool counts = true;
    struct Notes : WatchNotes {
        std::uint64_t changes;
    };
};

struct FastPorts : Kind {
    static constexpr bool atPorts = true;
    static constexpr bool goesOnAt(Op op) { return op == Op::in || op == Op::out; }
    // Past a port operation completed in the loop, the run is ahead of the
    // router, where no new memory may be taken; the allowance unspent just
    // after the last such operation.
    struct Notes {
        bool ahead;
        std::uint64_t leftAtPort;
    };
};

struct Recorded : Kind {
    static constexpr bool records = true;
    struct Notes {
        IdleMemo* memo;  // what the run reads and writes
    };
};

struct Debugged : FastCounted {
    static constexpr bool debugged = true;
};

struct DebuggedWatched : WatchedCounted {
    static constexpr bool debugged = true;
};

}  // namespace interp
