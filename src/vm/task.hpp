// task.hpp: a machine's task, and the two ports through which it and the
// router meet, one word at a time.
//
// A port holds no words. A machine that reaches a port instruction parks at
// that port: at `in` waiting for a word, at `out` offering one. The router is
// the only other party on every port; it completes a hand-over by clearing
// `parked` (having set in.word first, for an input). The engine then resumes
// the machine with `run` (or `runFor`), when the router needs the machine's
// next port operation or ahead of time on a worker (engine.hpp).
//
// A machine that goes on at ports (Machine::goOnAtPorts) may have given
// words into its box: to the router it is parked at the output that gave
// the first of them, and the router takes them from the box in order. And
// the router may queue a word for the input after the one it has just
// handed a word to, so that one run takes both.
#pragma once

#include "image/image.hpp"
#include "vm/machine.hpp"
#include "isa/word.hpp"

struct Port {
    Word word = 0;        // offered by the machine (out) or handed to it (in)
    Word at = 0;          // address of the port instruction it is parked at
    bool parked = false;  // the machine waits at this port
};

// One machine, its ports, and how its task ended, once it has.
struct Task {
    // Throws std::bad_alloc when there is no memory for the machine.
    explicit Task(const Image& init) : machine(init) {}

    Machine machine;
    Port in, out;
    bool ended = false;
    Stop stop;

    // Whether the machine offers a word: boxed, or parked at an output.
    bool offers() const { return machine.hasBoxed() || out.parked; }
    // That word, and the address of the output that gave it.
    Given offered() const { return machine.hasBoxed() ? machine.firstBoxed() : Given{out.word, out.at}; }
    // Whether it waits for a word at an input, offering none.
    bool asks() const { return in.parked && !machine.hasBoxed(); }
    // Whether the router can go on with it without running it.
    bool ready() const { return in.parked || offers(); }
    // Whether it was handed a word at an input and has not run since.
    bool handed() const { return !ended && !in.parked && machine.atInput(); }
};

// Parks the task at the port the machine stopped at, or ends it, saying why.
inline void settleTask(Task& t, Why why) {
    if (why == Why::paused) return;  // neither parked nor ended: it runs on when needed
    if (why == Why::input) {
        t.in.parked = true;
        t.in.at = t.machine.ip;
    } else if (why == Why::output) {
        t.out.parked = true;
        t.out.word = t.machine.output();
        t.out.at = t.machine.ip;
    } else {
        t.ended = true;
        t.stop = t.machine.stop(why);
    }
}

// The machine's task function: runs the machine from where it stands to its
// next port instruction and parks it at that port, or ends the task, saying
// why. The hand-over at the port it last parked at must be complete.
inline void run(Task& t) {
    t.machine.input(t.in.word);  // the word handed over, if that was an input
    settleTask(t, t.machine.exec());
}

// After a run cut by work (runFor, runOn): the task parked or ended as by
// `run`, unless the run goes on (Why::fuelSpent) or, when not `mayRunOut`,
// found no memory.
inline Why settleCut(Task& t, Why why, bool mayRunOut) {
    if (why != Why::fuelSpent && (why != Why::outOfMemory || mayRunOut)) settleTask(t, why);
    return why;
}

// The same for about `work` (Machine::execFor), leaving what is not used in
// it: Why::fuelSpent when the run goes on (or Why::paused, when it paused
// ahead of the router), and the task as it was. A run
// that finds no memory ends the task only if `mayRunOut`; otherwise the
// machine stays at the write that failed, to be run on from there.
inline Why runFor(Task& t, std::uint64_t& work, bool mayRunOut) {
    t.machine.input(t.in.word);
    return settleCut(t, t.machine.execFor(work), mayRunOut);
}

// The first stretch of a run (Machine::execStretch), for the engine's
// measured runs: true when the run ended in it, the task parked or ended as
// by `run`; false when it goes on, to be continued by runOn.
inline bool runStretch(Task& t) {
    t.machine.input(t.in.word);
    return settleCut(t, t.machine.execStretch(), true) != Why::fuelSpent;
}

// Goes on with a run that runStretch or runFor left with Why::fuelSpent
// (Machine::execOn): for about `*work` as runFor does, or when `work` is
// null to its next port operation or end as `run` does.
inline Why runOn(Task& t, std::uint64_t* work, bool mayRunOut) {
    return settleCut(t, t.machine.execOn(work), mayRunOut);
}
