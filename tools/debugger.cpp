// debugger.cpp: vmdbg's commands, and the hand-over between the session's
// thread and the network's.

#include "debugger.hpp"

#include <charconv>
#include <new>
#include <sstream>

#include "dis.hpp"
#include "image/hints.hpp"

namespace {

std::string num(Word w) { return std::to_string(w); }

// The whole text must be a number that fits: from_chars takes a leading '-' but no '+' or space,
// and "12x" fails because it stops early. `w` may have been written even then, so use it only on
// true.
bool parseWord(const std::string& text, Word& w) {
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, w);
    return ec == std::errc() && at == end;
}

// Parsed as unsigned, so "-1" fails in from_chars itself; 0 is refused by the last test.
bool parseCount(const std::string& text, std::uint64_t& n) {
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, n);
    return ec == std::errc() && at == end && n > 0;
}

// A machine's number, 0 to 49 (or -1 for "*" where `any` allows it).
bool parseMachine(const std::string& text, int& k, bool any = false) {
    if (any && text == "*") {
        k = -1;
        return true;
    }
    Word w;
    // The range is tested on the Word, before narrowing to int, so a huge number cannot turn into
    // a valid machine. `k` is written only on success.
    if (!parseWord(text, w) || w < 0 || w >= Network::machines) return false;
    k = int(w);
    return true;
}

// Any word: memory reaches both ways from 0.
bool parseAddr(const std::string& text, Word& a) { return parseWord(text, a); }

// "M:ADDR"; the address is optional where `addr` may stay unset.
bool parseCell(const std::string& text, int& k, std::optional<Word>& addr, bool any, bool addrOptional) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        if (!addrOptional) return false;
        return parseMachine(text, k, any);
    }
    Word a;
    // "3:-5" gives machine 3 and address -5. When only the address is bad, `k` has already been
    // changed, so callers must drop both on false.
    if (!parseMachine(text.substr(0, colon), k, any) || !parseAddr(text.substr(colon + 1), a)) return false;
    addr = a;
    return true;
}

// The instruction at `addr` of a memory read through `read`.
template <class Read>
std::string textAt(const Read& read, Word addr, int* length = nullptr) {
    // Four cells hold an opcode word and up to three parameters. All four are read whatever the
    // instruction is, so `read` must accept addresses past its end.
    Word cells[4];
    for (int i = 0; i < 4; ++i) cells[i] = read(plus(addr, i));
    return instructionText(cells, length);
}

// `to` is text because the monitor has no number: "turn 7: packet 3 -> monitor X=1 Y=2".
std::string packetLine(std::uint64_t turn, int from, const std::string& to, Word x, Word y) {
    return "turn " + std::to_string(turn) + ": packet " + std::to_string(from) + " -> " + to + " X=" + num(x) +
           " Y=" + num(y);
}

constexpr const char* helpText =
    "Commands (short forms in brackets); M is a machine 0-49, ADDR an address:\n"
    "  break M:ADDR (b)        stop before machine M executes ADDR (M may be *)\n"
    "  watch M:ADDR            stop when that cell of machine M changes\n"
    "  delete [N] (d)          delete breakpoint or watchpoint N (all without N)\n"
    "  info breakpoints (i b)  list them\n"
    "  continue (c)            run until a stop or the network's end\n"
    "  step [N] (s)            N instructions of the machine in focus\n"
    "  turn [N]                N router turns\n"
    "  packet                  until the next packet\n"
    "  finish                  to the network's end, no stops\n"
    "  print M:ADDR[..END] (p) cells ADDR to END\n"
    "  regs [M]                registers and state\n"
    "  disas [M[:ADDR]] [N]    N instructions from ADDR (default: ip)\n"
    "  machine M               focus on machine M\n"
    "  queue [M]               words waiting for its input\n"
    "  info network (i n)      turn, idle count, monitor, machines\n"
    "  help (h)                this text\n"
    "  quit (q)                end the session\n";

}  // namespace

// No network is made yet: net_ stays empty until the first command that runs, so breakpoints and
// watchpoints can be set before the boot.
Debugger::Debugger(const Image& image, std::string path, Output output, bool terminal)
    : image_(image), path_(std::move(path)), output_(std::move(output)), terminal_(terminal) {}

