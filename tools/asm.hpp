// asm.hpp: a small assembler for machine images, so that examples, tests and
// benchmark images can be written and read as programs.
//
// One statement per line; ';' starts a comment.
//   label:              the address of what follows
//   name = expr         a constant (of numbers and names defined above)
//   add a, b, c         an instruction and its parameters
//   .word e, e, ...     literal words
//   .zero n             n words holding 0
// A parameter is `expr` (direct: the cell at that address), `#expr`
// (immediate: the value itself) or `@expr` (relative: the cell at rb + expr).
// An expr is numbers and names joined by + and -.
// Instructions: nop; add, mul, lt, eq (a, b, target); in (target); out (a);
// jnz, jz (a, destination); arb (a); halt.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "isa/word.hpp"

// A fault in the source; what() is "line LINE: message".
struct AsmError : std::runtime_error {
    AsmError(int sourceLine, const std::string& what)
        : std::runtime_error("line " + std::to_string(sourceLine) + ": " + what), line(sourceLine), message(what) {}
    int line;             // counting from 1
    std::string message;  // without the line

    // "NAME:LINE: message", the form that editors jump to.
    std::string inFile(std::string_view name) const {
        return std::string(name) + ":" + std::to_string(line) + ": " + message;
    }
};

// The image the source describes, word by word, and the value of every label
// and constant. Throws AsmError for the first fault.
struct Program {
    std::vector<Word> words;
    std::map<std::string, Word, std::less<>> symbols;
    // For each source line (the first at index 0), the address of the first
    // word it gives; the next line's address ends its words.
    std::vector<std::size_t> lineAddress;
};
Program assembleProgram(std::string_view source);

// Only the words.
std::vector<Word> assemble(std::string_view source);

// The words as image text: decimal, comma-separated, with a final line feed.
std::string imageText(std::span<const Word> words);

// The source with each line's address and the words it gives beside it.
std::string listing(std::string_view source, const Program& program);
