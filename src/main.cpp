// main.cpp: the entry. It builds the image from "input", boots fifty
// machines, and runs the router: one turn per machine in cyclic order, -1 to
// a machine that asks for input on its own turn, packets forwarded word by
// word within the sender's turn. The monitor at address 255 keeps the last
// packet sent to it, wakes the network through machine 0 when it has been
// idle for a full cycle, and prints the answer.
//
// The machines are coroutines that the entry resumes only when it needs a
// machine's next port operation. The entry is the only other party on every
// port, so when the machine it waits for is parked at the wrong port, or has
// stopped, nothing can ever move again: each such case is reported here, at
// the moment it arises, instead of waiting for good.

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "image.hpp"
#include "machine.hpp"
#include "network.hpp"

namespace {

std::string num(Word w) { return std::to_string(w); }

[[noreturn]] void fail(const std::string& what) { throw NetworkError(what); }

}  // namespace

// ---- Reports --------------------------------------------------------------

std::string Network::Doing::describe() const {
    const std::string packet = "machine " + num(sender) + "'s packet";
    const std::string whose = dest == monitor ? packet + " for the monitor" : packet + " for machine " + num(dest);
    switch (what) {
    case bootAddress:
        return "booting machine " + num(sender) + " with its address";
    case bootMinusOne:
        return "booting machine " + num(sender) + " with -1";
    case serve:
        return "serving machine " + num(sender) + "'s turn";
    case takeX:
        return "taking X of " + whose;
    case takeY:
        return "taking Y of " + whose;
    case deliverX:
        return "delivering X of " + packet + " to machine " + num(dest);
    case deliverY:
        return "delivering Y of " + packet + " to machine " + num(dest);
    case wakeX:
        return "waking machine 0 with the monitor's X";
    case wakeY:
        return "waking machine 0 with the monitor's Y";
    }
    return "routing";
}

// ---- The router's port operations ---------------------------------------
// Each has a fast path, inline, for a machine parked where the router needs
// it, and a slow path that resumes the machine or reports why it cannot go
// on.

// Machine k has stopped when the router needs it.
void Network::stopped(int k, Doing doing) const {
    const Stop& s = nodes[k].task.stop();
    const std::string at = " at address " + num(s.ip) + " (word " + num(s.word) + ")";
    const std::string when = " while the router was " + doing.describe();
    switch (s.kind) {
    case Stop::halted:
        fail("machine " + num(k) + " has halted" + at + when);
    case Stop::badOpcode:
        fail("machine " + num(k) + " reached unknown opcode " + std::to_string(opcodeOf(s.word)) + at + when);
    case Stop::onlyNoOps:
        fail("machine " + num(k) + " can only execute no-ops from address " + num(s.ip) +
             " on: no cell of its memory holds a non-zero word" + when);
    case Stop::endlessLoop:
        fail("machine " + num(k) + " loops for ever" + at +
             ": it comes back there without changing its memory or reaching a port" + when);
    case Stop::outOfMemory:
        fail("machine " + num(k) + " ran out of memory" + at + when);
    }
    fail("machine " + num(k) + " has stopped" + when);
}

// Resumes machine k, parked nowhere, until it reaches its next port
// operation. Reports a machine that has stopped instead. (Once started, a
// machine throws nothing: see start.)
inline void Network::advance(int k, Doing doing) {
    const Task& task = nodes[k].task;
    if (!task.done()) task.resume();
    if (task.done()) [[unlikely]]
        stopped(k, doing);
}

// Starts machine k: it builds its memory, which is the one thing that can
// throw, and runs to its first port operation.
void Network::start(int k) {
    const Doing doing{Doing::bootAddress, k};
    try {
        nodes[k].task.resume();
    } catch (const std::bad_alloc&) {
        fail("machine " + num(k) + " ran out of memory for its copy of the image while the router was " +
             doing.describe());
    }
    if (nodes[k].task.done()) stopped(k, doing);
}

// Machine k waits at an input where the router must take a word.
void Network::inputStall(int k, Doing doing) const {
    fail("machine " + num(k) + " waits for input at address " + num(nodes[k].in.at) +
         " in the middle of its packet while the router was " + doing.describe());
}

// Machine k waits at an output where the router must hand it a word.
void Network::outputStall(int k, Doing doing) const {
    const Port& out = nodes[k].out;
    std::string what = "machine " + num(k) + " waits to output " + num(out.word) + " at address " + num(out.at);
    if (doing.what == Doing::bootAddress || doing.what == Doing::bootMinusOne)
        what += " before taking its boot words";
    else if (doing.what != Doing::wakeX && doing.what != Doing::wakeY && doing.sender == k)
        what += " instead of taking back the packet it sent to itself";
    else
        what += " instead of taking the word handed to it";
    fail(what + " while the router was " + doing.describe());
}

