// context.hpp: what compiled code and the machine hand each other: the
// machine's state as compiled code reads and writes it, and how it stops.
#pragma once

#include <cstdint>

#include "isa/word.hpp"
#include "vm/ports.hpp"

namespace jit {

// What compiled code reads and writes: the machine's state as the
// interpreter's fast loop holds it.
struct Context {
    Word* cells;               // the dense cells (copied layout; else null)
    const Word* const* pages;  // shared layout: where each page is read from
    Word* const* own;          // shared layout: the machine's copy of each page, or null
    std::uint64_t used;        // the dense cells' high-water mark: the code touches none from here on
    Word ip;             // on exit: where the interpreter goes on
    Word rb;
    Word landing;        // where the current run of instructions began
    std::uint64_t left;  // the work still allowed, as the interpreter counts it
    // Port regions only.
    PortState* ports;
    Word port;                // on exit at an input, its cell's address; at an output, its word
    bool ahead;               // a port operation was completed: the run is ahead of the router
    std::uint64_t leftAtPort; // the work left just after the last one
};

// How compiled code stops.
enum class Exit : std::uint32_t {
    interpret,  // at ip, for the interpreter (or other compiled code) to go on
    fuelSpent,  // at a jump, the work allowed used up, ip at its destination
    // Port regions only: stopped at the input or output at ip, whose
    // outcome the router decides (no word queued for the input, or not one
    // the machine can store without new memory; a word queued, or the box
    // full, at an output). Context::port tells the rest.
    input,
    output,
};
using Code = Exit (*)(Context*);

}  // namespace jit
