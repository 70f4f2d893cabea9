// fuzz_dis: the disassembler's round trip on arbitrary images: the input's
// bytes, eight at a time, are the words (most bytes chosen small, so that
// many words are instructions); the source must assemble back to them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "asm.hpp"
#include "dis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Word> words;
    for (std::size_t at = 0; at < size;) {
        // A tag byte: a small word from the next byte, or a whole word.
        const std::uint8_t tag = data[at++];
        if (tag % 4 != 0 || at + 8 > size) {
            const std::uint8_t b = at < size ? data[at++] : 0;
            const Word small = Word(tag / 4 % 3) * 100 + Word(tag / 16 % 10) * 1000 + Word(b % 100);
            words.push_back(tag & 0x80 ? -small : small);
        } else {
            std::uint64_t w = 0;
            std::memcpy(&w, data + at, 8);
            at += 8;
            words.push_back(Word(w));
        }
    }
    if (words.empty()) words.push_back(0);
    const std::string source = disassemble(words);
    std::vector<Word> back;
    try {
        back = assemble(source);
    } catch (const AsmError& e) {
        std::fprintf(stderr, "the source does not assemble: %s\n%s\n", e.what(), source.c_str());
        std::abort();
    }
    if (back != words) {
        std::fprintf(stderr, "the round trip changed the words:\n%s\n", source.c_str());
        std::abort();
    }
    return 0;
}
