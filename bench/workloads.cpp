// workloads.cpp: benchmark images, written in assembly, with their expected
// output computed here independently of the program.

#include "workloads.hpp"

#include <cstdint>

#include "asm.hpp"

namespace {

std::string str(long long v) { return std::to_string(v); }
std::string lines(std::int64_t a, std::int64_t b) { return str(a) + "\n" + str(b) + "\n"; }

}  // namespace

Workload ringWorkload(long rounds) {
    // Round r: t0 .. t49 of one cycle carry the token from machine 0 round to
    // machine 49 and the monitor, adding 1 + 2 + ... + 49 = 1225 to Y; the
    // next cycle is idle and ends with the wake-up that starts round r + 1.
    // After the last round 50 more idle turns end the program.
    const std::string source = "rounds = " + str(rounds) + R"(
        in me
        in x
        jz me, #start
relay:  in x
        eq x, #-1, t
        jnz t, #relay
        in y
        add y, me, y
        add me, #1, dest
        eq dest, #50, t
        jz t, #send
        add #255, #0, dest
send:   out dest
        out x
        out y
        jz #0, #relay
start:  add #1, #0, x
go:     out #1
        out x
        out y
wake:   in x
        eq x, #-1, t
        jnz t, #wake
        in y
        eq x, #rounds, t
        jnz t, #wake
        add x, #1, x
        jz #0, #go
me:   .word 0
x:    .word 0
y:    .word 0
t:    .word 0
dest: .word 0
)";
    return {"ring",
            "token round 50 machines, " + str(rounds) + " wake-ups",
            imageText(assemble(source)),
            lines(1225, 1225LL * rounds),
            100.0 * double(rounds) + 50,
            "turn"};
}

Workload computeWorkload(long iterations) {
    // h = me; h = h * 31 + i for i = 1 .. iterations: five instructions a
    // round. Machine 0's report is printed first, machine 49's last.
    const std::string source = "limit = " + str(iterations + 1) + R"(
        in me
        in x
        add me, #0, h
        add #1, #0, i
loop:   mul h, #31, h
        add h, i, h
        add i, #1, i
        lt i, #limit, t
        jnz t, #loop
        out #255
        out me
        out h
idle:   in x
        jz #0, #idle
me: .word 0
x:  .word 0
h:  .word 0
i:  .word 0
t:  .word 0
)";
    auto hash = [&](std::uint64_t h) {
        for (std::uint64_t i = 1; i <= std::uint64_t(iterations); ++i) h = h * 31 + i;
        return std::int64_t(h);
    };
    return {"compute",
            "arithmetic loop on every machine, " + str(iterations) + " rounds each",
            imageText(assemble(source)),
            lines(hash(0), hash(49)),
            50.0 * 5.0 * double(iterations),
            "instruction"};
}

Workload farComputeWorkload(long iterations) {
    // The same loop with its three cells in a frame far below 0, addressed
    // relative to the base: h, i and t at @0, @1 and @2.
    const std::string source = "limit = " + str(iterations + 1) + R"(
        in me
        in x
        arb #-1000000000
        add me, #0, @0
        add #1, #0, @1
loop:   mul @0, #31, @0
        add @0, @1, @0
        add @1, #1, @1
        lt @1, #limit, @2
        jnz @2, #loop
        out #255
        out me
        out @0
idle:   in x
        jz #0, #idle
me: .word 0
x:  .word 0
)";
    Workload w = computeWorkload(iterations);
    w.name = "farcompute";
    w.what = "the arithmetic loop with its cells far below 0, " + str(iterations) + " rounds each";
    w.input = imageText(assemble(source));
    return w;
}

// The end of the summing workloads: the sum to the monitor, then idling;
// and their cells.
const std::string reportSumAndIdle = R"(
        out #255
        out me
        out sum
idle:   in x
        jz #0, #idle
me:  .word 0
x:   .word 0
sum: .word 0
i:   .word 0
t:   .word 0
)";

