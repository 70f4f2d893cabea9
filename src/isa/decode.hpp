// decode.hpp: what an instruction word means. The opcode and the modes are
// read from the word's text in the format "%05d"; tables filled by the
// compiler give the same answer for the words 0 to 99999 at a glance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "isa/ops.hpp"
#include "isa/word.hpp"

struct Decoded {
    Op op;
    Mode m1, m2, m3;  // modes of parameters 1, 2 and 3
    bool operator==(const Decoded&) const = default;
};

// The word as text by "%05d": a minus sign for a negative word, then its
// decimal digits, with '0's after the sign until there are five characters.
std::string insText(Word word);

// The opcode is the number from the fourth character of the text on, and the
// modes of parameters 1, 2 and 3 are its third, second and first characters
// ('1' immediate, '2' relative, anything else, the minus sign included,
// direct).
Decoded decodeText(Word word);
// The number the text rule reads as the opcode (for reports).
std::uint64_t opcodeOf(Word word);

// The operation and modes of a handler (see handlerOf), the modes of absent
// parameters direct.
Decoded handlerDecoded(std::uint16_t handler);

// For a word from 0 to 99999 the text is its five digits, zero-filled, so the
// opcode is its last two digits and the modes are the hundreds, thousands and
// ten-thousands digits (the tests hold this against the text rule).
// Aligned to a page, like the interpreter's loop: where the table the loop
// reads at every instruction falls within a page otherwise moved with what
// was linked before it, and with it the loop's speed.
struct DecodeTables {
    static constexpr std::size_t words = 100000;
    alignas(4096) std::uint16_t handler[words];
    alignas(64) Decoded decoded[words];
};
extern const DecodeTables decodeTables;
[[gnu::noinline]] Decoded decodeLong(Word word);
[[gnu::noinline]] std::uint16_t handlerOfLong(Word word);

// The same as decodeText.
inline Decoded decode(Word word) {
    if (std::uint64_t(word) < DecodeTables::words) [[likely]]
        return decodeTables.decoded[std::size_t(word)];
    return decodeLong(word);
}

// What the interpreter dispatches on: one handler for each operation with
// each combination of modes for the parameters it has (VMNET_HANDLERS, in
// that order). Always inline, since every step asks it: the compiler may
// otherwise leave it a call in a large loop.
[[gnu::always_inline]] inline unsigned handlerOf(Word word) {
    if (std::uint64_t(word) < DecodeTables::words) [[likely]]
        return decodeTables.handler[std::size_t(word)];
    return handlerOfLong(word);
}
