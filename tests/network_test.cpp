// The router and the monitor, run in this process: boot words, forwarding,
// the order of turns, idle counting and wake-ups.
//
// Each test program's timeline is given in turns: "t5/c2" is machine 5's
// turn in the second cycle.

#include "net/network.hpp"

#include "jit/compiler.hpp"
#include "mem/budget.hpp"
#include "mem/memory.hpp"
#include "tuning.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

TEST(Router, BootsEachMachineWithItsAddressAndMinusOne) {
    // A ring: machine 0 starts with v = 1000 * me + second, and each machine
    // k in turn passes on y * 7 + its own v; machine 49 sends the result to
    // the monitor. Any other boot word, or another order, changes the sum.
    const NetResult r = runNetwork(R"(
        in me
        in second
        mul me, #1000, v
        add v, second, v
        jnz me, #relay
        out #1
        out #0
        out v
        jz #0, #idle
    relay:
        in x
        eq x, #-1, t
        jnz t, #relay
        in y
        mul y, #7, y
        add y, v, y
        add me, #1, next
        eq next, #50, t
        jz t, #send
        add #255, #0, next
    send:
        out next
        out x
        out y
    idle:
        in x
        jz #0, #idle
    me: .word 0
    second: .word 0
    v: .word 0
    next: .word 0
    t: .word 0
    x: .word 0
    y: .word 0
    )");
    std::uint64_t y = std::uint64_t(-1);
    for (std::uint64_t k = 1; k < Network::machines; ++k) y = y * 7 + (1000 * k - 1);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.lines, (std::vector<Word>{Word(y), Word(y)}));
}

TEST(Router, ForwardsWithinTheSendersTurnAndServesTheNextMachine) {
    // t3/c1: machine 3 sends (7, 11, 22); machine 7, parked at its input,
    // takes 11 and 22 in that turn. t4/c1: machine 4's packet is the first
    // for the monitor: 4 is printed. t7/c1: machine 7 asks again and gets
    // -1. t7/c2 it reports 11 * 10000 + 22 * 100 - 1, the final value. Had
    // the router gone on with machine 7 after machine 3, 112199 would have
    // come first.
    const NetResult r = runNetwork(perMachine({
        {3, "out #7\nout #11\nout #22"},
        {4, "out #255\nout #4\nout #4"},
        {7, R"(
            in a
            in b
            in c
            mul a, #10000, y
            mul b, #100, t
            add y, t, y
            add y, c, y
            out #255
            out #7
            out y)"},
    }));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.lines, (std::vector<Word>{4, 112199}));
}

TEST(Router, PassesXAndYUnchanged) {
    const NetResult r = runNetwork(perMachine({
        {3, "out #7\nout #-1\nout #255"},
        {7, "in a\nin b\nmul a, #1000, y\nadd y, b, y\nout #255\nout #1\nout y"},
    }));
    EXPECT_EQ(r.lines, (std::vector<Word>{-745, -745}));
}

TEST(Monitor, WakesMachineZeroAfterExactlyFiftyIdleTurns) {
    // t5/c1: (1, 5) for the monitor, printed. t6/c1 machine 6 takes -1; from
    // then on 50 idle turns end with t5/c2, and the wake-up hands 1 and 5 to
    // machine 0. t6/c2: machine 6 sends (3, 66). t0/c3: machine 0 answers the
    // wake-up with (101, 105), which stays last: 105 is the answer. Checking
    // one turn late would wake machine 0 with (3, 66) instead (answer 166);
    // serving machine 0 straight after the wake-up would leave 66 last.
    const NetResult r = runNetwork(perMachine({
        {0, awaitPacket("wake") + "add x, #100, x\nadd y, #100, y\nout #255\nout x\nout y"},
        {5, "out #255\nout #1\nout #5"},
        {6, "in x\nout #255\nout #3\nout #66"},
    }));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.lines, (std::vector<Word>{5, 105}));
}