Workload largeWorkload(long fields) {
    const std::string code = R"(
        in me
        in x
        arb #data
loop:   add sum, @0, sum
        arb #1
        add i, #1, i
        lt i, #count, t
        jnz t, #loop
)" + reportSumAndIdle + R"(
data:
)";
    const long codeWords = long(assemble("count = 0\n" + code).size());
    const long count = fields - codeWords;
    const std::vector<Word> words = assemble("count = " + str(count) + "\n" + code);
    std::string input = imageText(words);
    input.pop_back();  // the line feed
    std::uint64_t sum = 0;
    input.reserve(input.size() + std::size_t(count) * 6);
    for (long k = 0; k < count; ++k) {
        const long v = (k * 7919) % 10007 - 5000;
        input += ',';
        input += str(v);
        sum += std::uint64_t(v);
    }
    input += '\n';
    return {"large",
            str(fields) + "-field image (" + str(long(input.size() >> 20)) + " MB), summed by every machine",
            input,
            lines(std::int64_t(sum), std::int64_t(sum)),
            50.0 * 5.0 * double(count),
            "instruction"};
}

Workload sparseWorkload(long cells) {
    const long stride = 1000003;
    const std::string source =
        "count = " + str(cells) + "\nstart = " + str(cells / 2 * stride) + "\nstride = " + str(stride) + R"(
        in me
        in x
        lt me, #10, t
        jz t, #idle
        arb #-start
fill:   add i, #1, i
        add i, #0, @0
        arb #stride
        lt i, #count, t
        jnz t, #fill
back:   arb #-stride
        add sum, @0, sum
        add i, #-1, i
        jnz i, #back
)" + reportSumAndIdle + R"(
)";
    const long long sum = (long long)cells * (cells + 1) / 2;
    return {"sparse",
            "10 machines write and read back " + str(cells) + " far cells each",
            imageText(assemble(source)),
            lines(sum, sum),
            10.0 * 9.0 * double(cells),
            "instruction"};
}

Workload hostileWorkload(long cells) {
    // Machines 0 to 9 write cells at k / C (mod 2^64) for k = 1 .. cells,
    // where C is the golden-ratio multiplier a fixed multiplicative hash
    // would use: under such a hash every one of them lands in the first
    // slot. Each is read back, and a never-written neighbour with it.
    const std::uint64_t c = 0x9E3779B97F4A7C15u;
    std::uint64_t inverse = c;
    for (int k = 0; k < 6; ++k) inverse *= 2 - c * inverse;  // Newton's iteration, mod 2^64
    const std::string source = "count = " + str(cells) + "\nstride = " + str(std::int64_t(inverse)) + R"(
        in me
        in x
        lt me, #10, t
        jz t, #idle
fill:   arb #stride
        add i, #1, i
        add i, #0, @0
        lt i, #count, t
        jnz t, #fill
back:   add sum, @0, sum
        add sum, @1, sum
        arb #-stride
        add i, #-1, i
        jnz i, #back
)" + reportSumAndIdle + R"(
)";
    const long long sum = (long long)cells * (cells + 1) / 2;
    return {"hostile",
            "10 machines write and read back " + str(cells) + " far cells chosen against a fixed hash",
            imageText(assemble(source)),
            lines(sum, sum),
            10.0 * 10.0 * double(cells),
            "instruction"};
}

Workload farWorkload(long scattered, long consecutive) {
    // Every machine writes `scattered` cells over the whole 64-bit space,
    // a large odd stride apart, and `consecutive` cells in a row far below
    // 0, then reads them all back.
    const std::string source = "count = " + str(scattered) + "\ncount2 = " + str(consecutive) +
                               "\nstart = 1234567\nstride = 7046029254386353131\nlow = -1000000000000\n" + R"(
        in me
        in x
        arb #start
fill:   add i, #1, i
        add i, #0, @0
        arb #stride
        lt i, #count, t
        jnz t, #fill
back:   arb #-stride
        add sum, @0, sum
        add i, #-1, i
        jnz i, #back
        arb #-start
        arb #low
row:    add j, #1, j
        add j, #0, @0
        arb #1
        lt j, #count2, t
        jnz t, #row
rowBack:
        arb #-1
        add sum, @0, sum
        add j, #-1, j
        jnz j, #rowBack
)" + reportSumAndIdle + R"(
j: .word 0
)";
    const long long sum =
        (long long)scattered * (scattered + 1) / 2 + (long long)consecutive * (consecutive + 1) / 2;
    return {"far",
            "50 machines write and read back " + str(scattered) + " scattered and " + str(consecutive) +
                " consecutive far cells each",
            imageText(assemble(source)),
            lines(sum, sum),
            50.0 * 9.0 * double(scattered + consecutive),
            "instruction"};
}

