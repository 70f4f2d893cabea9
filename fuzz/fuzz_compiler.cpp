// fuzz_compiler: random loops and programs the input describes, each run by
// an interpreted machine and a compiling one (everything compiled at once)
// in the same slices of work, in both memory layouts, as plain machines and
// as machines that go on at ports, then a variant of the image with a few
// words changed, against the regions of the first: any difference in why a
// call stopped, ip, rb, the work left, an output, what the ports hold, or
// (after each port operation, at the end and every 64 calls) any cell, is a
// finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const differential::CompileEverything eager;
    std::size_t at = 0;
    const auto pick = differential::inputPicks(data, size, at);
    const bool loop = pick(4) != 0;
    const std::vector<Word> image = loop ? differential::randomLoop(pick) : differential::randomProgram(pick);
    std::vector<Word> inputs;
    for (std::size_t k = pick(6); k > 0; --k) inputs.push_back(Word(pick(41)) - 20);
    const std::uint64_t most = 1 + pick(2) * pick(5000) + pick(40);
    std::uint64_t cuts = 0;
    const auto slice = [&](std::uint64_t left) { return std::min(left, 1 + (cuts++ * 7919) % most); };
    // And again going on at ports, where the starts of runs are port
    // regions; the input's bytes, read over again, say what the router
    // does (queue a word, take the box).
    std::size_t turn = 0;
    const auto router = [&](std::size_t n) { return size == 0 ? 0 : std::size_t(data[turn++ % size]) % n; };
    // Then a machine whose words differ from those at a few cells (most of
    // them operands), meeting the regions made from the first one's.
    const std::vector<Word> variant = differential::variantOf(image, pick);
    for (const Memory::Layout layout : {Memory::Layout::copied, Memory::Layout::shared}) {
        std::string difference = differential::compiledDifference(image, layout, inputs, 10000, slice);
        if (difference.empty()) difference = differential::portsDifference(image, layout, inputs, 10000, slice, router);
        if (difference.empty()) difference = differential::compiledDifference(variant, layout, inputs, 10000, slice);
        if (!difference.empty()) {
            std::fprintf(stderr, "%s\n", difference.c_str());
            std::abort();
        }
    }
    // The code of one input is of no use to the next, and would fill the
    // compiler's room for code.
    jit::forgetAll();
    return 0;
}
