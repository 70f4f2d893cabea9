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
    // Each choice takes the next input byte (0 once they are used up).
    auto pick = [&](std::size_t n) -> std::size_t {
        std::size_t v = at < size ? data[at++] : 0;
        if (n > 256 && at < size) v = v * 256 + data[at++];
        return v % n;
    };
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
        Machine m(init, layout);
        std::uint64_t fuel = 5000;
        for (std::size_t next = 0;;) {
            const Why e = m.exec(fuel);
            if (e == Why::input)
                m.input(inputs.empty() ? -1 : inputs[next++ % inputs.size()]);
            else if (e != Why::output)
                break;
        }
    }
    return 0;
}
