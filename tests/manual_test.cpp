// The instruction-set page against the code: every operation with its
// opcode and length as the table in ops.hpp has it, and its example
// assembles to the image it shows and prints what it says.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isa/ops.hpp"
#include "support.hpp"

namespace {

const std::string page = readFile(std::string(VMNET_EXAMPLES) + "/../man/vmnet-isa.7");

// The text of the manual's no-fill blocks (.nf/.RS to .RE/.fi) in the
// section `heading`, with the roff escape for a minus sign undone.
std::vector<std::string> blocksIn(const std::string& heading) {
    std::vector<std::string> blocks;
    const std::size_t from = page.find(".SH " + heading + "\n");
    const std::size_t to = page.find("\n.SH ", from + 1);
    for (std::size_t at = page.find(".nf\n.RS\n", from); at < to; at = page.find(".nf\n.RS\n", at)) {
        at += 8;
        const std::size_t end = page.find(".RE\n.fi\n", at);
        std::string block;
        for (std::size_t k = at; k < end; ++k)
            if (page[k] != '\\' || page[k + 1] != '-') block += page[k];
        blocks.push_back(block);
        at = end;
    }
    return blocks;
}

TEST(Manual, ListsEveryOperationWithItsOpcodeAndLength) {
    ASSERT_FALSE(page.empty());
    for (const OpInfo& op : opInfo) {
        if (op.opcode < 0) continue;
        // Halt has no length: nothing comes after it.
        const std::string name = std::to_string(op.opcode) + " " + std::string(op.name);
        const std::string entry = &op == &info(Op::halt)
                                      ? ".B " + name
                                      : ".BR \"" + name + "\" \", length " + std::to_string(op.params + 1) + "\"";
        EXPECT_NE(page.find("\n" + entry + "\n"), std::string::npos) << entry;
    }
}

TEST(Manual, ItsExamplePrintsWhatItSays) {
    const std::vector<std::string> blocks = blocksIn("EXAMPLE");
    ASSERT_EQ(blocks.size(), 3u);
    const std::string image = imageText(assemble(blocks[0]));
    EXPECT_EQ(image, blocks[1]);
    const std::string session = blocks[2];
    ASSERT_EQ(session.rfind("$ vmasm example.asm > input && vmnet\n", 0), 0u) << session;
    const RunResult r = runWithInput(image);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, session.substr(session.find('\n') + 1));
}

}  // namespace