// Destroying a std::thread that is still joinable would call std::terminate, hence the detach.
// After a debugged run that came to its end, run() has already joined it.
Debugger::~Debugger() {
    // A network thread still inside the run is left to the process's end.
    if (thread_.joinable()) thread_.detach();
}

// ---- Running ------------------------------------------------------------

void Debugger::startFast() {
    // Runs the network to its end on the session's own thread, with default engine options and
    // without registering for any calls, so nothing can stop it at a breakpoint. The flag is up
    // only while the network runs.
    runningAsVmnet_.store(true, std::memory_order_relaxed);
    net_.emplace(image_, [this](Word y) { say(num(y)); }, Engine::Options{});
    net_->skipQuiet(true);
    try {
        net_->boot();
        net_->route();
        answered_ = true;
    } catch (const NetworkError& e) {
        failure_ = e.what();
    } catch (const std::bad_alloc&) {
        failure_ = "out of memory while routing";
    }
    runningAsVmnet_.store(false, std::memory_order_relaxed);
    // Set after a failure as well: the network cannot be resumed, and run() refuses from now on.
    // net_ is kept, so its machines can still be examined.
    over_ = true;
    ended();
}

void Debugger::startDebugged() {
    Engine::Options options;
    // before() changes prevIp_, points_ and focus_ without a lock, so it must not be called from
    // several threads at once; the engine gets no workers here.
    options.workers = 0;
    options.stress = false;
    options.portsAhead = false;
    options.compiled = false;
    // The callback prints from the network thread, but the session's thread is then waiting in
    // run(), so their output does not mix.
    net_.emplace(image_, [this](Word y) { say(num(y)); }, options);
    net_->skipQuiet(false);
    net_->observe(this);
    net_->debug(this);
    // Watched cells as the machines start: the image's words.
    for (Point& p : points_)
        if (p.watch) p.last = cell(p.machine, p.addr);
    // Started last, since it uses net_ and everything registered above. It waits at once for
    // networkGoes_, which run() sets only after filling in the stop conditions.
    thread_ = std::thread([this] { networkThread(); });
}

// Drives the network one turn at a time, so that a turn target can be checked between turns. Stops
// inside a turn come through pause(), called from before() and the packet calls further down the
// same stack. Exceptions are caught here because one leaving a thread's function would end the
// process; their text goes to failure_ for ended() to print.
void Debugger::networkThread() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return networkGoes_; });
    }
    try {
        net_->boot();
        for (;;) {
            // Tells run() whether a stop came in the middle of a turn or between two, which
            // changes how it counts `turn N`.
            inTurn_ = true;
            // True means that the network has ended; false, that this one turn is done and the
            // loop goes on.
            if (net_->route(net_->turns() + 1)) {
                answered_ = true;
                break;
            }
            inTurn_ = false;
            if (stops_ && turnTarget_ && net_->turns() >= *turnTarget_)
                pause("stopped after turn " + std::to_string(net_->turns()) + "\n");
        }
    } catch (const NetworkError& e) {
        failure_ = e.what();
    } catch (const std::bad_alloc&) {
        failure_ = "out of memory while routing";
    }
    // The break and both catches can leave inTurn_ set, so it is cleared for all of them.
    inTurn_ = false;
    // Set before networkGoes_ is cleared under the lock, so run() finds it true as soon as it
    // wakes from this last hand-over.
    over_ = true;
    const std::lock_guard lock(mutex_);
    networkGoes_ = false;
    changed_.notify_all();
}

// Called on the network thread. It leaves the report in stopLines_, gives the turn to the session
// by clearing networkGoes_ and blocks until run() sets it again. Meanwhile the network stands
// still in the middle of whatever called this, which is what lets the commands read its machines
// without a lock.
void Debugger::pause(std::string lines) {
    std::unique_lock lock(mutex_);
    stopLines_ = std::move(lines);
    networkGoes_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return networkGoes_; });
}

