// debugger.hpp: vmdbg's session: the network run exactly as vmnet runs it,
// on a thread of its own, stopped at breakpoints, watchpoints, steps, turns
// and packets, and its state examined between, one command line at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image/image.hpp"
#include "net/network.hpp"
#include "vm/step_hook.hpp"

class Debugger : public Observer, public StepHook {
public:
    // Where the session's lines go: standard output (stop lines, answers
    // to commands, the monitor's lines) and standard error (vmnet's report,
    // vmdbg's complaints).
    struct Output {
        std::function<void(const std::string&)> out, err;
    };
    // `path` names the image's file for vmnet's hint after a report ("" for
    // none). `terminal`: a person is at the prompt, who is also told what
    // each command did (a breakpoint set, the network's end); a script is
    // told only what it asks for.
    Debugger(const Image& image, std::string path, Output output, bool terminal);
    ~Debugger() override;
    Debugger(const Debugger&) = delete;
    Debugger& operator=(const Debugger&) = delete;

    // Carries out one command line; false for quit.
    bool execute(const std::string& line);
    // Whether the network stopped with vmnet's report (the session then
    // exits with vmnet's status, 1).
    bool failed() const { return !failure_.empty(); }
    // Asks a run under way to stop before the next instruction of any
    // machine (Ctrl-C); safe in a signal handler. Whether a run is under
    // way, and whether it is vmnet's own, which cannot stop.
    void interrupt() { interrupted_.store(true, std::memory_order_relaxed); }
    bool running() const { return running_.load(std::memory_order_relaxed); }
    bool runningAsVmnet() const { return runningAsVmnet_.load(std::memory_order_relaxed); }

    // The network thread's calls.
    void before(int machine, const MachineState& m) override;
    void packet(std::uint64_t turn, int from, int to, Word x, Word y) override;
    void monitorPacket(std::uint64_t turn, int from, Word x, Word y, bool printed) override;
    void wakeUp(std::uint64_t turn, Word x, Word y) override;

private:
    struct Point {
        int number;
        bool watch;
        int machine;  // -1: every machine (breakpoints)
        Word addr;
        Word last = 0;  // watch: the cell's word as last seen
    };
    enum class Go { cont, step, turn, packet, finish };

    // Running.
    void run(Go go, std::uint64_t count);
    void startFast();
    void startDebugged();
    void networkThread();
    // On the network thread: hands the session `lines` and waits to go on.
    void pause(std::string lines);
    // The network has ended: the report, or the answer.
    void ended();

    // Examining.
    bool started(int k) const;
    Word cell(int k, Word addr);
    std::string instructionAt(int k, Word addr, int* length = nullptr);
    std::string stopLine(int k, Word ip);
    std::string stateOf(int k);
    void say(const std::string& line) { output_.out(line + "\n"); }
    void complain(const std::string& what) { output_.err("vmdbg: " + what + "\n"); }
    void tell(const std::string& line) {
        if (terminal_) say(line);
    }

    const Image& image_;
    std::string path_;
    Output output_;
    bool terminal_;

    std::optional<Network> net_;
    std::thread thread_;
    bool over_ = false;  // the network has ended
    std::string failure_;
    bool answered_ = false;

    // The session's settings, changed only while the network thread waits
    // (the hand-over below orders them for it).
    std::vector<Point> points_;
    int nextNumber_ = 1;
    int focus_ = 0;
    bool stops_ = true;  // false for finish
    bool stepping_ = false;
    std::uint64_t stepsLeft_ = 0;
    std::optional<std::uint64_t> turnTarget_;
    bool packetStop_ = false;
    std::vector<Word> prevIp_ = std::vector<Word>(Network::machines, 0);
    bool inTurn_ = false;  // the network thread is inside a turn
    std::atomic<bool> interrupted_{false}, running_{false}, runningAsVmnet_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);

    // The hand-over: exactly one of the two threads goes on at a time.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool networkGoes_ = false;
    std::string stopLines_;
};
