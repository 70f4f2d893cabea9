// differential.hpp: runs the real machine and the literal one side by side
// on the same image and inputs, and says where they first differ. Shared by
// the tests and the machine fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image.hpp"
#include "machine.hpp"
#include "oracle.hpp"

namespace differential {

template <class... Parts>
std::string say(const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    return text.str();
}

inline std::string words(const std::vector<Word>& ws) {
    std::string s = "[";
    for (std::size_t k = 0; k < ws.size(); ++k) {
        if (k > 0) s += ',';
        s += std::to_string(ws[k]);
    }
    s += ']';
    return s;
}

inline oracle::Result expected(Why e) {
    switch (e) {
    case Why::input:
        return oracle::Result::input;
    case Why::output:
        return oracle::Result::output;
    case Why::halted:
        return oracle::Result::halt;
    case Why::badOpcode:
        return oracle::Result::badOpcode;
    case Why::onlyNoOps:
        return oracle::Result::onlyNoOps;
    default:
        return oracle::Result::step;
    }
}

// The cells of the real machine's memory holding anything but 0, found by
// following nextNonZero round the whole address space.
inline std::map<Word, Word> nonZero(Memory& mem) {
    std::map<Word, Word> cells;
    std::optional<Word> at = mem.nextNonZero(std::numeric_limits<Word>::min());
    while (at && !cells.count(*at)) {
        cells[*at] = mem.read(*at);
        at = mem.nextNonZero(plus(*at, 1));
    }
    return cells;
}

struct Outcome {
    std::string difference;  // empty when the machines agree
    std::uint64_t steps = 0;
    std::size_t portOps = 0;
};

// Whether both machines give the same outputs, stop the same way and end in
// the same state (ip, rb and every non-zero cell) after at most `steps`
// steps; if not, what differs first.
inline std::string compare(const std::vector<Word>& image, const std::vector<Word>& inputs, std::uint64_t steps,
                           Memory::Layout layout, Outcome& outcome) {
    const Image init(image);
    Machine real(init, layout);
    oracle::Machine literal(image);
    std::deque<Word> left(inputs.begin(), inputs.end());
    std::vector<Word> realOut, literalOut;
    std::size_t given = 0;
    std::uint64_t fuel = steps;
    const std::string where = say(" for image ", words(image), " inputs ", words(inputs));

    for (;;) {
        const std::uint64_t before = fuel;
        const Why e = real.exec(fuel);
        const std::uint64_t used = before - fuel;
        const bool starved = e == Why::input && given == inputs.size();
        oracle::Result r = oracle::Result::step;
        for (std::uint64_t k = 0; k < used; ++k) {
            if (k + 1 == used && starved) {
                if (oracle::opcode(literal.read(literal.ip)) != 3) return say("no input instruction at the end", where);
                r = oracle::Result::input;
                break;
            }
            r = literal.step(left, literalOut);
            if (k + 1 < used && r != oracle::Result::step)
                return say("the literal machine stopped early, at step ", k, where);
        }
        outcome.steps = steps - fuel;
        if (r != expected(e)) return say("different event after ", steps - fuel, " steps", where);
        outcome.portOps += e == Why::input || e == Why::output;
        if (e == Why::output) realOut.push_back(real.output());
        if (e == Why::input && !starved) real.input(inputs[given++]);
        if (e != Why::input && e != Why::output) break;
        if (starved) break;
    }
    if (realOut != literalOut) return say("outputs ", words(realOut), " and ", words(literalOut), where);
    if (real.ip != literal.ip) return say("ip ", real.ip, " and ", literal.ip, where);
    if (real.rb != literal.rb) return say("rb ", real.rb, " and ", literal.rb, where);
    if (nonZero(real.mem) != literal.nonZero()) return say("memories differ", where);
    return "";
}

inline Outcome run(const std::vector<Word>& image, const std::vector<Word>& inputs, std::uint64_t steps,
                   Memory::Layout layout) {
    Outcome outcome;
    outcome.difference = compare(image, inputs, steps, layout, outcome);
    return outcome;
}

// A run through execFor, with scripted inputs, until about `total` cells of
// work are done or the machine ends; `slice(n)` gives how much of the work
// left (n) each call may use. What it met, as text: the first port
// operations, how many there were and a hash of all of them, then the stop
// and the final state.
template <class Slice>
std::string watchedRun(const Image& init, Memory::Layout layout, const std::vector<Word>& inputs, std::uint64_t total,
                       Slice slice) {
    Machine m(init, layout);
    std::string told;
    std::size_t next = 0, ops = 0;
    std::uint64_t hash = 0, left = total;
    Why e = Why::fuelSpent;
    while (left > 0) {
        std::uint64_t allowed = slice(left);
        const std::uint64_t given = allowed;
        e = m.execFor(allowed);
        left -= given - allowed;
        if (e == Why::fuelSpent) continue;
        if (e != Why::input && e != Why::output) break;
        const Word seen = e == Why::output ? m.output() : m.ip;
        hash = hash * 1000003 + std::uint64_t(seen) + std::uint64_t(e);
        if (++ops <= 32) told += say(int(e), "@", m.ip, ":", seen, " ");
        if (e == Why::input) m.input(inputs.empty() ? -1 : inputs[next++ % inputs.size()]);
    }
    told += say(ops, " port operations, hash ", hash, "; end ", int(e), " ip ", m.ip, " rb ", m.rb, " cells");
    for (const auto& [addr, value] : nonZero(m.mem)) told += say(" ", addr, ":", value);
    return told;
}

// A small random program: mostly instruction words, with opcodes, modes and
// signs of every kind, and parameters that point into it, near it, far
// away or below 0. `pick(n)` gives a number from 0 to n - 1.
// Choices taken from a fuzzer's input: each the next byte (two for more
// than 256 choices), 0 once they are used up; `at` counts the bytes taken,
// so that copies of the picker go on where the others left off.
inline auto inputPicks(const std::uint8_t* data, std::size_t size, std::size_t& at) {
    return [data, size, &at](std::size_t n) -> std::size_t {
        std::size_t v = at < size ? data[at++] : 0;
        if (n > 256 && at < size) v = v * 256 + data[at++];
        return v % n;
    };
}

template <class Pick>
std::vector<Word> randomProgram(Pick pick) {
    const std::size_t length = 4 + pick(60);
    auto address = [&]() -> Word {
        switch (pick(10)) {
        case 0:
            return Word(pick(2)) ? Word(1) << 40 : -(Word(1) << 40) + Word(pick(5));
        case 1:
            return -Word(pick(8)) - 1;
        case 2: {
            constexpr Word ends[] = {std::numeric_limits<Word>::max(), std::numeric_limits<Word>::min(),
                                     std::numeric_limits<Word>::max() - 1, std::numeric_limits<Word>::min() + 1};
            return ends[pick(4)];
        }
        default:
            return Word(pick(length + 12));
        }
    };
    auto instruction = [&]() -> Word {
        constexpr Word ops[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 99, 0, 1, 2, 5, 6, 7, 8, 9, 42};
        const Word op = ops[pick(std::size(ops))];
        auto mode = [&]() -> Word { return pick(8) == 0 ? Word(3 + pick(7)) : Word(pick(3)); };
        const Word m1 = mode(), m2 = mode(), m3 = mode();
        switch (pick(12)) {
        case 0:  // a negative word: the minus sign is parameter 3's mode
            return -(op + 100 * m1 + 1000 * m2);
        case 1:  // six characters or more
            return Word(pick(3) + 1) * 100000 + op;
        default:
            return op + 100 * m1 + 1000 * m2 + 10000 * m3;
        }
    };
    std::vector<Word> image;
    while (image.size() < length) {
        if (pick(5) < 3) {
            image.push_back(instruction());
            for (std::size_t k = pick(4); k > 0; --k) image.push_back(pick(3) ? address() : Word(pick(11)) - 5);
        } else {
            image.push_back(Word(pick(21)) - 10);
        }
    }
    return image;
}

}  // namespace differential