// Called on the session's thread: sets the stop conditions, lets the network go and waits until it
// pauses or ends. The two threads take turns, with networkGoes_ saying whose turn it is, so they
// never work on the network together.
void Debugger::run(Go go, std::uint64_t count) {
    if (over_) return complain("the network has ended");
    if (!net_) {
        // With nothing to stop at, the first run needs no debugging and takes the fast way. Once
        // net_ exists this choice is gone: a later `finish` goes on with the debugged network and
        // only turns the stops off.
        if (go == Go::finish || (go == Go::cont && points_.empty())) return startFast();
        startDebugged();
    }
    // Written without the lock, because the network thread is waiting now; it sees these values
    // once it has taken the mutex and found networkGoes_ set.
    stops_ = go != Go::finish;
    stepping_ = go == Go::step;
    stepsLeft_ = count;
    packetStop_ = go == Go::packet;
    turnTarget_.reset();
    // A turn in progress is already in turns(), so it is taken off to let the rest of it count as
    // one. Stopped inside turn 5, `turn 1` aims at 5 - 1 + 1 = 5, the end of that turn; stopped
    // after turn 5, it aims at 5 + 1 = 6.
    if (go == Go::turn) turnTarget_ = net_->turns() - (inTurn_ ? 1 : 0) + count;
    std::string lines;
    // Cleared before the start, so a Ctrl-C left over from earlier does not stop this run at its
    // first instruction.
    interrupted_.store(false, std::memory_order_relaxed);
    running_.store(true, std::memory_order_relaxed);
    if (go == Go::cont || go == Go::finish) tell("continuing (Ctrl-C stops the run)");
    {
        std::unique_lock lock(mutex_);
        networkGoes_ = true;
        changed_.notify_all();
        // wait() gives up the mutex while it sleeps, so the network thread can proceed. Both
        // threads use the same condition variable; the predicates tell their wake-ups apart.
        changed_.wait(lock, [this] { return !networkGoes_; });
        lines = std::move(stopLines_);
        // A moved-from string may still hold something. Clearing it keeps an old report from
        // showing when the network ends without a pause.
        stopLines_.clear();
    }
    running_.store(false, std::memory_order_relaxed);
    if (!lines.empty()) output_.out(lines);
    if (over_) {
        // The thread has made its last hand-over and is about to return, so the join is short.
        thread_.join();
        ended();
    }
}

void Debugger::ended() {
    // A failure goes before an answer. The hint about the input file needs a path, so without one
    // only the failure is printed.
    if (!failure_.empty()) {
        std::string lines = "vmnet: " + failure_ + "\n";
        if (!path_.empty())
            if (const std::string hint = inputFileHint(path_.c_str()); !hint.empty()) lines += "vmnet: " + hint + "\n";
        output_.err(lines);
    } else if (answered_) {
        tell("the network has ended with the final answer " + num(net_->stored().y));
    }
}

// ---- The network thread's stops ---------------------------------------------

void Debugger::before(int k, const MachineState& m) {
    // Tested ahead of stops_, so that Ctrl-C also halts a `finish`, which has the other stops
    // turned off.
    if (interrupted_.load(std::memory_order_relaxed)) [[unlikely]] {
        interrupted_.store(false, std::memory_order_relaxed);
        stepping_ = false;
        focus_ = k;
        prevIp_[std::size_t(k)] = m.ip;
        pause("interrupted\nmachine " + std::to_string(k) + " stopped at " + num(m.ip) + ": " +
              textAt([&m](Word a) { return m.mem.read(a); }, m.ip) + "\n");
        return;
    }
    if (!stops_) return;
    // The machine's previous instruction. This call comes before the next one runs, so what that
    // instruction changed shows only now, and `prev` is the address to name for it.
    const Word prev = prevIp_[std::size_t(k)];
    prevIp_[std::size_t(k)] = m.ip;
    std::string changes;
    bool stop = false;
    const auto read = [&m](Word a) { return m.mem.read(a); };
    // Looks at all points without leaving early, so several watched cells changed by one
    // instruction are all reported together.
    for (Point& p : points_) {
        if (p.watch) {
            // A watched cell is compared only when its own machine comes by, so the change can be
            // put down to that machine's previous instruction.
            if (p.machine != k) continue;
            const Word now = m.mem.read(p.addr);
            if (now == p.last) continue;
            changes += std::to_string(k) + ":" + num(p.addr) + " changed from " + num(p.last) + " to " + num(now) +
                       " by " + num(prev) + ": " + textAt(read, prev) + "\n";
            // Without this the same change would stop the machine again at each following
            // instruction.
            p.last = now;
            stop = true;
        } else if ((p.machine < 0 || p.machine == k) && p.addr == m.ip) {
            stop = true;
        }
    }
    // The order of the tests matters: the count drops only while stepping and only for the machine
    // in focus. With that machine stopped here, `step 1` lets the pending instruction run, and the
    // machine's next call takes the count from 1 to 0 and stops.
    if (stepping_ && k == focus_ && --stepsLeft_ == 0) {
        stepping_ = false;
        stop = true;
    }
    if (!stop) return;
    focus_ = k;  // the machine that stopped, as for the next step
    // Once pause() returns, the points are not tested again for this instruction, so `continue`
    // gets past the breakpoint it stopped at.
    pause("machine " + std::to_string(k) + " stopped at " + num(m.ip) + ": " + textAt(read, m.ip) + "\n" +
          changes);
}

