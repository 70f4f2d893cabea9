// fuzz_image: the image builder on arbitrary file bytes, against a literal
// reference written from the rules: UTF-8 decoded character by character
// from each end for the trim, a plain split at commas, and the field rule
// digit by digit in 128-bit arithmetic. The same bytes are also fed to the
// builder cut into pieces at positions the input chooses.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.hpp"

namespace {

bool isWhiteSpace(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 character starting at s[i]; its length, or 0 when the
// bytes there form no valid character.
std::size_t decodeAt(std::string_view s, std::size_t i, std::uint32_t& c) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    std::size_t n;
    std::uint32_t min;
    if (lead < 0x80) {
        c = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        n = 2, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4, c = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b(i + k) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return n;
}

std::string_view referenceTrim(std::string_view s) {
    std::uint32_t c;
    while (!s.empty()) {
        const std::size_t n = decodeAt(s, 0, c);
        if (n == 0 || !isWhiteSpace(c)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // The last character starts at the last byte that is no continuation
        // byte, at most three bytes back; it must end exactly at the end.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const std::size_t n = decodeAt(s, start, c);
        if (n == 0 || start + n != s.size() || !isWhiteSpace(c)) break;
        s.remove_suffix(n);
    }
    return s;
}

Word referenceField(std::string_view f) {
    bool negative = false;
    std::size_t i = 0;
    if (!f.empty() && (f[0] == '+' || f[0] == '-')) negative = f[i++] == '-';
    if (i == f.size()) return 0;
    unsigned __int128 magnitude = 0;
    const unsigned __int128 limit = ~std::uint64_t(0);  // 2^64 - 1
    for (; i < f.size(); ++i) {
        if (f[i] < '0' || f[i] > '9') return 0;
        magnitude = magnitude * 10 + unsigned(f[i] - '0');
        if (magnitude > limit) return negative ? INT64_MIN : INT64_MAX;
    }
    if (!negative) return magnitude <= INT64_MAX ? Word(magnitude) : INT64_MAX;
    return magnitude <= (unsigned __int128)(INT64_MAX) + 1 ? Word(-(__int128)magnitude) : INT64_MIN;
}

std::vector<Word> reference(std::string_view text) {
    const std::string_view body = referenceTrim(text);
    std::vector<Word> cells;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = body.find(',', start);
        cells.push_back(referenceField(body.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) return cells;
        start = comma + 1;
    }
}

void check(const Image& image, const std::vector<Word>& want, const char* how) {
    bool same = image.size() == want.size();
    for (std::size_t k = 0; same && k < want.size(); ++k) same = image[k] == want[k];
    for (std::size_t k = image.size(); same && k < image.paddedSize(); ++k) same = image.data()[k] == 0;
    if (!same) {
        std::fprintf(stderr, "image differs from the reference (%s)\n", how);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<Word> want = reference(text);
    check(buildImage(text), want, "whole");

    // Cut where the bytes themselves suggest, so that the fuzzer can steer
    // the cuts onto field boundaries and multi-byte characters.
    ImageBuilder builder;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t piece = std::min<std::size_t>(size - at, 1 + data[at] % 7);
        builder.add(text.substr(at, piece));
        at += piece;
    }
    check(builder.finish(), want, "in pieces");
    return 0;
}
