// machine.hpp: one machine of the network. Its memory, the decoding of an
// instruction word, the interpreter, and `run`, the machine's task.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "image.hpp"
#include "task.hpp"

// ---- Words --------------------------------------------------------------
// Word arithmetic wraps modulo 2^64; it is done on unsigned values, where
// wrapping is defined, and converted back.
inline Word plus(Word a, Word b) { return Word(std::uint64_t(a) + std::uint64_t(b)); }
inline Word times(Word a, Word b) { return Word(std::uint64_t(a) * std::uint64_t(b)); }

// ---- Operations, modes and events ---------------------------------------

enum class Op : std::uint8_t { nop, add, mul, in, out, jnz, jz, lt, eq, arb, halt, bad };
enum class Mode : std::uint8_t { direct, immediate, relative };

// Why Machine::exec stopped. endlessLoop: the machine came back to where it
// had been, with the same rb and its memory unchanged, so it would go round
// for ever without reaching a port.
enum class Event : std::uint8_t { input, output, halt, badOpcode, onlyNoOps, endlessLoop, outOfMemory, outOfFuel };

// ---- Memory -------------------------------------------------------------

// Cells outside the dense range: an open-addressing hash map with linear
// probing. Key 0 marks a free slot, which is safe because address 0 is
// always dense. Storing 0 in a missing cell creates nothing: it reads 0
// either way.
class FarCells {
public:
    FarCells();
    Word get(Word key) const {
        for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return slots_[i].value;
            if (slots_[i].key == 0) return 0;
        }
    }
    void set(Word key, Word value);
    std::size_t size() const { return count_; }
    template <class F>
    void forEach(F f) const {
        for (std::size_t i = 0; i <= mask_; ++i)
            if (slots_[i].key != 0) f(slots_[i].key, slots_[i].value);
    }

private:
    struct Slot {
        Word key = 0;
        Word value = 0;
    };
    std::size_t slot(Word key) const { return std::size_t((std::uint64_t(key) * 0x9E3779B97F4A7C15u) >> shift_); }
    void grow();

    std::unique_ptr<Slot[]> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
    unsigned shift_ = 0;
};

// A machine's private memory: every 64-bit address has a cell reading 0 until
// written. Addresses 0 to denseCells() - 1 (the image and a stretch after
// it) are dense, laid out in one of two ways:
//  - copied: one flat array holding a copy of the image; the stretch after it
//    costs nothing until written. Fastest, and used for all but large images.
//  - shared: pages of 512 cells, each read from the image itself (or a
//    shared page of zeros past its end) until the machine first writes to
//    it, and from the machine's own copy after that. Fifty machines then
//    share one large image, each paying only for the pages it writes.
// All other cells, far or negative, live in FarCells, so memory grows with
// the cells written, not with their distance.
class Machine;

class Memory {
public:
    enum class Layout { copied, shared };
    static constexpr std::size_t pageCells = Image::pageWords;
    // Cells kept dense beyond the image.
    static constexpr std::size_t slackCells = std::size_t(1) << 18;
    // Images of at least this many words are shared rather than copied.
    static constexpr std::size_t sharedFrom = std::size_t(1) << 17;
    static Layout layoutFor(const Image& init) { return init.size() >= sharedFrom ? Layout::shared : Layout::copied; }

    // The image must outlive the memory, which may read from it.
    Memory(const Image& init, Layout layout);
    explicit Memory(const Image& init) : Memory(init, layoutFor(init)) {}
    Memory(const Image&&, Layout) = delete;
    explicit Memory(const Image&&) = delete;
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    Word read(Word addr) const {
        const auto u = std::uint64_t(addr);
        if (u >= size_) return far_.get(addr);
        return cells_ ? cells_[u] : pages_[u / pageCells][u % pageCells];
    }
    // False, writing nothing, when memory has run out.
    bool write(Word addr, Word value) noexcept {
        const auto u = std::uint64_t(addr);
        if (u < used_) {
            if (cells_) {
                cells_[u] = value;
                return true;
            }
            if (Word* page = own_[u / pageCells]) {
                page[u % pageCells] = value;
                return true;
            }
        }
        return writeBeyond(addr, value, used_) != 0;
    }

    // The first address from `from` upwards, wrapping from 2^63 - 1 to -2^63,
    // whose cell holds a non-zero word; none if every cell holds 0.
    std::optional<Word> nextNonZero(Word from) const;

    // For the interpreter, whose fast path covers only the cells below the
    // high-water mark `used` (in the shared layout, for writes, only pages
    // the machine owns): the rest, one at a time. writeBeyond returns the
    // new mark, or 0 when memory has run out.
    [[gnu::noinline]] Word readBeyond(Word addr) const;
    [[gnu::noinline]] std::uint64_t writeBeyond(Word addr, Word value, std::uint64_t used) noexcept;

