// ports.hpp: what a machine that goes on at ports (Machine::goOnAtPorts)
// holds between the router and its runs: the word queued for its next
// input, and the box of words it has given. One record, so that compiled
// code (compiler.hpp) reaches it through one pointer, as the interpreter
// does through the machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isa/word.hpp"
#include "jit/context.hpp"

// A word given at an output instruction, and the instruction's address.
struct Given {
    Word word = 0;
    Word at = 0;
};

struct PortState {
    static constexpr int boxSize = 3;  // a packet
    Word queued = 0;                   // the word for the input after the pending one
    bool hasQueued = false;
    std::uint8_t taken = 0, boxed = 0;  // box[taken] to box[boxed - 1] are not taken
    Given box[boxSize];
};

// Where compiled code finds each field of the record.
inline constexpr jit::PortLayout portLayout{
    int(offsetof(PortState, queued)), int(offsetof(PortState, hasQueued)), int(offsetof(PortState, boxed)),
    int(offsetof(PortState, box)),    PortState::boxSize,                  int(sizeof(Given)),
    int(offsetof(Given, word)),       int(offsetof(Given, at))};
static_assert(sizeof(PortState::hasQueued) == 1 && sizeof(PortState::boxed) == 1, "one-byte fields, as laid out");
