// machine.cpp: running a machine between port operations: finishing the
// one it stopped at, and choosing how the interpreter counts and watches.

#include "machine.hpp"

#include <utility>

#include "tuning.hpp"

using Layout = Memory::Layout;

Machine::Machine(const Image& init, Layout layout) : mem(init, layout) {}

bool Machine::finishPortOp() {
    const Pending pending = std::exchange(pending_, Pending::none);
    if (pending == Pending::input && !mem.write(target_, delivered_)) {
        pending_ = pending;  // still at the input
        return false;
    }
    if (pending != Pending::none) ip = plus(ip, 2);
    return true;
}

template <Machine::Run run>
Why Machine::interpretIn(std::uint64_t budget, std::uint64_t* left) {
    return mem.layout() == Layout::copied ? interpret<run, Layout::copied>(*this, budget, left)
                                          : interpret<run, Layout::shared>(*this, budget, left);
}

// Runs fast; after many jumps without reaching a port, watches for an
// endless loop for a while, then runs fast again. Watching costs a little
// at every jump and write, so it is kept to a fraction of a long run.
Why Machine::exec() noexcept {
    if (!finishPortOp()) return Why::outOfMemory;
    for (;;) {
        Why why = interpretIn<Run::fast>(tuning::unwatchedJumps, nullptr);
        if (why != Why::fuelSpent) return why;
        why = interpretIn<Run::watched>(tuning::watchedJumps, nullptr);
        if (why != Why::fuelSpent) return why;
    }
}

Why Machine::exec(std::uint64_t& fuel) noexcept {
    if (!finishPortOp()) return Why::outOfMemory;
    return interpretIn<Run::metered>(fuel, &fuel);
}
