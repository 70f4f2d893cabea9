// interpret_metered.cpp: the interpreter loop for runs that count every step, in both memory layouts
// (a file for each way of counting, so that they compile in parallel).

#include "vm/interpret.hpp"

template Why Machine::interpret<interp::Metered, Memory::Layout::copied>(Machine&, std::uint64_t, std::uint64_t*);
template Why Machine::interpret<interp::Metered, Memory::Layout::shared>(Machine&, std::uint64_t, std::uint64_t*);
