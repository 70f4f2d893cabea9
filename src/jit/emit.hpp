// emit.hpp: what a code generator for the compiler provides (x86/ has the
// one for x86-64): a planned region's machine code, and giving it back.
#pragma once

#include "jit/region.hpp"

namespace jit {

// Makes the region's code from the plan's pieces (the last of which may
// fall through to an instruction the code leaves to the interpreter); a
// port region's finds the port record's fields by `ports`. False when it
// cannot: no memory for code, or no compiler in this build.
bool emit(Region& region, const Plan& plan, const PortLayout& ports);
// Gives back the memory of the region's code, if it has any.
void releaseCode(Region& region);

}  // namespace jit
