// addresses.hpp: the network's addresses, which every part of it and its
// users share: the machines 0 to machines - 1, and the monitor.
#pragma once

#include "isa/word.hpp"

namespace net {

// The machines on the network, at addresses 0 to machines - 1.
inline constexpr int machines = 50;
// The monitor's address.
inline constexpr Word monitor = 255;

}  // namespace net
