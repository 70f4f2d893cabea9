// tuning.hpp: the numbers that trade speed against memory or promptness,
// gathered here with the reason for each value. None changes what a program
// computes or prints.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tuning {

// Cells kept dense beyond the image: a program's stack and heap usually live
// just past its code, and dense cells are a plain array access. Untouched
// dense cells cost address space, not memory.
inline constexpr std::size_t denseSlackCells = std::size_t(1) << 18;

// Images of at least this many words are shared page by page between the
// machines instead of copied into each: below it the copy is cheap (1 MiB
// per machine) and the copied layout interprets about twice as fast.
inline constexpr std::size_t sharedImageWords = std::size_t(1) << 17;

// Shared layout: pages a machine writes are copied into chunks of this many
// pages, so that copying costs one allocation per chunk.
inline constexpr std::size_t pagesPerChunk = 16;

// Endless loops: a machine is watched only after this many taken jumps
// without a port operation, since watching costs a little at every jump and
// write; then for this many jumps, and fast again, in turn.
inline constexpr std::uint64_t unwatchedJumps = std::uint64_t(1) << 24;
inline constexpr std::uint64_t watchedJumps = std::uint64_t(1) << 20;

// "input" is read in pieces of this size: large enough that the system calls
// cost nothing, small enough that the text never needs memory beside the
// image.
inline constexpr std::size_t readPieceBytes = std::size_t(1) << 20;

}  // namespace tuning
