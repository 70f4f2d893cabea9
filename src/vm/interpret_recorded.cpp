// interpret_recorded.cpp: the interpreter loop for the short runs that are
// recorded for a memo of an idle run (Machine::Memo), in both memory layouts.

#include "vm/interpret.hpp"

template Why Machine::interpret<interp::Recorded, Memory::Layout::copied>(Machine&, std::uint64_t, std::uint64_t*);
template Why Machine::interpret<interp::Recorded, Memory::Layout::shared>(Machine&, std::uint64_t, std::uint64_t*);
