// The router and the monitor, run in this process: boot words, forwarding,
// the order of turns, idle counting and wake-ups.
//
// Each test program's timeline is given in turns: "t5/c2" is machine 5's
// turn in the second cycle.

#include "network.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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
    for (std::uint64_t k = 1; k < 50; ++k) y = y * 7 + (1000 * k - 1);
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
    for (int i = 3; i < 50; ++i) ASSERT_EQ(idleAfter(i), i - 2);
    EXPECT_EQ(idleAfter(0), 48);
    EXPECT_EQ(idleAfter(1), 49);
    EXPECT_EQ(idleAfter(2), 0);  // the 50th idle turn: the wake-up
    for (int i = 3; i < 50; ++i) ASSERT_FALSE(net.turn(i).has_value());
    EXPECT_FALSE(net.turn(0).has_value());
    EXPECT_FALSE(net.turn(1).has_value());
    EXPECT_EQ(net.turn(2), std::optional<Word>(9));  // nothing new since: the answer
    EXPECT_EQ(printed, (std::vector<Word>{9, 9}));
}

}  // namespace
