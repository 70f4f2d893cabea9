// budget.hpp: how much memory the machines may take between them. A machine
// whose next cell would go beyond it stops with "out of memory", with its
// address, before the system has to end the process without a word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace budget {

// Takes `bytes` from the budget; false, taking nothing, when they are more
// than it has left.
bool take(std::size_t bytes) noexcept;
void give(std::size_t bytes) noexcept;

// Sets how many bytes may be taken in all; until it is set, any number may.
void limit(std::uint64_t bytes) noexcept;
// What is taken now.
std::uint64_t taken() noexcept;

// What this process may still use: the memory available on the machine, or
// what its control group allows beyond its usage when that is less, minus a
// margin for everything that is not a machine's memory. None when neither
// can be read.
std::uint64_t ofSystem();

}  // namespace budget