void Debugger::packet(std::uint64_t turn, int from, int to, Word x, Word y) {
    // The pause happens during routing, inside the turn, so inTurn_ is set and a following `turn
    // 1` finishes this turn.
    if (stops_ && packetStop_) pause(packetLine(turn, from, std::to_string(to), x, y) + "\n");
}

void Debugger::monitorPacket(std::uint64_t turn, int from, Word x, Word y, bool) {
    if (stops_ && packetStop_) pause(packetLine(turn, from, "monitor", x, y) + "\n");
}

void Debugger::wakeUp(std::uint64_t turn, Word x, Word y) {
    if (stops_ && packetStop_)
        pause("turn " + std::to_string(turn) + ": the monitor wakes machine 0 with X=" + num(x) + " Y=" + num(y) + "\n");
}

// ---- Examining ------------------------------------------------------------

bool Debugger::started(int k) const { return net_ && k < net_->started(); }

// A machine not started yet holds the image.
Word Debugger::cell(int k, Word addr) {
    if (started(k)) return net_->machine(k).mem.read(addr);
    // The cast turns a negative address into a huge one, so a single comparison refuses both ends:
    // -1 becomes 2^64 - 1. Cells outside the image read as 0.
    return std::uint64_t(addr) < image_.size() ? image_[std::size_t(addr)] : 0;
}

std::string Debugger::instructionAt(int k, Word addr, int* length) {
    return textAt([&](Word a) { return cell(k, a); }, addr, length);
}

// `info network` groups machines by this text, so two states with the same wording would fall into
// one group.
std::string Debugger::stateOf(int k) {
    if (!started(k)) return "not started";
    const Network::Stand s = net_->stand(k);
    switch (s.where) {
    case Network::Stand::running:
        return "running";
    case Network::Stand::input:
        return "waiting at input";
    case Network::Stand::output:
        return "waiting at output";
    case Network::Stand::stopped:
        break;
    }
    switch (s.stop.why) {
    case Why::halted:
        return "halted";
    case Why::badOpcode:
        return "unknown opcode";
    case Why::onlyNoOps:
        return "only no-ops";
    case Why::endlessLoop:
        return "looping for ever";
    case Why::outOfMemory:
        return "out of memory";
    default:
        return "stopped";
    }
}

// ---- Commands -------------------------------------------------------------

