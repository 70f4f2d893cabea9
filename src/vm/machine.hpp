// machine.hpp: one machine of the network: its registers and memory, and
// `run`, which runs it from one port operation to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "jit/compiler.hpp"
#include "image/image.hpp"
#include "mem/memory.hpp"
#include "vm/idle_memo.hpp"
#include "vm/loop_watch.hpp"
#include "vm/ports.hpp"
#include "vm/run_kinds.hpp"
#include "tuning.hpp"
#include "isa/word.hpp"

namespace interp {
struct Regs;
}  // namespace interp

// Why the machine stopped running. (The interpreter's steps use 0, which is
// none of these, for "done, go on": interp::goOn.)
enum class Why : std::uint8_t {
    input = 1,       // at an input instruction, waiting for a word
    output,          // at an output instruction, offering output()
    allowanceSpent,  // the run's allowance is used up
    paused,          // it went on past port operations of its own and stopped
                     // where it may no longer run ahead of the router (see
                     // goOnAtPorts); it runs on from there when needed
    halted,          // executed opcode 99
    badOpcode,       // met an opcode the instruction set does not have
    onlyNoOps,       // no cell holds a non-zero word: only no-ops remain
    endlessLoop,     // came back to an earlier state without a port operation
    outOfMemory,     // could not get memory for a cell it writes
};

// Whether the machine has ended for good: it can never run again.
constexpr bool ended(Why why) {
    switch (why) {
    case Why::input: case Why::output: case Why::allowanceSpent: case Why::paused:
        return false;
    case Why::halted: case Why::badOpcode: case Why::onlyNoOps: case Why::endlessLoop: case Why::outOfMemory:
        return true;
    }
    return false;
}

// Where a machine ended, and why.
struct Stop {
    Why why = Why::halted;
    Word ip = 0;    // address of the instruction that ended it
    Word word = 0;  // the word at that address
};

class Machine {
public:
    // The image must outlive the machine, which may read from it. Throws
    // std::bad_alloc when there is no memory for the machine.
    explicit Machine(const Image& init, Memory::Layout layout);
    explicit Machine(const Image& init) : Machine(init, Memory::layoutFor(init)) {}
    Machine(const Image&&, Memory::Layout) = delete;
    explicit Machine(const Image&&) = delete;

    // What a run is asked to do. The allowance is measured in work (see
    // Change), or with `inSteps` in instructions executed.
    struct Request {
        // The work allowed, or null for no bound; what is not used is left
        // in it. With a bound the run stops with Why::allowanceSpent, at a jump,
        // once about that much is done. The watch for endless loops goes on
        // across such runs exactly as in one unbroken run, so that how a
        // run is cut changes nothing.
        std::uint64_t* allowance = nullptr;
        // The allowance counts instructions (a run over cells holding 0
        // counts as one), and no endless loop is looked for.
        bool inSteps = false;
        // Only the first stretch of the run, for the engine's measured
        // runs: a run that ends in it (nearly every one that reaches a
        // port) is short without measuring. Why::allowanceSpent when the run
        // goes on past it, or does not start with one.
        bool firstStretchOnly = false;
        // Goes on with a run that stopped with Why::allowanceSpent, as the
        // unbroken run would, rather than from the port instruction the
        // last run stopped at.
        bool resumes = false;
        // For a task's run (Task::run): a run that finds no memory ends the
        // task; otherwise the machine stays at the write that failed, to be
        // run on from there. The machine's own run ignores it.
        bool mayRunOut = true;
    };
    // Finishes the port instruction at which the last run stopped (unless
    // it resumes one), then runs until the next input or output
    // instruction, which it leaves pending, or until the machine cannot go
    // on, or its allowance is spent. ip stays at the instruction that
    // stopped it. Throws nothing: memory running out is Why::outOfMemory.
    [[gnu::always_inline]] Why run(const Request& request) noexcept {
        if (request.inSteps) return runSteps(*request.allowance);
        if (request.resumes) return resume(request.allowance);
        if (request.firstStretchOnly) return startStretch();
        return request.allowance ? start(request.allowance) : startWhole();
    }

    // A write the watch for endless loops (loop_watch.hpp) notes in its
    // journal.
    using Change = LoopWatch::Change;

    // The word for the pending input instruction.
    void input(Word w) { delivered_ = w; }
    // Whether storing w for the pending input instruction changes its cell.
    bool inputChanges(Word w) const { return pending_ == Pending::input && mem.read(target_) != w; }
    // The word the pending output instruction gives.
    Word output() const { return value_; }
    // Where the machine stopped, and why.
    Stop stop(Why why) const { return {why, ip, mem.read(ip)}; }

    Word ip = 0;
    Word rb = 0;
    // Its memory, which only its runs write, but through write() below.
    Memory mem;
    // Writes a cell from outside the machine's runs: false when memory has
    // run out.
    bool write(Word addr, Word w) {
        portsFit_ = nullptr;
        return mem.write(addr, w);
    }

