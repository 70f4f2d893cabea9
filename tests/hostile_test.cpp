// Large and hostile inputs, end to end: each gives the right result or one
// clear line on stderr, in bounded memory, and never crashes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "support.hpp"

namespace {

// Machine 0 writes n far cells (1 << 40 apart), then passes m times through
// the zero cell at 2^50, whose next non-zero neighbour leads back into the
// loop; with `counting` false the loop counts nothing and so never ends.
std::string zeroRunImage(long n, long m, bool counting) {
    return "3,48,3,49,1005,48,43,1101,1106,0,1125899906842625,1101,33,0,1125899906842627,109,1099511627776,1006,50,"
           "33,109,1,21101,1,0,0,1001,50,-1,50,1005,50,20,1001,51," +
           std::string(counting ? "-1" : "0") +
           ",51,1006,51,43,1106,0,1125899906842624,3,49,1106,0,43,0,0," + std::to_string(n) + "," + std::to_string(m);
}

// The sanitizer's shadow memory and quarantine make resident sizes
// meaningless there.
void expectPeakBelow(const RunResult& r, long megabytes) {
    if (!sanitized) {
        EXPECT_LT(r.peakKB, megabytes * 1024) << "peak resident size in KB";
    }
}

TEST(Hostile, A200MegabyteImageLoadsInBoundedMemory) {
    // Every machine idles; the data after the code is never executed. The
    // text is made and written in the set-up, and gone before the program
    // is started: a child's peak counts what it shares with the test at
    // the fork.
    RunOptions options;
    options.seconds = 240;
    const RunResult r = runProgram(
        [](const std::string& dir) {
            std::string text = "3,100,1106,0,0";
            text.reserve(200u << 20);
            for (unsigned k = 0; text.size() < (200u << 20); ++k) {
                text += ',';
                text += std::to_string(k * 2654435761u);
            }
            text += "\n";
            writeFile(dir + "/input", text);
        },
        options);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // About 19 million fields: 150 MB of image, and nothing more to speak of.
    expectPeakBelow(r, 220);
}

// A megabyte of random bytes for each seed from 1 to 5, each seed a test.
class BinaryJunkEndsWithAResultOrOneClearLine : public ::testing::TestWithParam<unsigned> {};

TEST_P(BinaryJunkEndsWithAResultOrOneClearLine, Seed) {
    const unsigned seed = GetParam();
    std::mt19937 random(seed);
    std::string junk(1u << 20, '\0');
    for (char& c : junk) c = char(random());
    RunOptions options;
    options.seconds = sanitized ? 200 : 60;  // one of them loops for 3 s before it is found
    const RunResult r = runWithInput(junk, options);
    EXPECT_FALSE(r.timedOut) << "seed " << seed;
    EXPECT_EQ(r.signal, 0) << "seed " << seed;
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "seed " << seed;
    if (r.status == 1) {
        EXPECT_EQ(r.err.rfind("vmnet: machine ", 0), 0u) << r.err;
        // The report, and after it the hint that the fields are not numbers.
        const std::size_t hint = r.err.find('\n') + 1;
        EXPECT_EQ(r.err.compare(hint, 13, "vmnet: hint: "), 0) << r.err;
        EXPECT_NE(r.err.find(" fields of input are not numbers; ", hint), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n', hint), r.err.size() - 1) << r.err;
    }
    expectPeakBelow(r, 100);
}

INSTANTIATE_TEST_SUITE_P(Hostile, BinaryJunkEndsWithAResultOrOneClearLine, ::testing::Range(1u, 6u),
                         [](const ::testing::TestParamInfo<unsigned>& seed) { return std::to_string(seed.param); });

TEST(Hostile, PathologicalFieldsGiveExactReports) {
    const struct {
        const char* what;
        std::string text;
        std::string err;
    } cases[] = {
        {"a field of a million digits is clamped", std::string(1000000, '0').insert(0, 1, '1'),
         "vmnet: machine 0 reached unknown opcode 3372036854775807 at address 0 (word 9223372036854775807) "
         "while the router was booting machine 0 with its address\n"},
        // 1000001 cells: 8 MB of image, shared by the machines.
        {"a million empty fields are a million zeros", std::string(1000000, ','),
         "vmnet: machine 0 can only execute no-ops from address 0 on: no cell of its memory holds a non-zero "
         "word while the router was booting machine 0 with its address\n"
         "vmnet: hint: 1000001 of the 1000001 fields of input are not numbers; the first, field 1 (address 0), "
         "holds \"\", read as 0; a comma at the start makes an empty field\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = runWithInput(c.text);
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        expectPeakBelow(r, 100);
    }
}

// Machines that come back to an exact earlier state without a port
// operation: the image that cycles its relative base through a period of
// 2^19 and of 2^22 jumps with memory unchanged, slides of non-zero no-ops,
// a loop that negates a cell and so restores it every second pass, and a
// loop through a zero cell past many far cells. Each is reported, at the
// same place every time.
TEST(Hostile, EndlessLoopsOfEveryKindAreReported) {
    auto basePeriod = [](long period) {
        return "3,16,3,17,109," + std::to_string(period + 19) + ",109,-1,1206,0,6,109," + std::to_string(period + 1) +
               ",1106,0,6,0,0,1";
    };
    auto nops = [](std::size_t n) {
        std::string text = "100";
        for (std::size_t k = 1; k < n; ++k) text += ",100";
        return text;
    };
    const std::string loops = ": it comes back there in the same state (memory and relative base) without reaching a port";
    const std::string turn = " while the router was serving machine 0's turn\n";
    const std::string boot = " while the router was booting machine 0 with its address\n";
    const struct {
        const char* what;
        std::string text;
        std::string err;
    } cases[] = {
        {"a period of 2^19 jumps", basePeriod(1 << 19), "vmnet: machine 0 loops for ever at address 6 (word 109)" + loops + turn},
        {"a period of 2^22 jumps", basePeriod(1 << 22), "vmnet: machine 0 loops for ever at address 6 (word 109)" + loops + turn},
        {"a slide of 10 no-ops", nops(10), "vmnet: machine 0 loops for ever at address 0 (word 100)" + loops + boot},
        {"a slide of 10^6 no-ops", nops(1000000), "vmnet: machine 0 loops for ever at address 0 (word 100)" + loops + boot},
        {"a cell negated for ever", "3,11,3,12,1002,13,-1,13,1106,0,4,0,0,1",
         "vmnet: machine 0 loops for ever at address 4 (word 1002)" + loops + turn},
        {"a loop through a zero cell past 10^5 far cells", zeroRunImage(100000, 1, false),
         "vmnet: machine 0 loops for ever at address 1125899906842624 (word 0)" + loops + turn},
    };
    // The slide of 10^6 no-ops takes some 40 s in the address-sanitized
    // build on a quiet host: room for a host busy with the other suites.
    RunOptions options;
    options.seconds = 180;
    for (const auto& c : cases) {
        const RunResult r = runWithInput(c.text, options);
        EXPECT_FALSE(r.timedOut) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// N far cells written, then M passes through the zero cell at 2^50, each
// of which must find the next cell that holds anything: quick whatever N.
TEST(Hostile, RunsOverZerosPastManyFarCellsEnd) {
    RunOptions options;
    options.seconds = 120;
    const RunResult r = runWithInput(zeroRunImage(1000000, 100000, true), options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.status, 0);
}

// Far cells at k / C (mod 2^64), C the golden-ratio multiplier a fixed
// multiplicative hash would use: there, every one of them lands in one
// slot, and 80,000 of them on each of ten machines took 72 s. Any choice of
// keys must cost about what a benign stride costs: well within the time.
TEST(Hostile, FarCellsChosenAgainstAFixedHashAreNoSlower) {
    const std::uint64_t c = 0x9E3779B97F4A7C15u;
    std::uint64_t inverse = c;
    for (int k = 0; k < 6; ++k) inverse *= 2 - c * inverse;  // Newton's iteration, mod 2^64
    ASSERT_EQ(inverse * c, 1u);
    const long cells = 80000;
    const std::string source = "count = " + std::to_string(cells) +
                               "\nstride = " + std::to_string(std::int64_t(inverse)) + R"(
        in me
        in x
        lt me, #10, t
        jz t, #idle
fill:   arb #stride
        add i, #1, i
        add i, #0, @0
        lt i, #count, t
        jnz t, #fill
back:   add sum, @0, sum
        add sum, @1, sum        ; a cell never written, beside each
        arb #-stride
        add i, #-1, i
        jnz i, #back
        out #255
        out me
        out sum
idle:   in x
        jz #0, #idle
me:  .word 0
x:   .word 0
sum: .word 0
i:   .word 0
t:   .word 0
)";
    RunOptions options;
    options.seconds = 60;
    const RunResult r = runWithInput(imageText(assemble(source)), options);
    EXPECT_FALSE(r.timedOut);
    const std::string sum = std::to_string(cells * (cells + 1) / 2);
    EXPECT_EQ(r.out, sum + "\n" + sum + "\n");
    EXPECT_EQ(r.status, 0);
}

// A machine that writes ever new far cells: without a limit on its address
// space the system would overcommit and its killer end the process without
// a word; the budget taken from the control group's limit stops the
// machine first, with the usual line.
TEST(Hostile, AMemoryBombInAControlGroupIsReported) {
    if (sanitized) GTEST_SKIP() << "the sanitizer's own memory is not in the budget";
    const std::string group = "/sys/fs/cgroup/memory/vmnet-test-" + std::to_string(getpid());
    if (mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "no memory control group to be made here";
    writeFile(group + "/memory.limit_in_bytes", std::to_string(256 << 20));
    const std::string bomb = "3,1000,3,1000,109,1000003,21101,1,0,0,1106,0,4";
    RunOptions options;
    options.group = group;
    const RunResult r = runWithInput(bomb, options);
    rmdir(group.c_str());
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "vmnet: machine 0 ran out of memory at address 6 (word 21101) while the router was serving machine 0's "
              "turn\n");
}

TEST(Hostile, AReportToAClosedStandardErrorStillExitsWithOne) {
    RunOptions options;
    options.errClosed = true;
    const RunResult r = runWithInput("99", options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
}

}  // namespace
