// decode.cpp: the text rule for instruction words, and the tables that
// serve the words 0 to 99999 without formatting them.

#include "isa/decode.hpp"

#include <array>

namespace {

// The word's text by "%05d", held without allocating.
struct InsText {
    char chars[24];
    int size = 0;

    explicit constexpr InsText(Word word) : chars{} {
        const bool negative = word < 0;
        std::uint64_t magnitude = negative ? 0 - std::uint64_t(word) : std::uint64_t(word);
        char digits[20] = {};
        int count = 0;
        do {
            digits[count++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative) chars[size++] = '-';
        while (size + count < 5) chars[size++] = '0';
        while (count > 0) chars[size++] = digits[--count];
    }

    // From the fourth character on: two to seventeen digits.
    constexpr std::uint64_t opcode() const {
        std::uint64_t value = 0;
        for (int k = 3; k < size; ++k) value = value * 10 + std::uint64_t(chars[k] - '0');
        return value;
    }
    static constexpr Mode mode(char c) { return c == '1' ? Mode::immediate : c == '2' ? Mode::relative : Mode::direct; }

    constexpr Decoded decoded() const { return {opFor(opcode()), mode(chars[2]), mode(chars[1]), mode(chars[0])}; }
};

// ---- Handlers ---------------------------------------------------------------

#define VMNET_DECODED(op, m1, m2, m3) Decoded{Op::op, Mode::m1, Mode::m2, Mode::m3},
constexpr Decoded handlers[] = {VMNET_HANDLERS(VMNET_DECODED)};
#undef VMNET_DECODED

// A handler's position from its operation and the modes that matter: each
// operation has room for every combination of modes of maxParams parameters.
constexpr std::size_t modeCombinations = [] {
    std::size_t n = 1;
    for (int k = 0; k < maxParams; ++k) n *= modeCount;
    return n;
}();
constexpr std::size_t modeKey(const Decoded& d) {
    const int n = paramCount(d.op);
    const Mode modes[] = {d.m1, d.m2, d.m3};
    std::size_t key = 0;
    for (int k = n - 1; k >= 0; --k) key = key * modeCount + std::size_t(modes[k]);
    return std::size_t(d.op) * modeCombinations + key;
}
constexpr auto handlerIndex = [] {
    std::array<std::uint16_t, opCount * modeCombinations> index{};
    for (std::size_t h = 0; h < std::size(handlers); ++h) index[modeKey(handlers[h])] = std::uint16_t(h);
    return index;
}();

// Both tables are filled in one pass.
constexpr DecodeTables makeTables() {
    DecodeTables t{};
    std::size_t w = 0;
    for (int modes = 0; modes < 1000; ++modes) {
        const Mode m1 = InsText::mode(char('0' + modes % 10)), m2 = InsText::mode(char('0' + modes / 10 % 10)),
                   m3 = InsText::mode(char('0' + modes / 100));
        for (std::uint64_t code = 0; code < 100; ++code, ++w) {
            const Decoded d{opFor(code), m1, m2, m3};
            t.decoded[w] = d;
            t.handler[w] = handlerIndex[modeKey(d)];
        }
    }
    return t;
}

}  // namespace

constexpr DecodeTables decodeTables = makeTables();

std::string insText(Word word) {
    const InsText text(word);
    return std::string(text.chars, std::size_t(text.size));
}

Decoded decodeText(Word word) { return InsText(word).decoded(); }

std::uint64_t opcodeOf(Word word) { return InsText(word).opcode(); }

Decoded decodeLong(Word word) { return decodeText(word); }

std::uint16_t handlerOfLong(Word word) { return handlerIndex[modeKey(decodeText(word))]; }

Decoded handlerDecoded(std::uint16_t handler) { return handlers[handler]; }