TEST(Monitor, CountsIdleTurnsAndResetsThemOnTrafficAndWakeUps) {
    const Image image = imageOf(perMachine({{2, "out #255\nout #1\nout #9"}}));
    std::vector<Word> printed;
    Network net(image, [&](Word w) { printed.push_back(w); });
    net.boot();
    auto idleAfter = [&](int i) {
        EXPECT_FALSE(net.turn(i).has_value()) << "turn " << i;
        return net.idleTurns();
    };
    EXPECT_EQ(idleAfter(0), 1);
    EXPECT_EQ(idleAfter(1), 2);
    EXPECT_EQ(idleAfter(2), 0);  // the packet
    EXPECT_EQ(printed, std::vector<Word>{9});
    for (int i = 3; i < Network::machines; ++i) ASSERT_EQ(idleAfter(i), i - 2);
    EXPECT_EQ(idleAfter(0), 48);
    EXPECT_EQ(idleAfter(1), 49);
    EXPECT_EQ(idleAfter(2), 0);  // the 50th idle turn: the wake-up
    for (int i = 3; i < Network::machines; ++i) ASSERT_FALSE(net.turn(i).has_value());
    EXPECT_FALSE(net.turn(0).has_value());
    EXPECT_FALSE(net.turn(1).has_value());
    EXPECT_EQ(net.turn(2), std::optional<Word>(9));  // nothing new since: the answer
    EXPECT_EQ(printed, (std::vector<Word>{9, 9}));
}

}  // namespace

namespace {

// A random network: each machine relays packets, counts idle turns and
// reports, sends at boot, polls while writing a cell it already holds, or
// idles. Packets go mostly to machines that are always ready to take them
// or to the monitor, sometimes anywhere (which may stall the network).
//
// With `computeRounds`, relays first count to up to that many (three
// instructions a round) and a sixth role computes and then halts, faults or
// loops for ever: runs long enough for the engine to run them ahead.
std::string randomNetwork(std::mt19937_64& random, int computeRounds = 0) {
    auto pick = [&](int n) { return int(random() % std::uint64_t(n)); };
    std::vector<int> role(Network::machines), receivers;
    const int ending = computeRounds > 0 ? pick(150) : -1;  // in a third of them, one machine
    for (int k = 0; k < Network::machines; ++k) {
        const int r = pick(10);
        role[std::size_t(k)] = r < 3 ? 0 : r < 5 ? 1 : r < 6 ? 2 : r < 8 ? 3 : 4;
        if (k == ending) role[std::size_t(k)] = 5;
        if (role[std::size_t(k)] == 0 || role[std::size_t(k)] >= 3) receivers.push_back(k);
    }
    auto dest = [&] {
        const int d = pick(400);
        if (d < 60 || receivers.empty()) return std::string("#255");
        if (d == 60) return "#" + std::to_string(pick(Network::machines));
        if (d == 61) return std::string("#77");  // no such machine
        return "#" + std::to_string(receivers[std::size_t(pick(int(receivers.size())))]);
    };
    auto spin = [&](const std::string& s) -> std::string {
        if (computeRounds == 0) return "";
        return "    add #0, #0, c\nspin" + s + ":\n    add c, #1, c\n    lt c, #" +
               std::to_string(1 + pick(computeRounds)) + ", t\n    jnz t, #spin" + s + "\n";
    };
    std::vector<std::pair<int, std::string>> bodies;
    for (int k = 0; k < Network::machines; ++k) {
        const std::string s = std::to_string(k);
        switch (role[std::size_t(k)]) {
        case 0:  // relay: pass each packet on, changed, or now and then drop it
            bodies.push_back({k, awaitPacket("relay" + s) + spin(s) + "    add y, #" + std::to_string(pick(9)) + ", y\n" +
                                     "    lt y, #" + std::to_string(20 + pick(400)) + ", t\n    jz t, #relay" + s +
                                     "\n    out " + dest() + "\n    out x\n    out y\n    jz #0, #relay" + s});
            break;
        case 1:  // count idle turns, and report every few
            bodies.push_back({k, "count" + s + ":\n    in x\n    add n, #1, n\n    lt n, #" +
                                     std::to_string(1 + pick(300)) + ", t\n    jnz t, #count" + s + "\n    out " +
                                     dest() + "\n    out n\n    out #" + std::to_string(pick(5)) +
                                     "\n    add #0, #0, n\n    jz #0, #count" + s});
            break;
        case 2:  // send once at boot, then idle
            bodies.push_back({k, "    out " + dest() + "\n    out #" + std::to_string(pick(9)) + "\n    out #" +
                                     std::to_string(pick(9))});
            break;
        case 3:  // poll, storing a cell's own word each time; pass packets to the monitor
            bodies.push_back({k, "poll" + s + ":\n    add #5, #0, a\n    in x\n    eq x, #-1, t\n    jnz t, #poll" +
                                     s + "\n    in y\n    out #255\n    out x\n    out y\n    jz #0, #poll" + s});
            break;
        case 5:  // compute at boot, then halt, meet a bad opcode or loop for ever
            bodies.push_back({k, spin(s) + (pick(3) == 0   ? "    .word 99"
                                            : pick(2) == 0 ? "    .word 77"
                                                           : "loop" + s + ":\n    jz #0, #loop" + s)});
            break;
        default:  // idle (perMachine's loop)
            break;
        }
    }
    return perMachine(bodies);
}

}  // namespace

