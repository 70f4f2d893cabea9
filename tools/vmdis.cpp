// vmdis: prints an image as source for vmasm, read by the same loader as
// vmnet's, so that `vmdis FILE > x.asm && vmasm x.asm` gives back the image
// text of FILE's words exactly. The file is read and the source written a
// piece at a time: beside the image's words it takes a byte for each.
//   vmdis [FILE | -]      (FILE defaults to "input")

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "cli.hpp"
#include "dis.hpp"
#include "image/image.hpp"

namespace {

constexpr const char* usage =
    "usage: vmdis [FILE]\n"
    "Prints the image in FILE (default: input; -: standard input) as assembly\n"
    "source for vmasm, one statement per line with its address in a comment.\n"
    "  --help     this text\n"
    "  --version  the version\n";

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> path;
    if (const std::optional<int> status = cli::oneFile(argc, argv, "vmdis", usage, 1, path)) return *status;
    const std::string file = path.value_or("input");
    try {
        const std::optional<Image> image = cli::readImage(file);
        if (!image) return cli::fail("vmdis", "cannot read " + cli::displayName(file) + ": " + std::strerror(errno));
        if (!disassemble({image->data(), image->size()}, [](std::string_view piece) { return cli::writeOut(piece); }))
            return cli::fail("vmdis", "cannot write output");
    } catch (const std::bad_alloc&) {
        return cli::fail("vmdis", "out of memory for " + cli::displayName(file));
    }
    return 0;
}
