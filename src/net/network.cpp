// network.cpp: boot, the router's turns and the monitor at address 255.
// The router serves one turn per machine in cyclic order, hands -1 to a
// machine that asks for input on its own turn, and forwards packets word by
// word within the sender's turn. The monitor keeps the last packet sent to
// it, wakes the network through machine 0 when it has been idle for a full
// cycle, and reports the answer.
//
// The router needs a machine only at its port operations; the engine runs
// it there, on the router's thread or ahead of time on a worker
// (engine.hpp), and the router touches a machine's task only once the
// engine has given it back. The router is the only other party on every
// port, so when the machine it waits for is parked at the wrong port, or
// has ended, nothing can ever move again: each such case is reported
// (report.cpp) at the moment the router reaches it, instead of waiting for
// good.

#include "net/network.hpp"

#include <algorithm>
#include <bit>

#include <new>

#include "isa/decode.hpp"

namespace {

std::string num(Word w) { return std::to_string(w); }

[[noreturn]] void fail(const std::string& what) { throw NetworkError(what); }

}  // namespace

// ---- The router's port operations ---------------------------------------
// Each has a fast path, inline, for a machine parked where the router needs
// it, and a slow path that runs the machine or reports why it cannot go on.

// Runs machine k, parked nowhere, to its next port operation. Reports a
// machine that has ended instead.
inline void Network::advance(int k, Doing doing) {
    Task& task = *tasks[k];
    if (!task.ended) engine.run(k);
    ran(k);
    if (task.ended && !task.offers()) [[unlikely]]
        stopped(k, doing);
}

// After each run of machine k that the router waited for or took back.
inline void Network::ran(int k) {
    if (probing >> k & 1) [[unlikely]]
        probed(k);
    // Its memory changes only when it runs: a memo that fits now fits at
    // its next idle turn, unless it is handed a word before. (A run just
    // recorded fits its own memo if that is quiet.)
    const Task& task = *tasks[k];
    const std::uint64_t bit = std::uint64_t(1) << k;
    forgetFits(bit);
    if (skipping && !watcher && task.in.parked && task.machine.idleRunFits()) {
        fits |= bit;
        if (task.asks()) replaysQuietly(k);
    }
}

inline void Network::replaysQuietly(int k) {
    if (tasks[k]->machine.memoQuiet()) replaysQuiet |= std::uint64_t(1) << k;
}

// Machine k back from the engine's workers, its run there finished or not.
void Network::takeBack(int k) {
    engine.takeBack(k);
    const Task& task = *tasks[k];
    if (task.ended || task.ready()) ran(k);
}

// Starts machine k: it builds its memory, which is the one thing that can
// throw, and runs to its first port operation.
void Network::start(int k) {
    const Doing doing{Doing::bootAddress, k};
    try {
        tasks[k] = std::make_unique<Task>(image);
        tasks[k]->machine.countSteps(watcher != nullptr);
        // A trace tells each machine's instructions as of each event: its
        // machines run no further than the router needs.
        tasks[k]->machine.goOnAtPorts(portsAhead && watcher == nullptr);
        tasks[k]->machine.compiles(compiled);
    } catch (const std::bad_alloc&) {
        fail("machine " + num(k) + " ran out of memory for its copy of the image while the router was " +
             doing.describe());
    }
    advance(k, doing);
}

// Advances machine k, if it is not parked already, to its next port
// operation.
inline void Network::settle(int k, Doing doing) {
    if (engine.away(k)) [[unlikely]]
        takeBack(k);
    if (!tasks[k]->ready()) [[unlikely]]
        advance(k, doing);
}

// Takes the next word machine k gives at an output instruction.
inline Word Network::take(int k, Doing doing) {
    settle(k, doing);
    Task& t = *tasks[k];
    if (t.machine.hasBoxed()) return t.machine.takeBoxed();  // no hand-over: the machine went on
    Port& out = t.out;
    if (!out.parked) [[unlikely]]
        inputStall(k, doing);
    out.parked = false;
    const Word w = out.word;
    engine.released(k);  // the machine may run on at once: its task is not touched after
    return w;
}

