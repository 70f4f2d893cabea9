// machine.cpp: running a machine between port operations: finishing the
// one it stopped at, choosing how the interpreter counts, and the watch for
// endless loops around it.

#include "vm/machine.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "tuning.hpp"

using Layout = Memory::Layout;

namespace interp {

// Drawn once for the process (see printKey in interpret.hpp).
extern const std::uint64_t printSeed = [] {
    std::uint64_t seed = 0x5bd1e9955bd1e995u;
    std::uint64_t drawn = 0;
    if (getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) == sizeof drawn) seed ^= drawn;
    return seed;
}();

}  // namespace interp

Machine::Machine(const Image& init, Layout layout) : mem(init, layout) { resetWatch(); }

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
        resetWatch();  // a port operation is progress
    }
    return true;
}

template <Machine::Run run>
Why Machine::interpretIn(std::uint64_t budget, std::uint64_t* left) {
    portsFit_ = nullptr;  // it may write any cell
    return mem.layout() == Layout::copied ? interpret<run, Layout::copied>(*this, budget, left)
                                          : interpret<run, Layout::shared>(*this, budget, left);
}

// ---- The watch for endless loops ---------------------------------------
// A machine that comes back to an exact earlier state (ip, relative base and
// every cell) without a port operation repeats itself for ever. Comparing
// whole states is costly, so the watch works in windows: at a window's
// start it notes ip and the relative base; in the window every write that
// changes a cell updates a print of memory's changes and is noted in a
// journal; at every jump the state is compared with the start's, and when
// ip, base and print agree, the journal says exactly whether memory does.
// A repetition whose period is no longer than a window is found in it.
// Windows double in length, with unwatched stretches between them that
// grow with them, so that any period is found within a small multiple of
// itself, and watching, which costs a little at each jump and more at each
// change, takes a small part of a long run's time.

void Machine::openWindow() {
    const std::uint64_t room = std::min(watch_.window / 4 + 64, tuning::journalChanges);
    if (journalSize_ < room) {
        journal_.reset(new (std::nothrow) Change[room]);
        journalSize_ = journal_ ? room : 0;
    }
    watch_.on = true;
    watch_.left = watch_.window;
    watch_.ip = ip;
    watch_.rb = rb;
    watch_.writes = watch_.print = watch_.logged = 0;
}

void Machine::closeWindow() {
    // The stretch before the next window is some times as long as that
    // window when the machine writes much (a change costs the watch about
    // as much as a few jumps' worth of work), and shorter as it writes
    // less: a loop that changes nothing is watched all the time, since
    // that costs next to nothing.
    watch_.on = false;
    watch_.window = std::min(2 * watch_.window, tuning::longestWindowWork);
    watch_.left = std::min(tuning::longestStretch * watch_.window, tuning::changeWork * watch_.writes);
}

