// vmasm: assembles a source file (or standard input) into image text on
// standard output, or with --listing, the source with the address of each
// line beside it.
//   vmasm [--listing] [source.asm]

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "asm.hpp"
#include "cli.hpp"

namespace {

constexpr const char* usage =
    "usage: vmasm [--listing] [SOURCE]\n"
    "Assembles SOURCE (default: standard input) and prints the image text:\n"
    "the words in decimal, separated by commas.\n"
    "  --listing  print the source with each line's address and words instead\n"
    "  --help     this text\n"
    "  --version  the version\n";

}  // namespace

int main(int argc, char** argv) {
    bool list = false;
    std::string path;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--help") return cli::writeOut(usage) ? 0 : cli::fail("vmasm", "cannot write output");
        if (arg == "--version") return cli::version("vmasm");
        if (arg == "--listing") {
            list = true;
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') return cli::fail("vmasm", "unknown option " + arg + " (see vmasm --help)");
        if (!path.empty()) return cli::fail("vmasm", "one source file at most (see vmasm --help)");
        path = arg;
    }
    std::string source;
    if (!path.empty()) {
        const std::optional<std::string> text = cli::readFile(path);
        if (!text) return cli::fail("vmasm", "cannot read " + path + ": " + std::strerror(errno));
        source = *text;
    } else {
        const std::optional<std::string> text = cli::readFile("/dev/stdin");
        if (!text) return cli::fail("vmasm", std::string("cannot read standard input: ") + std::strerror(errno));
        source = *text;
    }
    try {
        const Program program = assembleProgram(source);
        const std::string out = list ? listing(source, program) : imageText(program.words);
        if (!cli::writeOut(out)) return cli::fail("vmasm", std::string("cannot write output: ") + std::strerror(errno));
    } catch (const AsmError& e) {
        return cli::fail("vmasm", (path.empty() ? std::string() : path + ": ") + e.what());
    }
    return 0;
}
