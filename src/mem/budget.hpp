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

// While one lives on a thread, that thread runs a machine ahead of the
// router, which may not need it for a long time or at all: it may take
// `room` bytes at most, and only while the machines hold less than an
// eighth of the budget between them (tuning::aheadShare), so that the
// router's own runs keep at least seven eighths of it. A machine that
// finds no memory so is left for the router to run on.
class Ahead {
public:
    explicit Ahead(std::uint64_t room) noexcept;
    ~Ahead();
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

private:
    std::uint64_t room_;
};

// Sets how many bytes may be taken in all, before any machine runs; until
// it is set, any number may.
void limit(std::uint64_t bytes) noexcept;
// What is taken now.
std::uint64_t taken() noexcept;

// What this process may still use: the memory available on the machine, or
// what its control group allows beyond its usage when that is less, minus a
// margin for everything that is not a machine's memory. None when neither
// can be read.
std::uint64_t ofSystem();

}  // namespace budget
