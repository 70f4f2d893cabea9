// interpret_counted.cpp: the interpreter loop for runs that also count the
// instructions executed (traces), watched or not, in both memory layouts.

#include "vm/interpret.hpp"

template Why Machine::interpret<interp::FastCounted, Memory::Layout::copied>(Machine&, std::uint64_t, std::uint64_t*);
template Why Machine::interpret<interp::FastCounted, Memory::Layout::shared>(Machine&, std::uint64_t, std::uint64_t*);
template Why Machine::interpret<interp::WatchedCounted, Memory::Layout::copied>(Machine&, std::uint64_t, std::uint64_t*);
template Why Machine::interpret<interp::WatchedCounted, Memory::Layout::shared>(Machine&, std::uint64_t, std::uint64_t*);
