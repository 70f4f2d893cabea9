// cli.hpp: what the companion programs share at their edges: reading a
// file whole, writing standard output with its failure seen, and the
// answers to --help and --version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The whole file; none, with errno set, when it cannot be opened or read
// (a directory included).
std::optional<std::string> readFile(const std::string& path);
// Writes all of `text` to standard output; false when a write fails (a
// full disk, a closed pipe).
bool writeOut(std::string_view text);
// One line on standard error, "PROGRAM: what", and status 1.
int fail(std::string_view program, const std::string& what);
// "PROGRAM VERSION" and status 0.
int version(std::string_view program);

}  // namespace cli
