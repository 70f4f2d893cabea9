// task.hpp: the machine task (a C++20 coroutine) and the port through which a
// machine and the entry meet, one word at a time.
//
// A port holds no words. The machine end suspends its coroutine on the port:
// `co_await in.take(ip)` waits for a word, `co_await out.give(w, ip)` offers
// one. The entry is the only other party on every port and resumes machines
// itself, so a machine parked on a port stays suspended until the entry has
// completed the hand-over (by clearing `parked`) and needs the machine's next
// port operation. Nothing here allocates after a task has been created.
#pragma once

#include <coroutine>
#include <cstdint>
#include <utility>

using Word = std::int64_t;

struct Port {
    Word word = 0;        // offered by the machine (output) or delivered to it (input)
    Word at = 0;          // address of the port instruction the machine is parked at
    bool parked = false;  // the machine is suspended on this port

    struct Take {
        Port& port;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept { port.parked = true; }
        Word await_resume() const noexcept { return port.word; }
    };
    struct Give {
        Port& port;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept { port.parked = true; }
        void await_resume() const noexcept {}
    };

    // Machine end: park here until the entry hands a word over.
    Take take(Word ip) noexcept {
        at = ip;
        return {*this};
    }
    // Machine end: park here with `w` on offer until the entry takes it.
    Give give(Word w, Word ip) noexcept {
        word = w;
        at = ip;
        return {*this};
    }
};

// Why a machine's task ended, and where.
struct Stop {
    enum Kind : std::uint8_t { halted, badOpcode, onlyNoOps, endlessLoop, outOfMemory };
    Kind kind = halted;
    Word ip = 0;    // address of the instruction that ended it
    Word word = 0;  // the word at that address
};

// Owns one machine's coroutine. It starts suspended; the entry resumes it
// whenever it needs the machine's next port operation.
class Task {
public:
    struct promise_type {
        Stop stop;
        Task get_return_object() { return Task(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Stop s) noexcept { stop = s; }
        // An exception (memory exhausted while starting, say) reaches
        // whoever resumed the machine.
        void unhandled_exception() { throw; }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    Task(Task&& t) noexcept : h_(std::exchange(t.h_, {})) {}
    Task& operator=(Task&& t) noexcept {
        std::swap(h_, t.h_);
        return *this;
    }
    ~Task() {
        if (h_) h_.destroy();
    }

    bool done() const { return h_.done(); }
    void resume() const { h_.resume(); }
    const Stop& stop() const { return h_.promise().stop; }

private:
    explicit Task(Handle h) : h_(h) {}
    Handle h_;
};
