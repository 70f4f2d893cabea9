// state.hpp: what the interpreter loop reads and writes of a machine: its
// registers and memory, the port operation it stopped at, and its records.
//
// Machine (machine.hpp) is built on this and decides how each run goes; the
// loop (interpret.hpp) sees only this, so that it knows nothing of the
// machine's ways of running.
#pragma once

#include <cstdint>

#include "image/image.hpp"
#include "isa/word.hpp"
#include "mem/memory.hpp"
#include "vm/idle_memo.hpp"
#include "vm/loop_watch.hpp"
#include "vm/ports.hpp"
#include "vm/step_hook.hpp"

struct MachineState {
    MachineState(const Image& init, Memory::Layout layout) : mem(init, layout) {}

    enum class Pending : std::uint8_t { none, input, output };

    Word ip = 0;
    Word rb = 0;
    // Its memory, which only its runs write (and Machine::write).
    Memory mem;

    Pending pending_ = Pending::none;  // the port instruction ip is at
    // Where the current run of instructions began (interp::Regs::landing):
    // kept between calls, so that a run stopped anywhere (at a jump, or at
    // a write that found no memory and is tried again) and resumed counts
    // its work exactly as an unbroken one.
    Word landing_ = 0;
    Word target_ = 0;  // pending input: where the word goes
    Word value_ = 0;   // pending output: the word given

    LoopWatch watch_;
    // Counted runs: the instructions executed and the writes that changed
    // a cell (Machine::countSteps).
    std::uint64_t steps_ = 0, changes_ = 0;
    // Going on at ports: the word queued for the next input and the box of
    // words given ahead of the router.
    PortState ports_;
    // The memo of an idle run, which recorded runs fill.
    IdleMemo memo_;
    // Where the loop that goes on at ports takes over from a port region's
    // code within one stretch (Machine::runPortsCompiled): whether the run
    // is ahead of the router, the work left at its last port operation,
    // and the work the code did. All zero for a stretch the loop runs from
    // its start.
    struct Resumed {
        bool ahead = false;
        std::uint64_t leftAtPort = 0, before = 0;
    };
    Resumed resumed_;
    // Debugged runs (Machine::debug): told before each instruction, with
    // the machine's number.
    StepHook* hook_ = nullptr;
    int hookId_ = 0;

    // After a run that went on past port operations of its own: the watch
    // starts afresh from the last, the work `before` it in this call
    // counted off as the caller counts off the call's whole work.
    void restartWatch(std::uint64_t before) {
        watch_.restart();
        watch_.left += before;
    }
};
