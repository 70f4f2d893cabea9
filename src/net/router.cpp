// router.cpp: the router's port operations, its turns and the one path a
// packet takes from its sender to a machine or the monitor (router.hpp).

#include "net/router.hpp"

#include <algorithm>
#include <new>

// ---- Port operations ------------------------------------------------------

// Runs machine k, parked nowhere, to its next port operation. Reports a
// machine that has ended instead.
inline void Router::advance(int k, Doing doing) {
    Task& task = *tasks[k];
    if (!task.ended) engine.run(k);
    quiet.ran(k, task);
    if (task.ended && !task.offers()) [[unlikely]]
        net::report::stopped(k, task.stop, doing);
}

// Machine k back from the engine's workers, its run there finished or not.
void Router::takeBack(int k) {
    engine.takeBack(k);
    Task& task = *tasks[k];
    if (task.ended || task.ready()) quiet.ran(k, task);
}

// Starts machine k: it builds its memory, which is the one thing that can
// throw, and runs to its first port operation.
void Router::start(int k) {
    const Doing doing{Doing::bootAddress, k};
    try {
        tasks[k] = std::make_unique<Task>(image);
        tasks[k]->machine.countSteps(watcher != nullptr);
        // A trace tells each machine's instructions as of each event: its
        // machines run no further than the router needs.
        tasks[k]->machine.goOnAtPorts(portsAhead && watcher == nullptr);
        tasks[k]->machine.compiles(compiled);
        if (hook_) tasks[k]->machine.debug(hook_, k);
    } catch (const std::bad_alloc&) {
        net::report::noMemoryForImage(k, doing);
    }
    advance(k, doing);
}

// Advances machine k, if it is not parked already, to its next port
// operation.
inline void Router::bringToPort(int k, Doing doing) {
    if (engine.away(k)) [[unlikely]]
        takeBack(k);
    if (!tasks[k]->ready()) [[unlikely]]
        advance(k, doing);
}

// Takes the next word machine k gives at an output instruction.
inline Word Router::take(int k, Doing doing) {
    bringToPort(k, doing);
    Task& t = *tasks[k];
    if (t.machine.hasBoxed()) return t.machine.takeBoxed();  // no hand-over: the machine went on
    Port& out = t.out;
    if (!out.parked) [[unlikely]]
        net::report::inputStall(k, t.in.at, doing);
    out.parked = false;
    const Word w = out.word;
    engine.released(k);  // the machine may run on at once: its task is not touched after
    return w;
}

