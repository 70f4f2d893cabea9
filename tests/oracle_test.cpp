// The fast paths against the rule as written: the decoder against a decoder
// that formats each word with "%05d" and reads its characters, and the
// machine against the literal machine of oracle.hpp.

#include "oracle.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <limits>
#include <random>
#include <vector>

#include "isa/decode.hpp"
#include "differential.hpp"
#include "vm/machine.hpp"
#include "support.hpp"

namespace {

Decoded literalDecode(Word w) {
    const std::uint64_t code = oracle::opcode(w);
    const Op op = code <= 9 ? Op(code) : code == 99 ? Op::halt : Op::bad;
    auto mode = [&](int i) {
        const char c = oracle::modeChar(w, i);
        return c == '1' ? Mode::immediate : c == '2' ? Mode::relative : Mode::direct;
    };
    return {op, mode(1), mode(2), mode(3)};
}

// Both the decoder and the interpreter's handler for the word must agree
// with the text; the handler ignores modes of parameters the operation lacks.
::testing::AssertionResult decodesLiterally(Word w) {
    const Decoded want = literalDecode(w);
    const Decoded got = decode(w);
    if (!(got == want)) return ::testing::AssertionFailure() << "decode differs for " << w;
    const Decoded handler = handlerDecoded(handlerOf(w));
    const int n = paramCount(want.op);
    if (handler.op != want.op || (n >= 1 && handler.m1 != want.m1) || (n >= 2 && handler.m2 != want.m2) ||
        (n >= 3 && handler.m3 != want.m3))
        return ::testing::AssertionFailure() << "handler differs for " << w;
    return ::testing::AssertionSuccess();
}

TEST(Differential, DecodesEveryWordAsItsText) {
    for (Word w = -1000000; w <= 1000000; ++w) ASSERT_TRUE(decodesLiterally(w));

    std::vector<Word> special = {std::numeric_limits<Word>::min(), std::numeric_limits<Word>::max()};
    for (Word p = 1; p <= std::numeric_limits<Word>::max() / 10; p *= 10)
        for (Word d : {-1, 0, 1}) {
            special.push_back(p + d);
            special.push_back(-p + d);
            special.push_back(p * 10 + d);
            special.push_back(-p * 10 + d);
        }
    for (Word e = 0; e < 4; ++e) {
        special.push_back(std::numeric_limits<Word>::min() + e);
        special.push_back(std::numeric_limits<Word>::max() - e);
    }
    for (Word w : special) ASSERT_TRUE(decodesLiterally(w));

    std::mt19937_64 random(20261222);
    for (int k = 0; k < 2000000; ++k) {
        const auto bits = random();
        // Words of every length: shift a random word right by 0 to 63 bits.
        const Word w = Word(bits >> (bits % 64));
        ASSERT_TRUE(decodesLiterally(k % 2 ? w : -w));
    }
}

TEST(Differential, RandomProgramsRunAsTheLiteralMachine) {
    std::mt19937_64 random(7);
    auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
    const int programs = 4000;
    int longRuns = 0, talkative = 0;
    for (int k = 0; k < programs; ++k) {
        const std::vector<Word> image = differential::randomProgram(pick);
        std::vector<Word> inputs;
        for (std::size_t i = pick(8); i > 0; --i) inputs.push_back(Word(pick(41)) - 20);
        for (const Memory::Layout layout : {Memory::Layout::copied, Memory::Layout::shared}) {
            const differential::Outcome o = differential::run(image, inputs, 3000, layout);
            ASSERT_EQ(o.difference, "");
            longRuns += o.steps >= 20;
            talkative += o.portOps >= 2;
        }
    }
    // The comparison means something only if the programs do things.
    EXPECT_GT(longRuns, programs / 5);
    EXPECT_GT(talkative, programs / 5);
}

// The watch for endless loops keeps its place across calls: a run cut into
// pieces of every size ends at the same instruction, in the same state, as
// the same run in one piece, with the same ports on the way. (The pieces
// may go past their work at a jump, which a run with an allowance does not count against
// the next, so the cut run gets room to spare and only runs that end are
// compared.) Thirty programs, in eight shards that run as tests of their
// own: shard s takes the programs k with k % 4 == s / 2, in layout s % 2.
class CuttingAWatchedRunChangesNothing : public ::testing::TestWithParam<int> {};

TEST_P(CuttingAWatchedRunChangesNothing, Shard) {
    const Memory::Layout layout = GetParam() % 2 ? Memory::Layout::shared : Memory::Layout::copied;
    const std::uint64_t total = std::uint64_t(1) << 26;  // past the start of the watch
    int compared = 0, loops = 0;
    for (int k = GetParam() / 2; k < 30; k += 4) {
        std::mt19937_64 random = caseRandom(13, k);
        auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
        const std::vector<Word> image = differential::randomProgram(pick);
        std::vector<Word> inputs;
        for (std::size_t i = pick(8); i > 0; --i) inputs.push_back(Word(pick(41)) - 20);
        const Image init(image);
        const std::string whole =
            differential::watchedRun(init, layout, inputs, total, [](std::uint64_t n) { return n; });
        if (whole.find("; end " + std::to_string(int(Why::allowanceSpent)) + " ") != std::string::npos) continue;
        const std::size_t largest = k % 2 ? 10000 : 1000000;
        const std::string cut = differential::watchedRun(init, layout, inputs, 4 * total, [&](std::uint64_t n) {
            return std::min<std::uint64_t>(n, 1 + pick(largest));
        });
        ASSERT_EQ(cut, whole) << "program " << k;
        ++compared;
        loops += whole.find("; end " + std::to_string(int(Why::endlessLoop)) + " ") != std::string::npos;
    }
    // The comparison means something only if runs end, some of them as
    // loops: in each shard (so over all eight more than 20, of them more
    // than 5 loops).
    EXPECT_GE(compared, 3);
    EXPECT_GE(loops, 1);
    std::printf("%d runs compared, %d of them endless loops\n", compared, loops);
}

INSTANTIATE_TEST_SUITE_P(Differential, CuttingAWatchedRunChangesNothing, ::testing::Range(0, 8));

// Hand-made runs for the paths random programs rarely take.
TEST(Differential, EdgesRunAsTheLiteralMachine) {
    const std::vector<std::vector<Word>> images = {
        {1101, std::numeric_limits<Word>::max(), 1, 20, 4, 20, 99},  // wrapping
        {1106, 0, std::numeric_limits<Word>::max(), 0},              // across the wrap
        {109, -5, 21101, 7, 8, 0, 204, 0, 99},                       // relative below 0
        {1101, 0, 0, 0},                                             // clears itself
        {1105, 1, 1000000, 0},                                       // into empty memory
        {1001, 6, 3, 6, 104, 7, 1105, 1, 0},                         // self-modifying
        {3, 100, 3, 100, 1006, 100, 0, 99},                          // inputs
        {-1, 5, 6, 7, 99, 10, 32, 0, 104, 1},                        // negative words
        {100001, 7, 8, 0, 4, 3, 99, 20, 22},                         // six characters
        {27601, 5, 10, 10, 9},  // zeros written ever further out, and run over (found by fuzzing)
    };
    for (const auto& image : images)
        for (const Memory::Layout layout : {Memory::Layout::copied, Memory::Layout::shared})
            EXPECT_EQ(differential::run(image, {5, -1, 7}, 5000, layout).difference, "");
}

}  // namespace