// Quiet machines' idle turns are counted without running them: exactly the
// same answers, reports and turn counts as running every idle turn, on the
// examples and on random networks (cut at a turn limit, so that networks
// that never end are compared too). The networks in six shards that run as
// tests of their own, network k in shard k % 6; the examples in shard 0.
class SkipsQuietMachinesExactly : public ::testing::TestWithParam<int> {};
constexpr int quietShards = 6;

TEST_P(SkipsQuietMachinesExactly, Shard) {
    if (GetParam() == 0)
        for (const char* name : {"ring", "quiet", "chatter"}) {
            const Image image = buildImage(readFile(std::string(VMNET_EXAMPLES) + "/" + name + "/input"));
            EXPECT_EQ(runNetwork(image, true, ~std::uint64_t(0)), runNetwork(image, false, ~std::uint64_t(0)))
                << name;
        }
    int answered = 0, failed = 0, tried = 0;
    std::uint64_t turns = 0, skipped = 0;
    for (int k = GetParam(); k < 300; k += quietShards) {
        std::mt19937_64 random = caseRandom(2026, k);
        const Image image = imageOf(randomNetwork(random));
        const std::uint64_t limit = 1 + random() % 40000;
        const NetResult skipping = runNetwork(image, true, limit), running = runNetwork(image, false, limit);
        ASSERT_EQ(skipping, running) << "network " << k << ": " << skipping.error << " / " << running.error;
        ASSERT_EQ(running.skipped, 0u);
        turns += skipping.turns;
        skipped += skipping.skipped;
        answered += skipping.lines.size() >= 2 && skipping.turns < limit;
        failed += !skipping.error.empty();
        ++tried;
    }
    // Both endings are tried, in each shard (so over all six more than 100
    // answers and more than 5 reports).
    EXPECT_GT(answered, tried / 3);
    EXPECT_GE(failed, 1);
    // And most turns were skipped.
    EXPECT_GT(skipped, turns / 2);
    std::printf("%d networks answered, %d stopped with a report; %llu of %llu turns skipped\n", answered, failed,
                static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(turns));
}

INSTANTIATE_TEST_SUITE_P(Router, SkipsQuietMachinesExactly, ::testing::Range(0, quietShards));