// Hands w to machine k at its next input instruction.
inline void Router::give(int k, Word w, Doing doing) {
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
inline void Router::hand(int k, Word w, Doing doing) {
    Task& t = *tasks[k];
    quiet.handing(k, t.machine);
    if (!t.asks()) [[unlikely]]
        net::report::outputStall(k, t.offered(), doing);
    t.in.word = w;
    t.in.parked = false;
    engine.released(k);
}

// Machine k was handed a word it has not taken yet, and is to take w at its
// next input: the run that takes the first takes w too, if it comes to an
// input, and goes on. If it does not take w, the router hands w over as it
// would have after that run, or reports why it cannot.
void Router::handOn(int k, Word w, Doing doing) {
    Task& t = *tasks[k];
    t.machine.queueInput(w);
    engine.run(k);
    quiet.ran(k, t);
    if (!t.machine.hasQueued()) {  // taken: it ran on from there as far as it may
        quiet.tookQueued(k);
        return;
    }
    notTaken(k, w, doing);
}

void Router::notTaken(int k, Word w, Doing doing) {
    Task& t = *tasks[k];
    t.machine.dropQueued();
    if (t.ended) [[unlikely]]
        net::report::stopped(k, t.stop, doing);
    hand(k, w, doing);
}

// ---- Boot and turns -------------------------------------------------------

Router::Router(const Image& init, std::function<void(Word)> print, Engine::Options options)
    : image(init),
      engine(tasks, options),
      portsAhead(options.portsAhead),
      compiled(options.compiled),
      monitor(std::move(print)) {}

void Router::boot() {
    for (int k = 0; k < net::machines; ++k) {
        start(k);
        give(k, k, {Doing::bootAddress, k});
        give(k, -1, {Doing::bootMinusOne, k});
    }
    if (watcher) watcher->booted();
}

void Router::runAllToPorts() {
    for (int k = 0; k < net::machines; ++k)
        if (tasks[k] && !tasks[k]->ended) bringToPort(k, {Doing::serve, k});
}

bool Router::serve(int i) {
    // A quiet machine is parked at its input, the router's (it is handed
    // nothing, so never to the workers): its task is not even looked at.
    if (!quiet.skips(i)) return takeTurn(i);
    ++turnCount;  // the idle turn it would take, without running it
    quiet.skipTurns(std::uint64_t(1) << i, 1);
    monitor.idleTurn();
    if (watcher) [[unlikely]] {
        tasks[i]->machine.addSteps(quiet.idleSteps(i));
        watcher->idleTurn(turnCount, i);
    }
    return idleCheck();
}

bool Router::takeTurn(int i) {
    ++turnCount;
    bringToPort(i, {Doing::serve, i});
    // A machine handed a word may run on at once, on the engine's workers:
    // what the router needs of it is read before.
    if (tasks[i]->asks()) return takeMinusOne(i);
    forward(i);
    monitor.busyTurn();
    quiet.sent(i, *tasks[i]);
    return idleCheck();
}

// Machine i asks for input on its turn: -1, an idle turn.
bool Router::takeMinusOne(int i) {
    // Its idle run replayed from a memo, where one fits, instead of run.
    if (quiet.idleRun(i, *tasks[i])) {
        monitor.idleTurn();
        return idleCheck();
    }
    give(i, -1, {Doing::serve, i});
    monitor.idleTurn();
    if (watcher) [[unlikely]]
        watcher->idleTurn(turnCount, i);
    return idleCheck();
}

bool Router::route(std::uint64_t turnLimit) {
    for (int i = int(turnCount % net::machines);;) {
        if (turnCount >= turnLimit) return false;
        // A run of quiet machines is counted in one step, up to the turn at
        // which the network falls idle; a trace sees every turn.
        if (!quiet.skips(i)) {
            if (takeTurn(i)) return true;
        } else if (!watcher) {
            std::uint64_t span;
            const int n = quiet.skippingRun(
                i, int(std::min<std::uint64_t>(std::uint64_t(monitor.idleTurnsLeft()), turnLimit - turnCount)), span);
            quiet.skipTurns(span, n);
            monitor.idleTurns(n);
            turnCount += std::uint64_t(n);
            if (idleCheck()) return true;
            i += n;  // n is at most the number of machines
            if (i >= net::machines) i -= net::machines;
            continue;
        } else if (serve(i)) {  // a trace sees each quiet turn
            return true;
        }
        if (++i == net::machines) i = 0;
    }
}

// ---- Packets ----------------------------------------------------------------

inline int Router::destination(int i, Word addr, Word at) const {
    if (addr < 0 || addr >= net::machines) [[unlikely]]
        net::report::noDestination(i, addr, at);
    return int(addr);
}

// Passes a packet from machine i to its receiver: the destination, X and
// Y, to a machine, each word only once it has taken the one before, or to
// the monitor. A sender that went on at ports may have boxed the whole
// packet (not one to itself, which stalls with Y still in the box): its
// words are then taken at once, and nothing runs to give them.
inline void Router::forward(int i) {
    Given dest;
    Word x, y;
    const bool boxed = tasks[i]->machine.takeBoxedPacket(i, dest, x, y);
    if (!boxed) {
        dest.at = tasks[i]->offered().at;
        dest.word = take(i, {Doing::serve, i});
    }
    const Word addr = dest.word;
    if (addr == net::monitor) {
        if (!boxed) {
            x = take(i, {Doing::takeX, i, addr});
            y = take(i, {Doing::takeY, i, addr});
        }
        const bool printed = monitor.store(x, y);
        if (watcher) [[unlikely]]
            watcher->monitorPacket(turnCount, i, x, y, printed);
        return;
    }
    const int to = destination(i, addr, dest.at);
    if (!boxed) x = take(i, {Doing::takeX, i, addr});
    give(to, x, {Doing::deliverX, i, addr});
    if (!boxed) y = take(i, {Doing::takeY, i, addr});
    give(to, y, {Doing::deliverY, i, addr});
    if (watcher) [[unlikely]]
        watcher->packet(turnCount, i, to, x, y);
}

// ---- The monitor's idle check -----------------------------------------------

bool Router::networkIdle() {
    if (monitor.answers()) {
        if (watcher) watcher->finalAnswer(turnCount, answer());
        return true;
    }
    const Monitor::Pair wake = monitor.stored();
    give(0, wake.x, {Doing::wakeX});
    give(0, wake.y, {Doing::wakeY});
    if (watcher) watcher->wakeUp(turnCount, wake.x, wake.y);
    monitor.woke();
    return false;
}