Workload loadWorkload(long megabytes) {
    std::string input = imageText(assemble("idle: in x\njz #0, #idle\nx: .word 0"));
    input.pop_back();
    const std::size_t target = std::size_t(megabytes) << 20;
    input.reserve(target + 16);
    for (long k = 0; input.size() < target; ++k) {
        input += ',';
        input += str(k * 1000003 % 1000000007);
    }
    input += '\n';
    return {"load", str(megabytes) + " MB image, machines idle", input, "0\n", double(input.size()) / 1e6, "MB"};
}

Workload periodWorkload(int log2Period) {
    const long period = 1L << log2Period;
    return {"period",
            "a loop of period 2^" + str(log2Period) + " jumps, found",
            "3,16,3,17,109," + str(period + 19) + ",109,-1,1206,0,6,109," + str(period + 1) + ",1106,0,6,0,0,1\n",
            "",
            1,
            "run",
            1};
}

Workload wrapWorkload(int log2Wrap) {
    // Machine 0 counts in c, wrapping at 2^log2Wrap and toggling f: three
    // cells, its state back every second wrap, and 2^(log2Wrap + 2) writes
    // between.
    const std::string source = "wrap = " + str(1L << log2Wrap) + R"(
spin:   add c, #1, c
        eq c, #wrap, t
        jz t, #spin
        add #0, #0, c
        eq f, #0, f
        jz #0, #spin
c: .word 0
f: .word 0
t: .word 0
)";
    return {"wrap", "a counter over two cells wrapping at 2^" + str(log2Wrap) + ", found", imageText(assemble(source)),
            "", 1, "run", 1};
}

Workload slideWorkload(long cells) {
    std::string input = "100";
    for (long k = 1; k < cells; ++k) input += ",100";
    return {"slide", str(cells) + " no-ops slid through for ever, found", input + "\n", "", 1, "run", 1};
}

Workload zerosWorkload(long farCells, long passes) {
    const std::string input =
        "3,48,3,49,1005,48,43,1101,1106,0,1125899906842625,1101,33,0,1125899906842627,109,1099511627776,1006,50,33,"
        "109,1,21101,1,0,0,1001,50,-1,50,1005,50,20,1001,51,-1,51,1006,51,43,1106,0,1125899906842624,3,49,1106,0,43,"
        "0,0," +
        str(farCells) + "," + str(passes) + "\n";
    return {"zeros", str(passes) + " runs over zeros past " + str(farCells) + " far cells", input, "0\n",
            double(passes), "pass"};
}

Workload tokensWorkload(const std::string& name, long tokens, long hops, long hopRounds) {
    // Machines 0, s, 2s, ... start a token each (s = 50 / tokens); every
    // machine passes a token it takes to the machine before it, one hop a
    // round of turns, adding 1 to Y, and reports it to the monitor when its
    // hops are used up. Every token ends with Y = hops. With `hopRounds`,
    // each hop first counts to that many, three instructions a round.
    const long spacing = 50 / tokens;
    const std::string spin = hopRounds == 0 ? "" : "        add #0, #0, i\nspin:   add i, #1, i\n        lt i, #" +
                                                       str(hopRounds) + ", t\n        jnz t, #spin\n";
    const std::string source = "hops = " + str(hops) + "\nspacing = " + str(spacing) + "\nlast = " +
                               str(spacing * (tokens - 1)) + R"(
        in me
        in x
        add me, #-1, left
        jnz me, #starter
        add #49, #0, left
starter:                        ; a multiple of spacing up to last starts a token
        lt me, #last + 1, t
        jz t, #loop
        add me, #0, t
down:   jz t, #start
        lt t, #0, u
        jnz u, #loop
        add t, #-spacing, t
        jz #0, #down
start:  out left
        out #hops
        out #0
loop:   in x
        eq x, #-1, t
        jnz t, #loop
        in y
)" + spin + R"(
        jz x, #report
        add x, #-1, x
        add y, #1, y
        out left
        out x
        out y
        jz #0, #loop
report: out #255
        out x
        out y
        jz #0, #loop
me:   .word 0
x:    .word 0
y:    .word 0
t:    .word 0
u:    .word 0
left: .word 0
i:    .word 0
)";
    if (hopRounds > 0) {
        const double instructions = double(tokens) * double(hops) * 3.0 * double(hopRounds);
        return {name,
                str(tokens) + " tokens of " + str(hops) + " hops, " + str(3 * hopRounds) + " instructions a hop",
                imageText(assemble(source)),
                lines(hops, hops),
                instructions,
                "instruction"};
    }
    const double turns = 50.0 * double(hops);
    return {name,
            str(tokens) + " token(s) of " + str(hops) + " hops, one hop a round: " +
                (tokens == 10 ? "80 % idle turns" : "98 % idle turns"),
            imageText(assemble(source)),
            lines(hops, hops),
            turns,
            "turn"};
}