bool memoryAsLogged(const Memory& mem, const Machine::Change* log, std::size_t count) {
    try {
        std::vector<Machine::Change> first(log, log + count);
        std::stable_sort(first.begin(), first.end(),
                         [](const Machine::Change& a, const Machine::Change& b) { return a.addr < b.addr; });
        for (std::size_t k = 0; k < first.size(); ++k) {
            if (k > 0 && first[k].addr == first[k - 1].addr) continue;  // a later change of the same cell
            if (mem.read(first[k].addr) != first[k].old) return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;  // cannot tell; the machine runs on
    }
}

// Counts `done` work off the watch's phase and off `*work` if given.
inline void Machine::spend(std::uint64_t done, std::uint64_t* work) {
    watch_.left = done >= watch_.left ? 0 : watch_.left - done;
    if (work) *work = done >= *work ? 0 : *work - done;
}

// At the end of the watch's phase, the next one.
inline void Machine::nextPhase(bool watching) {
    if (watch_.left != 0) return;
    if (watching)
        closeWindow();
    else
        openWindow();
}

// Runs phase after phase of the watch, up to `*work` if given.
Why Machine::runWatched(std::uint64_t* work) {
    // A recorded run is recorded in its first stretch. (A machine that goes
    // on at ports starts its plain runs in portsStretch, before this.)
    for (;;) {
        const bool watching = watch_.on;
        const bool records = std::exchange(recording_, false) && !watching && !counting_;
        std::uint64_t budget = work ? std::min(watch_.left, *work) : watch_.left;
        if (records) budget = std::min(budget, tuning::recordWork);
        std::uint64_t left = budget;
        const Why why = counting_   ? (watching ? interpretIn<Run::watchedCounted>(budget, &left)
                                                : interpretIn<Run::fastCounted>(budget, &left))
                        : watching ? interpretIn<Run::watched>(budget, &left)
                        : records  ? interpretIn<Run::recorded>(budget, &left)
                                   : runFast(budget, &left);
        if (records) endRecording(why);
        spend(budget - left, work);  // exactly, past the budget too
        if (why != Why::fuelSpent) return why;
        nextPhase(watching);
        if (work && *work == 0) return Why::fuelSpent;
    }
}

// ---- Memos of idle runs --------------------------------------------------

bool Machine::mayRecord() {
    if (counting_ || pending_ != Pending::input) return false;
    if (memo_.wait == 0) return true;
    --memo_.wait;
    return false;
}

void Machine::recordIdleRun() {
    Memo& m = memo_;
    m.valid = m.quiet = m.full = false;
    m.within = nullptr;
    m.at = ip;
    m.rb = rb;
    m.target = target_;
    m.reads = m.writes = 0;
    m.wait = tuning::recordAgain;
    m.noteWrite(target_);  // the input's own write, which finishPortOp makes
    recording_ = true;
}

void Machine::endRecording(Why why) {
    Memo& m = memo_;
    m.valid = !m.full && why == Why::input && ip == m.at && rb == m.rb;
    if (!m.valid) return;
    // Replayed writes go straight into their cells, which must be dense
    // cells the machine has written (below the high-water mark; in the
    // shared layout, in pages it owns), so that they stay where they are.
    // A write to a far cell makes no memo.
    const Memory::Dense d = mem.dense();
    for (int k = 0; k < m.writes; ++k) {
        const auto u = std::uint64_t(m.wrote[k].addr);
        Word* const at = u >= d.used ? nullptr : d.ownedOrNull(u);
        if (!at) return void(m.valid = false);
        m.wrote[k].at = at;
    }
    const auto bounds = [](const Memo::Cell* cells, int count, Word& lowest, Word& highest) {
        lowest = highest = count > 0 ? cells[0].addr : 0;
        for (int k = 1; k < count; ++k) {
            lowest = std::min(lowest, cells[k].addr);
            highest = std::max(highest, cells[k].addr);
        }
    };
    bounds(m.wrote, m.writes, m.lowest, m.highest);
    bounds(m.read, m.reads, m.readLowest, m.readHighest);
    // Reads likewise in the copied layout, where every one is dense; else
    // they are compared one by one, through Memory.
    m.spans = 0;
    const bool dense = d.layout() == Layout::copied && std::all_of(m.read, m.read + m.reads, [&](const Memo::Cell& c) {
                           return std::uint64_t(c.addr) < d.used;
                       });
    if (dense) {
        std::sort(m.read, m.read + m.reads, [](const Memo::Cell& a, const Memo::Cell& b) { return a.addr < b.addr; });
        for (int k = 0; k < m.reads; ++k) {
            m.words[k] = m.read[k].word;
            if (m.spans > 0 && m.read[k].addr == m.read[k - 1].addr + 1)
                ++m.span[m.spans - 1].count;
            else
                m.span[m.spans++] = {d.at<Layout::copied>(std::uint64_t(m.read[k].addr)), k, 1};
        }
    }
    m.after = target_;
    for (int k = 0; k < m.writes; ++k) m.wrote[k].word = *m.wrote[k].at;
    // Quiet: run again on what it left, it would read what it read the
    // first time, so write the same words over themselves.
    m.quiet = m.after == m.target;
    for (int k = 0; k < m.reads && m.quiet; ++k) m.quiet = mem.read(m.read[k].addr) == m.read[k].word;
}

bool Machine::readsFit() const {
    const Memo& m = memo_;
    if (m.spans > 0) {
        for (int k = 0; k < m.spans; ++k) {
            const Memo::Span& run = m.span[k];
            if (std::memcmp(run.at, m.words + run.first, std::size_t(run.count) * sizeof(Word)) != 0) return false;
        }
        return true;
    }
    for (int k = 0; k < m.reads; ++k)
        if (mem.read(m.read[k].addr) != m.read[k].word) return false;
    return true;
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
std::uint64_t Machine::workSincePort() const {
    if (watch_.on || watch_.window != tuning::firstWindowWork) return tuning::unwatchedWork;
    return tuning::unwatchedWork - std::min(watch_.left, tuning::unwatchedWork);
}

Why Machine::runFast(std::uint64_t budget, std::uint64_t* left) {
    if (!compiles_) return interpretIn<Run::fast>(budget, left);
    const std::uint64_t afterWork = jit::settings().afterWork.load(std::memory_order_relaxed);
    // A run goes on in compiled code, or starts there when the machine's
    // last run did a long run's work there: runs from a port that compute
    // for long (a hop of a relay) would each interpret their first stretch.
    const std::uint64_t first =
        compiledLong_ || runsCompiled_ ? 0 : afterWork - std::min(afterWork, workSincePort());
    std::uint64_t done = 0;
    if (first > 0) {
        const std::uint64_t stretch = std::min(budget, first);
        std::uint64_t rest = stretch;
        const Why why = interpretIn<Run::fast>(stretch, &rest);
        done = stretch - rest;
        if (why != Why::fuelSpent || done >= budget) {
            *left = budget - done;
            return why;
        }
    }
    std::uint64_t rest = budget - done;
    const Why why = runCompiled(rest, &rest);
    // (No record when there was no memory for it: the run was interpreted.)
    const bool compiled = jit_ && !jit_->gaveUp;
    compiledLong_ = compiled && why == Why::fuelSpent;
    runsCompiled_ = compiled && jit_->compiledWork >= afterWork;
    *left = rest;
    return why;
}

// The machine's record of what the compiler found, made at its first
// compiled run; null when there is no memory for it.
jit::Local* Machine::local() {
    if (!jit_) jit_.reset(new (std::nothrow) jit::Local);
    return jit_.get();
}

// Compiled code where there is some, the interpreter from one jump to the
// next where there is none, until the work is spent or the run stops.
Why Machine::runCompiled(std::uint64_t budget, std::uint64_t* left) {
    if (!local()) return interpretIn<Run::fast>(budget, left);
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
    std::uint64_t remaining = budget;
    for (;;) {
        const Memory::Dense dense = mem.dense();
        const Word entered = ip;
        if (const jit::Region* region = local.at(ip, dense)) {
            jit::Context c{dense.cells, dense.pages, dense.own, dense.used, ip, rb, landing_, remaining, nullptr, 0, false, 0};
            const jit::Exit exit = region->code(&c);
            local.compiledWork += remaining - c.left;
            ip = c.ip;
            rb = c.rb;
            landing_ = c.landing;
            remaining = c.left;
            if (exit == jit::Exit::fuelSpent) {
                *left = remaining;
                return Why::fuelSpent;
            }
            if (!worthIt()) break;
            if (ip != entered) continue;  // there may be code where it went
        }
        if (!worthIt()) break;
        std::uint64_t one = 1;
        const Why why = interpretIn<Run::fast>(1, &one);
        const std::uint64_t done = 1 - one;  // the work of the jump it stopped at, if any
        if (why != Why::fuelSpent || done >= remaining) {
            *left = remaining - done;
            return why;
        }
        remaining -= done;
    }
    local.gaveUp = true;
    return interpretIn<Run::fast>(remaining, left);
}

// A port region's code, where there is one for ip. Its exits are the
// loop's: the same state, the same work left, the same reason to stop;
// and where the code leaves the run to the loop, the loop goes on from
// there in the same stretch, ahead of the router if the code was.
[[gnu::always_inline]] inline Why Machine::runPortsCompiled(std::uint64_t budget, std::uint64_t* left) {
    const Memory::Dense dense = mem.dense();
    const jit::Region* region = portsFit_;
    if (!region || region->entry != ip) {
        region = portsRegion(dense);
        if (!region) return interpretIn<Run::fastPorts>(budget, left);
        portsFit_ = region;
    }
    // What the code reads, field by field: it sets ip at every exit, and
    // port where it stops at one, so those are left out (the whole record
    // at once costs three instructions more a packet's hop).
    jit::Context c;
    c.cells = dense.cells;
    c.pages = dense.pages;
    c.own = dense.own;
    c.used = dense.used;
    c.rb = rb;
    c.landing = landing_;
    c.left = budget;
    c.ports = &ports_;
    c.ahead = false;
    c.leftAtPort = budget;
    const jit::Exit exit = region->code(&c);
    ip = c.ip;
    rb = c.rb;
    landing_ = c.landing;
    if (exit == jit::Exit::interpret) [[unlikely]] {
        resumed_ = {c.ahead, c.leftAtPort, budget - c.left};
        const Why why = interpretIn<Run::fastPorts>(c.left, left);
        resumed_ = {};
        return why;
    }
    *left = c.left;
    Why why = c.ahead ? Why::paused : Why::fuelSpent;  // at a jump, the work spent
    if (exit == jit::Exit::input) [[likely]] {
        why = Why::input;
        pending_ = Pending::input;
        target_ = c.port;
    } else if (exit == jit::Exit::output) {
        why = Why::output;
        pending_ = Pending::output;
        value_ = c.port;
    }
    if (c.ahead) restartWatch(budget - c.leftAtPort);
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
[[gnu::always_inline]] inline Why Machine::portsStretch(std::uint64_t* work, bool goOn) {
    std::uint64_t budget = std::min(watch_.left, tuning::portsStretchWork);
    if (work) budget = std::min(budget, *work);
    std::uint64_t left = budget;
    const Why why = compiles_ ? runPortsCompiled(budget, &left) : interpretIn<Run::fastPorts>(budget, &left);
    spend(budget - left, work);
    if (why != Why::fuelSpent) return why;
    nextPhase(false);
    if (!goOn || (work && *work == 0)) return Why::fuelSpent;
    return runWatched(work);
}

// A run from where the machine stands: the port operation it stopped at
// finished, then the stretch at ports if it starts with one, and the rest
// of the run if `whole` (else Why::fuelSpent, for resume to go on).
[[gnu::always_inline]] inline Why Machine::begin(std::uint64_t* work, bool whole) {
    if (!finishPortOp()) return recording_ = false, Why::outOfMemory;
    if (portsStretchFirst()) return portsStretch(work, whole);
    return whole ? runWatched(work) : Why::fuelSpent;
}

Why Machine::start(std::uint64_t* allowance) noexcept { return begin(allowance, true); }
Why Machine::startWhole() noexcept { return begin(nullptr, true); }
Why Machine::startStretch() noexcept { return begin(nullptr, false); }

Why Machine::resume(std::uint64_t* allowance) noexcept { return runWatched(allowance); }

Why Machine::runSteps(std::uint64_t& allowance) noexcept {
    recording_ = false;
    if (!finishPortOp()) return Why::outOfMemory;
    return interpretIn<Run::metered>(allowance, &allowance);
}