// Advances machine k, if it is not parked already, to its next port
// operation.
inline void Network::settle(int k, Doing doing) {
    const Node& n = nodes[k];
    if (!n.in.parked && !n.out.parked) [[unlikely]]
        advance(k, doing);
}

// Takes the next word machine k gives at an output instruction.
inline Word Network::take(int k, Doing doing) {
    settle(k, doing);
    Port& out = nodes[k].out;
    if (!out.parked) [[unlikely]]
        inputStall(k, doing);
    out.parked = false;
    return out.word;
}

// Hands w to machine k at its next input instruction.
inline void Network::give(int k, Word w, Doing doing) {
    settle(k, doing);
    Port& in = nodes[k].in;
    if (!in.parked) [[unlikely]]
        outputStall(k, doing);
    in.word = w;
    in.parked = false;
}

// ---- Boot and turns -------------------------------------------------------

Network::Network(const Image& init, std::function<void(Word)> printer) : image(init), print(std::move(printer)) {}

void Network::boot() {
    for (int k = 0; k < machines; ++k) {
        nodes[k].task = run(image, nodes[k].in, nodes[k].out);
        start(k);
        give(k, k, {Doing::bootAddress, k});
        give(k, -1, {Doing::bootMinusOne, k});
    }
}

std::optional<Word> Network::turn(int i) {
    const Doing serving{Doing::serve, i};
    settle(i, serving);
    if (nodes[i].in.parked) {  // it asks for input: -1, an idle turn
        give(i, -1, serving);
        ++idle;
    } else {  // it begins a packet
        const Word addr = take(i, serving);
        if (addr == monitor)
            receive(i);
        else
            forward(i, addr);
        idle = 0;
    }
    return idleCheck();
}

Word Network::route() {
    for (int i = 0;; i = (i + 1) % machines)
        if (const std::optional<Word> end = turn(i)) return *end;
}

// Passes X and then Y from machine i to machine addr, each word only once the
// other side has taken the one before.
void Network::forward(int i, Word addr) {
    if (addr < 0 || addr >= machines)
        fail("machine " + num(i) + " sent a packet to address " + num(addr) + " from its output at address " +
             num(nodes[i].out.at) + ", but only machines 0 to 49 and the monitor at 255 take packets");
    const int dest = int(addr);
    const Word x = take(i, {Doing::takeX, i, addr});
    give(dest, x, {Doing::deliverX, i, addr});
    const Word y = take(i, {Doing::takeY, i, addr});
    give(dest, y, {Doing::deliverY, i, addr});
}

// ---- The monitor ------------------------------------------------------------

void Network::receive(int i) {
    const Word x = take(i, {Doing::takeX, i, monitor});
    const Word y = take(i, {Doing::takeY, i, monitor});
    if (nat == Pair{}) print(y);  // the store counts as empty
    nat = {x, y};
}

std::optional<Word> Network::idleCheck() {
    if (idle < idleLimit) [[likely]]
        return std::nullopt;
    if (nat.y == old.y) {  // the same Y twice in a row: the answer
        print(nat.y);
        return nat.y;
    }
    give(0, nat.x, {Doing::wakeX});
    give(0, nat.y, {Doing::wakeY});
    old = nat;
    idle = 0;
    return std::nullopt;
}

// ---- The entry --------------------------------------------------------------

#ifndef VMNET_NO_MAIN

namespace {

void writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;  // a failed write is not examined
        p += done;
        n -= std::size_t(done);
    }
}

// One decimal line on standard output, written at once.
void printLine(Word w) {
    char line[24];
    char* end = std::to_chars(line, line + sizeof line - 1, w).ptr;
    *end++ = '\n';
    writeAll(STDOUT_FILENO, line, std::size_t(end - line));
}

int report(const std::string& what) {
    const std::string line = "vmnet: " + what + "\n";
    writeAll(STDERR_FILENO, line.data(), line.size());
    return 1;
}

}  // namespace

int main() {
    std::optional<Image> image;
    try {
        image.emplace(loadImage());
    } catch (const std::system_error& e) {
        return report(e.what());
    } catch (const std::bad_alloc&) {
        return report("out of memory while reading input");
    }
    try {
        Network network(*image, printLine);
        network.boot();
        network.route();
        return 0;
    } catch (const NetworkError& e) {
        return report(e.what());
    } catch (const std::bad_alloc&) {  // machines report their own; this is the router's
        return report("out of memory while routing");
    }
}

#endif
