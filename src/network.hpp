// network.hpp: the fifty machines, the router that serves them in turn and
// forwards their packets, and the monitor at address 255.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "image.hpp"
#include "task.hpp"
#include "word.hpp"

// The network cannot go on: a machine stopped, stalled or broke the packet
// protocol. what() is one line naming the machine, address and word.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

class Network {
public:
    static constexpr int machines = 50;
    static constexpr Word monitor = 255;
    static constexpr Word idleLimit = 50;

    struct Pair {
        Word x = 0;
        Word y = 0;
        bool operator==(const Pair&) const = default;
    };

    // `print` receives every value the monitor reports, as it arises.
    Network(const Image& image, std::function<void(Word)> print);

    // Starts machines 0 to 49 in order, each taking its address and -1.
    void boot();
    // Serves machine i for one turn and runs the monitor's idle check;
    // returns the final value once the monitor reports it.
    std::optional<Word> turn(int i);
    // Turns in the order 0, 1, ... 49, 0, ... until the final report.
    Word route();

    Word idleTurns() const { return idle; }

    // Tells `observer` (which must outlive the network) of every event from
    // now on, and has the machines count their instructions; before boot.
    void observe(Observer* observer) { watcher = observer; }
    // The router turns served so far.
    std::uint64_t turns() const { return turnCount; }
    // Machine k, once booted.
    const Machine& machine(int k) const { return tasks[std::size_t(k)]->machine; }

private:
    // What the router is doing, for reports.
    struct Doing {
        enum What { bootAddress, bootMinusOne, serve, takeX, takeY, deliverX, deliverY, wakeX, wakeY };
        What what;
        int sender = 0;  // whose turn it is
        Word dest = 0;   // the packet's destination
        std::string describe() const;
    };

    void settle(int k, Doing doing);
    Word take(int k, Doing doing);
    void give(int k, Word w, Doing doing);
    void advance(int k, Doing doing);
    void start(int k);
    [[noreturn, gnu::noinline]] void stopped(int k, Doing doing) const;
    [[noreturn, gnu::noinline]] void inputStall(int k, Doing doing) const;
    [[noreturn, gnu::noinline]] void outputStall(int k, Doing doing) const;

    void forward(int i, Word addr);
    void receive(int i);
    std::optional<Word> idleCheck();

    const Image& image;
    std::function<void(Word)> print;
    std::array<std::unique_ptr<Task>, machines> tasks;
    Word idle = 0;
    Pair nat, old;
    std::uint64_t turnCount = 0;
    Observer* watcher = nullptr;
};
