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

// Endless loops (Machine::run): work is counted at each jump (or run over
// zero cells) as 1, and 1 more for every `longRunCells` cells the run of
// instructions before it covered, so that a long pass costs about as much as
// many short ones while a short one costs one decrement. A machine is
// watched only after this much work without a port operation, so that
// short runs pay nothing for it (tens of milliseconds of running)...
#ifndef VMNET_WATCH_SOON
inline constexpr std::uint64_t unwatchedWork = std::uint64_t(1) << 23;
#else  // the fuzz build: every run is watched almost at once
inline constexpr std::uint64_t unwatchedWork = 16;
#endif
inline constexpr std::uint64_t longRunCells = 64;
// ...first for a window this long, then for windows twice as long each
// time, up to a longest window far beyond any period one could wait for.
inline constexpr std::uint64_t firstWindowWork = std::uint64_t(1) << 10;
inline constexpr std::uint64_t longestWindowWork = std::uint64_t(1) << 56;
// Between them, unwatched stretches of `changeWork` per change of a cell
// seen in the window before, and at most `longestStretch` times as long as
// the next window: a change costs the watch about as much as a few jumps'
// worth of instructions, so a machine that changes memory at every
// instruction is watched for about an eighth of its time, and one that
// changes nothing, which costs the watch next to nothing, all the time.
inline constexpr std::uint64_t changeWork = 8;
inline constexpr std::uint64_t longestStretch = 8;
// A window notes at most this many changes of cells (16 bytes each); a loop
// that changes more cells in one period and changes them back is not found.
// A journal larger than the second is given back at a port operation.
inline constexpr std::uint64_t journalChanges = std::uint64_t(1) << 16;
inline constexpr std::uint64_t keptJournalChanges = std::uint64_t(1) << 14;

// The engine (engine.hpp). A machine's run is long when it takes at least
// `longRunWork` (of the watch's work, above: a jump or 64 cells each; tens
// of microseconds): only then does handing it to a worker, which costs a
// few microseconds, pay. The router runs a machine itself for
// `longRunWork` before it lets the free machines run ahead meanwhile.
inline constexpr std::uint64_t longRunWork = std::uint64_t(1) << 12;
// Ahead of the router a machine runs in slices of `aheadSlice` (between
// them a worker sees that the process is ending), and for at most
// `aheadWork` and `aheadBytes` of new memory at one time; the rest waits
// until the router needs it.
inline constexpr std::uint64_t aheadSlice = std::uint64_t(1) << 14;
inline constexpr std::uint64_t aheadWork = std::uint64_t(1) << 26;
inline constexpr std::uint64_t aheadBytes = std::uint64_t(64) << 20;
// Nor does a machine ahead of the router take memory once the machines hold
// 1/aheadShare of the budget between them: a network whose sequential run
// fits in the rest ends exactly as it would with no machine run ahead (one
// that needs more of it than that may run out sooner, on a machine the
// router needs while others ran ahead).
inline constexpr std::uint64_t aheadShare = 8;
// A worker with nothing to run, or the router waiting for a worker, naps
// `naps` times `napMicroseconds` before it sleeps until woken
// (Engine::napUntil): longer than the round of turns between two hops of a
// network whose machines take turns at computing. A nap of 5 us made the
// relay image 1.1 to 1.2 times as fast as one of 10; one of 2 was no faster,
// and each nap is a system call and a timer.
inline constexpr int naps = 40;
inline constexpr std::uint64_t napMicroseconds = 5;
// A machine that completes a port operation on its own (Machine::goOnAtPorts)
// runs ahead of the router from there for this much work at most (a few
// hundred instructions): enough to reach its next input in the common
// case, where the router would run it next anyway.
inline constexpr std::uint64_t portsAheadWork = 64;
// Such a machine's runs start in the loop that goes on at ports for this
// much work, then go on in the fast loop (Machine::portsStretch).
inline constexpr std::uint64_t portsStretchWork = 64;
static_assert(portsStretchWork <= portsAheadWork, "the bound ahead never cuts a stretch at ports");
// A port region (compiler.hpp) is made only where its code does at least
// this many instructions from its entry on: a call of compiled code costs
// about what the interpreter's loop costs to enter and leave, and a few of
// its instructions.
inline constexpr std::size_t portRegionPieces = 3;
// A recorded idle run (Machine::Memo) is recorded for this much work at
// most: a poll loop's few jumps, and little enough that recording a run too
// long for a memo, which goes on unrecorded, costs next to nothing.
inline constexpr std::uint64_t recordWork = 16;
// After a recording, this many idle runs not replayed from a memo are run
// unrecorded before the next (a recorded run costs a few times a plain
// one).
inline constexpr std::uint32_t recordAgain = 16;

// The compiler of hot code (compiler.hpp). A run goes to it after
// `compileAfterWork` of work in the interpreter (as long as the engine's
// long run: tens of microseconds, so that short runs never pay for it), and
// an address is compiled once such runs came to it `compileHotEntries`
// times without code: its loop has run thousands of instructions by then.
inline constexpr std::uint64_t compileAfterWork = longRunWork;
inline constexpr std::uint32_t compileHotEntries = 32;
// A region holds at most this many instructions, at most this many regions
// made from different words start at one address, and all code together
// takes at most `codeBytes`; beyond them the interpreter runs.
inline constexpr std::size_t regionInstructions = 256;
inline constexpr std::size_t regionVersions = 8;
inline constexpr std::size_t codeBytes = std::size_t(64) << 20;
// A compiled run that has made `compiledTrial` calls (of compiled code, or
// of the interpreter for code that has none) and done less than
// `compiledShare` work in compiled code per call is left to the
// interpreter: a call costs about as much as a few jumps' worth of
// interpreted instructions (measured: a call-heavy image whose compiled
// pieces ran about one jump each was 3.3 times slower compiled).
inline constexpr std::uint64_t compiledTrial = 512;
inline constexpr std::uint64_t compiledShare = 4;
// Room for the code of one instruction, all its exits included.
inline constexpr std::size_t pieceBytes = 320;
// A machine forgets how often it came to addresses without code once it has
// counted this many.
inline constexpr std::size_t coldAddresses = 4096;

// "input" is read in pieces of this size: large enough that the system calls
// cost nothing, small enough that the text never needs memory beside the
// image.
inline constexpr std::size_t readPieceBytes = std::size_t(1) << 20;

}  // namespace tuning
