// task.hpp: a machine's task, and the two ports through which it and the
// router meet, one word at a time.
//
// A port holds no words. A machine that reaches a port instruction parks at
// that port: at `in` waiting for a word, at `out` offering one. The router is
// the only other party on every port; it completes a hand-over by clearing
// `parked` (having set in.word first, for an input). The engine then resumes
// the machine with Task::run, when the router needs the machine's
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

    // The machine's task function: runs the machine as the request says
    // (Machine::run), handing it the word of the input it stopped at, if
    // that was an input, unless the run resumes. Then parks the task at the
    // port the machine stopped at, or ends it, saying why; the hand-over
    // at the port it last parked at must be complete. The task stays as it
    // was when the run goes on (Why::allowanceSpent), paused ahead of the router
    // (Why::paused), or found no memory and may not run out.
    [[gnu::always_inline]] Why run(const Machine::Request& request) {
        if (!request.resumes) machine.input(in.word);
        const Why why = machine.run(request);
        if (why != Why::allowanceSpent && (why != Why::outOfMemory || request.mayRunOut)) settle(why);
        return why;
    }

private:
    void settle(Why why) {
        if (why == Why::paused) return;  // neither parked nor ended: it runs on when needed
        if (why == Why::input) {
            in.parked = true;
            in.at = machine.ip;
        } else if (why == Why::output) {
            out.parked = true;
            out.word = machine.output();
            out.at = machine.ip;
        } else {
            ended = true;
            stop = machine.stop(why);
        }
    }
};