Workload crowdWorkload(long iterations) {
    // Machines 1 to 49 each run the arithmetic loop of `compute` from their
    // address and send the result to machine 0, which sends the sum of the
    // 49 to the monitor.
    const std::string source = "limit = " + str(iterations + 1) + R"(
        in me
        in x
        jz me, #collect
        add me, #0, h
        add #1, #0, i
loop:   mul h, #31, h
        add h, i, h
        add i, #1, i
        lt i, #limit, t
        jnz t, #loop
        out #0
        out me
        out h
idle:   in x
        jz #0, #idle
collect:
        in x
        eq x, #-1, t
        jnz t, #collect
        in y
        add sum, y, sum
        add n, #1, n
        eq n, #49, t
        jz t, #collect
        out #255
        out #0
        out sum
        jz #0, #idle
me:  .word 0
x:   .word 0
y:   .word 0
h:   .word 0
i:   .word 0
t:   .word 0
n:   .word 0
sum: .word 0
)";
    std::uint64_t sum = 0;
    for (std::uint64_t k = 1; k < 50; ++k) {
        std::uint64_t h = k;
        for (std::uint64_t i = 1; i <= std::uint64_t(iterations); ++i) h = h * 31 + i;
        sum += h;
    }
    return {"crowd",
            "49 machines run the arithmetic loop apart, " + str(iterations) + " rounds each, and report to one",
            imageText(assemble(source)),
            lines(std::int64_t(sum), std::int64_t(sum)),
            49.0 * 5.0 * double(iterations),
            "instruction"};
}

namespace {

// The chain's wiring: machine 0 starts at once, each other machine when a
// packet brings it h; each runs `loop`, which starts at `run:` and leaves
// h (or the cell it computes in) final, then sends h to the next machine,
// machine 49 to the monitor. `setup` runs first on every machine.
std::string chainSource(const std::string& setup, const std::string& loop) {
    return R"(
        in me
        in x
)" + setup + R"(
        jz me, #run
wait:   in x
        eq x, #-1, t
        jnz t, #wait
        in h
)" + loop + R"(
        add me, #1, dest
        eq dest, #50, t
        jz t, #send
        add #255, #0, dest
send:   out dest
        out me
        out h
idle:   in x
        jz #0, #idle
me:   .word 0
x:    .word 0
h:    .word 0
i:    .word 0
t:    .word 0
dest: .word 0
)";
}

}  // namespace

Workload chainWorkload(long iterations) {
    // Machine 0 runs the arithmetic loop from 0 and sends the result to
    // machine 1, which runs it from there, and so on; machine 49 sends to
    // the monitor. One machine computes at a time.
    const std::string source = "limit = " + str(iterations + 1) + chainSource("", R"(
run:    add #1, #0, i
loop:   mul h, #31, h
        add h, i, h
        add i, #1, i
        lt i, #limit, t
        jnz t, #loop
)");
    std::uint64_t h = 0;
    for (int k = 0; k < 50; ++k)
        for (std::uint64_t i = 1; i <= std::uint64_t(iterations); ++i) h = h * 31 + i;
    return {"chain",
            "50 machines run the arithmetic loop one after another, " + str(iterations) + " rounds each",
            imageText(assemble(source)),
            lines(std::int64_t(h), std::int64_t(h)),
            50.0 * 5.0 * double(iterations),
            "instruction"};
}

