// interpret_counted.cpp: the interpreter loop for runs that also count the
// instructions executed (traces), in both memory layouts.

#include "vm/interpret.hpp"

template Why interp::interpret<interp::FastCounted, Memory::Layout::copied>(MachineState&, std::uint64_t, std::uint64_t*);
template Why interp::interpret<interp::FastCounted, Memory::Layout::shared>(MachineState&, std::uint64_t, std::uint64_t*);