// Idle runs replayed from memos leave every machine exactly as running them
// does: where it stands, its base and every cell it wrote, as well as the
// lines, reports and turns. Tokens travel a ring of machines whose idle
// loops take a shape each from the table: some make quiet memos, some memos
// that fit only now and then, some none at all.
struct Snapshot {
    NetResult result;
    std::vector<Word> machines;  // each one's ip, rb, high-water mark, far cells and cells below the mark
    std::uint64_t replayed = 0, skipped = 0;
};

Snapshot runAndLook(const Image& image, bool skipQuiet, std::uint64_t turnLimit, Engine::Options engine) {
    Snapshot s;
    Network network(image, [&](Word w) { s.result.lines.push_back(w); }, engine);
    network.skipQuiet(skipQuiet);
    bool booted = false;
    try {
        network.boot();
        booted = true;
        network.route(turnLimit);
    } catch (const NetworkError& e) {
        s.result.error = e.what();
    }
    s.result.turns = network.turns();
    s.result.idle = network.idleTurns();
    s.replayed = network.replayedTurns();
    s.skipped = network.skippedTurns();
    if (!booted) return s;
    try {
        network.runAllToPorts();
    } catch (const NetworkError& e) {
        s.result.error += std::string(" / ") + e.what();
    }
    for (int k = 0; k < Network::machines; ++k) {
        const Machine& m = network.machine(k);
        const std::uint64_t used = m.mem.dense().used;
        s.machines.insert(s.machines.end(), {m.ip, m.rb, Word(used), Word(m.mem.farCells())});
        for (std::uint64_t a = 0; a < used; ++a) s.machines.push_back(m.mem.read(Word(a)));
    }
    return s;
}

