// idle_memo.hpp: the memo of a machine's idle run, part of the machine
// (machine.hpp): recorded by the interpreter, replayed instead of the run.
//
// A run that takes -1 at an input and comes back to the same input with the
// same relative base, giving no output, is a function of the cells it read
// before writing them: given the same words there, it writes the same words
// and stops at the same place. Such a run, once recorded (its first stretch
// only, a few instructions at most), is replayed instead of run wherever
// those cells hold those words again: the writes are stored and the machine
// waits at the same input, exactly as after running it. A memo is quiet
// when replaying it on its own result changes nothing (no cell it read
// before writing was changed by it, and the input is the same): the router
// then counts that machine's idle turns without touching it.
#pragma once

#include <cstdint>
#include <cstring>

#include "jit/compiler.hpp"
#include "mem/memory.hpp"
#include "isa/word.hpp"

struct IdleMemo {
    static constexpr int maxReads = 24;
    static constexpr int maxWrites = 8;
    struct Cell {
        Word addr;
        Word word;
        Word* at = nullptr;  // a written cell, once the memo is made: where it lives (it never moves)
    };
    bool valid = false;  // the last recording made a memo
    bool quiet = false;
    bool full = false;   // recording: more cells than there is room for, or a no-op over zero cells
    Word at = 0, rb = 0;            // the input, and the base, before and after
    Word target = 0, after = 0;     // the input's cell before the run and after it
    int reads = 0, writes = 0;
    Word lowest = 0, highest = 0;  // the cells it writes lie between these (dense cells, once it is made)
    Word readLowest = 0, readHighest = 0;  // and the cells it reads
    // A port region whose words include every cell the memo reads, with
    // the memo's words there: wherever that region fits the machine, so
    // does the memo. Found at a fit, kept until the memo is made again.
    mutable const jit::Region* within = nullptr;
    std::uint32_t wait = 0;  // idle runs to let pass before recording again
    Cell wrote[maxWrites];  // the last word written to each cell (addresses while recording)
    Cell read[maxReads];    // the first word read from each cell not written before
    // In the copied layout, where every cell read is dense: the reads by
    // address, as runs of neighbouring cells, each compared with its words
    // at once (an idle loop reads its own code, a run of cells).
    struct Span {
        const Word* at;
        int first, count;  // its words: words[first] on
    };
    int spans = 0;  // 0: the reads are compared one by one
    Span span[maxReads];
    Word words[maxReads];

    // Whether to record now: not for a while after the last recording (the
    // run may be too long, give output or go elsewhere, or read cells that
    // change at every turn, so that its memo never fits).
    bool mayRecord() {
        if (wait == 0) return true;
        --wait;
        return false;
    }
    // Starts recording the run from the input at `ip`, whose cell is
    // `input`, with base `base`.
    void start(Word ip, Word base, Word input);
    // While recording: the word read at addr, noted if it is the first
    // read of a cell the run has not written.
    void noteRead(Word addr, Word word) {
        if (full) return;
        for (int k = 0; k < writes; ++k)
            if (wrote[k].addr == addr) return;
        for (int k = 0; k < reads; ++k)
            if (read[k].addr == addr) return;
        if (reads == maxReads) {
            full = true;
            return;
        }
        read[reads++] = {addr, word};
    }
    void noteWrite(Word addr) {
        if (full) return;
        for (int k = 0; k < writes; ++k)
            if (wrote[k].addr == addr) return;
        if (writes == maxWrites) {
            full = true;
            return;
        }
        wrote[writes++] = {addr, 0};
    }
    // Makes the memo of the run just recorded: `back` says whether it came
    // back to the input it started at, with the same base; `input` is that
    // input's cell now.
    void end(bool back, const Memory& mem, Word input);

    // Whether the cells it read hold its words; `fit` is the port region
    // last found to fit the machine's cells, or null.
    bool fits(const Memory& mem, const jit::Region* fit) const {
        if (within && within == fit) return true;
        const bool holds = spans == 1 ? std::memcmp(span[0].at, words, std::size_t(span[0].count) * sizeof(Word)) == 0
                                      : readsFit(mem);
        if (holds && fit && reads > 0 && fit->covers(readLowest) && fit->covers(readHighest)) within = fit;
        return holds;
    }
    // Stores its writes, as the run would.
    void replay() const {
        for (int k = 0; k < writes; ++k) *wrote[k].at = wrote[k].word;
    }

private:
    bool readsFit(const Memory& mem) const;
};
