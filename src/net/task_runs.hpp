// task_runs.hpp: the engine's ways of running a task (engine.hpp), the one
// place in the network that calls the machine's run entries (vm/task.hpp).
#pragma once

#include <cstdint>

#include "vm/task.hpp"

namespace taskRuns {

// From where the task stands to its next port operation or its end.
inline void toPort(Task& t) { ::run(t); }

// The first stretch of a measured run: true when the run ended in it, the
// task parked or ended; false when it goes on.
inline bool firstStretch(Task& t) { return runStretch(t); }

// Goes on with a run left unfinished (Why::fuelSpent), for about
// `allowance`, leaving what is not used in it.
inline Why onFor(Task& t, std::uint64_t& allowance, bool mayRunOut) { return runOn(t, &allowance, mayRunOut); }

// Goes on with such a run to its next port operation or its end.
inline void onToPort(Task& t) { runOn(t, nullptr, true); }

// A slice of a worker's run, for about `allowance`: the first starts the
// run, the others go on with it. A run that finds no memory leaves the
// machine at the write that failed.
inline Why slice(Task& t, std::uint64_t& allowance, bool first) {
    return first ? runFor(t, allowance, false) : runOn(t, &allowance, false);
}

}  // namespace taskRuns
