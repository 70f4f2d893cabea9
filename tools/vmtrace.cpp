// vmtrace: runs the network exactly as vmnet does on the same image and
// tells what happens: packets, idle turns, the monitor, wake-ups and the
// end, as text or JSON Lines, with a closing summary, and optionally draws
// the run as an SVG picture or writes it as a page to explore in a browser.
//   vmtrace [--machine K]... [--turns A:B] [--json] [--summary] [--svg FILE] [--html FILE] [FILE]
//
// The lines stream: at once to a terminal, otherwise gathered but never
// held back for more than about 100 ms. A reader that goes away ends the
// program at once, as it would any filter. SIGINT and SIGTERM end the run
// with its summary, picture and page so far, and status 130 or 143.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "cli.hpp"
#include "image/hints.hpp"
#include "image/image.hpp"
#include "mem/budget.hpp"
#include "net/network.hpp"
#include "trace.hpp"

namespace {

constexpr const char* usage =
    "usage: vmtrace [OPTIONS] [FILE]\n"
    "Runs the network on the image in FILE (default: input; - for standard input)\n"
    "exactly as vmnet does and tells what happens, ending with a summary.\n"
    "  --machine K   packet lines only from or to machine K (repeatable)\n"
    "  --turns A:B   event lines only for router turns A to B\n"
    "  --json        events as JSON Lines, one object per event\n"
    "  --summary     only the summary\n"
    "  --svg FILE    also draw the run as an SVG picture in FILE\n"
    "  --html FILE   also write the run as a page to explore in a browser in FILE\n"
    "  --help        this text\n"
    "  --version     the version\n"
    "Options take their value as the next argument or after '=' (--svg=run.svg).\n"
    "Exit status: 0 after the final answer, 1 when the network stops with vmnet's\n"
    "report or a file cannot be read or written, 2 for a bad option, 130 or 143\n"
    "when stopped by SIGINT or SIGTERM.\n";

constexpr int usageStatus = 2;
constexpr std::size_t reserveBytes = std::size_t(4) << 20;

int usageError(const std::string& what) {
    cli::fail("vmtrace", what);
    return usageStatus;
}

bool number(const std::string& s, std::uint64_t& value) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Dies of SIGPIPE, as a filter whose reader has gone: at once, and quietly.
[[noreturn]] void readerGone() {
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}

// Standard output for the trace's lines: gathered and written in large
// pieces, but at once to a terminal, and never held back for long: a
// flusher thread writes what has waited `patience`. It also notices a pipe
// whose reader has gone while the run writes nothing.
class Output {
public:
    static constexpr auto patience = std::chrono::milliseconds(100);
    static constexpr std::size_t piece = 1 << 16;

    Output() {
        struct stat info {};
        terminal_ = isatty(STDOUT_FILENO) == 1;
        pipe_ = fstat(STDOUT_FILENO, &info) == 0 && S_ISFIFO(info.st_mode);
    }
    // Starts the flusher thread, which runs until the process ends.
    void start() { std::thread([this] { flushLoop(); }).detach(); }

    // Takes the lines from `text`, which is emptied.
    void take(std::string& text) {
        const std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            since_ = std::chrono::steady_clock::now();
            waiting_.notify_one();
        }
        pending_ += text;
        text.clear();
        if (terminal_ || pending_.size() >= piece) writePending();
    }
    // Writes all that is pending now; the error of the first write that
    // failed, or 0.
    int drain() {
        const std::lock_guard lock(mutex_);
        writePending();
        return error_;
    }

private:
    // With mutex_ held.
    void writePending() {
        std::string_view text = pending_;
        while (!text.empty() && error_ == 0) {
            const ssize_t done = write(STDOUT_FILENO, text.data(), text.size());
            if (done < 0 && errno == EINTR) continue;
            if (done < 0 && errno == EPIPE) readerGone();
            if (done <= 0) error_ = done < 0 ? errno : EIO;
            else text.remove_prefix(std::size_t(done));
        }
        pending_.clear();
    }
    void flushLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty())
                waiting_.wait_for(lock, patience);
            else
                waiting_.wait_until(lock, since_ + patience);
            if (!pending_.empty() && std::chrono::steady_clock::now() >= since_ + patience) writePending();
            if (pipe_) {
                pollfd out{STDOUT_FILENO, 0, 0};
                if (poll(&out, 1, 0) == 1 && (out.revents & POLLERR)) readerGone();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable waiting_;
    std::string pending_;
    std::chrono::steady_clock::time_point since_;  // when the oldest pending line came
    bool terminal_ = false, pipe_ = false;
    int error_ = 0;
};

