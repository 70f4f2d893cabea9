// machine.cpp: memory, instruction decoding and the interpreter loop.

#include "machine.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

using Layout = Memory::Layout;

// How the interpreter counts: `fast` counts taken jumps (and runs over zero
// cells, which move ip as far), `metered` counts every step, and `watched`
// counts jumps like `fast` and also looks for an endless loop at each.
enum Run : int { fast, metered, watched };

// ---- Far cells ------------------------------------------------------------

FarCells::FarCells() : slots_(new Slot[16]), mask_(15), shift_(64 - 4) {}

void FarCells::set(Word key, Word value) {
    for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
        if (slots_[i].key == key) {
            slots_[i].value = value;
            return;
        }
        if (slots_[i].key == 0) {
            if (value == 0) return;
            if (2 * (count_ + 1) > mask_ + 1) {  // keep the table at most half full
                grow();
                set(key, value);
                return;
            }
            slots_[i] = {key, value};
            ++count_;
            return;
        }
    }
}

void FarCells::grow() {
    const std::size_t capacity = 2 * (mask_ + 1);
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::unique_ptr<Slot[]>(new Slot[capacity]));
    const std::size_t oldCapacity = mask_ + 1;
    mask_ = capacity - 1;
    --shift_;
    for (std::size_t k = 0; k < oldCapacity; ++k) {
        if (old[k].key == 0) continue;
        std::size_t i = slot(old[k].key);
        while (slots_[i].key != 0) i = (i + 1) & mask_;
        slots_[i] = old[k];
    }
}

// ---- Memory -------------------------------------------------------------

namespace {

// What every page past the image reads until it is written.
alignas(64) const Word zeroPage[Memory::pageCells] = {};

constexpr std::size_t pagesPerChunk = 16;

}  // namespace