TEST(Router, ReplaysIdleRunsExactly) {
    // Each shape waits at wait$ ($ the machine's number) while it takes -1,
    // and falls through with a packet's X in x.
    const std::vector<std::pair<const char*, const char*>> shapes = {
        {"poll", "wait$:\n in x\n eq x, #-1, t\n jnz t, #wait$\n"},
        {"count", "wait$:\n in x\n add n, #1, n\n eq x, #-1, t\n jnz t, #wait$\n"},
        {"toggle", "wait$:\n in x\n eq f, #0, f\n eq x, #-1, t\n jnz t, #wait$\n"},
        {"relative", "wait$:\n arb #3\n in @0\n add @0, #0, x\n arb #-3\n eq x, #-1, t\n jnz t, #wait$\n"},
        {"drifting", "wait$:\n in @0\n add @0, #0, x\n arb #1\n eq x, #-1, t\n jnz t, #wait$\n"},
        {"patched", "wait$:\n in x\n add #0, #0, u\n eq x, #-1, t\n jnz t, #wait$\n add x, #0, wait$ + 3\n"},
        {"repointed", "wait$:\n in x\n add #7, #0, u\n eq x, #-1, t\n jnz t, #wait$\n add x, #5100, wait$ + 5\n"},
        {"recoded", "wait$:\n in x\n add #7, #0, u\n eq x, #-1, t\n jnz t, #wait$\n add #1102, #0, wait$ + 2\n"},
        {"own code", "wait$:\n in x\n add x, #0, spare$ + 1\nspare$:\n add #0, #0, junk\n eq x, #-1, t\n jnz t, #wait$\n"},
        {"far read", "wait$:\n in x\n add 4000000000, #0, u\n eq x, #-1, t\n jnz t, #wait$\n"},
        {"far write", "wait$:\n in x\n add x, #0, 4000000000\n eq x, #-1, t\n jnz t, #wait$\n"},
        {"long", "wait$:\n in x\n add #0, #0, c\nspin$:\n add c, #1, c\n lt c, #40, u\n jnz u, #spin$\n eq x, #-1, t\n"
                 " jnz t, #wait$\n"},
        {"talks", "wait$:\n in x\n eq x, #-1, t\n jz t, #got$\n add n, #1, n\n eq n, #7, u\n jz u, #wait$\n"
                  " add #0, #0, n\n out #255\n out #1\n out #0\n jz #0, #wait$\ngot$:\n"},
    };
    const auto network = [&](std::mt19937_64& random) {
        std::vector<std::pair<int, std::string>> bodies;
        for (int k = 0; k < Network::machines; ++k) {
            const std::string s = std::to_string(k);
            std::string shape = shapes[random() % shapes.size()].second;
            for (std::size_t at; (at = shape.find('$')) != std::string::npos;) shape.replace(at, 1, s);
            // Tokens go down the ring, from machine k to k - 1, and from 0 to 49.
            std::string body = " arb #5000\n add me, #-1, dest\n jnz me, #go" + s + "\n add #49, #0, dest\ngo" + s + ":\n";
            if (k % 10 == 0) body += " out dest\n out #1\n out #0\n";  // a token
            body += shape + " in y\n add y, #1, y\n lt y, #" + std::to_string(30 + random() % 200) +
                    ", u\n jz u, #report" + s + "\n out dest\n out x\n out y\n jz #0, #wait" + s + "\nreport" + s +
                    ":\n out #255\n out x\n out y\n jz #0, #wait" + s + "\n";
            bodies.push_back({k, body});
        }
        return perMachine(bodies) + "f: .word 0\nu: .word 0\njunk: .word 0\ndest: .word 0\n";
    };
    std::mt19937_64 random(77);
    std::uint64_t replayed = 0, skipped = 0;
    for (int k = 0; k < 40; ++k) {
        const Image image = imageOf(network(random));
        const std::uint64_t limit = 1 + random() % 30000;
        for (const Engine::Options& engine : {Engine::Options{0, false, false, false}, Engine::Options{0, false, true, true}}) {
            const Snapshot skipping = runAndLook(image, true, limit, engine), running = runAndLook(image, false, limit, engine);
            ASSERT_EQ(skipping.result, running.result) << "network " << k << ": " << skipping.result.error;
            // Going on at ports, a run may stop at an output or box it and go
            // on, as the code it runs in allows: the same to the router, but
            // not to a look at the machine.
            if (!engine.portsAhead) {
                ASSERT_EQ(skipping.machines, running.machines) << "network " << k;
            }
            ASSERT_EQ(running.replayed, 0u);
            replayed += skipping.replayed;
            skipped += skipping.skipped;
        }
    }
    // Memos were made and replayed, quiet ones and others.
    EXPECT_GT(replayed, 1000u);
    EXPECT_GT(skipped, replayed);
    std::printf("%llu idle turns replayed from memos, %llu skipped in all\n", static_cast<unsigned long long>(replayed),
                static_cast<unsigned long long>(skipped));
}

// A host whose other processes come and go while the networks run: the
// engine's workers stop serving and serve again as it reads the host, the
// output as on the plain path. The load file flips between a host with no
// core free and a quiet one, each time the engine may read it.
TEST(Engine, FollowsAHostThatComesAndGoesExactly) {
    const std::string loadFile = ::testing::TempDir() + "flipping-loadavg-" + std::to_string(getpid());
    writeFile(loadFile, "1.00 1.00 1.00 1/100 1\n");
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        for (unsigned k = 0; !done.load(); ++k) {
            writeFile(loadFile, k % 2 ? "9.00 9.00 9.00 100000/100100 1\n" : "1.00 1.00 1.00 1/100 1\n");
            std::this_thread::sleep_for(std::chrono::microseconds(tuning::hostLookMicroseconds / 2));
        }
    });
    Engine::Options flipping{3, false, true};
    flipping.loadFile = loadFile;
    std::mt19937_64 random(2026);
    for (int k = 0; k < 30; ++k) {
        const Image image = imageOf(randomNetwork(random, 20000));
        const std::uint64_t limit = 1 + random() % 20000;
        const NetResult plain = runNetwork(image, false, limit, Engine::Options{0, false, false, false});
        const NetResult followed = runNetwork(image, true, limit, flipping);
        ASSERT_EQ(followed, plain) << "network " << k << ": " << followed.error << " / " << plain.error;
    }
    done = true;
    flipper.join();
    unlink(loadFile.c_str());
}