// Hands w to machine k at its next input instruction.
inline void Network::give(int k, Word w, Doing doing) {
    if (engine.away(k)) [[unlikely]]
        takeBack(k);
    Task& t = *tasks[k];
    if (t.handed() && t.machine.goesOnAtPorts() && !engine.knownLong(k)) {
        handOn(k, w, doing);
        return;
    }
    if (!t.ready()) [[unlikely]]
        advance(k, doing);
    hand(k, w, doing);
}

// Completes the hand-over of w to machine k, which must ask for it.
inline void Network::hand(int k, Word w, Doing doing) {
    if (owed >> k & 1) [[unlikely]]
        payOwed(k);
    // A word handed: no longer quiet, nor does a memo fit.
    quiet &= ~(std::uint64_t(1) << k);
    forgetFits(std::uint64_t(1) << k);
    Task& t = *tasks[k];
    if (!t.asks()) [[unlikely]]
        outputStall(k, doing);
    t.in.word = w;
    t.in.parked = false;
    engine.released(k);
}

// Machine k was handed a word it has not taken yet, and is to take w at its
// next input: the run that takes the first takes w too, if it comes to an
// input, and goes on. If it does not take w, the router hands w over as it
// would have after that run, or reports why it cannot.
void Network::handOn(int k, Word w, Doing doing) {
    Task& t = *tasks[k];
    t.machine.queueInput(w);
    engine.run(k);
    ran(k);
    if (!t.machine.hasQueued()) {  // taken: it ran on from there as far as it may
        quiet &= ~(std::uint64_t(1) << k);
        return;
    }
    notTaken(k, w, doing);
}

void Network::notTaken(int k, Word w, Doing doing) {
    Task& t = *tasks[k];
    t.machine.dropQueued();
    if (t.ended) [[unlikely]]
        stopped(k, doing);
    hand(k, w, doing);
}

// ---- Boot and turns -------------------------------------------------------

Network::Network(const Image& init, std::function<void(Word)> printer, Engine::Options options)
    : image(init), print(std::move(printer)), engine(tasks, options), portsAhead(options.portsAhead), compiled(options.compiled) {}

void Network::boot() {
    for (int k = 0; k < machines; ++k) {
        start(k);
        give(k, k, {Doing::bootAddress, k});
        give(k, -1, {Doing::bootMinusOne, k});
    }
    if (watcher) watcher->booted();
}

void Network::settleAll() {
    for (int k = 0; k < machines; ++k)
        if (tasks[k] && !tasks[k]->ended) settle(k, {Doing::serve, k});
}

std::optional<Word> Network::turn(int i) {
    if (serve(i)) return answer;
    return std::nullopt;
}

bool Network::serve(int i) {
    // A quiet machine is parked at its input, the router's (it is handed
    // nothing, so never to the workers): its task is not even looked at.
    if (!skipsTurn(i)) return takeTurn(i);
    ++turnCount;  // the idle turn it would take, without running it
    quietTurns(std::uint64_t(1) << i, 1);
    ++idle;
    if (watcher) [[unlikely]] {
        tasks[i]->machine.addSteps(quietSteps[i]);
        watcher->idleTurn(turnCount, i);
    }
    return idleCheck();
}

bool Network::takeTurn(int i) {
    const Doing serving{Doing::serve, i};
    ++turnCount;
    settle(i, serving);
    // A machine handed a word may run on at once, on the engine's workers:
    // what the router needs of it is read before.
    if (tasks[i]->asks()) return takeMinusOne(i);
    // It begins a packet.
    Given dest;
    Word x, y;
    if (tasks[i]->machine.takeBoxedPacket(i, dest, x, y)) {  // given whole, ahead of the router
        if (dest.word == monitor)
            store(i, x, y);
        else
            deliver(i, dest.word, dest.at, x, y);
    } else {
        const Word at = tasks[i]->offered().at;
        const Word addr = take(i, serving);
        if (addr == monitor)
            receive(i);
        else
            forward(i, addr, at);
    }
    idle = 0;
    // Its box empty, it may ask next: at its next idle turn, if its memo
    // fits then.
    if (fits >> i & 1 && tasks[i]->asks()) replaysQuietly(i);
    return idleCheck();
}