// The network's calls to the trace, and the thread that may end the
// program while the network runs: once `stopping` is set, each call waits
// for the lock, which that thread takes for good, and that thread waits
// for a call under way to end before it reads the trace. (A call notes
// itself before it looks at `stopping`, and that thread sets `stopping`
// before it looks for a call: one of the two sees the other.)
class Guarded : public Observer {
public:
    Guarded(Trace& trace, const std::atomic<int>& stopping) : trace_(trace), stopping_(stopping) {}
    void booted() override {
        call([&] { trace_.booted(); });
    }
    void idleTurn(std::uint64_t turn, int k) override {
        call([&] { trace_.idleTurn(turn, k); });
    }
    void packet(std::uint64_t turn, int from, int to, Word x, Word y) override {
        call([&] { trace_.packet(turn, from, to, x, y); });
    }
    void monitorPacket(std::uint64_t turn, int from, Word x, Word y, bool printed) override {
        call([&] { trace_.monitorPacket(turn, from, x, y, printed); });
    }
    void wakeUp(std::uint64_t turn, Word x, Word y) override {
        call([&] { trace_.wakeUp(turn, x, y); });
    }
    void finalAnswer(std::uint64_t turn, Word y) override {
        call([&] { trace_.finalAnswer(turn, y); });
    }
    // The trace for the caller alone from now on (`stopping` set first).
    void hold() {
        lock_.lock();
        while (inside_.load()) std::this_thread::yield();
    }

private:
    template <class Call>
    void call(const Call& f) {
        inside_.store(true);
        if (stopping_.load() == 0) [[likely]] {
            f();
            inside_.store(false);
            return;
        }
        inside_.store(false);
        const std::lock_guard held(lock_);
        f();
    }

    Trace& trace_;
    const std::atomic<int>& stopping_;
    std::atomic<bool> inside_{false};
    std::mutex lock_;
};

const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// The turns the run goes on at most once a signal has come.
constexpr std::uint64_t stopStretch = 128;

// How long the signal's watcher waits for the run to stop between turns
// before it ends the program itself, a machine still running.
constexpr auto stopPatience = std::chrono::milliseconds(300);

}  // namespace

