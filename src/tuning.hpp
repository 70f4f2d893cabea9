// tuning.hpp: the knobs that trade speed against memory or promptness, one
// line each, used across the machine, the compiler and the engine. None
// changes what a program computes or prints.
//
// Work is counted as the watch for endless loops counts it (loop_watch.hpp):
// one for each jump or run over zero cells, and one more for every
// longRunCells cells of the run of instructions before it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config.hpp"

namespace tuning {

// ---- Memory (src/mem) ----------------------------------------------------
inline constexpr std::size_t denseSlackCells = std::size_t(1) << 18;   // dense cells past the image, for its stack and heap
inline constexpr std::size_t sharedImageWords = std::size_t(1) << 17;  // images this large are shared by page, not copied
inline constexpr std::size_t pagesPerChunk = 16;                       // shared layout: pages copied per allocation

// ---- The watch for endless loops (src/vm/loop_watch.hpp) -------------------
inline constexpr std::uint64_t unwatchedWork = config::watchSoon ? 16 : std::uint64_t(1) << 23;  // work before the first window
inline constexpr std::uint64_t longRunCells = 64;                            // cells of a run of instructions per unit of work
inline constexpr std::uint64_t firstWindowWork = std::uint64_t(1) << 10;     // the first window; each next one twice as long
inline constexpr std::uint64_t longestWindowWork = std::uint64_t(1) << 56;   // the longest window
inline constexpr std::uint64_t changeWork = 8;                               // unwatched work per change seen in the last window
inline constexpr std::uint64_t longestStretch = 8;                           // unwatched stretch, at most, in next windows' lengths
inline constexpr std::size_t journalCells = std::size_t(1) << 16;      // cells changed in a window its journal notes at most
inline constexpr std::size_t keptJournalCells = std::size_t(1) << 14;  // a larger journal is given back at a port

// ---- The engine (src/net/engine.hpp) ---------------------------------------
inline constexpr std::uint64_t longRunWork = std::uint64_t(1) << 12;  // a run this long is worth a worker
inline constexpr std::uint64_t aheadSlice = std::uint64_t(1) << 14;   // work of one slice of a run ahead of the router
inline constexpr std::uint64_t aheadWork = std::uint64_t(1) << 26;    // work a machine runs ahead, at most
inline constexpr std::uint64_t aheadBytes = std::uint64_t(64) << 20;  // new memory a machine ahead takes, at most
inline constexpr std::uint64_t aheadShare = 8;                        // none once machines hold 1/aheadShare of the budget
inline constexpr int naps = 40;                                       // naps of an idle worker before it sleeps
inline constexpr std::uint64_t napMicroseconds = 5;                   // the length of one nap
inline constexpr std::uint64_t hostLookMicroseconds = 2000;           // the engine reads the host's load this often, at most
inline constexpr std::uint64_t stallMicroseconds = 500;               // a queue not taken from this long calls spare workers

// ---- Going on at ports and memos of idle runs (src/vm) ---------------------
inline constexpr std::uint64_t portsAheadWork = 64;    // work past a port operation completed on its own, at most
inline constexpr std::uint64_t portsStretchWork = 64;  // work of a run's first stretch in the loop that goes on at ports
static_assert(portsStretchWork <= portsAheadWork, "the bound ahead never cuts a stretch at ports");
inline constexpr std::uint64_t recordWork = 16;        // work an idle run is recorded for, at most
inline constexpr std::uint32_t recordAgain = 16;       // idle runs let pass after a recording before the next

// ---- The compiler of hot code (src/jit) ------------------------------------
inline constexpr std::uint64_t compileAfterWork = longRunWork;          // interpreted work before a run goes to the compiler
inline constexpr std::uint32_t compileHotEntries = 32;                  // entries without code before an address is compiled
inline constexpr std::size_t portRegionPieces = 3;                      // instructions a port region does from its entry, at least
inline constexpr std::size_t regionInstructions = 256;                  // instructions of a region, at most
inline constexpr std::size_t regionVersions = 8;                        // regions from different words at one address, at most
inline constexpr std::size_t codeBytes = std::size_t(64) << 20;         // all compiled code, at most
inline constexpr std::uint64_t compiledTrial = 512;                     // calls before a compiled run is judged
inline constexpr std::uint64_t compiledShare = 4;                       // compiled work per call below which it is interpreted
inline constexpr std::uint64_t trialVerdictWork = std::uint64_t(1) << 16;    // work interpreted without a trial after one gave up
inline constexpr std::uint64_t longestTrialVerdict = std::uint64_t(1) << 22; // the same, given again and again, at most
inline constexpr std::size_t pieceBytes = 320;                          // room for one instruction's code, exits included
inline constexpr std::size_t coldAddresses = 4096;                      // addresses without code a machine counts, at most

// ---- Input ---------------------------------------------------------------
inline constexpr std::size_t readPieceBytes = std::size_t(1) << 20;  // bytes of the input text read at a time

}  // namespace tuning
