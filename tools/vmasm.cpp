// vmasm: assembles a source file (or standard input) into image text on
// standard output, or with --listing, the source with the address of each
// line beside it. A fault in the source is told as "FILE:LINE: message".
//   vmasm [--listing] [SOURCE | -]

#include <cerrno>
#include <cstring>
#include <string>

#include "asm.hpp"
#include "cli.hpp"

namespace {

// Reads one assembly source whole, assembles it and prints either the image text or a listing.
// Arguments are settled first, then the source is read, and the output is built as one string
// before any of it is written, so a fault in the source leaves standard output empty. Each failure
// returns at once with the status its cli helper gives.
constexpr const char* usage =
    "usage: vmasm [--listing] [SOURCE]\n"
    "Assembles SOURCE (default, or -: standard input) and prints the image text:\n"
    "the words in decimal, separated by commas. A fault in the source is told as\n"
    "SOURCE:LINE: message (<stdin>:LINE: for standard input).\n"
    "  --listing  print the source with each line's address and words instead\n"
    "  --help     this text\n"
    "  --version  the version\n";

int usageError(const std::string& what) { return cli::fail("vmasm", what + " (see vmasm --help)"); }

}  // namespace

int main(int argc, char** argv) {
    bool list = false;
    std::optional<std::string> path;
    for (cli::Args args(argc, argv); !args.done();) {
        if (!args.atOption()) {
            // An option may stand before or after the source, but a second source is refused
            // rather than replacing the first.
            if (path) return usageError("one source file at most");
            path = args.next();
            continue;
        }
        const std::string option = args.next();
        if (option == "--help" || option == "--version" || option == "--listing") {
            if (args.joined()) return usageError(option + " takes no value");
            // Help and version end the program here, so later arguments are not looked at and no
            // source is read.
            if (option == "--help") return cli::writeOut(usage) ? 0 : cli::fail("vmasm", "cannot write output");
            if (option == "--version") return cli::version("vmasm");
            list = true;
            continue;
        }
        return usageError("unknown option " + option);
    }
    const std::string source = path.value_or("-");
    const std::optional<std::string> text = cli::readInput(source);
    if (!text) return cli::fail("vmasm", "cannot read " + cli::displayName(source) + ": " + std::strerror(errno));
    try {
        const Program program = assembleProgram(*text);
        // The listing needs the source text as well as the program, while the image text needs
        // only the words.
        const std::string out = list ? listing(*text, program) : imageText(program.words);
        if (!cli::writeOut(out)) return cli::fail("vmasm", std::string("cannot write output: ") + std::strerror(errno));
    } catch (const AsmError& e) {
        return cli::failLine(e.inFile(source == "-" ? "<stdin>" : source));
    }
    return 0;
}