    Layout layout() const { return cells_ ? Layout::copied : Layout::shared; }
    std::size_t denseCells() const { return size_; }
    std::size_t farCells() const { return far_.size(); }
    // Shared layout: the pages the machine has written and so copied.
    std::size_t ownPages() const { return owned_; }

private:
    template <int run, Layout layout>
    friend Event interpret(Machine& m, std::uint64_t budget, std::uint64_t* left);  // keeps fields in registers
    template <Op op, bool dense, Layout layout, int run>
    friend Event step(Mode, Mode, Mode, Word&, Word&, Word&, const Word*, Word*, const Word* const*, Word* const*,
                      std::uint64_t&, std::uint64_t&, Memory&);

    Word* ownPage(std::size_t page) noexcept;  // null when memory has run out

    std::size_t size_ = 0;                         // dense cells
    std::size_t used_ = 0;                         // dense cells from here on have never been written (at least 4)
    Word* cells_ = nullptr;                        // copied: all dense cells
    std::unique_ptr<const Word*[]> pages_;         // shared: where each page is read from
    std::unique_ptr<Word*[]> own_;                 // shared: the machine's own copy of each page, or null
    std::vector<std::unique_ptr<Word[]>> chunks_;  // storage for own pages
    std::size_t chunkFree_ = 0;                    // pages left in the last chunk
    std::size_t owned_ = 0;
    FarCells far_;
};

// ---- Instructions -------------------------------------------------------

struct Decoded {
    Op op;
    Mode m1, m2, m3;  // modes of parameters 1, 2 and 3
    bool operator==(const Decoded&) const = default;
};

// How many parameters each operation has; the modes of the others make no
// difference.
constexpr int paramCount(Op op) {
    constexpr int counts[] = {0, 3, 3, 1, 1, 2, 2, 3, 3, 1, 0, 0};
    return counts[int(op)];
}

// How far ip advances after each of the opcodes 0 to 9.
inline constexpr std::array<Word, 10> lengths = {1, 4, 4, 2, 2, 3, 3, 4, 4, 2};

// The opcode and modes of a word, read from its text in the format "%05d":
// the opcode is the number from the fourth character on, and the modes of
// parameters 1, 2 and 3 are the third, second and first characters ('1'
// immediate, '2' relative, anything else, the minus sign included, direct).
Decoded decodeText(Word word);
// The number the text rule reads as the opcode (for reports).
std::uint64_t opcodeOf(Word word);

// The same as decodeText; a table serves the words 0 to 99999.
Decoded decode(Word word);

// What the interpreter dispatches on: one handler for each operation with
// each combination of modes for the parameters it has.
std::uint16_t handlerOf(Word word);
// The operation and modes of a handler, the modes of absent parameters
// direct.
Decoded handlerDecoded(std::uint16_t handler);

// ---- The machine --------------------------------------------------------

class Machine {
public:
    // The image must outlive the machine, which may read from it.
    explicit Machine(const Image& init, Memory::Layout layout);
    explicit Machine(const Image& init) : Machine(init, Memory::layoutFor(init)) {}
    Machine(const Image&&, Memory::Layout) = delete;
    explicit Machine(const Image&&) = delete;

    // Finishes the port instruction at which the last call stopped, then runs
    // until the next input or output instruction, which it leaves pending, or
    // until the machine cannot go on. ip stays at the instruction that stopped
    // it. Throws nothing: memory running out is Event::outOfMemory.
    Event exec() noexcept;
    // The same, but stops with Event::outOfFuel once `fuel` steps are used up,
    // and looks for no endless loop. A run over cells holding 0 counts as one
    // step.
    Event exec(std::uint64_t& fuel) noexcept;

    // The word for the pending input instruction.
    void input(Word w) { delivered_ = w; }
    // The word the pending output instruction gives.
    Word output() const { return value_; }
    // Where the machine stopped and why, for its task's end.
    Stop stop(Event why) const;

    Word ip = 0;
    Word rb = 0;
    Memory mem;

private:
    template <int run, Memory::Layout layout>
    friend Event interpret(Machine& m, std::uint64_t budget, std::uint64_t* left);
    bool finishPortOp();

    Event pending_ = Event::outOfFuel;  // the port instruction ip is at, if any
    Word target_ = 0;                   // pending input: where the word goes
    Word delivered_ = 0;                // pending input: the word taken
    Word value_ = 0;                    // pending output: the word given
};

// The machine's task: gives the machine a private memory holding the image
// and executes it from address 0, taking a word from `in` at every input
// instruction and giving one to `out` at every output instruction, until it
// halts or cannot go on; the Stop it returns says which.
Task run(const Image& init, Port& in, Port& out);
