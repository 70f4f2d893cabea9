// compiled.hpp: the bridge from a machine's runs (machine.cpp) to compiled
// code (jit): the one place that builds the record compiled code runs on.
#pragma once

#include <cstdint>

#include "jit/compiler.hpp"
#include "mem/memory.hpp"
#include "vm/ports.hpp"
#include "isa/word.hpp"

namespace compiled {

// What compiled code reads: the dense cells, the relative base, where the
// current run of instructions began and the allowance, as the interpreter's
// loop holds them; for a port region (`ports` given) also the port state,
// with nothing yet done ahead of the router. Field by field: the code sets
// ip at every exit and `port` where it stops at one, and a plain region
// reads nothing of the ports, so those are left for the code to write.
[[gnu::always_inline]] inline jit::Context context(const Memory::Dense& dense, Word rb, Word landing,
                                                   std::uint64_t allowance, PortState* ports = nullptr) {
    jit::Context c;
    c.cells = dense.cells;
    c.pages = dense.pages;
    c.own = dense.own;
    c.used = dense.used;
    c.rb = rb;
    c.landing = landing;
    c.left = allowance;
    if (ports) {
        c.ports = ports;
        c.ahead = false;
        c.leftAtPort = allowance;
    }
    return c;
}

}  // namespace compiled
