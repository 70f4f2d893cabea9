// cli.hpp: what the companion programs share at their edges: their
// arguments, reading a file whole or in pieces, writing standard output
// with its failure seen, and the answers to --help and --version.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.hpp"

namespace cli {

// A command line, argument by argument. An argument that begins with '-'
// is an option, except "-" alone (standard input, as a file name) and
// every argument after "--", which are operands. An option's value is
// either joined to it, "--name=value", or the next argument.
class Args {
public:
    Args(int argc, char** argv);
    // Whether no argument is left.
    bool done();
    // Whether the next argument is an option.
    bool atOption();
    // The next argument: an option's name (without "=value"), or an operand.
    std::string next();
    // The value of the option just taken: the text after its '=', else the
    // next argument; none when there is neither.
    std::optional<std::string> value();
    // Whether the option just taken was given "=value" (an error for an
    // option that takes none).
    bool joined() const { return joined_.has_value(); }

private:
    void passEndOfOptions();

    std::vector<std::string> args_;
    std::size_t at_ = 0;
    bool operandsOnly_ = false;            // "--" has been passed
    std::optional<std::string> joined_;    // the value after '=' of the last option
};

// The name of the file `path` in messages: "standard input" for "-".
std::string displayName(const std::string& path);

// The whole file; none, with errno set, when it cannot be opened or read
// (a directory included).
std::optional<std::string> readFile(const std::string& path);
// The same, with "-" standing for standard input.
std::optional<std::string> readInput(const std::string& path);
// The file at `path` ("-": standard input) in pieces of at most
// `pieceBytes`, each handed to `take` as it is read; false, with errno set,
// when it cannot be opened or read (a directory included).
bool readPieces(const std::string& path, std::size_t pieceBytes, const std::function<void(std::string_view)>& take);
// The image in the file at `path` ("-": standard input), as vmnet's loader
// builds it, read in pieces of `pieceBytes` so that the text is never held
// whole; none, with errno set, when it cannot be opened or read. Throws
// std::bad_alloc when memory runs out.
std::optional<Image> readImage(const std::string& path, std::size_t pieceBytes = std::size_t(1) << 20);
// Writes all of `text` to standard output; false when a write fails (a
// full disk, a closed pipe).
bool writeOut(std::string_view text);
// One line on standard error, "PROGRAM: what", and status 1.
int fail(std::string_view program, const std::string& what);
// One line on standard error as it is (a located message such as
// "FILE:LINE: what"), and status 1.
int failLine(const std::string& line);
// "PROGRAM VERSION" and status 0.
int version(std::string_view program);

// The command line of a tool that takes one file at most and no option but
// --help and --version: sets `path` to the file, if one is given. Returns
// the status to exit with at once (after --help or --version; or after a
// usage error, `usageStatus`, its line naming the error and --help), or
// none to go on.
std::optional<int> oneFile(int argc, char** argv, std::string_view program, std::string_view usage, int usageStatus,
                           std::optional<std::string>& path);

}  // namespace cli