    // Counting the instructions executed and the writes that change a cell,
    // for traces and for the router's test of a quiet machine: off by
    // default, since it costs a little at every instruction. A run over
    // zero cells is one instruction, and a port instruction counts once it
    // completes (an input's write among the changes, if it changes its cell).
    void countSteps(bool on) { counting_ = on; }
    bool countsSteps() const { return counting_; }
    std::uint64_t steps() const { return steps_; }
    std::uint64_t changes() const { return changes_; }
    // Steps a trace counts as run though the router skipped them.
    void addSteps(std::uint64_t n) { steps_ += n; }

    // Going on at ports (off by default): a run need not stop at a port
    // operation whose outcome is known already. An output puts its word in
    // the machine's box, for the router to take later, in order; an input
    // takes the word the router has queued for it. Only when no word is
    // queued does an output box. Past the first port operation so
    // completed, the run is ahead of the router, which may never need what
    // it computes: it goes on for tuning::portsAheadWork at most and takes
    // no new memory, then stops with Why::paused (or at a port, or its end).
    void goOnAtPorts(bool on) { portsAhead_ = on; }
    bool goesOnAtPorts() const { return portsAhead_; }
    bool hasBoxed() const { return ports_.taken < ports_.boxed; }
    Given firstBoxed() const { return ports_.box[ports_.taken]; }
    Word takeBoxed() {
        PortState& p = ports_;
        const Word w = p.box[p.taken++].word;
        if (p.taken == p.boxed) p.taken = p.boxed = 0;
        return w;
    }
    // A whole packet from the box, if it holds one not addressed to `self`
    // (one a machine sends itself stalls with Y still in the box): its
    // destination (and the address of the output that gave it), X and Y.
    bool takeBoxedPacket(Word self, Given& dest, Word& x, Word& y) {
        PortState& p = ports_;
        if (p.taken != 0 || p.boxed != boxSize || p.box[0].word == self) return false;
        dest = p.box[0];
        x = p.box[1].word;
        y = p.box[2].word;
        p.boxed = 0;
        return true;
    }
    // The word for the input after the pending one, if the run reaches it.
    void queueInput(Word w) {
        ports_.queued = w;
        ports_.hasQueued = true;
    }
    bool hasQueued() const { return ports_.hasQueued; }
    void dropQueued() { ports_.hasQueued = false; }
    // Whether it stands at an input instruction whose word it has not taken.
    bool atInput() const { return pending_ == Pending::input; }
    static constexpr int boxSize = PortState::boxSize;

    // Memos of idle runs (idle_memo.hpp): a run from an input that takes
    // -1 there, recorded once and replayed wherever it fits.
    using Memo = IdleMemo;
    // Whether to record the run that takes -1 at the pending input: as
    // the memo says (IdleMemo::mayRecord), and never while counting.
    bool mayRecord() {
        if (counting_ || pending_ != Pending::input) return false;
        return memo_.mayRecord();
    }
    // Records the run that completes the pending input, whose word must be
    // -1: its first stretch runs so (interp::Recorded).
    void recordIdleRun() {
        memo_.start(ip, rb, target_);
        recording_ = true;
    }
    // Whether the memo fits the run that would take -1 at the pending
    // input: the cells it read hold its words. (They change only when the
    // machine runs: a fit found when it stops at the input holds until it
    // is handed a word.)
    bool idleRunFits() const {
        const Memo& m = memo_;
        if (!m.valid || pending_ != Pending::input || counting_) return false;
        if (ip != m.at || rb != m.rb || target_ != m.target) return false;
        return m.fits(mem, portsFit_);
    }
    // Replays the memo, which must fit: the machine is then where that run
    // would have left it, still at the input. Returns whether it is quiet.
    bool replayIdleRun() {
        const Memo& m = memo_;
        m.replay();
        if (portsFit_ && portsFit_->meets(m.lowest, m.highest)) [[unlikely]]
            portsFit_ = nullptr;
        target_ = m.after;
        return m.quiet;
    }
    // Where the watch for endless loops stands, for tests that hold two
    // ways of running a machine against each other: in a window or not,
    // and the work left before its phase ends.
    std::pair<bool, std::uint64_t> watchState() const { return {watch_.on, watch_.left}; }
    // Whether the machine has a memo, and it is quiet.
    bool memoQuiet() const { return memo_.valid && memo_.quiet; }

    // Compiling hot code (compiler.hpp): on by default where the build has
    // a compiler. It serves the plain runs (not watched for endless loops,
    // nor counted); off, every run is interpreted.
    void compiles(bool on) { compiles_ = on && jit::available; }
    bool compilesCode() const { return compiles_; }

private:
    enum class Pending : std::uint8_t { none, input, output };

