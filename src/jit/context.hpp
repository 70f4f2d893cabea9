// context.hpp: what compiled code and the machine hand each other: the
// machine's state as the code reads and writes it, and how the code stops.
//
// The code generator reaches nothing of the machine but through these: the
// Context it is called with, and the PortLayout by which it finds the
// fields of the machine's port record, which the machine fills.
#pragma once

#include <cstdint>

#include "isa/word.hpp"
#include "mem/memory.hpp"

namespace jit {

// Where the fields of a machine's port record lie, in bytes from its start
// (Context::ports): the word queued for the machine's next input, and the
// box of the words it has given, each with its instruction's address. The
// same for every machine of the process, as the regions compiled with it
// are shared.
struct PortLayout {
    std::int32_t queued;     // a Word
    std::int32_t hasQueued;  // one byte: 1 when a word is queued, else 0
    std::int32_t boxed;      // one byte: the words in the box
    std::int32_t box;        // boxSize entries of entryBytes each
    std::int32_t boxSize;
    std::int32_t entryBytes;  // a power of two
    std::int32_t entryWord;   // within an entry, the Word given
    std::int32_t entryAt;     // and the Word of its instruction's address
};

// What compiled code reads and writes: the machine's state as the
// interpreter's fast loop holds it.
struct Context {
    // For a run from these dense cells, relative base and start of the
    // current run of instructions, with this allowance; a port region's
    // also with the machine's port record. Neither ip nor port is set here:
    // the code sets each at every exit that tells it, and reads neither,
    // so a run that goes in and out at every packet stores no more than it
    // must.
    Context(Memory& machineMemory, const Memory::Dense& dense, Word base, Word runStart, std::uint64_t runAllowance,
            void* portRecord = nullptr)
        : cells(dense.cells), pages(dense.pages), own(dense.own), used(dense.used),
          farFrom(machineMemory.denseCells()), far(&machineMemory.farView()), memory(&machineMemory), rb(base),
          landing(runStart), allowance(runAllowance), ports(portRecord), ahead(false),
          allowanceAtPort(runAllowance) {}

    Word* cells;               // the dense cells (copied layout; else null)
    const Word* const* pages;  // shared layout: where each page is read from
    Word* const* own;          // shared layout: the machine's copy of each page, or null
    std::uint64_t used;        // the dense cells' high-water mark: the code touches none from here on
    // Far cells: from this address up, wrapping below 0. The code finds one
    // at its home slot through `far`, and calls farRead and farWrite
    // (below) with `memory` for the rest.
    std::uint64_t farFrom;
    FarView* far;
    Memory* memory;
    Word ip;             // on exit: where the interpreter goes on
    Word rb;
    Word landing;        // where the current run of instructions began
    std::uint64_t allowance;  // the work still allowed, as the interpreter counts it
    // Port regions only.
    void* ports;              // the machine's port record (PortLayout)
    Word port;                // on exit at an input, its cell's address; at an output, its word
    bool ahead;               // a port operation was completed: the run is ahead of the router
    std::uint64_t allowanceAtPort;  // the allowance left just after the last one
};

// How compiled code stops.
enum class Exit : std::uint32_t {
    interpret,  // at ip, for the interpreter (or other compiled code) to go on
    allowanceSpent,  // at a jump, the allowance used up, ip at its destination
    // Port regions only: stopped at the input or output at ip, whose
    // outcome the router decides (no word queued for the input, or not one
    // the machine can store without new memory; a word queued, or the box
    // full, at an output). Context::port tells the rest.
    input,
    output,
};
using Code = Exit (*)(Context*);

// What compiled code calls for a far cell it does not settle at the key's
// home slot: its word; and a write, false when memory has run out (the code
// then leaves the instruction to the interpreter, which finds the same).
Word farRead(const Memory* memory, Word addr) noexcept;
bool farWrite(Memory* memory, Word addr, Word value) noexcept;

}  // namespace jit
