// step_hook.hpp: what a debugger is told before each instruction of a
// machine it watches (Machine::debug), from the interpreter's debugged kinds.
#pragma once

struct MachineState;

// Called before each instruction a debugged machine executes, with its
// registers and memory up to date: `m.ip` is the instruction's address. It
// may block (a debugger stopped there) but must not change the machine.
class StepHook {
public:
    virtual ~StepHook() = default;
    virtual void before(int machine, const MachineState& m) = 0;
};