// Machine i asks for input on its turn: -1, an idle turn.
bool Network::takeMinusOne(int i) {
    Machine& m = tasks[i]->machine;
    // Its idle run replayed from a memo, where one fits, instead of run; or
    // recorded for one, where it may make one.
    const std::uint64_t bit = std::uint64_t(1) << i;
    if (fits & bit) {  // a memo that is not quiet, or not yet known to be
        forgetFits(bit);
        if (m.replayIdleRun()) quiet |= bit;
        ++idle;
        ++skipped;
        ++replayed;
        return idleCheck();
    }
    if (skipping && !watcher && m.mayRecord()) {
        m.recordIdleRun();
    } else if (skipping && !m.inputChanges(-1)) {
        // A machine whose -1 changes its input cell is not quiet this time:
        // no need to count its run.
        probe(i);
    }
    give(i, -1, {Doing::serve, i});
    ++idle;
    if (watcher) [[unlikely]]
        watcher->idleTurn(turnCount, i);
    return idleCheck();
}

Word Network::route() { return *route(~std::uint64_t(0)); }

std::optional<Word> Network::route(std::uint64_t turnLimit) {
    for (int i = int(turnCount % machines);;) {
        if (turnCount >= turnLimit) return std::nullopt;
        // A run of quiet machines is counted in one step, up to the turn at
        // which the network falls idle; a trace sees every turn.
        if (!skipsTurn(i)) {
            if (takeTurn(i)) return answer;
        } else if (!watcher) {
            std::uint64_t span;
            const int n = quietRun(
                i, int(std::min<std::uint64_t>(std::uint64_t(idleLimit - idle), turnLimit - turnCount)), span);
            quietTurns(span, n);
            idle += n;
            turnCount += std::uint64_t(n);
            if (idleCheck()) return answer;
            i += n;  // n is at most 50
            if (i >= machines) i -= machines;
            continue;
        } else if (serve(i)) {  // a trace sees each quiet turn
            return answer;
        }
        if (++i == machines) i = 0;
    }
}

inline int Network::destination(int i, Word addr, Word at) const {
    if (addr < 0 || addr >= machines) [[unlikely]]
        noDestination(i, addr, at);
    return int(addr);
}

// Passes X and then Y from machine i to machine addr, each word only once the
// other side has taken the one before.
// `at` is the address of the output instruction that gave addr.
void Network::forward(int i, Word addr, Word at) {
    const int dest = destination(i, addr, at);
    const Word x = take(i, {Doing::takeX, i, addr});
    give(dest, x, {Doing::deliverX, i, addr});
    const Word y = take(i, {Doing::takeY, i, addr});
    give(dest, y, {Doing::deliverY, i, addr});
    if (watcher) [[unlikely]]
        watcher->packet(turnCount, i, dest, x, y);
}

// The same, for a packet taken whole from machine i's box.
void Network::deliver(int i, Word addr, Word at, Word x, Word y) {
    const int dest = destination(i, addr, at);
    give(dest, x, {Doing::deliverX, i, addr});
    give(dest, y, {Doing::deliverY, i, addr});
    if (watcher) [[unlikely]]
        watcher->packet(turnCount, i, dest, x, y);
}

// ---- The monitor ------------------------------------------------------------

void Network::receive(int i) {
    const Word x = take(i, {Doing::takeX, i, monitor});
    const Word y = take(i, {Doing::takeY, i, monitor});
    store(i, x, y);
}

void Network::store(int i, Word x, Word y) {
    const bool printed = nat == Pair{};  // the store counts as empty
    if (printed) print(y);
    nat = {x, y};
    if (watcher) [[unlikely]]
        watcher->monitorPacket(turnCount, i, x, y, printed);
}

bool Network::networkIdle() {
    if (nat.y == old.y) {  // the same Y twice in a row: the answer
        print(nat.y);
        if (watcher) watcher->finalAnswer(turnCount, nat.y);
        answer = nat.y;
        return true;
    }
    give(0, nat.x, {Doing::wakeX});
    give(0, nat.y, {Doing::wakeY});
    if (watcher) watcher->wakeUp(turnCount, nat.x, nat.y);
    old = nat;
    idle = 0;
    return false;
}
