// interpret_debugged.cpp: the interpreter loop for debugged runs, which tell
// the machine's hook before each instruction, in both memory layouts.

#include "vm/interpret.hpp"

template Why interp::interpret<interp::Debugged, Memory::Layout::copied>(MachineState&, std::uint64_t, std::uint64_t*);
template Why interp::interpret<interp::Debugged, Memory::Layout::shared>(MachineState&, std::uint64_t, std::uint64_t*);
