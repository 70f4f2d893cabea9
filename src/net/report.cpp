// report.cpp: the texts of the network's reports (NetworkError), each one
// line naming the machine, the address and the word, and what the router did.

#include "net/report.hpp"

#include "isa/decode.hpp"
#include "net/addresses.hpp"

namespace {

std::string num(Word w) { return std::to_string(w); }

[[noreturn]] void fail(const std::string& what) { throw NetworkError(what); }

}  // namespace

std::string Doing::describe() const {
    const std::string packet = "machine " + num(sender) + "'s packet";
    const std::string whose = dest == net::monitor ? packet + " for the monitor" : packet + " for machine " + num(dest);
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

namespace net::report {

void stopped(int k, const Stop& s, Doing doing) {
    const std::string at = " at address " + num(s.ip) + " (word " + num(s.word) + ")";
    const std::string when = " while the router was " + doing.describe();
    switch (s.why) {
    case Why::halted:
        fail("machine " + num(k) + " has halted" + at + when);
    case Why::badOpcode:
        fail("machine " + num(k) + " reached unknown opcode " + std::to_string(opcodeOf(s.word)) + at + when);
    case Why::onlyNoOps:
        fail("machine " + num(k) + " can only execute no-ops from address " + num(s.ip) +
             " on: no cell of its memory holds a non-zero word" + when);
    case Why::endlessLoop:
        fail("machine " + num(k) + " loops for ever" + at +
             ": it comes back there in the same state (memory and relative base) without reaching a port" + when);
    case Why::outOfMemory:
        fail("machine " + num(k) + " ran out of memory" + at + when);
    default:
        break;
    }
    fail("machine " + num(k) + " has stopped" + when);
}

void inputStall(int k, Word at, Doing doing) {
    fail("machine " + num(k) + " waits for input at address " + num(at) +
         " in the middle of its packet while the router was " + doing.describe());
}

void outputStall(int k, Given out, Doing doing) {
    std::string what = "machine " + num(k) + " waits to output " + num(out.word) + " at address " + num(out.at);
    if (doing.what == Doing::bootAddress || doing.what == Doing::bootMinusOne)
        what += " before taking its boot words";
    else if (doing.what != Doing::wakeX && doing.what != Doing::wakeY && doing.sender == k)
        what += " instead of taking back the packet it sent to itself";
    else
        what += " instead of taking the word handed to it";
    fail(what + " while the router was " + doing.describe());
}

void noDestination(int i, Word addr, Word at) {
    fail("machine " + num(i) + " sent a packet to address " + num(addr) + " from its output at address " + num(at) +
         ", but only machines 0 to " + num(net::machines - 1) + " and the monitor at " + num(net::monitor) +
         " take packets");
}

void noMemoryForImage(int k, Doing doing) {
    fail("machine " + num(k) + " ran out of memory for its copy of the image while the router was " + doing.describe());
}

}  // namespace net::report
