// vmnet.hpp: the public interface of the vmnet library, for programs that
// embed the network: load an image, build a network of fifty machines on it,
// run it, and receive the monitor's lines and, if wished, every event.
//
// A minimal program:
//
//     #include <vmnet/vmnet.hpp>
//     #include <iostream>
//
//     int main(int argc, char** argv) {
//         try {
//             const vmnet::Image image = vmnet::Image::fromFile(argv[1]);
//             vmnet::Network network(image, [](vmnet::Word y) { std::cout << y << '\n'; });
//             network.run();
//         } catch (const vmnet::Error& e) {
//             std::cerr << e.report() << '\n';
//             return e.exitStatus();
//         }
//     }
//
// Link with the CMake target vmnet::vmnet (find_package(vmnet)) or with
// `pkg-config --cflags --libs vmnet`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vmnet {

// A machine word: signed 64 bits; arithmetic on it wraps modulo 2^64.
using Word = std::int64_t;

// The number of machines in a network, at addresses 0 to 49.
inline constexpr int machines = 50;
// The address of the monitor, which prints the Y of the packets sent to it.
inline constexpr Word monitor = 255;

// Why a load or a run could not go on. what() is the one-line message (no
// program name, no newline); report() is the line vmnet writes on standard
// error for it, and exitStatus() the status it exits with.
class Error : public std::runtime_error {
public:
    enum class Kind {
        input,    // the image's file cannot be opened or read
        memory,   // the process ran out of memory outside the machines
        network,  // a machine stopped, stalled or broke the packet protocol
    };

    Error(Kind kind, const std::string& message);

    Kind kind() const noexcept { return kind_; }
    // "vmnet: " and the message.
    std::string report() const;
    // The process's exit status for this error: 1.
    int exitStatus() const noexcept { return 1; }

private:
    Kind kind_;
};

// A program image: the words every machine starts with, read-only once
// built. Copies share the same words.
class Image {
public:
    // Reads the file at `path`: its text, trimmed of white space, split at
    // every comma, each field a decimal word (any other field is 0). Throws
    // Error (input) when the file cannot be opened or read, naming the path
    // as given; Error (memory) when the words do not fit in memory.
    static Image fromFile(const std::filesystem::path& path);
    // The same from the text itself.
    static Image fromText(std::string_view text);

    // One line (no program name, no newline) saying what about the file at
    // `path` looks mistaken for an image: that it is empty or blank, begins
    // with a byte-order mark, or has fields that are not numbers (how many,
    // and the first). Empty when there is nothing to say or the file cannot
    // be read. It never changes how the file loads.
    static std::string hintFor(const std::filesystem::path& path);

    // The number of words, at least one.
    std::size_t size() const noexcept;
    // Word k, for k below size().
    Word operator[](std::size_t k) const noexcept;

    struct Impl;

private:
    explicit Image(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    friend class Network;
    std::shared_ptr<const Impl> impl_;
};

// How a network runs its machines. These change how fast it runs, never
// what is printed or reported.
struct Options {
    // Worker threads that run machines ahead of the router, at most; none
    // runs the whole network on the calling thread. Unset, one fewer than
    // the cores this process may run on.
    std::optional<int> workers;
    // Hot code is compiled to machine code, where the build can.
    bool compiled = true;
    // Machines go on a little past a port operation whose outcome is known.
    bool portsAhead = true;
    // Idle turns of machines known to be quiet are counted, not run.
    bool skipQuiet = true;
};

// What an observer is told as the network runs, each call just after the
// event, on the thread that runs the network. Turns are numbered from 1;
// booting the machines takes none.
class Observer {
public:
    virtual ~Observer() = default;
    // Machines 0 to 49 have each taken their address and -1.
    virtual void booted() {}
    // Machine k asked for input on its turn and took -1.
    virtual void idleTurn(std::uint64_t /*turn*/, int /*k*/) {}
    // A packet (x, y) from machine `from` delivered to machine `to`.
    virtual void packet(std::uint64_t /*turn*/, int /*from*/, int /*to*/, Word /*x*/, Word /*y*/) {}
    // A packet for the monitor; `printed` when its Y was printed.
    virtual void monitorPacket(std::uint64_t /*turn*/, int /*from*/, Word /*x*/, Word /*y*/, bool /*printed*/) {}
    // The network fell idle and the monitor woke machine 0 with the packet
    // it had stored.
    virtual void wakeUp(std::uint64_t /*turn*/, Word /*x*/, Word /*y*/) {}
    // The monitor printed the final value y and the run ends.
    virtual void finalAnswer(std::uint64_t /*turn*/, Word /*y*/) {}
};

// Receives each value the monitor prints, in order, as it arises.
using LineHandler = std::function<void(Word)>;

// Fifty machines running one image, the router that serves them in turn and
// the monitor at address 255. A network runs once.
class Network {
public:
    Network(const Image& image, LineHandler onLine, Options options = {});
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Tells `observer` (which must outlive the run) of every event; before
    // run() only.
    void observe(Observer& observer);

    // Boots the machines and routes until the monitor reports its final
    // value, and returns it. Throws Error (network) when the network cannot
    // go on, and Error (memory) when the router runs out of memory.
    Word run();
    // The same, but stops once turns() reaches `turnLimit`, returning none;
    // a later call goes on from there. After the final value or an Error the
    // network has ended: running it again throws std::logic_error.
    std::optional<Word> run(std::uint64_t turnLimit);

    // The router's turns served so far.
    std::uint64_t turns() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Lets the machines of every network in this process take, between them,
// what the system can still give (its available memory, or what the
// process's control group allows, less a margin), so that a machine that
// would take more stops with a report instead of the process being killed.
// Until called, they may take any amount. Call before any network runs.
void limitMemoryToSystem();

// The library's version, "MAJOR.MINOR.PATCH".
const char* version() noexcept;

}  // namespace vmnet
