// monitor.hpp: the monitor at address 255, which the router serves: it
// keeps the last packet sent to it, watches the network fall idle, reports.
#pragma once

#include <functional>
#include <utility>

#include "isa/word.hpp"
#include "net/addresses.hpp"

// The monitor prints the Y of the first packet it stores, and counts the
// idle turns in a row. Once the network has been idle for a full cycle, it
// either reports the answer (its stored Y is the one it last woke the
// network with) or has the router wake machine 0 with its stored packet.
class Monitor {
public:
    static constexpr Word idleLimit = net::machines;  // idle turns in a row: a full cycle

    struct Pair {
        Word x = 0;
        Word y = 0;
        bool operator==(const Pair&) const = default;
    };

    // `print` receives every value the monitor reports, as it arises.
    explicit Monitor(std::function<void(Word)> print) : print_(std::move(print)) {}

    // A packet for the monitor; returns whether its Y was printed (the
    // store counts as empty).
    bool store(Word x, Word y) {
        const bool printed = stored_ == Pair{};
        if (printed) print_(y);
        stored_ = {x, y};
        return printed;
    }

    // An idle turn, `n` idle turns, and a turn with a packet.
    void idleTurn() { ++idle_; }
    void idleTurns(Word n) { idle_ += n; }
    void busyTurn() { idle_ = 0; }
    Word idle() const { return idle_; }
    // Whether the network has been idle for a full cycle; the idle turns
    // until it is.
    bool networkIdle() const { return idle_ >= idleLimit; }
    Word idleTurnsLeft() const { return idleLimit - idle_; }

    // Once the network is idle: whether the stored Y repeats the one the
    // network was last woken with. It is then the answer, printed.
    bool answers() {
        if (stored_.y != woken_.y) return false;
        print_(stored_.y);
        return true;
    }
    // What the router wakes machine 0 with, and the final answer.
    Pair stored() const { return stored_; }
    // The router woke machine 0 with the stored packet.
    void woke() {
        woken_ = stored_;
        idle_ = 0;
    }

private:
    std::function<void(Word)> print_;
    Word idle_ = 0;
    Pair stored_, woken_;
};