Workload relChainWorkload(long iterations) {
    // The chain again, its sum in a cell addressed relative to the base
    // (set once on each machine), counting down: multiply, add, add,
    // compare with 0 and jump, five instructions a round.
    const std::string source = "rounds = " + str(iterations) + chainSource("        arb #h", R"(
run:    add #rounds, #0, i
loop:   mul @0, #31, @0
        add @0, i, @0
        add i, #-1, i
        lt #0, i, t
        jnz t, #loop
)");
    std::uint64_t h = 0;
    for (int k = 0; k < 50; ++k)
        for (std::uint64_t i = std::uint64_t(iterations); i >= 1; --i) h = h * 31 + i;
    return {"relchain",
            "the chain with its sum in a relative-mode cell, counting down, " + str(iterations) + " rounds each",
            imageText(assemble(source)),
            lines(std::int64_t(h), std::int64_t(h)),
            50.0 * 5.0 * double(iterations),
            "instruction"};
}

Workload callsWorkload(long iterations) {
    // Every machine calls a short function in a loop, its return address
    // pushed on a stack addressed relative to the base, and returns through
    // it: ten instructions a round, three jumps, one of them through a cell.
    const std::string source = "rounds = " + str(iterations) + R"(
        in me
        in x
        arb #stack
        add #rounds, #0, n
loop:   add #back, #0, @0
        arb #1
        jz #0, #f
back:   add n, #-1, n
        jnz n, #loop
        out #255
        out me
        out acc
idle:   in x
        jz #0, #idle
f:      add acc, #3, acc
        mul acc, #5, acc
        add acc, n, acc
        arb #-1
        jz #0, @0
me:    .word 0
x:     .word 0
n:     .word 0
acc:   .word 0
stack: .word 0
)";
    // Machine 0 reports first; its Y and the last machine's are the same
    // computation, whatever the address.
    std::uint64_t acc = 0;
    for (std::uint64_t n = std::uint64_t(iterations); n >= 1; --n) acc = (acc + 3) * 5 + n;
    return {"calls",
            "every machine calls a short function " + str(iterations) + " times",
            imageText(assemble(source)),
            lines(std::int64_t(acc), std::int64_t(acc)),
            50.0 * 10.0 * double(iterations),
            "instruction"};
}

namespace {

// Assembly that leaves the machine's address `me` modulo `versions` in v.
std::string modulo(int versions) {
    return "        add me, #0, v\nmod:    lt v, #" + str(versions) + ", t\n        jnz t, #done\n        add v, #-" +
           str(versions) + ", v\n        jz #0, #mod\ndone:\n";
}

// The images whose machines' loops differ in `versions` ways: boot code that
// reads the machine's address and takes it modulo `versions`, the loop's
// code, the report of acc, which comes to (m % versions + 1) * iterations on
// machine m, and the cells; the monitor prints machine 0's and machine 49's.
Workload versionsWorkload(const std::string& name, const std::string& what, const std::string& loop, long iterations,
                          int versions, double instructionsPerRound) {
    const std::string source = "limit = " + str(iterations + 1) + "\n        in me\n        in x\n" +
                               modulo(versions) + loop + R"(
me:  .word 0
x:   .word 0
v:   .word 0
acc: .word 0
i:   .word 0
t:   .word 0
)";
    return {name,
            what + ", " + str(iterations) + " rounds each",
            imageText(assemble(source)),
            lines(iterations, (49 % versions + 1) * std::int64_t(iterations)),
            50.0 * instructionsPerRound * double(iterations),
            "instruction"};
}

const char* const reportAcc = R"(
        out #255
        out me
        out acc
idle:   in x
        jz #0, #idle
)";

}  // namespace

Workload patchedWorkload(const std::string& name, long iterations, int versions) {
    // Machine m stores m % versions + 1 into the immediate operand of the
    // add in its loop at boot.
    const std::string loop = R"(
        add v, #1, p + 2
        add #1, #0, i
loop:
p:      add acc, #0, acc
        add i, #1, i
        lt i, #limit, t
        jnz t, #loop)";
    return versionsWorkload(name, "every machine's loop holds one of " + str(versions) + " operands",
                            loop + reportAcc, iterations, versions, 4);
}

