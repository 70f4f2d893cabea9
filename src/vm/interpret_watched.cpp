// interpret_watched.cpp: the interpreter loop for runs that watch for an
// endless loop, in both memory layouts.

#include "vm/interpret.hpp"

template Why interp::interpret<interp::Watched, Memory::Layout::copied>(MachineState&, std::uint64_t, std::uint64_t*);
template Why interp::interpret<interp::Watched, Memory::Layout::shared>(MachineState&, std::uint64_t, std::uint64_t*);