// The same program in the layout that large images take, where a machine
// reads the image's pages until it writes one (Memory::Layout::shared):
// padded with zero cells, which read as the cells it never wrote do.
Image sharedImageOf(const std::string& source) {
    std::vector<Word> words = assemble(source);
    words.resize(std::max(words.size(), tuning::sharedImageWords), 0);
    return Image(words);
}

// Machines run ahead on the engine's workers, and past the port operations
// whose outcome is known, give exactly what the plain path gives (the
// router's own runs, each stopping at every port, every idle turn run,
// every instruction interpreted): lines, reports and turns. Each network runs on the plain path, on the router's thread alone
// going on at ports, with the engine as it chooses, and in its stress mode
// (every run to the workers, cut into short slices, with little memory
// ahead of the router, and half of them taken back unstarted).
TEST(Engine, RunsMachinesAheadExactly) {
    // (The engine as it chooses on a host with every core free: the test
    // asserts that it ran machines ahead.)
    const Engine::Options plainPath{0, false, false, false}, alone{0, false, true}, chosen{3, false, true, true, ""},
        stress{3, true, true};
    for (const char* name : {"ring", "quiet", "chatter"}) {
        const std::string source = readFile(std::string(VMNET_EXAMPLES) + "/" + name + "/" + name + ".asm");
        const Image copied = imageOf(source), shared = sharedImageOf(source);
        ASSERT_EQ(Memory::layoutFor(shared), Memory::Layout::shared);
        const NetResult plain = runNetwork(copied, false, ~std::uint64_t(0), plainPath);
        for (const Image* image : {&copied, &shared}) {
            const char* layout = image == &copied ? " (copied)" : " (shared)";
            EXPECT_EQ(runNetwork(*image, false, ~std::uint64_t(0), plainPath), plain) << name << layout;
            EXPECT_EQ(runNetwork(*image, true, ~std::uint64_t(0), alone), plain) << name << layout;
            EXPECT_EQ(runNetwork(*image, true, ~std::uint64_t(0), stress), plain) << name << layout;
            EXPECT_EQ(runNetwork(*image, true, ~std::uint64_t(0), chosen), plain) << name << layout;
        }
    }
    std::mt19937_64 random(1914);
    std::uint64_t ahead = 0, stressed = 0;
    int failed = 0;
    for (int k = 0; k < 60; ++k) {
        const Image image = imageOf(randomNetwork(random, k % 3 == 0 ? 20 : 20000));
        const std::uint64_t limit = 1 + random() % 20000;
        const NetResult plain = runNetwork(image, false, limit, plainPath);
        const NetResult onAtPorts = runNetwork(image, true, limit, alone);
        const NetResult threaded = runNetwork(image, true, limit, chosen);
        const NetResult stressedRun = runNetwork(image, true, limit, stress);
        ASSERT_EQ(onAtPorts, plain) << "network " << k << ": " << onAtPorts.error << " / " << plain.error;
        ASSERT_EQ(threaded, plain) << "network " << k << ": " << threaded.error << " / " << plain.error;
        ASSERT_EQ(stressedRun, plain) << "network " << k << ": " << stressedRun.error << " / " << plain.error;
        ASSERT_EQ(plain.ranAhead, 0u);
        ASSERT_EQ(onAtPorts.ranAhead, 0u);
        ahead += threaded.ranAhead;
        stressed += stressedRun.ranAhead;
        failed += !plain.error.empty();
    }
    // The workers did run machines, and some networks ended with a report.
    EXPECT_GT(ahead, 0u);
    EXPECT_GT(stressed, 1000u);
    EXPECT_GT(failed, 5);
    std::printf("%llu runs ahead as chosen, %llu in stress; %d networks stopped with a report\n",
                static_cast<unsigned long long>(ahead), static_cast<unsigned long long>(stressed), failed);
}

