// vmdis: prints an image as source for vmasm, read by the same loader as
// vmnet's, so that `vmdis FILE > x.asm && vmasm x.asm` gives back the image
// text of FILE's words exactly. The file is read and the source written a
// piece at a time: beside the image's words it takes a byte for each.
//   vmdis [FILE]      (FILE defaults to "input")

#include <cerrno>
#include <cstring>
#include <string>

#include "cli.hpp"
#include "dis.hpp"
#include "image/image.hpp"

namespace {

constexpr const char* usage =
    "usage: vmdis [FILE]\n"
    "Prints the image in FILE (default: input) as assembly source for vmasm,\n"
    "one statement per line with its address in a comment.\n"
    "  --help     this text\n"
    "  --version  the version\n";

}  // namespace

int main(int argc, char** argv) {
    std::string path = "input";
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--help") return cli::writeOut(usage) ? 0 : cli::fail("vmdis", "cannot write output");
        if (arg == "--version") return cli::version("vmdis");
        if (arg.size() > 1 && arg[0] == '-') return cli::fail("vmdis", "unknown option " + arg + " (see vmdis --help)");
        if (k + 1 < argc) return cli::fail("vmdis", "one file at most (see vmdis --help)");
        path = arg;
    }
    try {
        const std::optional<Image> image = cli::readImage(path);
        if (!image) return cli::fail("vmdis", "cannot read " + path + ": " + std::strerror(errno));
        if (!disassemble({image->data(), image->size()}, [](std::string_view piece) { return cli::writeOut(piece); }))
            return cli::fail("vmdis", "cannot write output");
    } catch (const std::bad_alloc&) {
        return cli::fail("vmdis", "out of memory for " + path);
    }
    return 0;
}
