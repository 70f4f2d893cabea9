// Large and hostile inputs, end to end: each gives the right result or one
// clear line on stderr, in bounded memory, and never crashes.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support.hpp"

namespace {

// The sanitizer's shadow memory and quarantine make resident sizes
// meaningless there.
void expectPeakBelow(const RunResult& r, long megabytes) {
    if (!sanitized) {
        EXPECT_LT(r.peakKB, megabytes * 1024) << "peak resident size in KB";
    }
}

TEST(Hostile, A200MegabyteImageLoadsInBoundedMemory) {
    // Every machine idles; the data after the code is never executed.
    std::string text = "3,100,1106,0,0";
    text.reserve(200u << 20);
    for (unsigned k = 0; text.size() < (200u << 20); ++k) {
        text += ',';
        text += std::to_string(k * 2654435761u);
    }
    text += "\n";
    RunOptions options;
    options.seconds = 240;
    const RunResult r = runWithInput(text, options);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // About 19 million fields: 150 MB of image, and nothing more to speak of.
    expectPeakBelow(r, 220);
}

TEST(Hostile, BinaryJunkEndsWithAResultOrOneClearLine) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        std::mt19937 random(seed);
        std::string junk(1u << 20, '\0');
        for (char& c : junk) c = char(random());
        RunOptions options;
        options.seconds = 60;
        const RunResult r = runWithInput(junk, options);
        EXPECT_FALSE(r.timedOut) << "seed " << seed;
        EXPECT_EQ(r.signal, 0) << "seed " << seed;
        ASSERT_TRUE(r.status == 0 || r.status == 1) << "seed " << seed;
        if (r.status == 1) {
            EXPECT_EQ(r.err.rfind("vmnet: machine ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
        expectPeakBelow(r, 100);
    }
}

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
         "word while the router was booting machine 0 with its address\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = runWithInput(c.text);
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        expectPeakBelow(r, 100);
    }
}

}  // namespace
