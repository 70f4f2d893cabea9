// quiet.cpp: the quiet-machine set's out-of-line rule: what a probe run
// tells of its machine (quiet.hpp).

#include "net/quiet.hpp"

void QuietSet::probed(int k, Task& task) {
    const Probe& p = probes_[std::size_t(k)];
    probing_ &= ~(std::uint64_t(1) << k);
    Machine& m = task.machine;
    if (!task.ended && task.asks() && task.in.at == p.at && m.rb == p.rb && m.changes() == p.changes) {
        quiet_ |= std::uint64_t(1) << k;
        idleSteps_[std::size_t(k)] = m.steps() - p.steps;
    }
    m.countSteps(p.counted);
}