// Going on at ports: each case makes a machine meet, ahead of the router,
// what the router reports or takes later, and the result must be the plain
// path's to the letter. `report` is a piece of the expected report (empty:
// the network answers).
TEST(Router, GoesOnAtPortsExactly) {
    struct Case {
        const char* what;
        std::string source;
        const char* report;
    };
    const std::string packetTo7 = "out #7\nout #11\nout #22";
    const std::vector<Case> cases = {
        {"takes X, then outputs instead of taking Y",
         perMachine({{3, packetTo7}, {7, "in a\nout #255"}}),
         "machine 7 waits to output 255 at address"},
        {"takes X, then halts", perMachine({{3, packetTo7}, {7, "in a\n.word 99"}}),
         "while the router was delivering Y of machine 3's packet to machine 7"},
        {"takes X and Y, then halts: reported on its own turn",
         perMachine({{3, packetTo7}, {7, "in a\nin b\n.word 99"}}), "while the router was serving machine 7's turn"},
        {"sends X, then halts", perMachine({{3, "out #255\nout #1\n.word 99"}}),
         "while the router was taking Y of machine 3's packet for the monitor"},
        {"sends its address, then asks for input", perMachine({{3, "out #255\nin a"}}),
         "machine 3 waits for input at address"},
        {"outputs before its boot words", "out #7\nin x\njz #0, #0\nx: .word 0", "before taking its boot words"},
        {"sends two packets in a row, more than a box holds",
         perMachine({{3, "out #7\nout #1\nout #2\nout #8\nout #3\nout #4"},
                     {7, awaitPacket("w7") + "out #255\nout x\nout y"},
                     {8, awaitPacket("w8") + "mul x, #10, x\nadd x, y, x\nout #255\nout #0\nout x"}}),
         ""},
        {"computes long after its packet",
         perMachine({{3, "out #255\nout #1\nout #2\nadd #0, #0, n\nspin:\nadd n, #1, n\nlt n, #100000, t\n"
                         "jnz t, #spin\nout #255\nout #3\nout n"}}),
         ""},
        {"takes X and Y, then writes a cell it never wrote before (new memory)",
         perMachine({{3, packetTo7}, {7, "in a\nin b\nadd a, b, 100000000\nout #255\nout #0\nout 100000000"}}), ""},
        {"takes X and Y, then runs over zero cells, far cells written",
         perMachine({{3, packetTo7},
                     {7, "add #5, #0, 100000000\n" + awaitPacket("w7") +
                             "jz #0, #pad\npad:\n.word 0\n.word 0\n.word 0\nout #255\nout x\nout y"}}),
         ""},
        {"takes the monitor's X on a wake-up, then outputs",
         perMachine({{0, "wait:\nin x\neq x, #-1, t\njnz t, #wait\nout #255"}, {5, "out #255\nout #1\nout #5"}}),
         "while the router was waking machine 0 with the monitor's Y"},
    };
    const Engine::Options plainPath{0, false, false, false}, alone{0, false, true}, stress{3, true, true};
    for (const Case& c : cases) {
        const Image image = imageOf(c.source);
        const NetResult plain = runNetwork(image, false, 100000, plainPath);
        if (*c.report)
            EXPECT_NE(plain.error.find(c.report), std::string::npos) << c.what << ": " << plain.error;
        else
            EXPECT_EQ(plain.error, "") << c.what;
        EXPECT_EQ(runNetwork(image, true, 100000, alone), plain) << c.what;
        EXPECT_EQ(runNetwork(image, true, 100000, stress), plain) << c.what;
        // And in the shared layout, where a cell is the machine's own only
        // once it has written its page.
        const Image shared = sharedImageOf(c.source);
        EXPECT_EQ(runNetwork(shared, false, 100000, plainPath), plain) << c.what << " (shared)";
        EXPECT_EQ(runNetwork(shared, true, 100000, alone), plain) << c.what << " (shared)";
        EXPECT_EQ(runNetwork(shared, true, 100000, stress), plain) << c.what << " (shared)";
    }
}

