// observer.hpp: what the network tells a watcher (a trace) of its events,
// as they happen; the router calls it, the tools implement it.
#pragma once

#include <cstdint>

#include "isa/word.hpp"

// What a trace is told as the network runs, each call just after the event.
// Turns are numbered from 1, boot excluded.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void booted() {}
    // Machine k asked for input on its turn and took -1.
    virtual void idleTurn(std::uint64_t /*turn*/, int /*k*/) {}
    // A packet from machine `from` delivered to machine `to`.
    virtual void packet(std::uint64_t /*turn*/, int /*from*/, int /*to*/, Word /*x*/, Word /*y*/) {}
    // A packet for the monitor; `printed` when its Y was printed.
    virtual void monitorPacket(std::uint64_t /*turn*/, int /*from*/, Word /*x*/, Word /*y*/, bool /*printed*/) {}
    // The monitor woke machine 0 with its stored packet.
    virtual void wakeUp(std::uint64_t /*turn*/, Word /*x*/, Word /*y*/) {}
    virtual void finalAnswer(std::uint64_t /*turn*/, Word /*y*/) {}
};
