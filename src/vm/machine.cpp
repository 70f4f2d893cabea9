// machine.cpp: running a machine between port operations: finishing the
// one it stopped at, choosing how the interpreter counts, and the watch for
// endless loops around it.

#include "vm/machine.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "tuning.hpp"
#include "jit/context.hpp"
#include "vm/interpreter.hpp"

using Layout = Memory::Layout;

Machine::Machine(const Image& init, Layout layout) : MachineState(init, layout) {}

inline bool Machine::finishPortOp() {
    const Pending pending = std::exchange(pending_, Pending::none);
    if (pending == Pending::input && counting_) changes_ += mem.read(target_) != delivered_;
    if (pending == Pending::input && portsFit_ && portsFit_->covers(target_)) [[unlikely]]
        portsFit_ = nullptr;
    if (pending == Pending::input && !mem.write(target_, delivered_)) {
        pending_ = pending;  // still at the input
        return false;
    }
    if (pending != Pending::none) {
        ip = landing_ = plus(ip, 2);
        steps_ += counting_;
        watch_.restart();  // a port operation is progress
    }
    return true;
}

template <class Kind>
Why Machine::interpretIn(std::uint64_t allowance, std::uint64_t* unspent) {
    portsFit_ = nullptr;  // it may write any cell
    return mem.layout() == Layout::copied ? interp::interpret<Kind, Layout::copied>(*this, allowance, unspent)
                                          : interp::interpret<Kind, Layout::shared>(*this, allowance, unspent);
}

// Counts `done` work off the watch's phase and off `*allowance` if given.
inline void Machine::spend(std::uint64_t done, std::uint64_t* allowance) {
    watch_.spend(done);
    if (allowance) *allowance = done >= *allowance ? 0 : *allowance - done;
}

// At the end of the watch's phase, the next one.
inline void Machine::nextPhase(bool watching) { watch_.nextPhase(watching, ip, rb); }

// Runs phase after phase of the watch, up to `*allowance` if given.
Why Machine::runWatched(std::uint64_t* allowance) {
    // A recorded run is recorded in its first stretch. (A machine that goes
    // on at ports starts its plain runs in portsStretch, before this.)
    for (;;) {
        const bool watching = watch_.on;
        const bool records = std::exchange(recording_, false) && !watching && !counting_;  // a debugged machine counts
        std::uint64_t phase = allowance ? std::min(watch_.left, *allowance) : watch_.left;
        if (records) phase = std::min(phase, tuning::recordWork);
        std::uint64_t unspent = phase;
        const Why why = hook_       ? (watching ? interpretIn<interp::DebuggedWatched>(phase, &unspent)
                                                : interpretIn<interp::Debugged>(phase, &unspent))
                        : counting_ ? (watching ? interpretIn<interp::WatchedCounted>(phase, &unspent)
                                                : interpretIn<interp::FastCounted>(phase, &unspent))
                        : watching ? interpretIn<interp::Watched>(phase, &unspent)
                        : records  ? interpretIn<interp::Recorded>(phase, &unspent)
                                   : runFast(phase, &unspent);
        if (records) endRecording(why);
        spend(phase - unspent, allowance);  // exactly, past the phase too
        if (why != Why::allowanceSpent) return why;
        nextPhase(watching);
        if (allowance && *allowance == 0) return Why::allowanceSpent;
    }
}

// ---- Memos of idle runs --------------------------------------------------

void Machine::endRecording(Why why) {
    memo_.end(why == Why::input && ip == memo_.at && rb == memo_.rb, mem, target_);
}

// ---- Compiled code -----------------------------------------------------
// A plain run goes to compiled code once it is long: after
// tuning::compileAfterWork since its last port operation (however the run
// is cut: the engine cuts a long one at least once), or at once if the
// machine's last plain run ended there with its work spent (it is in the
// middle of a long computation). Both count work alike, so a run cut
// between them stops where an unbroken one would (see runWatched).

// As the watch counts it off its first, unwatched phase; past that phase,
// at least that much.
std::uint64_t Machine::workSincePort() const { return watch_.sincePort(); }

