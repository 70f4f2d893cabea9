// interpret_metered.cpp: the interpreter loop for runs that count every
// step, in both memory layouts.

#include "vm/interpret.hpp"

template Why interp::interpret<interp::Metered, Memory::Layout::copied>(MachineState&, std::uint64_t, std::uint64_t*);
template Why interp::interpret<interp::Metered, Memory::Layout::shared>(MachineState&, std::uint64_t, std::uint64_t*);
