// support.hpp: helpers shared by the tests: images from assembly, the network
// run in-process, and the built program run in a fresh directory.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "asm.hpp"
#include "net/engine.hpp"
#include "image/image.hpp"

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// runtimes need an unlimited address space and make resident sizes
// meaningless.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// The random numbers of case `k` of a table drawn from `seed`: each case a
// stream of its own, so that the table can be cut into shards that run
// apart (each shard its own test) and still draw the same cases.
inline std::mt19937_64 caseRandom(std::uint32_t seed, std::uint32_t k) {
    std::seed_seq sequence{seed, k};
    return std::mt19937_64(sequence);
}

// An image from assembly source.
Image imageOf(const std::string& source);

// Assembly that sends the value `v` (an operand) to the monitor so that it is
// printed: (0, v) to 255 while the store is empty, then (0, 0) to empty it
// again. Every machine can report values this way, in turn order.
std::string logValue(const std::string& v);

// A program for the whole network: after its two boot words (kept in `me`
// and `second`) machine k runs bodies[k] and then idles, taking input for
// ever; machines without a body idle at once. Bodies may use the cells t, x,
// y, a, b, c and n, and must keep their labels distinct.
std::string perMachine(const std::vector<std::pair<int, std::string>>& bodies);

// Assembly that waits for a packet (or a wake-up) and leaves its X in x and
// its Y in y, passing over the -1 of idle turns; `label` must be unique.
std::string awaitPacket(const std::string& label);

// The network run in this process until its final report or an error.
struct NetResult {
    std::vector<Word> lines;  // everything the monitor printed
    std::string error;        // the NetworkError's text, if any
    std::uint64_t turns = 0;  // router turns served
    Word idle = 0;            // idle turns in a row at the end
    std::uint64_t skipped = 0;  // idle turns of quiet machines, not run (not compared)
    std::uint64_t ranAhead = 0;  // runs done on the engine's workers (not compared)
    bool operator==(const NetResult& o) const {
        return lines == o.lines && error == o.error && turns == o.turns && idle == o.idle;
    }
};
// With `skipQuiet` false, every idle turn runs its machine; with a turn
// limit, the run stops there; `engine` says how the machines are run.
NetResult runNetwork(const Image& image, bool skipQuiet, std::uint64_t turnLimit, Engine::Options engine = {});
NetResult runNetwork(const Image& image);
NetResult runNetwork(const std::string& source);

// The built program run in a new, empty directory.
struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // the exit status, or -1 if killed by a signal
    int signal = 0;
    bool timedOut = false;
    long peakKB = 0;  // the program's peak resident size
};
struct RunOptions {
    double seconds = 60;                 // killed after this long
    unsigned long long memoryBytes = 0;  // address-space limit, 0 for none
    enum Stdout { pipe, closedPipe, devFull } out = pipe;
    bool errClosed = false;  // standard error a pipe whose reader has gone
    // The program runs in this control group (a directory of the memory
    // controller), if not empty.
    std::string group;
    std::string program = VMNET_BIN;  // the program to run, and its arguments
    std::vector<std::string> args;
    std::string stdinText;  // standard input (empty: /dev/null)
};
// `setUp` prepares the directory (given its path) before the program starts.
RunResult runProgram(const std::function<void(const std::string&)>& setUp, const RunOptions& options = {});
// The same, with "input" holding `text`.
RunResult runWithInput(const std::string& text, const RunOptions& options = {});

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Values as the program prints them, one per line.
std::string linesOf(const std::vector<Word>& values);
