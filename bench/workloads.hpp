// workloads.hpp: the images the whole-run benchmark runs, each with the exact
// output it must give and the count of the work it does.
#pragma once

#include <string>
#include <vector>

struct Workload {
    std::string name;
    std::string what;      // one line for the table
    std::string input;     // the image text
    std::string expected;  // stdout
    double units = 0;      // how much work: instructions, turns or bytes
    std::string unit;      // "instruction", "turn", "MB", "pass", "run"
    int status = 0;        // the exit status
};

// A token round all fifty machines `rounds` times, a wake-up per round.
Workload ringWorkload(long rounds);
// Every machine runs an arithmetic loop of `iterations`, then reports.
Workload computeWorkload(long iterations);
Workload farComputeWorkload(long iterations);
// An image of `fields` words; every machine sums the data part of it.
Workload largeWorkload(long fields);
// Machines 0 to 9 each write `cells` far-apart cells, negative and
// positive, and read them back.
Workload sparseWorkload(long cells);
// Machines 0 to 9 write and read back `cells` far cells whose addresses
// all land in one slot of a fixed multiplicative hash.
Workload hostileWorkload(long cells);
// Every machine writes and reads back `scattered` far cells spread over the
// whole address space and `consecutive` far cells in a row below 0.
Workload farWorkload(long scattered, long consecutive);
// An image of about `megabytes` MB of text whose machines only idle: the
// time is the loading.
Workload loadWorkload(long megabytes);

// `tokens` tokens (10: a traffic-heavy network, 1: an idle-heavy one) that
// each travel `hops` hops backwards round the machines, one hop a round.
// With `hopRounds`, each hop computes 3 * hopRounds instructions first.
Workload tokensWorkload(const std::string& name, long tokens, long hops, long hopRounds = 0);
// Machines 1 to 49 each compute `iterations` rounds and report to machine 0,
// which reports their sum.
Workload crowdWorkload(long iterations);
// The same computation passed along machines 0 to 49, one after another.
Workload chainWorkload(long iterations);
Workload relChainWorkload(long iterations);
Workload callsWorkload(long iterations);
// Machine 0 cycles its relative base with a period of 2^`log2Period` jumps,
// memory unchanged, until it is reported as looping for ever.
Workload periodWorkload(int log2Period);
// Machine 0 counts over two cells, wrapping at 2^`log2Wrap` and toggling a
// flag, until it is reported as looping for ever.
Workload wrapWorkload(int log2Wrap);
// An image of `cells` non-zero no-ops, which machine 0 slides through for
// ever, until it is reported.
Workload slideWorkload(long cells);
// Machine 0 writes `farCells` far cells, then passes `passes` times through
// a zero cell whose next non-zero neighbour is found past all of them.
Workload zerosWorkload(long farCells, long passes);
// Every machine patches its address modulo `versions`, plus one, into an
// operand of its loop, then runs it `iterations` times: their loops differ
// in one word, `versions` ways.
Workload patchedWorkload(const std::string& name, long iterations, int versions);
// The same with the loop's jump back patched instead: each machine's goes
// through one of `versions` short pieces of code of its own.
Workload jumpsWorkload(const std::string& name, long iterations, int versions);
// Every machine counts to `iterations` in an operand of its loop's own
// first instruction.
Workload selfCountWorkload(long iterations);

// The names of all workloads, in the order of the table, and one of them
// made at a given scale (1 runs about a second each). compute10, chain10,
// relay10, crowd10, traffic10 and idle10 are those six with ten times the
// work.
std::vector<std::string> workloadNames();
Workload makeWorkload(const std::string& name, double scale);