// Memory and the engine: machines that write far cells, in rows and
// scattered, run ahead of the router with little memory there (stress) and
// give their memory back to the router's runs when it runs out; and when
// every machine writes far cells for ever under a small budget, running
// ahead never takes the memory that the machine the router needs would
// have had: the same machine runs out at the same address either way.
TEST(Engine, RunsAheadWithinTheMemoryOfTheSequentialRun) {
    const Engine::Options alone{0, false}, chosen{3, false}, stress{3, true};
    std::vector<std::pair<int, std::string>> bodies;
    for (int k = 1; k < Network::machines; ++k) {
        const std::string s = std::to_string(k);
        bodies.push_back({k, "    arb #-5000000\nrow" + s + ":\n    add a, #1, a\n    add a, #0, @0\n    arb #1\n"
                             "    lt a, #3000, t\n    jnz t, #row" + s + "\n    add #0, #0, a\nspread" + s +
                             ":\n    add a, #1, a\n    add a, #0, @0\n    arb #1000003\n    lt a, #3000, t\n"
                             "    jnz t, #spread" + s + "\n    out #255\n    out #0\n    out a"});
    }
    const std::string writer = perMachine(bodies);
    const Image image = imageOf(writer);
    const NetResult plain = runNetwork(image, true, ~std::uint64_t(0), alone);
    EXPECT_EQ(plain.lines, (std::vector<Word>{3000, 3000}));
    EXPECT_EQ(runNetwork(image, true, ~std::uint64_t(0), chosen), plain);
    EXPECT_EQ(runNetwork(image, true, ~std::uint64_t(0), stress), plain);

    // Machine 0 computes a while, then writes 250 000 far cells (about 10.7
    // MiB at its peak) and reports; every other machine writes far cells
    // for ever, and meanwhile runs ahead as far as it may. In 14 MiB,
    // machine 0 ends its work and machine 1 runs out on its turn, whether
    // or not the others ran ahead meanwhile.
    const Program bomb = assembleProgram(R"(
        in me
        in x
        jnz me, #fill
spin:   add c, #1, c            ; time for the others to run ahead first
        lt c, #1000000, t
        jnz t, #spin
more:   add n, #1, n
        add n, #0, @0
        arb #1000003
        lt n, #250000, t
        jnz t, #more
        out #255
        out #0
        out n
idle:   in x
        jz #0, #idle
fill:   arb #1000003
here:   add #1, #0, @0
        jz #0, #fill
me: .word 0
x:  .word 0
n:  .word 0
t:  .word 0
c:  .word 0
)");
    // The compiled code the runs leave behind is the process's, counted
    // with the machines' memory.
    const std::uint64_t before = budget::taken() - jit::codeBytes();
    budget::limit(budget::taken() + (std::uint64_t(14) << 20));
    const NetResult sequential = runNetwork(Image(bomb.words), true, ~std::uint64_t(0), alone);
    const NetResult threaded = runNetwork(Image(bomb.words), true, ~std::uint64_t(0), chosen);
    const NetResult stressed = runNetwork(Image(bomb.words), true, ~std::uint64_t(0), stress);
    budget::limit(~std::uint64_t(0));
    EXPECT_EQ(sequential.lines, (std::vector<Word>{250000}));
    EXPECT_EQ(sequential.error, "machine 1 ran out of memory at address " + std::to_string(bomb.symbols.at("here")) +
                                    " (word 21101) while the router was serving machine 1's turn")
        << sequential.error;
    EXPECT_EQ(threaded, sequential);
    EXPECT_EQ(stressed, sequential);
    EXPECT_EQ(budget::taken() - jit::codeBytes(), before);
}