Memory::Memory(const Image& init, Layout layout)
    : size_(init.paddedSize() + slackCells), used_(std::max<std::size_t>(init.size(), 4)) {
    if (layout == Layout::copied) {
        // Untouched pages past the image cost nothing until written.
        void* at = mmap(nullptr, size_ * sizeof(Word), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        cells_ = static_cast<Word*>(at);
        std::memcpy(cells_, init.data(), init.size() * sizeof(Word));
        return;
    }
    const std::size_t pages = size_ / pageCells;
    const std::size_t imagePages = init.paddedSize() / pageCells;
    pages_.reset(new const Word*[pages]);
    own_.reset(new Word*[pages]());
    for (std::size_t p = 0; p < pages; ++p) pages_[p] = p < imagePages ? init.data() + p * pageCells : zeroPage;
}

Memory::~Memory() {
    if (cells_) munmap(cells_, size_ * sizeof(Word));
}

Word* Memory::ownPage(std::size_t page) noexcept {
    if (chunkFree_ == 0) {
        Word* chunk = new (std::nothrow) Word[pagesPerChunk * pageCells];
        if (!chunk) return nullptr;
        try {
            chunks_.emplace_back(chunk);
        } catch (const std::bad_alloc&) {
            delete[] chunk;
            return nullptr;
        }
        chunkFree_ = pagesPerChunk;
    }
    Word* copy = chunks_.back().get() + (pagesPerChunk - chunkFree_--) * pageCells;
    std::memcpy(copy, pages_[page], pageCells * sizeof(Word));
    pages_[page] = own_[page] = copy;
    ++owned_;
    return copy;
}

Word Memory::readBeyond(Word addr) const { return read(addr); }

std::uint64_t Memory::writeBeyond(Word addr, Word value, std::uint64_t used) noexcept {
    const auto u = std::uint64_t(addr);
    if (u >= size_) {
        try {
            far_.set(addr, value);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return used;
    }
    // A 0 where nothing was ever written, or onto a page of zeros, changes
    // nothing: the high-water mark stays put and no page is copied.
    if (value == 0 && (u >= used || (!cells_ && pages_[u / pageCells] == zeroPage))) return used;
    if (cells_) {
        cells_[u] = value;
    } else {
        Word* page = own_[u / pageCells];
        if (!page && !(page = ownPage(u / pageCells))) return 0;
        page[u % pageCells] = value;
    }
    used = std::max(used, u + 1);
    used_ = std::max(used_, used);
    return used;
}

std::optional<Word> Memory::nextNonZero(Word from) const {
    // The candidate nearest above `from`, distances taken modulo 2^64.
    std::optional<std::uint64_t> best;
    auto consider = [&](Word addr) {
        const std::uint64_t distance = std::uint64_t(addr) - std::uint64_t(from);
        if (!best || distance < *best) best = distance;
    };
    // Only cells below the high-water mark can hold anything.
    auto firstDense = [&](std::size_t lo, std::size_t hi) -> std::optional<std::size_t> {
        hi = std::min(hi, used_);
        for (std::size_t k = lo; k < hi;) {
            const std::size_t end = std::min(hi, (k / pageCells + 1) * pageCells);
            const Word* page = cells_ ? cells_ + k / pageCells * pageCells : pages_[k / pageCells];
            if (page != zeroPage) {
                // Eight cells at a time while they are all zero.
                for (; k % 8 != 0 && k < end; ++k)
                    if (page[k % pageCells] != 0) return k;
                for (; k + 8 <= end; k += 8) {
                    const Word* c = page + k % pageCells;
                    if ((c[0] | c[1] | c[2] | c[3] | c[4] | c[5] | c[6] | c[7]) != 0) break;
                }
                for (; k < end; ++k)
                    if (page[k % pageCells] != 0) return k;
            }
            k = end;
        }
        return std::nullopt;
    };

    const auto start = std::uint64_t(from);
    if (start < size_) {
        // A dense cell above `from` is nearer than any far cell.
        if (auto k = firstDense(start, size_)) return Word(*k);
        if (auto k = firstDense(0, start)) consider(Word(*k));
    } else if (auto k = firstDense(0, size_)) {
        consider(Word(*k));
    }
    far_.forEach([&](Word addr, Word value) {
        if (value != 0) consider(addr);
    });
    if (!best) return std::nullopt;
    return plus(from, Word(*best));
}

// ---- Decoding -------------------------------------------------------------

namespace {

// The operation of an opcode number.
constexpr Op opFor(std::uint64_t code) { return code <= 9 ? Op(code) : code == 99 ? Op::halt : Op::bad; }

// The word as text by "%05d": a minus sign for a negative word, then its
// decimal digits, with '0's after the sign until there are five characters.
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

// For a word from 0 to 99999 the text is its five digits, zero-filled, so the
// opcode is its last two digits and the modes are the hundreds, thousands and
// ten-thousands digits (the tests hold this against the text rule).
constexpr Word tableWords = 100000;

std::array<Decoded, tableWords> makeTable() {
    std::array<Decoded, tableWords> table{};
    auto mode = [](int digit) { return InsText::mode(char('0' + digit)); };
    std::size_t w = 0;
    for (int d5 = 0; d5 < 10; ++d5)
        for (int d4 = 0; d4 < 10; ++d4)
            for (int d3 = 0; d3 < 10; ++d3)
                for (int code = 0; code < 100; ++code, ++w)
                    table[w] = {opFor(std::uint64_t(code)), mode(d3), mode(d4), mode(d5)};
    return table;
}

// Built when the program starts (a constant expression this large is more
// than some compilers will evaluate).
const std::array<Decoded, tableWords> decodeTable = makeTable();

}  // namespace

// ---- Handlers ---------------------------------------------------------------
// The interpreter has a handler for each operation and each combination of
// modes of the parameters it has, listed here; the last serves unknown
// opcodes.
#define VMNET_MODES0(X, op) X(op, direct, direct, direct)
#define VMNET_MODES1(X, op, m2, m3) X(op, direct, m2, m3) X(op, immediate, m2, m3) X(op, relative, m2, m3)
#define VMNET_MODES2(X, op, m3) \
    VMNET_MODES1(X, op, direct, m3) VMNET_MODES1(X, op, immediate, m3) VMNET_MODES1(X, op, relative, m3)
#define VMNET_MODES3(X, op) VMNET_MODES2(X, op, direct) VMNET_MODES2(X, op, immediate) VMNET_MODES2(X, op, relative)
#define VMNET_HANDLERS(X)                                                                            \
    VMNET_MODES0(X, nop)                                                                             \
    VMNET_MODES3(X, add)                                                                             \
    VMNET_MODES3(X, mul)                                                                             \
    VMNET_MODES1(X, in, direct, direct)                                                              \
    VMNET_MODES1(X, out, direct, direct)                                                             \
    VMNET_MODES2(X, jnz, direct) VMNET_MODES2(X, jz, direct) VMNET_MODES3(X, lt) VMNET_MODES3(X, eq) \
        VMNET_MODES1(X, arb, direct, direct) VMNET_MODES0(X, halt) VMNET_MODES0(X, bad)

namespace {

#define VMNET_DECODED(op, m1, m2, m3) Decoded{Op::op, Mode::m1, Mode::m2, Mode::m3},
constexpr Decoded handlers[] = {VMNET_HANDLERS(VMNET_DECODED)};
#undef VMNET_DECODED
constexpr std::size_t handlerCount = std::size(handlers);

// A handler's position from its operation and the modes that matter.
constexpr std::size_t modeKey(const Decoded& d) {
    const int n = paramCount(d.op);
    return std::size_t(int(d.op) * 27 + (n >= 1 ? int(d.m1) : 0) + (n >= 2 ? 3 * int(d.m2) : 0) +
                       (n >= 3 ? 9 * int(d.m3) : 0));
}
constexpr std::array<std::uint16_t, 12 * 27> makeHandlerIndex() {
    std::array<std::uint16_t, 12 * 27> index{};
    for (std::size_t h = 0; h < handlerCount; ++h) index[modeKey(handlers[h])] = std::uint16_t(h);
    return index;
}
constexpr std::array<std::uint16_t, 12 * 27> handlerIndex = makeHandlerIndex();

std::array<std::uint16_t, tableWords> makeHandlerTable() {
    std::array<std::uint16_t, tableWords> table{};
    for (std::size_t w = 0; w < std::size_t(tableWords); ++w) table[w] = handlerIndex[modeKey(decodeTable[w])];
    return table;
}
const std::array<std::uint16_t, tableWords> handlerTable = makeHandlerTable();

[[gnu::noinline]] std::uint16_t handlerOfText(Word word) { return handlerIndex[modeKey(decodeText(word))]; }

}  // namespace

std::uint16_t handlerOf(Word word) {
    if (std::uint64_t(word) < std::uint64_t(tableWords)) [[likely]]
        return handlerTable[std::size_t(word)];
    return handlerOfText(word);
}

Decoded handlerDecoded(std::uint16_t handler) { return handlers[handler]; }

Decoded decodeText(Word word) { return InsText(word).decoded(); }

std::uint64_t opcodeOf(Word word) { return InsText(word).opcode(); }

Decoded decode(Word word) {
    if (std::uint64_t(word) < std::uint64_t(tableWords)) [[likely]]
        return decodeTable[std::size_t(word)];
    return decodeText(word);
}

// ---- The interpreter --------------------------------------------------------

Machine::Machine(const Image& init, Memory::Layout layout) : mem(init, layout) {}

// The interpreter loop, below. It runs for `budget` steps (metered) or
// jumps (otherwise); a metered run leaves what remains in `*left`.
template <int run, Layout layout>
Event interpret(Machine& m, std::uint64_t budget, std::uint64_t* left);

// Completes the port instruction at which the loop last stopped; false when
// memory for the input's cell has run out.
inline bool Machine::finishPortOp() {
    const Event pending = std::exchange(pending_, Event::outOfFuel);
    if (pending == Event::input && !mem.write(target_, delivered_)) {
        pending_ = pending;  // still at the input
        return false;
    }
    if (pending == Event::input || pending == Event::output) ip = plus(ip, 2);
    return true;
}

// Runs fast; after many jumps without reaching a port, watches for an
// endless loop for a while, then runs fast again. Watching costs a little
// at every jump and write, so it is kept to a fraction of a long run.
Event Machine::exec() noexcept {
    if (!finishPortOp()) return Event::outOfMemory;
    const bool copied = mem.layout() == Layout::copied;
    constexpr std::uint64_t runJumps = std::uint64_t(1) << 24, watchJumps = std::uint64_t(1) << 20;
    for (;;) {
        Event e = copied ? interpret<fast, Layout::copied>(*this, runJumps, nullptr)
                         : interpret<fast, Layout::shared>(*this, runJumps, nullptr);
        if (e != Event::outOfFuel) return e;
        e = copied ? interpret<watched, Layout::copied>(*this, watchJumps, nullptr)
                   : interpret<watched, Layout::shared>(*this, watchJumps, nullptr);
        if (e != Event::outOfFuel) return e;
    }
}

Event Machine::exec(std::uint64_t& fuel) noexcept {
    if (!finishPortOp()) return Event::outOfMemory;
    return mem.layout() == Layout::copied ? interpret<metered, Layout::copied>(*this, fuel, &fuel)
                                          : interpret<metered, Layout::shared>(*this, fuel, &fuel);
}

Stop Machine::stop(Event why) const {
    const Stop::Kind kind = why == Event::badOpcode     ? Stop::badOpcode
                            : why == Event::onlyNoOps   ? Stop::onlyNoOps
                            : why == Event::endlessLoop ? Stop::endlessLoop
                            : why == Event::outOfMemory ? Stop::outOfMemory
                                                        : Stop::halted;
    return {kind, ip, mem.read(ip)};
}

// The step and its helpers are small and used by every handler: the
// compiler must not leave them as calls.
#define VMNET_INLINE __attribute__((always_inline)) inline

// The interpreter's state travels as plain scalars: ip, rb, and the dense
// memory's cells (copied layout) or page tables (shared layout) and its
// high-water mark. Held in locals of the loop and passed by reference only to
// inlined code, they stay in machine registers; in an object, any store into
// memory could alias them and every access would reload them. The fast path
// covers the cells below the high-water mark `used` (and in the shared
// layout, for writes, pages the machine owns already); the rest goes through
// Memory.

constexpr std::uint64_t pageCells = Memory::pageCells;

template <Layout layout>
VMNET_INLINE Word load(const Word* cells, const Word* const* pages, std::uint64_t used, const Memory& mem, Word addr) {
    const auto u = std::uint64_t(addr);
    if (u >= used) return mem.readBeyond(addr);
    if constexpr (layout == Layout::copied) return cells[u];
    return pages[u / pageCells][u % pageCells];
}

// False when memory has run out.
template <Layout layout>
VMNET_INLINE bool store(Word* cells, Word* const* own, std::uint64_t& used, Memory& mem, Word addr, Word value) {
    const auto u = std::uint64_t(addr);
    if (u < used) {
        if constexpr (layout == Layout::copied) {
            cells[u] = value;
            return true;
        } else if (Word* page = own[u / pageCells]) {
            page[u % pageCells] = value;
            return true;
        }
    }
    const std::uint64_t next = mem.writeBeyond(addr, value, used);
    if (next == 0) return false;
    used = next;
    return true;
}

// Whether the instruction at ip lies wholly below the high-water mark (and
// in the shared layout, in one page); if so, `code` points at its cells.
template <Layout layout>
VMNET_INLINE bool fetchable(const Word* cells, const Word* const* pages, std::uint64_t used, Word ip,
                            const Word*& code) {
    const auto u = std::uint64_t(ip);
    if (u >= used - 3) return false;
    if constexpr (layout == Layout::copied) {
        code = cells + u;
    } else {
        if (u % pageCells >= pageCells - 3) return false;
        code = pages[u / pageCells] + u % pageCells;
    }
    return true;
}

// One instruction, the one at ip. `dense` says whether fetchable holds for
// it, and then `code` points at its cells. `writes` counts the writes that
// change memory when the loop is watched. The modes are constants for a handler of its own and
// values read at run time on the generic path. `port` receives an input's
// target address or an output's word. Returns outOfFuel to go on, or the
// event that stops the loop.
template <Op op, bool dense, Layout layout, int run>
VMNET_INLINE Event step(Mode m1, Mode m2, Mode m3, Word& ip, Word& rb, Word& port, const Word* code, Word* cells,
                        const Word* const* pages, Word* const* own, std::uint64_t& used, std::uint64_t& writes,
                        Memory& mem) {
#define READ(addr) load<layout>(cells, pages, used, mem, (addr))
// A write that fails leaves ip at the instruction. When watched, only writes
// that change a cell count: storing a cell's own word changes nothing.
#define WRITE(addr, value)                                                                \
    do {                                                                                  \
        const Word cell = (addr), word = (value);                                         \
        if constexpr (run == watched) writes += READ(cell) != word;                       \
        if (!store<layout>(cells, own, used, mem, cell, word)) return Event::outOfMemory; \
    } while (false)
#define PARAM(i) (dense ? code[i] : READ(plus(ip, i)))
#define ADDR(i, mode) \
    ((mode) == Mode::immediate ? plus(ip, i) : (mode) == Mode::relative ? plus(rb, PARAM(i)) : PARAM(i))
    if constexpr (op == Op::nop) {
        if (PARAM(0) != 0) {
            ip = plus(ip, lengths[0]);
            return Event::outOfFuel;
        }
        mem.used_ = used;
        const std::optional<Word> next = mem.nextNonZero(ip);
        if (!next) return Event::onlyNoOps;
        ip = *next;  // the same as stepping over every zero cell between
        return Event::outOfFuel;
    } else if constexpr (op == Op::add || op == Op::mul) {
        const Word target = ADDR(3, m3);
        const Word a = READ(ADDR(1, m1));
        const Word b = READ(ADDR(2, m2));
        WRITE(target, op == Op::add ? plus(a, b) : times(a, b));
    } else if constexpr (op == Op::in) {
        port = ADDR(1, m1);
        return Event::input;
    } else if constexpr (op == Op::out) {
        port = READ(ADDR(1, m1));
        return Event::output;
    } else if constexpr (op == Op::jnz || op == Op::jz) {
        const Word a = READ(ADDR(1, m1));
        if ((a != 0) == (op == Op::jnz)) {
            ip = READ(ADDR(2, m2));
            return Event::outOfFuel;  // a taken jump does not advance
        }
    } else if constexpr (op == Op::lt || op == Op::eq) {
        const Word a = READ(ADDR(1, m1));
        const Word b = READ(ADDR(2, m2));
        WRITE(ADDR(3, m3), (op == Op::lt ? a < b : a == b) ? 1 : 0);
    } else if constexpr (op == Op::arb) {
        rb = plus(rb, READ(ADDR(1, m1)));
    } else if constexpr (op == Op::halt) {
        return Event::halt;
    } else {
        return Event::badOpcode;
    }
#undef READ
#undef WRITE
#undef PARAM
#undef ADDR
    if constexpr (op != Op::halt && op != Op::bad) ip = plus(ip, lengths[std::size_t(op)]);
    return Event::outOfFuel;
}

// Where the watched loop last took a snapshot, and when it takes the next
// (Brent's method: after 1, 2, 4, 8, ... jumps).
struct Snapshot {
    Word ip = 0, rb = 0;
    std::uint64_t writes = ~std::uint64_t(0);
    std::uint64_t power = 1, since = 0;
};

// After a jump or a run over zero cells, which went on at `ip` rather than
// at `next`, the instruction after: counts it, and when watching, compares
// the state with the snapshot. True, with the event in `e`, when the loop
// must stop.
template <int run>
VMNET_INLINE bool transferred(Word next, Word ip, Word rb, std::uint64_t writes, std::uint64_t& left, Snapshot& seen,
                              Event& e) {
    if constexpr (run == metered) return false;
    if (ip == next) return false;  // it fell through
    if constexpr (run == watched) {
        if (ip == seen.ip && rb == seen.rb && writes == seen.writes) {
            e = Event::endlessLoop;
            return true;
        }
        if (++seen.since == seen.power) seen = {ip, rb, writes, 2 * seen.power, 0};
    }
    if (--left == 0) {
        e = Event::outOfFuel;
        return true;
    }
    return false;
}

template <int run, Layout layout>
Event interpret(Machine& m, std::uint64_t budget, std::uint64_t* remaining) {
    Memory& mem = m.mem;
    Word ip = m.ip;
    Word rb = m.rb;
    Word port = 0;
    Word* const cells = mem.cells_;
    const Word* const* const pages = mem.pages_.get();
    Word* const* const own = mem.own_.get();
    const Word* code = nullptr;
    std::uint64_t used = mem.used_;
    std::uint64_t left = budget;  // steps (metered) or jumps (otherwise) still to go
    std::uint64_t writes = 0;     // counted when watched
    Snapshot seen;
    Event e = Event::outOfFuel;

    // Dispatch: each handler ends by jumping straight to the handler of the
    // next instruction, so that the processor predicts each jump apart. The
    // whole instruction lies in the dense cells nearly always; otherwise
    // (near their end or beyond) it is stepped with its modes read at run
    // time.
#define VMNET_LABEL(op, m1, m2, m3) &&op##_##m1##_##m2##_##m3,
    static const void* const labels[] = {VMNET_HANDLERS(VMNET_LABEL)};
#undef VMNET_LABEL
#define VMNET_DISPATCH()                                                     \
    do {                                                                     \
        if constexpr (run == metered) {                                      \
            if (left == 0) {                                                 \
                e = Event::outOfFuel;                                        \
                goto stop;                                                   \
            }                                                                \
            --left;                                                          \
        }                                                                    \
        if (!fetchable<layout>(cells, pages, used, ip, code)) goto anywhere; \
        goto* labels[handlerOf(code[0])];                                    \
    } while (false)
// One step, and for a jump or a no-op that may run over zero cells, its
// count (see transferred). The specialised handlers and the generic path
// below both use it.
#define VMNET_STEP(op, m1, m2, m3, dense, at)                                                                 \
    {                                                                                                         \
        const Word next = plus(ip, op == Op::nop ? 1 : 3);                                                    \
        e = step<op, dense, layout, run>(m1, m2, m3, ip, rb, port, at, cells, pages, own, used, writes, mem); \
        if (e != Event::outOfFuel) goto stop;                                                                 \
        if constexpr (op == Op::nop || op == Op::jnz || op == Op::jz)                                         \
            if (transferred<run>(next, ip, rb, writes, left, seen, e)) goto stop;                             \
    }
#define VMNET_HANDLER(op, m1, m2, m3) \
    op##_##m1##_##m2##_##m3 : VMNET_STEP(Op::op, Mode::m1, Mode::m2, Mode::m3, true, code) VMNET_DISPATCH();

    VMNET_DISPATCH();
    VMNET_HANDLERS(VMNET_HANDLER)

anywhere:
    switch (const Decoded ins = decode(load<layout>(cells, pages, used, mem, ip)); ins.op) {
#define VMNET_ANY(op)                                              \
    case Op::op:                                                   \
        VMNET_STEP(Op::op, ins.m1, ins.m2, ins.m3, false, nullptr) \
        break;
        VMNET_ANY(nop)
        VMNET_ANY(add)
        VMNET_ANY(mul)
        VMNET_ANY(in)
        VMNET_ANY(out)
        VMNET_ANY(jnz)
        VMNET_ANY(jz)
        VMNET_ANY(lt)
        VMNET_ANY(eq)
        VMNET_ANY(arb)
        VMNET_ANY(halt)
        VMNET_ANY(bad)
#undef VMNET_ANY
    }
    VMNET_DISPATCH();
#undef VMNET_HANDLER
#undef VMNET_STEP
#undef VMNET_DISPATCH

stop:
    if constexpr (run == metered) *remaining = left;
    m.ip = ip;
    m.rb = rb;
    mem.used_ = used;
    if (e == Event::input) m.target_ = port;
    if (e == Event::output) m.value_ = port;
    if (e == Event::input || e == Event::output) m.pending_ = e;
    return e;
}

// ---- The task -------------------------------------------------------------

Task run(const Image& init, Port& in, Port& out) {
    Machine m(init);
    for (;;) {
        const Event e = m.exec();
        if (e == Event::input)
            m.input(co_await in.take(m.ip));
        else if (e == Event::output)
            co_await out.give(m.output(), m.ip);
        else
            co_return m.stop(e);
    }
}
