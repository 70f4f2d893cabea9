// interpret_watched.cpp: the interpreter loop for runs that watch for an endless loop, in both memory layouts
// (a file for each way of counting, so that they compile in parallel).

#include "vm/interpret.hpp"

template Why interp::interpret<interp::Watched, Memory::Layout::copied>(MachineState&, std::uint64_t, std::uint64_t*);
template Why interp::interpret<interp::Watched, Memory::Layout::shared>(MachineState&, std::uint64_t, std::uint64_t*);