Why Machine::runFast(std::uint64_t allowance, std::uint64_t* unspent) {
    if (!compiles_) return interpretIn<interp::Fast>(allowance, unspent);
    const std::uint64_t afterWork = jit::settings().afterWork.load(std::memory_order_relaxed);
    // A run goes on in compiled code, or starts there when the machine's
    // last run did a long run's work there: runs from a port that compute
    // for long (a hop of a relay) would each interpret their first stretch.
    const std::uint64_t first =
        compiledLong_ || runsCompiled_ ? 0 : afterWork - std::min(afterWork, workSincePort());
    std::uint64_t done = 0;
    if (first > 0) {
        const std::uint64_t stretch = std::min(allowance, first);
        std::uint64_t rest = stretch;
        const Why why = interpretIn<interp::Fast>(stretch, &rest);
        done = stretch - rest;
        if (why != Why::allowanceSpent || done >= allowance) {
            *unspent = allowance - done;
            return why;
        }
    }
    std::uint64_t rest = allowance - done;
    const Why why = runCompiled(rest, &rest);
    // (No record when there was no memory for it: the run was interpreted.)
    const bool compiled = jit_ && !jit_->gaveUp;
    compiledLong_ = compiled && why == Why::allowanceSpent;
    runsCompiled_ = compiled && jit_->compiledWork >= afterWork;
    *unspent = rest;
    return why;
}

// The machine's record of what the compiler found, made at its first
// compiled run; null when there is no memory for it.
jit::Local* Machine::local() {
    if (!jit_) jit_.reset(new (std::nothrow) jit::Local(portLayout));
    return jit_.get();
}

// Compiled code where there is some, the interpreter from one jump to the
// next where there is none, until the work is spent or the run stops. A run
// that starts where the machine's last trial there gave up is interpreted
// at once (jit::Local::judged): a long run is cut into many (the watch's
// windows, the engine's slices), and each would pay for its trial again.
Why Machine::runCompiled(std::uint64_t allowance, std::uint64_t* unspent) {
    if (!local()) return interpretIn<interp::Fast>(allowance, unspent);
    jit::Local& local = *jit_;
    const Word from = ip, word = mem.read(ip);
    Why why;
    if (local.judged(from, word)) {
        local.compiledWork = local.calls = 0;
        local.gaveUp = true;
        why = interpretIn<interp::Fast>(allowance, unspent);
    } else {
        why = runTrial(allowance, unspent);
        local.judge(from, word, local.gaveUp);
    }
    local.spent(allowance - *unspent);
    return why;
}

Why Machine::runTrial(std::uint64_t allowance, std::uint64_t* unspent) {
    jit::Local& local = *jit_;
    portsFit_ = nullptr;  // its code may write any cell but its own
    local.compiledWork = local.calls = 0;
    local.gaveUp = false;
    // Each call of compiled code or of the interpreter (where there is no
    // code, or it is not hot yet) costs about as much as a few jumps' worth
    // of interpreted instructions: a run whose calls do little work each
    // (code the compiler cannot serve, or short pieces of code between
    // calls and returns) is left to the interpreter.
    const auto worthIt = [&local] {
        return ++local.calls < tuning::compiledTrial || local.compiledWork >= tuning::compiledShare * local.calls;
    };
    std::uint64_t rest = allowance;
    for (;;) {
        const Memory::Dense dense = mem.dense();
        const Word entered = ip;
        if (const jit::Region* region = local.at(ip, dense)) {
            jit::Context c(mem, dense, rb, landing_, rest);
            const jit::Exit exit = region->code(&c);
            local.compiledWork += rest - c.allowance;
            ip = c.ip;
            rb = c.rb;
            landing_ = c.landing;
            rest = c.allowance;
            if (exit == jit::Exit::allowanceSpent) {
                *unspent = rest;
                return Why::allowanceSpent;
            }
            if (!worthIt()) break;
            if (ip != entered) continue;  // there may be code where it went
        }
        if (!worthIt()) break;
        std::uint64_t one = 1;
        const Why why = interpretIn<interp::Fast>(1, &one);
        const std::uint64_t done = 1 - one;  // the work of the jump it stopped at, if any
        if (why != Why::allowanceSpent || done >= rest) {
            *unspent = rest - done;
            return why;
        }
        rest -= done;
    }
    local.gaveUp = true;
    return interpretIn<interp::Fast>(rest, unspent);
}

