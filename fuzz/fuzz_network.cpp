// fuzz_network: the whole network on images the input describes, run on
// the plain path (the router alone, every machine stopping at every port,
// every idle turn run, nothing compiled) and twice again with quiet
// machines skipped and idle runs replayed from memos, machines going on at
// ports and all code they come to compiled at once: on the router's thread
// alone, and with the engine in its stress mode (every run handed to
// worker threads in short slices, with little memory ahead of the
// router): any difference in what is printed, the report, the
// turns served or the idle count is a finding. Cut at a number of turns, so that
// networks that never end are compared too. A machine that computes for
// ever without coming back to a state holds up both runs alike: make
// fuzz-run drops inputs that take over 20 s.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "differential.hpp"
#include "net/network.hpp"

namespace {

struct Outcome {
    std::vector<Word> lines;
    std::string error;
    std::uint64_t turns = 0;
    Word idle = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome run(const Image& image, Engine::Options engine, bool skipQuiet, std::uint64_t turnLimit) {
    Outcome o;
    Network network(image, [&](Word w) { o.lines.push_back(w); }, engine);
    network.skipQuiet(skipQuiet);
    try {
        network.boot();
        network.route(turnLimit);
    } catch (const NetworkError& e) {
        o.error = e.what();
    }
    o.turns = network.turns();
    o.idle = network.idleTurns();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const differential::CompileEverything eager;
    std::size_t at = 0;
    const auto pick = differential::inputPicks(data, size, at);
    const std::vector<Word> words = differential::randomProgram(pick);
    const Image image(words);
    const std::uint64_t turnLimit = 1 + pick(300);
    const Outcome alone = run(image, {0, false, false, false}, false, turnLimit);
    // The router's thread alone, going on at ports (the paths the stress
    // mode leaves out), and the stress mode.
    for (const Engine::Options& engine : {Engine::Options{0, false, true, true}, Engine::Options{3, true, true}}) {
        const Outcome other = run(image, engine, true, turnLimit);
        if (!(alone == other)) {
            std::fprintf(stderr, "alone: %zu lines, %llu turns, '%s'\n%s: %zu lines, %llu turns, '%s'\n",
                         alone.lines.size(), static_cast<unsigned long long>(alone.turns), alone.error.c_str(),
                         engine.stress ? "stressed" : "ahead", other.lines.size(),
                         static_cast<unsigned long long>(other.turns), other.error.c_str());
            std::abort();
        }
    }
    jit::forgetAll();  // no machine is left: the code would only fill the room for more
    return 0;
}
