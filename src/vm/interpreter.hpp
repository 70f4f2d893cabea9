// interpreter.hpp: the interpreter loop as the machine calls it, one run
// kind (run_kinds.hpp) and memory layout at a time; its body is interpret.hpp.
#pragma once

#include <cstdint>

#include "mem/memory.hpp"
#include "vm/run_kinds.hpp"
#include "vm/state.hpp"
#include "vm/why.hpp"

namespace interp {

// Runs machine state `m` for `allowance` steps (metered kinds) or work (the
// others) and leaves what remains in `*unspent`: for work, below zero
// modulo 2^64 by what the last run of instructions went past it. Stops at
// an input or output instruction (left pending in `m`), at the machine's
// end, or with Why::allowanceSpent; a kind that goes on at ports stops with
// Why::paused where it may no longer run ahead of the router. Instantiated
// for every kind and layout in the interpret_*.cpp files.
template <class Kind, Memory::Layout layout>
Why interpret(MachineState& m, std::uint64_t allowance, std::uint64_t* unspent);

}  // namespace interp
