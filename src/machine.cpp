// machine.cpp: memory, instruction decoding and the interpreter loop.

#include "machine.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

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

Memory::Memory(const Image& init) : size_(init.mappedBytes() / sizeof(Word) + denseSlack), used_(init.size()) {
    const std::size_t bytes = size_ * sizeof(Word);
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    if (init.fd() >= 0) {
        // The image's own pages, shared until this machine writes one.
        if (mmap(at, init.mappedBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, init.fd(), 0) == MAP_FAILED) {
            munmap(at, bytes);
            throw std::bad_alloc();
        }
    } else {
        std::memcpy(at, init.data(), init.size() * sizeof(Word));
    }
    dense_ = static_cast<Word*>(at);
}

Memory::~Memory() { munmap(dense_, size_ * sizeof(Word)); }

std::optional<Word> Memory::nextNonZero(Word from) const {
    // The candidate nearest above `from`, distances taken modulo 2^64.
    std::optional<std::uint64_t> best;
    auto consider = [&](Word addr) {
        const std::uint64_t distance = std::uint64_t(addr) - std::uint64_t(from);
        if (!best || distance < *best) best = distance;
    };
    auto firstDense = [&](std::size_t lo, std::size_t hi) {
        hi = std::min(hi, used_);
        for (std::size_t k = lo; k < hi; ++k)
            if (dense_[k] != 0) return std::optional<std::size_t>(k);
        return std::optional<std::size_t>();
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

    constexpr Decoded decoded() const {
        const std::uint64_t code = opcode();
        const Op op = code <= 9 ? Op(code) : code == 99 ? Op::halt : Op::bad;
        return {op, mode(chars[2]), mode(chars[1]), mode(chars[0])};
    }
};

// For a word from 0 to 99999 the text is its five digits, zero-filled, so the
// opcode is its last two digits and the modes are the hundreds, thousands and
// ten-thousands digits (the tests hold this against the text rule).
constexpr Word tableWords = 100000;

constexpr std::array<Decoded, tableWords> makeTable() {
    std::array<Decoded, tableWords> table{};
    for (Word w = 0; w < tableWords; ++w) {
        const Word code = w % 100;
        const Op op = code <= 9 ? Op(code) : code == 99 ? Op::halt : Op::bad;
        auto mode = [](Word digit) { return InsText::mode(char('0' + digit)); };
        table[std::size_t(w)] = {op, mode(w / 100 % 10), mode(w / 1000 % 10), mode(w / 10000)};
    }
    return table;
}

constexpr std::array<Decoded, tableWords> decodeTable = makeTable();

}  // namespace

Decoded decodeText(Word word) { return InsText(word).decoded(); }

std::uint64_t opcodeOf(Word word) { return InsText(word).opcode(); }

Decoded decode(Word word) {
    if (std::uint64_t(word) < std::uint64_t(tableWords)) [[likely]]
        return decodeTable[std::size_t(word)];
    return decodeText(word);
}

// ---- The interpreter --------------------------------------------------------

Machine::Machine(const Image& init) : mem(init) {}

Word Machine::paramAddr(int i, Mode mode) const {
    const Word at = plus(ip, i);
    switch (mode) {
    case Mode::immediate:
        return at;
    case Mode::relative:
        return plus(rb, mem.read(at));
    case Mode::direct:
        break;
    }
    return mem.read(at);
}

void Machine::finishPortOp() {
    if (pending_ == Event::input) mem.write(target_, delivered_);
    if (pending_ == Event::input || pending_ == Event::output) ip = plus(ip, 2);
    pending_ = Event::outOfFuel;
}

Event Machine::exec() {
    finishPortOp();
    return loop<false>(nullptr);
}

Event Machine::exec(std::uint64_t& fuel) {
    finishPortOp();
    return loop<true>(&fuel);
}

Stop Machine::stop(Event why) const {
    const Stop::Kind kind = why == Event::badOpcode   ? Stop::badOpcode
                            : why == Event::onlyNoOps ? Stop::onlyNoOps
                            : why == Event::outOfMemory ? Stop::outOfMemory
                                                        : Stop::halted;
    return {kind, ip, mem.read(ip)};
}

template <bool metered>
Event Machine::loop(std::uint64_t* fuel) {
    for (;;) {
        if constexpr (metered) {
            if (*fuel == 0) return Event::outOfFuel;
            --*fuel;
        }
        const Word word = mem.read(ip);
        const Decoded ins = decode(word);
        switch (ins.op) {
        case Op::nop:
            if (word != 0) {
                ip = plus(ip, lengths[0]);
            } else if (auto next = mem.nextNonZero(ip)) {
                ip = *next;  // the same as stepping over every zero cell between
            } else {
                return Event::onlyNoOps;
            }
            break;
        case Op::add: {
            const Word c = paramAddr(3, ins.m3);
            const Word a = mem.read(paramAddr(1, ins.m1));
            const Word b = mem.read(paramAddr(2, ins.m2));
            mem.write(c, plus(a, b));
            ip = plus(ip, lengths[1]);
            break;
        }
        case Op::mul: {
            const Word c = paramAddr(3, ins.m3);
            const Word a = mem.read(paramAddr(1, ins.m1));
            const Word b = mem.read(paramAddr(2, ins.m2));
            mem.write(c, times(a, b));
            ip = plus(ip, lengths[2]);
            break;
        }
        case Op::in:
            target_ = paramAddr(1, ins.m1);
            pending_ = Event::input;
            return Event::input;
        case Op::out:
            value_ = mem.read(paramAddr(1, ins.m1));
            pending_ = Event::output;
            return Event::output;
        case Op::jnz:
            if (mem.read(paramAddr(1, ins.m1)) != 0)
                ip = mem.read(paramAddr(2, ins.m2));
            else
                ip = plus(ip, lengths[5]);
            break;
        case Op::jz:
            if (mem.read(paramAddr(1, ins.m1)) == 0)
                ip = mem.read(paramAddr(2, ins.m2));
            else
                ip = plus(ip, lengths[6]);
            break;
        case Op::lt: {
            const bool less = mem.read(paramAddr(1, ins.m1)) < mem.read(paramAddr(2, ins.m2));
            mem.write(paramAddr(3, ins.m3), less ? 1 : 0);
            ip = plus(ip, lengths[7]);
            break;
        }
        case Op::eq: {
            const bool equal = mem.read(paramAddr(1, ins.m1)) == mem.read(paramAddr(2, ins.m2));
            mem.write(paramAddr(3, ins.m3), equal ? 1 : 0);
            ip = plus(ip, lengths[8]);
            break;
        }
        case Op::arb:
            rb = plus(rb, mem.read(paramAddr(1, ins.m1)));
            ip = plus(ip, lengths[9]);
            break;
        case Op::halt:
            return Event::halt;
        case Op::bad:
            return Event::badOpcode;
        }
    }
}

template Event Machine::loop<false>(std::uint64_t*);
template Event Machine::loop<true>(std::uint64_t*);

// ---- The task -------------------------------------------------------------

Task run(const Image& init, Port& in, Port& out) {
    Machine m(init);
    for (;;) {
        Event e;
        try {
            e = m.exec();
        } catch (const std::bad_alloc&) {
            e = Event::outOfMemory;
        }
        switch (e) {
        case Event::input:
            m.input(co_await in.take(m.ip));
            break;
        case Event::output:
            co_await out.give(m.output(), m.ip);
            break;
        case Event::outOfFuel:  // unmetered: never
            break;
        default:
            co_return m.stop(e);
        }
    }
}
