// word.hpp: the machine word and its arithmetic.
// Words are signed 64-bit; sums and products wrap modulo 2^64, so they are
// computed on unsigned values, where wrapping is defined, and converted back.
#pragma once

#include <cstdint>
#include <limits>

using Word = std::int64_t;

inline constexpr Word wordMin = std::numeric_limits<Word>::min();
inline constexpr Word wordMax = std::numeric_limits<Word>::max();

constexpr Word plus(Word a, Word b) { return Word(std::uint64_t(a) + std::uint64_t(b)); }
constexpr Word minus(Word a, Word b) { return Word(std::uint64_t(a) - std::uint64_t(b)); }
constexpr Word times(Word a, Word b) { return Word(std::uint64_t(a) * std::uint64_t(b)); }
