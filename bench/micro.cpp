// micro: microbenchmarks of the pieces on the hot paths: decoding, each
// instruction family, a port hand-over, a router turn, field conversion,
// image building, and the two ways of handing work to a waiting thread.

#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "asm.hpp"
#include "isa/decode.hpp"
#include "image/image.hpp"
#include "vm/machine.hpp"
#include "net/network.hpp"
#include "vm/task.hpp"
#include "tuning.hpp"

namespace {

Image imageOf(const std::string& source) { return Image(assemble(source)); }

void BM_DecodeTable(benchmark::State& state) {
    std::vector<Word> words;
    for (Word w = 0; w < 4096; ++w) words.push_back(w * 24 % 100000);
    for (auto _ : state)
        for (Word w : words) benchmark::DoNotOptimize(decode(w));
    state.SetItemsProcessed(state.iterations() * Word(words.size()));
}
BENCHMARK(BM_DecodeTable);

void BM_DecodeText(benchmark::State& state) {
    std::vector<Word> words;
    for (Word w = 0; w < 4096; ++w) words.push_back(w % 2 ? -w * 977 : 100000 + w * 977);
    for (auto _ : state)
        for (Word w : words) benchmark::DoNotOptimize(decode(w));
    state.SetItemsProcessed(state.iterations() * Word(words.size()));
}
BENCHMARK(BM_DecodeText);

// 1000 instructions of one family in a row, then an output (which returns
// from the run) and a jump back: items are instructions.
void runBlock(benchmark::State& state, const std::string& one) {
    std::string source = "top:\n";
    for (int k = 0; k < 1000; ++k) source += one + "\n";
    source += "out #0\njz #0, #top\nx: .word 3\ny: .word 5\nz: .word 0\n";
    const Image image = imageOf(source);
    Machine m(image);
    for (auto _ : state) benchmark::DoNotOptimize(m.run({}));
    state.SetItemsProcessed(state.iterations() * 1002);
}
void BM_StepAdd(benchmark::State& s) { runBlock(s, "add x, #7, z"); }
void BM_StepMulRelative(benchmark::State& s) { runBlock(s, "mul @x, y, @z"); }
void BM_StepLessThan(benchmark::State& s) { runBlock(s, "lt x, y, z"); }
void BM_StepEquals(benchmark::State& s) { runBlock(s, "eq #3, x, z"); }
void BM_StepJumpNotTaken(benchmark::State& s) { runBlock(s, "jnz z, #0"); }
void BM_StepAdjustBase(benchmark::State& s) { runBlock(s, "arb #1"); }
void BM_StepNop(benchmark::State& s) { runBlock(s, ".word 100"); }
BENCHMARK(BM_StepAdd);
BENCHMARK(BM_StepMulRelative);
BENCHMARK(BM_StepLessThan);
BENCHMARK(BM_StepEquals);
BENCHMARK(BM_StepJumpNotTaken);
BENCHMARK(BM_StepAdjustBase);
BENCHMARK(BM_StepNop);

// The loop of the whole-run compute image: h = h * 31 + i, five
// instructions a round, 100 000 rounds a run: interpreted in the copied (0)
// or shared (1) memory layout, and compiled (2, the copied layout, the
// compiler as set by default: each run's first 4096 rounds interpreted).
// Items are instructions.
void BM_ArithmeticLoop(benchmark::State& state) {
    const Image image = imageOf(R"(
top:    add #0, #0, i
loop:   mul h, #31, h
        add h, i, h
        add i, #1, i
        lt i, #100000, t
        jnz t, #loop
        out h
        jz #0, #top
h: .word 0
i: .word 0
t: .word 0
)");
    Machine m(image, state.range(0) == 1 ? Memory::Layout::shared : Memory::Layout::copied);
    m.compiles(state.range(0) == 2);
    if (state.range(0) == 2 && !m.compilesCode()) state.SkipWithError("this build has no compiler");
    for (auto _ : state) benchmark::DoNotOptimize(m.run({}));
    state.SetItemsProcessed(state.iterations() * (5 * 99999 + 3));
}
BENCHMARK(BM_ArithmeticLoop)->Arg(0)->Arg(1)->Arg(2);

// A machine that echoes: one input and one output hand-over per round trip.
void BM_PortHandOver(benchmark::State& state) {
    const Image image = imageOf("loop: in x\nout x\njz #0, #loop\nx: .word 0");
    Task task(image);
    task.run({});
    Word w = 0;
    for (auto _ : state) {
        task.in.word = ++w;
        task.in.parked = false;
        task.run({});  // takes w, runs to the output
        task.out.parked = false;
        benchmark::DoNotOptimize(task.out.word);
        task.run({});  // runs to the next input
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_PortHandOver);

// The same round trip, taken in turn by `range(0)` echoing machines, as the
// router takes its fifty: what a hand-over costs once the machines between
// two visits of one have pushed its cells, its task and its branches out of
// the processor's caches and predictors. Items are hand-overs.
void BM_PortHandOverInTurn(benchmark::State& state) {
    const Image image = imageOf("loop: in x\nout x\njz #0, #loop\nx: .word 0");
    std::vector<std::unique_ptr<Task>> tasks;
    for (int k = 0; k < state.range(0); ++k) {
        tasks.push_back(std::make_unique<Task>(image));
        tasks.back()->run({});
    }
    Word w = 0;
    std::size_t k = 0;
    for (auto _ : state) {
        Task& task = *tasks[k];
        k = k + 1 == tasks.size() ? 0 : k + 1;
        task.in.word = ++w;
        task.in.parked = false;
        task.run({});
        task.out.parked = false;
        benchmark::DoNotOptimize(task.out.word);
        task.run({});
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_PortHandOverInTurn)->Arg(1)->Arg(10)->Arg(50);

// Router turns on a network in which machines 0 and 25 send the monitor a
// packet on every turn, so it never falls idle for 50 turns, and the other
// 48 machines ask for input and get -1.
void BM_RouterTurn(benchmark::State& state) {
    const Image image = imageOf(R"(
        in me
        in x
        jz me, #send
        eq me, #25, x
        jnz x, #send
idle:   in x
        jz #0, #idle
send:   out #255
        out #1
        out #2
        jz #0, #send
me: .word 0
x:  .word 0
)");
    Network net(image, [](Word) {});
    net.boot();
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(net.turn(i));
        i = i == Network::machines - 1 ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterTurn);

void BM_ParseWord(benchmark::State& state) {
    const std::vector<std::string> fields = {"21101", "-1", "9223372036854775807", "0", "1005", "+42", "x1"};
    for (auto _ : state)
        for (const std::string& f : fields) benchmark::DoNotOptimize(parseWord(f));
    state.SetItemsProcessed(state.iterations() * Word(fields.size()));
}
BENCHMARK(BM_ParseWord);

void BM_BuildImage(benchmark::State& state) {
    std::string text;
    for (Word k = 0; text.size() < (8u << 20); ++k) text += std::to_string(k * 1000003 % 1000000007) + ",";
    for (auto _ : state) benchmark::DoNotOptimize(buildImage(text).size());
    state.SetBytesProcessed(state.iterations() * Word(text.size()));
}
BENCHMARK(BM_BuildImage)->Unit(benchmark::kMillisecond);

// Work handed to `range(0)` threads at once, 100 us after the last (a round
// of the relay image, whose ten tokens each start a hop of tens of
// microseconds), the threads waiting for it as the engine's workers may:
// asleep on a condition variable, each woken by the kernel (range(1) 0), or
// napping as an idle worker does (1), found without a wake-up. The time is
// until the last of them has it; `giver_us` is what handing it over cost
// the giver, a thread.
void BM_HandWorkToWaitingThreads(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const int threads = int(state.range(0));
    const bool naps = state.range(1) != 0;
    struct alignas(64) Waiter {
        std::mutex mutex;
        std::condition_variable woken;
        std::atomic<std::uint64_t> given{0};
        std::atomic<Clock::rep> tookAt{0};
    };
    std::vector<Waiter> waiters(static_cast<std::size_t>(threads));
    std::atomic<bool> stop{false};
    std::vector<std::thread> running;
    for (Waiter& w : waiters)
        running.emplace_back([&w, &stop, naps] {
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            std::uint64_t seen = 0;
            while (!stop.load()) {
                if (naps) {
                    while (w.given.load() == seen && !stop.load())
                        std::this_thread::sleep_for(std::chrono::microseconds(tuning::napMicroseconds));
                } else {
                    std::unique_lock lock(w.mutex);
                    w.woken.wait(lock, [&] { return w.given.load() != seen || stop.load(); });
                }
                seen = w.given.load();
                w.tookAt.store(Clock::now().time_since_epoch().count());
            }
        });
    double giverSeconds = 0;
    for (auto _ : state) {
        const Clock::time_point gap = Clock::now() + std::chrono::microseconds(100);
        while (Clock::now() < gap) {
        }
        for (Waiter& w : waiters) w.tookAt.store(0);
        const Clock::time_point start = Clock::now();
        for (Waiter& w : waiters) {
            {
                const std::lock_guard lock(w.mutex);
                w.given.fetch_add(1);
            }
            if (!naps) w.woken.notify_one();
        }
        giverSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        Clock::rep last = 0;
        for (Waiter& w : waiters) {
            while (w.tookAt.load() == 0) {
            }
            last = std::max(last, w.tookAt.load());
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::duration(last) - start.time_since_epoch()).count());
    }
    stop.store(true);
    for (Waiter& w : waiters) {
        {
            const std::lock_guard lock(w.mutex);
        }
        w.woken.notify_one();
    }
    for (std::thread& t : running) t.join();
    state.counters["giver_us"] = benchmark::Counter(giverSeconds * 1e6 / double(state.iterations()));
}
BENCHMARK(BM_HandWorkToWaitingThreads)
    ->ArgsProduct({{1, 10}, {0, 1}})
    ->ArgNames({"threads", "naps"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
