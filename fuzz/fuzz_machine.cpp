// fuzz_machine: the machine on images the input describes, with scripted
// inputs, in both memory layouts: first for a few hundred steps side by side
// with the literal machine of tests/oracle.hpp, where any difference in
// outputs, stopping or final state is a finding; then alone for many more
// steps, answering every input, where the sanitizers are the judges.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    const auto pick = differential::inputPicks(data, size, at);
    const std::vector<Word> image = differential::randomProgram(pick);
    std::vector<Word> inputs;
    for (std::size_t k = pick(6); k > 0; --k) inputs.push_back(Word(pick(41)) - 20);
    const Image init(image);
    for (const Memory::Layout layout : {Memory::Layout::copied, Memory::Layout::shared}) {
        const differential::Outcome o = differential::run(image, inputs, 300, layout);
        if (!o.difference.empty()) {
            std::fprintf(stderr, "%s\n", o.difference.c_str());
            std::abort();
        }
        // Unmetered, with the watch for endless loops (which this build
        // starts almost at once): a report must be a true one. From the
        // state reported, the literal machine must come back to that state
        // without a port operation.
        {
            Machine watched(init, layout);
            std::size_t next = 0, ops = 0;
            std::uint64_t work = 1 << 20;
            Why e;
            while ((e = watched.run({.allowance = &work})) == Why::input || e == Why::output) {
                if (e == Why::input) watched.input(inputs.empty() ? -1 : inputs[next++ % inputs.size()]);
                if (++ops == 200) break;
            }
            if (e == Why::endlessLoop) {
                oracle::Machine literal({});
                literal.mem = differential::nonZero(watched.mem);
                literal.ip = watched.ip;
                literal.rb = watched.rb;
                const auto state = literal.nonZero();
                std::deque<Word> none;
                std::vector<Word> out;
                bool back = false;
                for (int k = 0; k < 200000 && !back; ++k) {
                    if (oracle::opcode(literal.read(literal.ip)) == 3) break;  // a port: not a loop
                    if (literal.step(none, out) != oracle::Result::step || !out.empty()) break;
                    back = literal.ip == watched.ip && literal.rb == watched.rb && literal.nonZero() == state;
                }
                if (!back) {
                    std::fprintf(stderr, "a loop reported at %lld is not one\n", static_cast<long long>(watched.ip));
                    std::abort();
                }
            }
        }
        // The same run cut into small pieces must end the same way.
        {
            const std::uint64_t total = 1 << 18;
            const std::string whole =
                differential::watchedRun(init, layout, inputs, total, [](std::uint64_t n) { return n; });
            if (whole.find("; end " + std::to_string(int(Why::allowanceSpent)) + " ") == std::string::npos) {
                std::size_t cuts = 0;
                const std::string cut = differential::watchedRun(init, layout, inputs, 4 * total, [&](std::uint64_t n) {
                    return std::min<std::uint64_t>(n, 1 + (cuts++ * 7919) % 300);
                });
                if (cut != whole) {
                    std::fprintf(stderr, "a run cut in pieces ends otherwise:\n%s\n%s\n", whole.c_str(), cut.c_str());
                    std::abort();
                }
            }
        }
        Machine m(init, layout);
        std::uint64_t fuel = 5000;
        for (std::size_t next = 0;;) {
            const Why e = m.run({.allowance = &fuel, .inSteps = true});
            if (e == Why::input)
                m.input(inputs.empty() ? -1 : inputs[next++ % inputs.size()]);
            else if (e != Why::output)
                break;
        }
    }
    return 0;
}
