// why.hpp: why a machine's run stopped, whether that ends the machine, and
// where it ended: what every run returns and the network reports.
#pragma once

#include <cstdint>

#include "isa/word.hpp"

// Why the machine stopped running. (The interpreter's steps use 0, which is
// none of these, for "done, go on": interp::goOn.)
enum class Why : std::uint8_t {
    input = 1,       // at an input instruction, waiting for a word
    output,          // at an output instruction, offering output()
    allowanceSpent,  // the run's allowance is used up
    paused,          // it went on past port operations of its own and stopped
                     // where it may no longer run ahead of the router (see
                     // goOnAtPorts); it runs on from there when needed
    halted,          // executed opcode 99
    badOpcode,       // met an opcode the instruction set does not have
    onlyNoOps,       // no cell holds a non-zero word: only no-ops remain
    endlessLoop,     // came back to an earlier state without a port operation
    outOfMemory,     // could not get memory for a cell it writes
};

// Whether the machine has ended for good: it can never run again.
constexpr bool ended(Why why) {
    switch (why) {
    case Why::input: case Why::output: case Why::allowanceSpent: case Why::paused:
        return false;
    case Why::halted: case Why::badOpcode: case Why::onlyNoOps: case Why::endlessLoop: case Why::outOfMemory:
        return true;
    }
    return false;
}

// Where a machine ended, and why.
struct Stop {
    Why why = Why::halted;
    Word ip = 0;    // address of the instruction that ended it
    Word word = 0;  // the word at that address
};
