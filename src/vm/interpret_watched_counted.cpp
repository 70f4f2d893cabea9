// interpret_watched_counted.cpp: the interpreter loop for counted runs that
// also watch for an endless loop, in both memory layouts.

#include "vm/interpret.hpp"

template Why interp::interpret<interp::WatchedCounted, Memory::Layout::copied>(MachineState&, std::uint64_t, std::uint64_t*);
template Why interp::interpret<interp::WatchedCounted, Memory::Layout::shared>(MachineState&, std::uint64_t, std::uint64_t*);
