// report.hpp: the network's reports: the error by which it says it cannot
// go on, and what the router was doing, which every report names.
#pragma once

#include <stdexcept>
#include <string>

#include "isa/word.hpp"
#include "vm/machine.hpp"

// The network cannot go on: a machine stopped, stalled or broke the packet
// protocol. what() is one line naming the machine, address and word.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the router is doing, for reports.
struct Doing {
    enum What { bootAddress, bootMinusOne, serve, takeX, takeY, deliverX, deliverY, wakeX, wakeY };
    What what;
    int sender = 0;  // whose turn it is
    Word dest = 0;   // the packet's destination
    std::string describe() const;
};

// Each throws the NetworkError that says why the router cannot go on with
// machine k while `doing` what it does. Out of line: the router's paths
// only call them.
namespace net::report {

// Machine k has ended (`stop` says how) when the router needs it.
[[noreturn, gnu::noinline]] void stopped(int k, const Stop& stop, Doing doing);
// Machine k waits for input at address `at` where the router must take a
// word.
[[noreturn, gnu::noinline]] void inputStall(int k, Word at, Doing doing);
// Machine k offers `out` where the router must hand it a word.
[[noreturn, gnu::noinline]] void outputStall(int k, Given out, Doing doing);
// Machine k sent a packet to `addr`, which no machine nor the monitor has,
// from its output at address `at`.
[[noreturn, gnu::noinline]] void noDestination(int k, Word addr, Word at);
// There is no memory for machine k's copy of the image.
[[noreturn, gnu::noinline]] void noMemoryForImage(int k, Doing doing);

}  // namespace net::report
