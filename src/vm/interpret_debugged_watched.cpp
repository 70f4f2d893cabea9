// interpret_debugged_watched.cpp: the interpreter loop for debugged runs
// that also watch for an endless loop, in both memory layouts.

#include "vm/interpret.hpp"

template Why interp::interpret<interp::DebuggedWatched, Memory::Layout::copied>(MachineState&, std::uint64_t, std::uint64_t*);
template Why interp::interpret<interp::DebuggedWatched, Memory::Layout::shared>(MachineState&, std::uint64_t, std::uint64_t*);