int main(int argc, char** argv) {
    TraceOptions options;
    std::string path, svgPath, htmlPath;
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        std::optional<std::string> attached;  // --opt=value
        if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            attached = arg.substr(eq + 1);
            arg.resize(eq);
        }
        auto value = [&]() -> std::optional<std::string> {
            if (attached) return attached;
            if (k + 1 >= argc) return std::nullopt;
            return std::string(argv[++k]);
        };
        const bool takesValue = arg == "--machine" || arg == "--turns" || arg == "--svg" || arg == "--html";
        if (attached && !takesValue) return usageError("option " + arg + " takes no value (see vmtrace --help)");
        if (arg == "--help") return cli::writeOut(usage) ? 0 : cli::fail("vmtrace", "cannot write output");
        if (arg == "--version") return cli::version("vmtrace");
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--summary") {
            options.summaryOnly = true;
        } else if (arg == "--machine") {
            const auto v = value();
            std::uint64_t m = 0;
            if (!v || !number(*v, m) || m >= std::uint64_t(Network::machines))
                return usageError("--machine takes a machine from 0 to 49");
            options.machines.insert(int(m));
        } else if (arg == "--turns") {
            const auto v = value();
            const std::size_t colon = v ? v->find(':') : std::string::npos;
            if (colon == std::string::npos || !number(v->substr(0, colon), options.firstTurn) ||
                !number(v->substr(colon + 1), options.lastTurn) || options.firstTurn > options.lastTurn)
                return usageError("--turns takes A:B, the first and last turn, A <= B");
        } else if (arg == "--svg") {
            const auto v = value();
            if (!v || v->empty()) return usageError("--svg takes a file name");
            svgPath = *v;
            options.picture = true;
        } else if (arg == "--html") {
            const auto v = value();
            if (!v || v->empty()) return usageError("--html takes a file name");
            htmlPath = *v;
            options.page = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + arg + " (see vmtrace --help)");
        } else {
            if (!path.empty()) return usageError("one image file at most (see vmtrace --help)");
            path = arg;
        }
    }

    // SIGINT and SIGTERM go to a thread of their own, which waits for them:
    // blocked here, before any thread starts, they stay blocked in all.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a gone reader is seen at the write (readerGone)

    // The picture's and the page's files, opened before the run: a bad path
    // is refused at once.
    auto create = [](const std::string& file) {
        return file.empty() ? -1 : open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    };
    const int svgFile = create(svgPath);
    if (!svgPath.empty() && svgFile < 0)
        return cli::fail("vmtrace", "cannot write " + svgPath + ": " + std::strerror(errno));
    const int htmlFile = create(htmlPath);
    if (!htmlPath.empty() && htmlFile < 0)
        return cli::fail("vmtrace", "cannot write " + htmlPath + ": " + std::strerror(errno));

    Output output;
    std::string lines;
    Trace trace(options, lines, [&](std::string& text) { output.take(text); });
    std::atomic<int> stopSignal{0};
    Guarded observer(trace, stopSignal);

    std::string stdinHint;  // what looks wrong in an image read from standard input
    // Writes `text` to `file`, opened as `name`, and closes it; on failure
    // says so and makes `status` 1 if it was 0.
    auto writeAll = [](int file, const std::string& name, const std::string& text, int& status) {
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t done = write(file, rest.data(), rest.size());
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                cli::fail("vmtrace", "cannot write " + name + ": " + std::strerror(done < 0 ? errno : EIO));
                if (status == 0) status = 1;
                break;
            }
            rest.remove_prefix(std::size_t(done));
        }
        if (close(file) != 0 && status == 0) status = cli::fail("vmtrace", "cannot write " + name);
    };
    // Writes the picture, the page and all pending lines, then `report` on
    // standard error if any (vmnet's, the last line there), and ends with
    // `status`.
    auto finish = [&](int status, const std::string& report = "") {
        // Each drawn whole; where memory has run out, a line says so.
        const auto draw = [&](int file, const std::string& name, auto&& make) {
            if (file < 0) return;
            std::string text;
            try {
                text = make();
            } catch (const std::bad_alloc&) {
                cli::fail("vmtrace", "out of memory for " + name);
                if (status == 0) status = 1;
            }
            writeAll(file, name, text, status);
        };
        draw(svgFile, svgPath, [&] { return trace.svg(); });
        draw(htmlFile, htmlPath, [&] { return trace.page(); });
        if (const int error = output.drain(); error != 0 && status == 0)
            status = cli::fail("vmtrace", std::string("cannot write output: ") + std::strerror(error));
        if (!report.empty()) {
            // vmnet's lines: its report, and what looks wrong in the input.
            cli::fail("vmnet", report);
            try {
                const std::string hint = path == "-" ? stdinHint : inputFileHint(path.empty() ? "input" : path.c_str());
                if (!hint.empty()) cli::fail("vmnet", hint);
            } catch (const std::bad_alloc&) {
            }
        }
        _exit(status);
    };

    output.start();
    std::thread([&] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) != 0) return;
        stopSignal.store(signal);
        // A second signal now ends the program as usual.
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        // The run stops at its next turn, which normally comes at once.
        std::this_thread::sleep_for(stopPatience);
        // It did not: a machine computes. Ended here, with what the events
        // told; the run is left where it is.
        observer.hold();
        trace.interrupted(trace.turns(), signalName(signal), false);
        trace.summary(std::vector<Trace::Row>(trace.bootDone() ? Network::machines : 0, Trace::Row{{}, "unknown"}));
        finish(128 + signal);
    }).detach();

    std::optional<Image> image;
    try {
        if (path.empty()) {
            image.emplace(loadImage());  // as vmnet reads it, with its reports
        } else {
            const std::optional<std::string> text = cli::readFile(path == "-" ? "/dev/stdin" : path);
            if (!text) {
                const int error = errno;
                observer.hold();
                cli::fail("vmtrace", "cannot read " + path + ": " + std::strerror(error));
                _exit(1);
            }
            image.emplace(buildImage(*text));
            // Standard input cannot be read again should the run fail.
            if (path == "-") stdinHint = inputHint(*text, "standard input");
        }
    } catch (const std::system_error& e) {
        observer.hold();
        cli::fail("vmnet", e.what());
        _exit(1);
    } catch (const std::bad_alloc&) {
        observer.hold();
        cli::fail("vmnet", "out of memory while reading input");
        _exit(1);
    }

    budget::limit(budget::ofSystem());
    // Address space kept back for what is written after a run that used up
    // all the rest, given back once the run has ended.
    std::unique_ptr<char[]> reserve(new (std::nothrow) char[reserveBytes]);
    std::string failure;
    bool answered = false;
    std::optional<Network> built;
    try {
        built.emplace(*image, [](Word) {});
    } catch (const std::bad_alloc&) {
        observer.hold();
        finish(1, "out of memory while routing");
    }
    Network& network = *built;
    network.observe(&observer);
    // The summary, or where memory has run out even for that, a line that
    // says so: the program's last line stays vmnet's own.
    const auto summarize = [&] {
        try {
            trace.summary(network);
        } catch (const std::bad_alloc&) {
            cli::fail("vmtrace", "out of memory for the summary");
        }
    };
    try {
        network.boot();
        // A stretch of turns at a time, so that a signal stops the run
        // between two turns soon after it comes.
        while (!answered && stopSignal.load(std::memory_order_relaxed) == 0)
            answered = network.route(network.turns() + stopStretch).has_value();
    } catch (const NetworkError& e) {
        failure = e.what();
    } catch (const std::bad_alloc&) {
        failure = "out of memory while routing";
    }
    observer.hold();  // for good: the program ends here
    reserve.reset();
    if (!failure.empty()) {
        try {
            trace.failed(network.turns(), failure);
        } catch (const std::bad_alloc&) {
            // Without the failure's event line: the summary and vmnet's
            // line still follow.
        }
        summarize();
        finish(1, failure);
    }
    if (const int signal = stopSignal.load(); signal != 0 && !answered) {
        trace.interrupted(network.turns(), signalName(signal), true);
        summarize();
        finish(128 + signal);
    }
    summarize();
    finish(0);
}
