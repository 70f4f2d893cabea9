// interpret_recorded.cpp: the interpreter loop for the short runs that are
// recorded for a memo of an idle run (Machine::Memo), in both memory layouts.

#include "vm/interpret.hpp"

template Why interp::interpret<interp::Recorded, Memory::Layout::copied>(MachineState&, std::uint64_t, std::uint64_t*);
template Why interp::interpret<interp::Recorded, Memory::Layout::shared>(MachineState&, std::uint64_t, std::uint64_t*);
