// report.hpp: the error by which the network reports that it cannot go on;
// its texts are written in report.cpp.
#pragma once

#include <stdexcept>

// The network cannot go on: a machine stopped, stalled or broke the packet
// protocol. what() is one line naming the machine, address and word.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