    // Runs phase after phase of the watch, up to `*allowance` if given.
    Why runWatched(std::uint64_t* allowance);
    void spend(std::uint64_t done, std::uint64_t* allowance);
    // Whether a run starts with a stretch at ports, and that stretch, from
    // which runWatched goes on.
    bool portsStretchFirst() const { return portsAhead_ && !watch_.on && !counting_ && !recording_; }
    // With `goOn` false it stops at the stretch's end (Request::firstStretchOnly).
    Why portsStretch(std::uint64_t* allowance, bool goOn);
    // The entries of run(): a run from the port it stopped at, for
    // `*allowance` or unbounded; its first stretch only; the rest of a run
    // left with Why::allowanceSpent; and a run counted in steps.
    Why start(std::uint64_t* allowance) noexcept;
    Why startWhole() noexcept;
    Why startStretch() noexcept;
    Why resume(std::uint64_t* allowance) noexcept;
    Why runSteps(std::uint64_t& allowance) noexcept;
    // What start and startStretch share.
    Why begin(std::uint64_t* allowance, bool whole);
    void nextPhase(bool watching);
    // A plain run of `allowance` work, as interpret<interp::Fast> would do it:
    // by the interpreter, or, once it is long, by compiled code where
    // there is some (runCompiled).
    Why runFast(std::uint64_t allowance, std::uint64_t* unspent);
    // The work done since the last port operation.
    std::uint64_t workSincePort() const;
    Why runCompiled(std::uint64_t allowance, std::uint64_t* unspent);
    // The stretch at ports (portsStretch), as interpret<interp::FastPorts>
    // would run it: by a port region's code where there is one for ip,
    // and by that loop where there is none or from where the code left it.
    Why runPortsCompiled(std::uint64_t allowance, std::uint64_t* unspent);
    jit::Local* local();
    // The port region for a run from ip: portsAt of the machine's record.
    [[gnu::noinline]] const jit::Region* portsRegion(const Memory::Dense& dense);
    // The loop of interp::FastPorts at an input or output (interpret.hpp):
    // completes it and goes on, if its outcome is known.
    template <Memory::Layout layout>
    static bool goOnAtPort(Machine& m, interp::Regs& r, interp::FastPorts::Notes& n, bool output,
                           std::uint64_t& unspent, std::uint64_t& cut);
    // Makes the memo of the run just recorded, which stopped for `why`.
    void endRecording(Why why);
    // After a run that went on past port operations of its own: the watch
    // starts afresh from the last, the work `before` it in this call
    // counted off as the caller counts off the call's whole work.
    void restartWatch(std::uint64_t before) {
        watch_.reset();
        watch_.left += before;
    }

    // The interpreter loop. It runs for `allowance` steps (metered) or work
    // (otherwise) and leaves what remains in `*unspent`: for work, below zero
    // modulo 2^64 by what the last run of instructions went past it.
    template <class Kind, Memory::Layout layout>
    static Why interpret(Machine& m, std::uint64_t allowance, std::uint64_t* unspent);
    template <class Kind>
    Why interpretIn(std::uint64_t allowance, std::uint64_t* unspent);
    // Completes the port instruction at which the loop last stopped; false
    // when memory for the input's cell has run out.
    bool finishPortOp();

    Pending pending_ = Pending::none;  // the port instruction ip is at
    // Where the current run of instructions began (Regs::landing): kept
    // between calls, so that a run stopped anywhere (at a jump, or at a
    // write that found no memory and is tried again) and resumed counts its
    // work exactly as an unbroken one.
    Word landing_ = 0;
    Word target_ = 0;                  // pending input: where the word goes
    Word delivered_ = 0;               // pending input: the word taken
    Word value_ = 0;                   // pending output: the word given
    LoopWatch watch_;
    bool counting_ = false;
    std::uint64_t steps_ = 0, changes_ = 0;
    // Going on at ports.
    bool portsAhead_ = false;
    PortState ports_;
    // Memos of idle runs.
    bool recording_ = false;  // the next run is recorded
    Memo memo_;
    // Compiling hot code.
    bool compiles_ = jit::available;
    bool compiledLong_ = false;  // the last plain run ended in compiled code, its work spent
    bool runsCompiled_ = false;  // the last plain run that went to compiled code did a long run's work there
    // The port region last found to fit the machine's cells, kept while
    // nothing can have written them since: not the interpreter (nor the
    // plain compiled code) since, nor an input or a memo's replay into
    // them, nor write() (the region's own code leaves every run that
    // changes one of its cells to the interpreter). Its next run from
    // there enters it without comparing the words again.
    const jit::Region* portsFit_ = nullptr;
    // Where the loop that goes on at ports takes over from a port region's
    // code within one stretch (runPortsCompiled): whether the run is ahead
    // of the router, the work left at its last port operation, and the
    // work the code did. All zero for a stretch the loop runs from its
    // start.
    struct Resumed {
        bool ahead = false;
        std::uint64_t leftAtPort = 0, before = 0;
    };
    Resumed resumed_;
    std::unique_ptr<jit::Local> jit_;
};
