// The engine takes only the cores the host leaves free: the reading of the
// kernel's count of runnable threads, and the engine's workers following
// it, with the output of a network unchanged.

#include "net/host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "net/network.hpp"
#include "support.hpp"

namespace {

// A load file of the test's own, written as the kernel writes its own.
struct LoadFile {
    std::string path = ::testing::TempDir() + "loadavg-" + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    void says(int runnable) const { writeFile(path, "3.10 2.05 1.01 " + std::to_string(runnable) + "/612 41234\n"); }
    ~LoadFile() { unlink(path.c_str()); }
};

// The cores online, as the host counts them beside its own.
int onlineBeside(const Host& host) { return std::max(host.cores(), int(sysconf(_SC_NPROCESSORS_ONLN))); }

TEST(Host, ReadsTheRunnableThreadsOfTheLoadFile) {
    const struct {
        const char* text;
        int runnable;
    } cases[] = {
        {"0.52 0.58 0.59 3/467 12345\n", 3},
        {"12.00 11.50 9.75 140/2048 1\n", 140},
        {"0.00 0.00 0.00 0/1 1", 0},
        {"0.52 0.58 0.59 /467 12345\n", -1},  // no count before the slash
        {"0.52 0.58 0.59 467 12345\n", -1},   // no slash
        {"", -1},
        {"1 2 3 12345678901/5 6\n", -1},  // not a count of threads
    };
    for (const auto& c : cases) EXPECT_EQ(Host::runnableIn(c.text), c.runnable) << '"' << c.text << '"';
}

// Others' runnable threads keep their share of this process's cores busy:
// of C cores out of N online, others / N * C of them, rounded.
TEST(Host, LeavesFreeTheCoresOthersDoNotKeepBusy) {
    const LoadFile load;
    load.says(1);
    Host host(load.path);
    const int cores = host.cores(), online = onlineBeside(host);
    ASSERT_GE(cores, 1);
    // Only this process's own threads: every core is free.
    EXPECT_EQ(host.freeCores(1), cores);
    // As many others as there are cores online, or more: none.
    load.says(online + 1);
    for (int k = 0; k < 4; ++k) host.freeCores(1);
    EXPECT_EQ(host.freeCores(1), 0);
    load.says(10 * online);
    EXPECT_EQ(host.freeCores(1), 0);
    load.says(999999999);  // the most a reading holds, times the cores
    EXPECT_EQ(host.freeCores(1), 0);
    // Half as many: about half.
    Host half(load.path);
    load.says(1 + online / 2);
    EXPECT_EQ(half.freeCores(1), cores - (online / 2 * cores + online / 2) / online);
}

// A thread that passes leaves the count as it was; one that stays is in
// every reading, and counts once the last few readings all have it.
TEST(Host, CountsOnlyTheOthersThatStay) {
    const LoadFile load;
    load.says(1);
    Host host(load.path);
    const int cores = host.cores(), online = onlineBeside(host);
    EXPECT_EQ(host.freeCores(1), cores);
    load.says(1 + 2 * online);
    EXPECT_EQ(host.freeCores(1), cores) << "a burst of others, seen once";
    EXPECT_EQ(host.freeCores(1), cores);
    EXPECT_EQ(host.freeCores(1), cores);
    EXPECT_EQ(host.freeCores(1), 0) << "others in each of the last readings";
    load.says(1);
    EXPECT_EQ(host.freeCores(1), cores) << "gone again";
}

TEST(Host, WithoutALoadFileEveryCoreIsFree) {
    Host none("");
    EXPECT_EQ(none.freeCores(1), none.cores());
    Host missing(::testing::TempDir() + "no-such-load-file");
    EXPECT_EQ(missing.freeCores(1), missing.cores());
    const LoadFile load;
    writeFile(load.path, "not a load file\n");
    Host unreadable(load.path);
    EXPECT_EQ(unreadable.freeCores(1), unreadable.cores());
}

// Every machine computes a long while between its port operations, so the
// engine hands them to its workers where it may. On a host with no core
// free the router runs them all. With two free, one worker serves and
// calls the spares once machines have waited in the queue; on a quiet host
// all serve, and there are no spares. Each prints what the plain path does.
TEST(Engine, ServesWithTheCoresTheHostLeavesFree) {
    std::vector<std::pair<int, std::string>> bodies;
    for (int k = 1; k < Network::machines; ++k)
        bodies.push_back({k, "    add #0, #0, a\nloop" + std::to_string(k) + ":\n    add a, #1, a\n    lt a, #2000000, t\n"
                             "    jnz t, #loop" + std::to_string(k) + "\n    out #255\n    out me\n    out a"});
    const Image image = imageOf(perMachine(bodies));
    const NetResult plain = runNetwork(image, false, ~std::uint64_t(0), Engine::Options{0, false, false, false});
    ASSERT_EQ(plain.error, "");
    ASSERT_EQ(plain.lines.size(), 2u);

    const LoadFile load;
    const int cores = Host("").cores();
    Engine::Options options{6, false};
    options.loadFile = load.path;
    const auto run = [&] {
        std::vector<Word> printed;
        Network network(image, [&](Word w) { printed.push_back(w); }, options);
        network.boot();
        network.route(~std::uint64_t(0));
        EXPECT_EQ(printed, plain.lines);
        return std::pair{network.ranAhead(), network.spareRuns()};
    };
    load.says(1000000);
    const auto [busyAhead, busySpares] = run();
    EXPECT_EQ(busyAhead, 0u) << "a host with no core free";
    EXPECT_EQ(busySpares, 0u);

    // As many others as leave two cores free, as the engine first reads it.
    int twoFree = -1;
    for (int runnable = 1; runnable < 100 * onlineBeside(Host("")) && twoFree < 0; ++runnable) {
        load.says(runnable);
        if (Host(load.path).freeCores(1) == 2) twoFree = runnable;
    }
    if (twoFree >= 0) {
        load.says(twoFree);
        const auto [ahead, spares] = run();
        EXPECT_GT(ahead, 0u) << "the worker that serves";
        EXPECT_GT(spares, 0u) << "machines waited for the one worker, and spares took them";
    }

    load.says(0);
    const auto [quietAhead, quietSpares] = run();
    if (cores >= 2) {
        EXPECT_GT(quietAhead, 0u);
    }
    if (cores > 6) {
        EXPECT_EQ(quietSpares, 0u) << "a quiet host of " << cores << " cores: all six serve";
    }
}

}  // namespace
