// interpret_fast.cpp: the interpreter loop for the plain run, which counts
// only taken jumps, in both memory layouts (a file for each run kind, so
// that they compile in parallel).

#include "vm/interpret.hpp"

template Why interp::interpret<interp::Fast, Memory::Layout::copied>(MachineState&, std::uint64_t, std::uint64_t*);
template Why interp::interpret<interp::Fast, Memory::Layout::shared>(MachineState&, std::uint64_t, std::uint64_t*);