// A port region's code, where there is one for ip. Its exits are the
// loop's: the same state, the same work left, the same reason to stop;
// and where the code leaves the run to the loop, the loop goes on from
// there in the same stretch, ahead of the router if the code was.
Why Machine::runPortsCompiled(std::uint64_t allowance, std::uint64_t* unspent) {
    const Memory::Dense dense = mem.dense();
    const jit::Region* region = portsFit_;
    if (!region || region->entry != ip) {
        region = portsRegion(dense);
        if (!region) return interpretIn<interp::FastPorts>(allowance, unspent);
        portsFit_ = region;
    }
    jit::Context c(mem, dense, rb, landing_, allowance, &ports_);
    const jit::Exit exit = region->code(&c);
    ip = c.ip;
    rb = c.rb;
    landing_ = c.landing;
    if (exit == jit::Exit::interpret) [[unlikely]] {
        resumed_ = {c.ahead, c.allowanceAtPort, allowance - c.allowance};
        const Why why = interpretIn<interp::FastPorts>(c.allowance, unspent);
        resumed_ = {};
        return why;
    }
    *unspent = c.allowance;
    Why why = c.ahead ? Why::paused : Why::allowanceSpent;  // at a jump, the allowance spent
    if (exit == jit::Exit::input) [[likely]] {
        why = Why::input;
        pending_ = Pending::input;
        target_ = c.port;
    } else if (exit == jit::Exit::output) {
        why = Why::output;
        pending_ = Pending::output;
        value_ = c.port;
    }
    if (c.ahead) restartWatch(allowance - c.allowanceAtPort);
    return why;
}

// Out of line: the region the machine last found is kept (portsFit_), and
// a run from anywhere else has the words to compare anyway.
const jit::Region* Machine::portsRegion(const Memory::Dense& dense) {
    jit::Local* const found = local();
    return found ? found->portsAt(ip, dense) : nullptr;
}

// A machine that goes on at ports, and is neither watched, counted nor
// recorded, starts each run in the loop that does, for a short stretch:
// nearly every run that reaches a port (nearly every run of the router's)
// reaches it there, and a long one goes on in runWatched.
inline Why Machine::portsStretch(std::uint64_t* allowance, bool goOn) {
    std::uint64_t stretch = std::min(watch_.left, tuning::portsStretchWork);
    if (allowance) stretch = std::min(stretch, *allowance);
    std::uint64_t unspent = stretch;
    const Why why = compiles_ ? runPortsCompiled(stretch, &unspent) : interpretIn<interp::FastPorts>(stretch, &unspent);
    spend(stretch - unspent, allowance);
    if (why != Why::allowanceSpent) return why;
    nextPhase(false);
    if (!goOn || (allowance && *allowance == 0)) return Why::allowanceSpent;
    return runWatched(allowance);
}

// A run from where the machine stands: the port operation it stopped at
// finished, then the stretch at ports if it starts with one, and the rest
// of the run if `whole` (else Why::allowanceSpent, for resume to go on).
[[gnu::always_inline]] inline Why Machine::beginRun(std::uint64_t* allowance, bool whole) {
    if (!finishPortOp()) return recording_ = false, Why::outOfMemory;
    if (portsStretchFirst()) return portsStretch(allowance, whole);
    return whole ? runWatched(allowance) : Why::allowanceSpent;
}

Why Machine::start(std::uint64_t* allowance) noexcept { return beginRun(allowance, true); }
Why Machine::startWhole() noexcept { return beginRun(nullptr, true); }
Why Machine::startStretch() noexcept { return beginRun(nullptr, false); }

Why Machine::resume(std::uint64_t* allowance) noexcept { return runWatched(allowance); }

Why Machine::runSteps(std::uint64_t& allowance) noexcept {
    recording_ = false;
    if (!finishPortOp()) return Why::outOfMemory;
    return interpretIn<interp::Metered>(allowance, &allowance);
}
