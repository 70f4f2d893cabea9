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
    std::string unit;      // "instruction", "turn", "MB"
};

// A token round all fifty machines `rounds` times, a wake-up per round.
Workload ringWorkload(long rounds);
// Every machine runs an arithmetic loop of `iterations`, then reports.
Workload computeWorkload(long iterations);
// An image of `fields` words; every machine sums the data part of it.
Workload largeWorkload(long fields);
// Machines 0 to 9 each write `cells` far-apart cells, negative and
// positive, and read them back.
Workload sparseWorkload(long cells);
// An image of about `megabytes` MB of text whose machines only idle: the
// time is the loading.
Workload loadWorkload(long megabytes);

// The names of all workloads, in the order of the table, and one of them
// made at a given scale (1 runs about a second each).
std::vector<std::string> workloadNames();
Workload makeWorkload(const std::string& name, double scale);
