// dis.hpp: the disassembler: an image as source for the assembler (asm.hpp)
// that assembles back to exactly the same words.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "isa/word.hpp"

// The source: one instruction or data statement per line, each with its
// address in a comment. Instructions are read from address 0 on, along the
// fall-through and every jump whose destination is an immediate constant
// (which gets a label); a word that is not exactly what the assembler
// writes for an instruction (an unknown opcode, a mode digit other than 0,
// 1 and 2, a negative word), words no instruction reaches, and instructions
// that would run past the image's end are data (`.word`, runs of zeros
// `.zero`).
std::string disassemble(std::span<const Word> words);

// The same source handed to `write` in pieces of whole lines, each about
// `pieceBytes` long (the last may be shorter), so that it is never held
// whole. Beside the words it takes one byte for each. Stops, returning
// false, at the first piece `write` refuses.
bool disassemble(std::span<const Word> words, const std::function<bool(std::string_view)>& write,
                 std::size_t pieceBytes = std::size_t(1) << 16);

// One instruction as the disassembler writes it (without labels: a jump's
// destination as its number), from the words at its address on, as many
// of the instruction's as `cells` holds (missing ones read as 0):
// "add #1, @2, 3", or ".word W" for a word that is no instruction the
// assembler writes. `length`, if given, gets the cells it takes (1 for a
// word of data).
std::string instructionText(std::span<const Word> cells, int* length = nullptr);