Workload jumpsWorkload(const std::string& name, long iterations, int versions) {
    // Machine m's loop jumps back through piece m % versions, which adds
    // m % versions + 1 to acc. Each piece is an add and a jump, 7 cells.
    std::string pieces = "pieces:\n";
    for (int k = 0; k < versions; ++k)
        pieces += "        add acc, #" + str(k + 1) + ", acc\n        jz #0, #loop\n";
    const std::string loop = R"(
        mul v, #7, v
        add v, #pieces, back + 2
        add #0, #0, i
loop:   add i, #1, i
        lt i, #limit, t
back:   jnz t, #0)";
    return versionsWorkload(name, "every machine's loop jumps back through one of " + str(versions) + " pieces",
                            loop + reportAcc + pieces, iterations, versions, 5);
}

Workload selfCountWorkload(long iterations) {
    // The counter is the immediate operand of the loop's first instruction,
    // which rewrites it each round: every machine's loop words change as it
    // runs.
    const std::string source = "limit = " + str(iterations) + R"(
        in me
        in x
lp:     add #0, #1, lp + 1
        lt lp + 1, #limit, t
        jnz t, #lp
        out #255
        out me
        out lp + 1
idle:   in x
        jz #0, #idle
me:  .word 0
x:   .word 0
t:   .word 0
)";
    return {"selfcount",
            "every machine counts in its loop's own operand, " + str(iterations) + " rounds each",
            imageText(assemble(source)),
            lines(iterations, iterations),
            50.0 * 3.0 * double(iterations),
            "instruction"};
}

std::vector<std::string> workloadNames() {
    return {"ring",  "compute", "large", "sparse", "load",  "traffic", "idle",
            "crowd", "relay",   "chain", "relchain", "calls", "far", "farcompute", "hostile", "period", "wrap", "slide",
            "zeros",
            "patched2", "patched8", "patched", "jumps2", "jumps8", "jumps", "selfcount",
            "compute10", "chain10", "relay10", "crowd10", "traffic10", "idle10"};
}

Workload makeWorkload(const std::string& name, double scale) {
    // NAME10: NAME with ten times the work, beside it, so that a run is
    // long against the process's start.
    for (const char* tenfold : {"compute", "chain", "relay", "crowd", "traffic", "idle"}) {
        if (name != std::string(tenfold) + "10") continue;
        Workload w = makeWorkload(tenfold, 10 * scale);
        w.name = name;
        return w;
    }
    auto n = [&](double v) { return long(v * scale); };
    if (name == "ring") return ringWorkload(n(200000));
    if (name == "compute") return computeWorkload(n(4000000));
    if (name == "farcompute") return farComputeWorkload(n(4000000));
    if (name == "large") return largeWorkload(2000000);
    if (name == "sparse") return sparseWorkload(n(500000));
    if (name == "traffic") return tokensWorkload("traffic", 10, n(12000));
    if (name == "idle") return tokensWorkload("idle", 1, n(12000));
    if (name == "crowd") return crowdWorkload(n(1200000));
    if (name == "relay") return tokensWorkload("relay", 10, n(200), 26667);
    if (name == "chain") return chainWorkload(n(400000));
    if (name == "relchain") return relChainWorkload(n(500000));
    if (name == "calls") return callsWorkload(n(200000));
    if (name == "far") return farWorkload(n(120000), n(50000));
    if (name == "hostile") return hostileWorkload(n(500000));
    if (name == "period") return periodWorkload(28);
    if (name == "wrap") return wrapWorkload(24);
    if (name == "slide") return slideWorkload(1000000);
    if (name == "zeros") return zerosWorkload(1000000, n(1000000));
    if (name == "patched2") return patchedWorkload(name, n(2000000), 2);
    if (name == "patched8") return patchedWorkload(name, n(2000000), 8);
    if (name == "patched") return patchedWorkload(name, n(2000000), 50);
    if (name == "jumps2") return jumpsWorkload(name, n(1000000), 2);
    if (name == "jumps8") return jumpsWorkload(name, n(1000000), 8);
    if (name == "jumps") return jumpsWorkload(name, n(1000000), 50);
    if (name == "selfcount") return selfCountWorkload(n(2000000));
    return loadWorkload(200);
}
