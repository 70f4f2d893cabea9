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
#include "vm/state.hpp"
#include "vm/why.hpp"
#include "tuning.hpp"
#include "isa/word.hpp"

// A machine: the state the interpreter loop works on (MachineState), and
// every way of running it, as one run(request).
class Machine : private MachineState {
public:
    // The image must outlive the machine, which may read from it. Throws
    // std::bad_alloc when there is no memory for the machine.
    explicit Machine(const Image& init, Memory::Layout layout);
    explicit Machine(const Image& init) : Machine(init, Memory::layoutFor(init)) {}
    Machine(const Image&&, Memory::Layout) = delete;
    explicit Machine(const Image&&) = delete;

    // What a run is asked to do. The allowance counts work, the unit the
    // loop watch runs on (loop_watch.hpp), or with `inSteps` instructions.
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
        // Only the first stretch of the run, for the engine, which learns
        // which machines run long: a run that ends in it (nearly every one
        // that reaches a port) is short without its work being counted.
        // Why::allowanceSpent when the run goes on past it, or does not
        // start with one.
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

    // The word for the pending input instruction.
    void input(Word w) { delivered_ = w; }
    // Whether storing w for the pending input instruction changes its cell.
    bool inputChanges(Word w) const { return pending_ == Pending::input && mem.read(target_) != w; }
    // The word the pending output instruction gives.
    Word output() const { return value_; }
    // Where the machine stopped, and why.
    Stop stop(Why why) const { return {why, ip, mem.read(ip)}; }

    using MachineState::ip;
    using MachineState::rb;
    // Its memory, which only its runs write, but through write() below.
    using MachineState::mem;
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

    // Debugging: `hook` (null for none) is told before each instruction,
    // with `id`. A machine with a hook counts its steps and is interpreted
    // (no compiled code, nor memos of idle runs, nor going on at ports),
    // watched for endless loops as ever.
    void debug(StepHook* hook, int id) {
        hook_ = hook;
        hookId_ = id;
        if (hook) counting_ = true;
    }
    bool debugged() const { return hook_ != nullptr; }

private:
    // Runs phase after phase of the watch, up to `*allowance` if given.
    Why runWatched(std::uint64_t* allowance);
    void spend(std::uint64_t done, std::uint64_t* allowance);
    // Whether a run starts with a stretch at ports, and that stretch, from
    // which runWatched goes on.
    // (Never for a debugged machine: it counts.)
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
    Why beginRun(std::uint64_t* allowance, bool whole);
    void nextPhase(bool watching);
    // A plain run of `allowance` work, as interpret<interp::Fast> would do it:
    // by the interpreter, or, once it is long, by compiled code where
    // there is some (runCompiled).
    Why runFast(std::uint64_t allowance, std::uint64_t* unspent);
    // The work done since the last port operation.
    std::uint64_t workSincePort() const;
    Why runCompiled(std::uint64_t allowance, std::uint64_t* unspent);
    Why runTrial(std::uint64_t allowance, std::uint64_t* unspent);
    // The stretch at ports (portsStretch), as interpret<interp::FastPorts>
    // would run it: by a port region's code where there is one for ip,
    // and by that loop where there is none or from where the code left it.
    Why runPortsCompiled(std::uint64_t allowance, std::uint64_t* unspent);
    jit::Local* local();
    // The port region for a run from ip: portsAt of the machine's record.
    [[gnu::noinline]] const jit::Region* portsRegion(const Memory::Dense& dense);
    // Makes the memo of the run just recorded, which stopped for `why`.
    void endRecording(Why why);

    // The interpreter loop (interpreter.hpp) of that kind, in the memory's
    // layout.
    template <class Kind>
    Why interpretIn(std::uint64_t allowance, std::uint64_t* unspent);
    // Completes the port instruction at which the loop last stopped; false
    // when memory for the input's cell has run out.
    bool finishPortOp();

    Word delivered_ = 0;  // pending input: the word taken
    bool counting_ = false;
    // Going on at ports.
    bool portsAhead_ = false;
    // Memos of idle runs.
    bool recording_ = false;  // the next run is recorded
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
    std::unique_ptr<jit::Local> jit_;
};
