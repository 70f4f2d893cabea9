// vmtrace: runs the network exactly as vmnet does on the same image and
// tells what happens: packets, idle turns, the monitor, wake-ups and the
// end, as text or JSON Lines, with a closing summary, and optionally draws
// the run as an SVG picture.
//   vmtrace [--machine K]... [--turns A:B] [--json] [--summary] [--svg FILE] [FILE]

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <system_error>

#include "mem/budget.hpp"
#include "cli.hpp"
#include "image/image.hpp"
#include "net/network.hpp"
#include "trace.hpp"

namespace {

constexpr const char* usage =
    "usage: vmtrace [OPTIONS] [FILE]\n"
    "Runs the network on the image in FILE (default: input) exactly as vmnet does\n"
    "and tells what happens, ending with a summary.\n"
    "  --machine K   packet lines only from or to machine K (repeatable)\n"
    "  --turns A:B   event lines only for router turns A to B\n"
    "  --json        events as JSON Lines, one object per event\n"
    "  --summary     only the summary\n"
    "  --svg FILE    also draw the run as an SVG picture in FILE\n"
    "  --help        this text\n"
    "  --version     the version\n";

bool number(const std::string& s, std::uint64_t& value) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

int main(int argc, char** argv) {
    TraceOptions options;
    std::string path, svgPath;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        auto value = [&]() -> std::optional<std::string> {
            if (k + 1 >= argc) return std::nullopt;
            return std::string(argv[++k]);
        };
        if (arg == "--help") return cli::writeOut(usage) ? 0 : cli::fail("vmtrace", "cannot write output");
        if (arg == "--version") return cli::version("vmtrace");
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--summary") {
            options.summaryOnly = true;
        } else if (arg == "--machine") {
            const auto v = value();
            std::uint64_t m = 0;
            if (!v || !number(*v, m) || m >= std::uint64_t(Network::machines))
                return cli::fail("vmtrace", "--machine takes a machine from 0 to 49");
            options.machines.insert(int(m));
        } else if (arg == "--turns") {
            const auto v = value();
            const std::size_t colon = v ? v->find(':') : std::string::npos;
            if (colon == std::string::npos || !number(v->substr(0, colon), options.firstTurn) ||
                !number(v->substr(colon + 1), options.lastTurn) || options.firstTurn > options.lastTurn)
                return cli::fail("vmtrace", "--turns takes A:B, the first and last turn, A <= B");
        } else if (arg == "--svg") {
            const auto v = value();
            if (!v || v->empty()) return cli::fail("vmtrace", "--svg takes a file name");
            svgPath = *v;
            options.picture = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return cli::fail("vmtrace", "unknown option " + arg + " (see vmtrace --help)");
        } else {
            if (!path.empty()) return cli::fail("vmtrace", "one image file at most (see vmtrace --help)");
            path = arg;
        }
    }

    std::optional<Image> image;
    try {
        if (path.empty()) {
            image.emplace(loadImage());  // as vmnet reads it, with its reports
        } else {
            const std::optional<std::string> text = cli::readFile(path);
            if (!text) return cli::fail("vmtrace", "cannot read " + path + ": " + std::strerror(errno));
            image.emplace(buildImage(*text));
        }
    } catch (const std::system_error& e) {
        return cli::fail("vmnet", e.what());
    } catch (const std::bad_alloc&) {
        return cli::fail("vmnet", "out of memory while reading input");
    }

    std::string out;
    bool writable = true;
    auto flush = [&](std::string& text) {
        writable = writable && cli::writeOut(text);
        text.clear();
    };
    Trace trace(options, out, flush);
    budget::limit(budget::ofSystem());
    int status = 0;
    std::string failure;
    {
        Network network(*image, [](Word) {});
        network.observe(&trace);
        try {
            network.boot();
            network.route();
        } catch (const NetworkError& e) {
            failure = e.what();
        } catch (const std::bad_alloc&) {
            failure = "out of memory while routing";
        }
        if (!failure.empty()) {
            trace.failed(network.turns(), failure);
            status = 1;
        }
        trace.summary(network);
    }
    flush(out);
    if (!svgPath.empty()) {
        std::ofstream file(svgPath, std::ios::binary);
        file << trace.svg();
        if (!file.flush()) return cli::fail("vmtrace", "cannot write " + svgPath);
    }
    if (!failure.empty()) cli::fail("vmnet", failure);
    if (!writable) return cli::fail("vmtrace", "cannot write output");
    return status;
}
