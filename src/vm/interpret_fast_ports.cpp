// interpret_fast_ports.cpp: the interpreter loop for the plain run that also
// goes on at ports, in both memory layouts.

#include "vm/interpret.hpp"

template Why interp::interpret<interp::FastPorts, Memory::Layout::copied>(MachineState&, std::uint64_t, std::uint64_t*);
template Why interp::interpret<interp::FastPorts, Memory::Layout::shared>(MachineState&, std::uint64_t, std::uint64_t*);
