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

#include "jit/compiler.hpp"
#include "image/image.hpp"
#include "vm/machine.hpp"
#include "isa/ops.hpp"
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
        const Why e = real.run({.allowance = &fuel, .inSteps = true});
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

// A run through Machine::run with an allowance, with scripted inputs, until about `total` cells of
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
    Why e = Why::allowanceSpent;
    while (left > 0) {
        std::uint64_t allowed = slice(left);
        const std::uint64_t given = allowed;
        e = m.run({.allowance = &allowed});
        left -= given - allowed;
        if (e == Why::allowanceSpent) continue;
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

// A random loop, for the compiler: a body of arithmetic, comparisons,
// jumps and changes of the relative base over a few data cells, its own
// code (so that it rewrites itself), cells beyond the image and far ones,
// run a random number of times; then a packet out, an input into the code
// or the data, and round again. A quarter of them have their relative base
// far from the image. `pick(n)` as for randomProgram.
template <class Pick>
std::vector<Word> randomLoop(Pick pick) {
    const std::size_t bodyLength = 1 + pick(12);
    // arb #base: mostly near the image; now and then far out, below 0 or at
    // either end of the addresses, where every relative cell is a far one
    // (or, just below 0, some are dense).
    const Word bases[] = {Word(1) << 40, -(Word(1) << 40), -30, std::numeric_limits<Word>::min() + 20,
                          std::numeric_limits<Word>::max() - 60};
    std::vector<Word> image{109, pick(4) == 0 ? bases[pick(std::size(bases))] : Word(pick(40))};
    const Word loop = Word(image.size());
    std::vector<Word> starts;
    // Where a parameter points; the data cells are after the code, at
    // about 20 + 4 * bodyLength.
    const Word data = Word(24 + 4 * bodyLength);
    auto where = [&](Mode& mode) -> Word {
        switch (pick(16)) {
        case 0:  // the code itself
            mode = Mode::direct;
            return Word(pick(std::size_t(data)));
        case 1:  // beyond the image
            mode = Mode::direct;
            return data + 12 + Word(pick(40));
        case 2:
            mode = Mode::direct;
            return pick(2) ? Word(1) << 40 : -Word(pick(9)) - 1;
        case 3:
        case 4:
        case 5:
            mode = Mode::relative;
            return Word(pick(24)) - 4 + data - 40;
        case 6:
        case 7:
            mode = Mode::immediate;
            return Word(pick(9)) - 3;
        default:
            mode = Mode::direct;
            return data + Word(pick(8));
        }
    };
    for (std::size_t k = 0; k < bodyLength; ++k) {
        starts.push_back(Word(image.size()));
        constexpr Word ops[] = {1, 1, 2, 7, 8, 5, 6, 9, 1, 2, 0};
        const Word op = ops[pick(std::size(ops))];
        Mode modes[3] = {Mode::direct, Mode::direct, Mode::direct};
        Word params[3] = {};
        const int count = op == 0 ? 0 : op == 9 ? 1 : op == 5 || op == 6 ? 2 : 3;
        for (int i = 0; i < count; ++i) params[i] = where(modes[i]);
        if ((op == 5 || op == 6) && pick(3) != 0) {  // most jumps to a fixed place in the body
            modes[1] = Mode::immediate;
            params[1] = starts[pick(starts.size())] + (pick(8) == 0 ? 1 : 0);
            if (pick(6) == 0) params[1] = starts.back() + 3;  // the cell after the jump
        }
        if (count == 3 && modes[2] == Mode::immediate && pick(2)) modes[2] = Mode::direct;
        if (op == 9) {  // small changes of the base, that mostly cancel
            modes[0] = Mode::immediate;
            params[0] = Word(pick(5)) - 2;
        }
        Word word = op == 0 ? 100 * Word(1 + pick(3)) : op;
        for (int i = 0; i < count; ++i) word += Word(modes[i]) * (i == 0 ? 100 : i == 1 ? 1000 : 10000);
        image.push_back(word);
        for (int i = 0; i < count; ++i) image.push_back(params[i]);
    }
    const Word counter = data + 9;
    // add counter, #-1, counter; jnz counter, #loop
    image.insert(image.end(), {1001, counter, -1, counter, 1005, counter, loop});
    // out data; in (a code or data cell); add #rounds, #0, counter; jz #0, #loop
    const Word into = pick(3) == 0 ? Word(pick(std::size_t(data))) : data + Word(pick(8));
    image.insert(image.end(), {4, data, 3, into, 1101, Word(1 + pick(300)), 0, counter, 1106, 0, loop});
    while (Word(image.size()) < data) image.push_back(0);
    for (int k = 0; k < 12; ++k) image.push_back(Word(pick(21)) - 10);
    image[std::size_t(counter)] = Word(1 + pick(300));
    return image;
}

// A variant of the image, as a machine whose boot code patched its own
// operands would hold: a few cells changed, most of them immediate
// operands of the instructions found reading the image from cell 0 on (the
// words a region of compiled code may load instead of taking as
// constants), now and then any cell. `pick(n)` as for randomProgram.
template <class Pick>
std::vector<Word> variantOf(const std::vector<Word>& image, Pick pick) {
    std::vector<std::size_t> operands;
    for (std::size_t at = 0; at < image.size();) {
        const Decoded d = decode(image[at]);
        const int n = paramCount(d.op);
        for (int i = 0; i < n && at + 1 + std::size_t(i) < image.size(); ++i)
            if ((i == 0 ? d.m1 : i == 1 ? d.m2 : d.m3) == Mode::immediate) operands.push_back(at + 1 + std::size_t(i));
        at += std::size_t(n) + 1;
    }
    std::vector<Word> variant = image;
    for (std::size_t k = 1 + pick(3); k > 0 && !variant.empty(); --k) {
        const std::size_t at = operands.empty() || pick(4) == 0 ? pick(variant.size()) : operands[pick(operands.size())];
        variant[at] = pick(2) ? plus(variant[at], Word(pick(3)) + 1) : Word(pick(13)) - 6;
    }
    return variant;
}

// Whether two memories of one image in one layout hold the same words
// everywhere: the dense cells below either's high-water mark side by side,
// then the non-zero cells beyond the dense ones, in order (or, if not
// `far`, only how many of those there are). A cheaper
// nonZero(a) == nonZero(b) for memories of many cells.
inline bool sameCells(Memory& a, Memory& b, bool far = true) {
    if (a.denseCells() != b.denseCells()) return nonZero(a) == nonZero(b);
    const std::uint64_t used = std::max(a.dense().used, b.dense().used);
    for (std::uint64_t u = 0; u < used; ++u)
        if (a.read(Word(u)) != b.read(Word(u))) return false;
    if (a.farCells() != b.farCells()) return false;
    if (!far) return true;
    const auto end = std::uint64_t(a.denseCells());
    std::optional<Word> x = a.nextNonZero(Word(end)), y = b.nextNonZero(Word(end));
    for (;;) {
        const bool xBack = !x || std::uint64_t(*x) < end, yBack = !y || std::uint64_t(*y) < end;
        if (xBack || yBack) return xBack == yBack;
        if (*x != *y || a.read(*x) != b.read(*y)) return false;
        x = a.nextNonZero(plus(*x, 1));
        y = b.nextNonZero(plus(*y, 1));
    }
}

// While it lives, the compiler compiles every address a plain run comes
// to, at once (as the tests' build with VMNET_COMPILE_EAGER does).
struct CompileEverything {
    std::uint64_t after = jit::settings().afterWork;
    std::uint32_t hot = jit::settings().hotEntries;
    CompileEverything() {
        jit::settings().afterWork = 0;
        jit::settings().hotEntries = 1;
    }
    ~CompileEverything() {
        jit::settings().afterWork = after;
        jit::settings().hotEntries = hot;
    }
    CompileEverything(const CompileEverything&) = delete;
    CompileEverything& operator=(const CompileEverything&) = delete;
};

// An interpreted machine and a compiling one, of one image.
struct Twins {
    Image init;
    Machine interpreted, compiled;
    Twins(const std::vector<Word>& image, Memory::Layout layout)
        : init(image), interpreted(init, layout), compiled(init, layout) {
        interpreted.compiles(false);
        compiled.compiles(true);
    }
};

// What differs first between two machines after a call of each, which
// stopped for ea and eb with the work left a and b: the reason, the work,
// ip, rb, an output. Empty when nothing does.
inline std::string callDifference(const Machine& x, const Machine& y, Why ea, Why eb, std::uint64_t a,
                                  std::uint64_t b) {
    if (ea != eb) return say("stopped for ", int(ea), " and ", int(eb));
    if (a != b) return say("work left ", a, " and ", b);
    if (x.ip != y.ip) return say("ip ", x.ip, " and ", y.ip);
    if (x.rb != y.rb) return say("rb ", x.rb, " and ", y.rb);
    if (ea == Why::output && x.output() != y.output()) return say("output ", x.output(), " and ", y.output());
    return "";
}

// Runs the image on two machines, one interpreted and one compiling (as
// the compiler is set), in the same slices of work (`slice(n)` of the n
// left), answering inputs from `inputs` in turn; after every call compares
// the reason it stopped, ip, rb, the work left, the output and the dense
// cells' high-water mark (below which runs over zero cells look); the
// dense cells and the number of far ones after each port operation (while
// the dense cells in use are a few thousand); and every non-zero cell at
// the end and every 64 calls.
// Empty when they agree throughout; else what differs first.
template <class Slice>
std::string compiledDifference(const std::vector<Word>& image, Memory::Layout layout, const std::vector<Word>& inputs,
                               std::uint64_t total, Slice slice) {
    Twins twins(image, layout);
    Machine &interpreted = twins.interpreted, &compiled = twins.compiled;
    const std::string where = say(" for image ", words(image), " inputs ", words(inputs));
    std::size_t next = 0;
    for (std::uint64_t left = total, call = 0; left > 0; ++call) {
        std::uint64_t a = slice(left), b = a;
        const std::uint64_t given = a;
        const Why ea = interpreted.run({.allowance = &a}), eb = compiled.run({.allowance = &b});
        const std::string at = say(" at call ", call, where);
        if (std::string d = callDifference(interpreted, compiled, ea, eb, a, b); !d.empty()) return d + at;
        const bool port = ea == Why::input || ea == Why::output;
        left -= std::min(left, given - a);
        if (interpreted.mem.dense().used != compiled.mem.dense().used)
            return say("high-water marks ", interpreted.mem.dense().used, " and ", compiled.mem.dense().used, at);
        const bool whole = left == 0 || (ea != Why::allowanceSpent && !port) || call % 64 == 0;
        const bool small = interpreted.mem.dense().used <= 4096;
        if ((whole || (port && small)) && !sameCells(interpreted.mem, compiled.mem, whole))
            return say("memories differ", at);
        if (ea == Why::allowanceSpent) continue;
        if (!port) break;
        if (ea == Why::input) {
            const Word w = inputs.empty() ? -1 : inputs[next++ % inputs.size()];
            interpreted.input(w);
            compiled.input(w);
        }
    }
    return "";
}

// The same for machines that go on at ports (Machine::goOnAtPorts), as the
// router drives them: after each call (in slices of `slice(n)` work) the
// two are compared as above (every cell where it stops at a port, or
// pauses, while the dense cells in use are a few thousand; at the end and
// every 64 calls), and also in what their ports hold (the word queued, the
// box) and in where the watch for endless loops stands. Then both are
// answered alike, from `inputs` in turn: an input takes a word, and the
// one after it is queued when `pick(2)` says so; words are taken from the
// box as `pick` says, and a queued word the run left untaken is dropped.
template <class Slice, class Pick>
std::string portsDifference(const std::vector<Word>& image, Memory::Layout layout, const std::vector<Word>& inputs,
                            std::uint64_t total, Slice slice, Pick pick) {
    Twins twins(image, layout);
    Machine &interpreted = twins.interpreted, &compiled = twins.compiled;
    interpreted.goOnAtPorts(true);
    compiled.goOnAtPorts(true);
    const std::string where = say(" for image ", words(image), " inputs ", words(inputs));
    std::size_t next = 0;
    const auto nextInput = [&] { return inputs.empty() ? Word(-1) : inputs[next++ % inputs.size()]; };
    for (std::uint64_t left = total, call = 0; left > 0; ++call) {
        std::uint64_t a = slice(left), b = a;
        const std::uint64_t given = a;
        const Why ea = interpreted.run({.allowance = &a}), eb = compiled.run({.allowance = &b});
        const std::string at = say(" at call ", call, where);
        if (std::string d = callDifference(interpreted, compiled, ea, eb, a, b); !d.empty()) return d + at;
        if (interpreted.hasQueued() != compiled.hasQueued()) return say("queued word taken by one only", at);
        if (interpreted.watchState() != compiled.watchState())
            return say("the watch's work left ", interpreted.watchState().second, " and ", compiled.watchState().second, at);
        left -= std::min(left, given - a);
        const bool port = ea == Why::input || ea == Why::output || ea == Why::paused;
        const bool small = interpreted.mem.dense().used <= 4096;
        if (((port && small) || left == 0 || ended(ea) || call % 64 == 0) && !sameCells(interpreted.mem, compiled.mem))
            return say("memories differ", at);
        while (interpreted.hasBoxed() || compiled.hasBoxed()) {
            if (interpreted.hasBoxed() != compiled.hasBoxed()) return say("boxes differ in size", at);
            const Given x = interpreted.firstBoxed(), y = compiled.firstBoxed();
            if (x.word != y.word || x.at != y.at)
                return say("boxed ", x.word, " at ", x.at, " and ", y.word, " at ", y.at, at);
            if (pick(3) == 0) break;  // left in the box for the next run
            interpreted.takeBoxed();
            compiled.takeBoxed();
        }
        if (interpreted.hasQueued()) {
            interpreted.dropQueued();
            compiled.dropQueued();
        }
        if (ended(ea)) break;
        if (ea == Why::input) {
            const Word w = nextInput();
            interpreted.input(w);
            compiled.input(w);
            if (pick(2) == 0) {
                const Word then = nextInput();
                interpreted.queueInput(then);
                compiled.queueInput(then);
            }
        }
    }
    return "";
}

}  // namespace differential