bool Debugger::execute(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return true;
    const std::string& c = words[0];
    const std::size_t n = words.size();
    // A missing argument becomes an empty text, which the parsers refuse, so commands need not
    // test `n` first.
    const auto arg = [&](std::size_t i) { return i < n ? words[i] : std::string(); };
    // `most` does not count the command itself: for `regs 1 2`, n is 3 and most is 1, so words[2],
    // the "2", is named as the one too many.
    const auto extra = [&](std::size_t most) {
        if (n <= most + 1) return false;
        complain("too many arguments to " + c + ": " + words[most + 1]);
        return true;
    };
    const auto count = [&](std::uint64_t& v) {
        v = 1;
        if (n < 2) return true;
        if (parseCount(words[1], v)) return true;
        complain(c + " takes a count of at least 1, not " + words[1]);
        return false;
    };
    // Without an argument this gives the machine in focus; on false it has already complained.
    const auto machineArg = [&](std::size_t i, int& k) {
        k = focus_;
        if (i >= n) return true;
        if (parseMachine(words[i], k)) return true;
        complain("no machine " + words[i] + " (machines are 0 to 49)");
        return false;
    };

    if (c == "quit" || c == "q") return false;
    if (c == "help" || c == "h") {
        if (!extra(0)) output_.out(helpText);
    } else if (c == "break" || c == "b" || c == "watch") {
        const bool watch = c == "watch";
        int k = 0;
        std::optional<Word> addr;
        if (extra(1)) return true;
        // `!watch` allows "*" for breakpoints only, since a watchpoint keeps the last value of a
        // single cell.
        if (!parseCell(arg(1), k, addr, !watch, false)) {
            complain(c + " takes M:ADDR, a machine 0 to 49" + (watch ? "" : " or *") + " and an address, not '" +
                     arg(1) + "'");
            return true;
        }
        // Numbers are not given out again after a delete, so an old number cannot come to mean a
        // new point.
        Point p{nextNumber_++, watch, k, *addr};
        // Starts from the present value, so only later changes count.
        if (watch) p.last = cell(k, *addr);
        points_.push_back(p);
        const std::string where = (k < 0 ? std::string("*") : std::to_string(k)) + ":" + num(*addr);
        tell((watch ? "watchpoint " : "breakpoint ") + std::to_string(p.number) + (watch ? " on " : " at ") + where);
    } else if (c == "delete" || c == "d") {
        if (extra(1)) return true;
        if (n == 1) {
            points_.clear();
            tell("deleted every breakpoint and watchpoint");
            return true;
        }
        std::uint64_t number = 0;
        std::size_t before = points_.size();
        // Text that is no count erases nothing, so it gets the same answer as a number that is not
        // in the list.
        if (parseCount(words[1], number))
            std::erase_if(points_, [&](const Point& p) { return std::uint64_t(p.number) == number; });
        if (points_.size() == before)
            complain("no breakpoint or watchpoint " + words[1]);
        else
            tell("deleted " + words[1]);
    } else if (c == "info" || c == "i") {
        if (extra(1)) return true;
        const std::string what = arg(1);
        if (what == "breakpoints" || what == "b" || what == "break" || what == "watchpoints") {
            if (points_.empty()) say("no breakpoints or watchpoints");
            for (const Point& p : points_)
                say(std::to_string(p.number) + (p.watch ? " watchpoint " : " breakpoint ") +
                    (p.machine < 0 ? std::string("*") : std::to_string(p.machine)) + ":" + num(p.addr));
        } else if (what == "network" || what == "n") {
            if (!net_) {
                say("turn 0, not booted");
                return true;
            }
            const Monitor::Pair stored = net_->stored();
            say(std::string("turn ") + std::to_string(net_->turns()) + (over_ ? ", ended" : ""));
            say("idle turns in a row: " + num(net_->idleTurns()));
            say("monitor stored: X=" + num(stored.x) + " Y=" + num(stored.y));
            // The machines grouped by where they stand, in order.
            std::vector<std::pair<std::string, std::string>> groups;
            // A vector keeps the groups in the order of their first machine. With 0 and 2 waiting
            // at input at 11 and 1 running at 40, the lines are "waiting at input at 11: 0 2" and
            // "running at 40: 1".
            for (int k = 0; k < Network::machines; ++k) {
                std::string state = stateOf(k);
                if (started(k) && state != "not started") state += " at " + num(net_->machine(k).ip);
                auto at = groups.begin();
                while (at != groups.end() && at->first != state) ++at;
                if (at == groups.end()) at = groups.insert(groups.end(), {state, ""});
                at->second += (at->second.empty() ? "" : " ") + std::to_string(k);
            }
            for (const auto& [state, machines] : groups) say(state + ": " + machines);
        } else {
            complain("info takes breakpoints (b) or network (n), not '" + what + "'");
        }
    } else if (c == "continue" || c == "c") {
        if (!extra(0)) run(Go::cont, 0);
    } else if (c == "finish") {
        if (!extra(0)) run(Go::finish, 0);
    } else if (c == "packet") {
        if (!extra(0)) run(Go::packet, 0);
    } else if (c == "step" || c == "s" || c == "turn") {
        std::uint64_t v;
        if (!extra(1) && count(v)) run(c == "turn" ? Go::turn : Go::step, v);
    } else if (c == "print" || c == "p") {
        if (extra(1)) return true;
        const std::string a = arg(1);
        const std::size_t dots = a.find("..");
        int k = 0;
        std::optional<Word> from;
        Word to = 0;
        // The order keeps *from valid: it is read only after parseCell() has succeeded and so has
        // set it.
        if (!parseCell(a.substr(0, dots), k, from, false, false) ||
            (dots != std::string::npos && (!parseAddr(a.substr(dots + 2), to) || to < *from))) {
            complain("print takes M:ADDR or M:ADDR..END (END not below ADDR), not '" + a + "'");
            return true;
        }
        if (dots == std::string::npos) to = *from;
        // Unsigned, so that a wide range cannot overflow: 10..15 gives 15 - 10 + 1 = 6 cells, and
        // a range over all 2^64 addresses wraps to 0, which the next test refuses.
        const std::uint64_t cells = std::uint64_t(to) - std::uint64_t(*from) + 1;
        if (cells == 0 || cells > 100000) {
            complain("print shows 100000 cells at most");
            return true;
        }
        std::string text;
        for (std::uint64_t i = 0; i < cells; ++i) {
            const Word addr = plus(*from, Word(i));
            text += std::to_string(k) + ":" + num(addr) + " = " + num(cell(k, addr)) + "\n";
        }
        output_.out(text);
    } else if (c == "regs") {
        int k;
        if (extra(1) || !machineArg(1, k)) return true;
        // A machine that has not started has no registers to read, so both show as 0.
        const Word ip = started(k) ? net_->machine(k).ip : 0, rb = started(k) ? net_->machine(k).rb : 0;
        say("machine " + std::to_string(k) + ": ip=" + num(ip) + " rb=" + num(rb) + " " + stateOf(k));
    } else if (c == "machine") {
        int k;
        if (extra(1)) return true;
        if (n < 2) {
            say("machine " + std::to_string(focus_));
        } else if (machineArg(1, k)) {
            focus_ = k;
            tell("machine " + std::to_string(k));
        }
    } else if (c == "queue") {
        int k;
        if (extra(1) || !machineArg(1, k)) return true;
        std::string words1;
        // Shows one word at most: the one handed to a machine that is running again.
        if (started(k))
            if (const Network::Stand s = net_->stand(k); s.where == Network::Stand::running && s.handed)
                words1 = num(s.word);
        say("machine " + std::to_string(k) + " input queue: " + (words1.empty() ? "empty" : words1));
    } else if (c == "disas") {
        if (extra(2)) return true;
        int k = focus_;
        std::optional<Word> addr;
        std::uint64_t lines = 8;
        if (n >= 2 && !parseCell(words[1], k, addr, false, true)) {
            complain("disas takes M or M:ADDR, not '" + words[1] + "'");
            return true;
        }
        if (n >= 3 && (!parseCount(words[2], lines) || lines > 100000)) {
            complain("disas takes a count from 1 to 100000, not " + words[2]);
            return true;
        }
        // Needed even when an address was given, because the arrow marks the line that stands at
        // ip.
        const Word ip = started(k) ? net_->machine(k).ip : 0;
        Word at = addr.value_or(ip);
        std::string text;
        for (std::uint64_t i = 0; i < lines; ++i) {
            int length = 1;
            const std::string ins = instructionAt(k, at, &length);
            text += (at == ip ? "=> " : "   ") + num(at) + ": " + ins + "\n";
            // Goes on by the length just found, so a four-cell instruction at 20 is followed by
            // the line for 24.
            at = plus(at, length);
        }
        output_.out(text);
    } else {
        complain("unknown command '" + c + "' (try help)");
    }
    return true;
}
