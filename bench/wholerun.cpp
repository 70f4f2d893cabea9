// wholerun: runs the built program on each benchmark image in a fresh
// directory, checks its output, and prints the best time of several runs,
// the work per unit and the peak resident memory.
//   wholerun [--scale S] [--repeat N] [name ...]
//   wholerun --write DIR [--scale S] [name ...]   writes DIR/NAME/input and
//   DIR/NAME/expected for each image instead, to time other builds on them
//   wholerun --list   prints the images' names, one a line

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "workloads.hpp"

namespace {

struct Measured {
    double seconds = 0;
    double peakMB = 0;
    std::string out;
    int status = -1;
};

Measured runIn(const std::string& dir) {
    int pipeFd[2];
    if (pipe(pipeFd) != 0) std::exit(2);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFd[1], STDOUT_FILENO);
        // The reports of the images that end with one are expected; the
        // exit status is checked.
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) dup2(devNull, STDERR_FILENO);
        close(pipeFd[0]);
        close(pipeFd[1]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl(VMNET_BIN, VMNET_BIN, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFd[1]);
    Measured m;
    char buf[4096];
    for (ssize_t got; (got = read(pipeFd[0], buf, sizeof buf)) > 0;) m.out.append(buf, std::size_t(got));
    close(pipeFd[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peakMB = double(usage.ru_maxrss) / 1024.0;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    double scale = 1;
    int repeat = 3;
    std::vector<std::string> names;
    std::string writeTo;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--list") {
            for (const std::string& name : workloadNames()) std::printf("%s\n", name.c_str());
            return 0;
        }
        if (arg == "--scale" && k + 1 < argc)
            scale = std::atof(argv[++k]);
        else if (arg == "--repeat" && k + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++k]));
        else if (arg == "--write" && k + 1 < argc)
            writeTo = argv[++k];
        else
            names.push_back(arg);
    }
    if (!writeTo.empty()) {
        for (const std::string& name : workloadNames()) {
            if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
            const Workload w = makeWorkload(name, scale);
            const std::filesystem::path at = std::filesystem::path(writeTo) / name;
            std::filesystem::create_directories(at);
            std::ofstream(at / "input", std::ios::binary) << w.input;
            std::ofstream(at / "expected", std::ios::binary) << w.expected;
        }
        return 0;
    }
    const std::string dir = (std::filesystem::temp_directory_path() / ("vmnet-bench-" + std::to_string(getpid())));
    std::filesystem::create_directories(dir);

    std::printf("%-9s %8s %14s %16s %10s  %s\n", "image", "seconds", "units", "per unit", "peak RSS", "what");
    bool ok = true;
    for (const std::string& name : workloadNames()) {
        if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
        Workload w = makeWorkload(name, scale);
        {
            std::ofstream file(dir + "/input", std::ios::binary);
            file << w.input;
        }
        // The child starts as a copy of this process, and its peak resident
        // size counts from there: give the text back first.
        std::string().swap(w.input);
        malloc_trim(0);
        Measured m = runIn(dir);
        for (int k = 1; k < repeat && m.status == w.status && m.out == w.expected; ++k) {
            const Measured again = runIn(dir);
            if (again.status != w.status || again.out != w.expected) {
                m = again;
                break;
            }
            m.seconds = std::min(m.seconds, again.seconds);
            m.peakMB = std::max(m.peakMB, again.peakMB);
        }
        const bool right = m.status == w.status && m.out == w.expected;
        ok = ok && right;
        char perUnit[64];
        if (w.unit == "MB")
            std::snprintf(perUnit, sizeof perUnit, "%.0f MB/s", w.units / m.seconds);
        else if (w.unit == "run")
            std::snprintf(perUnit, sizeof perUnit, "%.3f s", m.seconds / w.units);
        else
            std::snprintf(perUnit, sizeof perUnit, "%.2f ns/%s", m.seconds * 1e9 / w.units,
                          w.unit == "instruction" ? "ins" : w.unit.c_str());
        std::printf("%-9s %8.3f %14.4g %16s %7.1f MB  %s%s\n", w.name.c_str(), m.seconds, w.units, perUnit, m.peakMB,
                    w.what.c_str(), right ? "" : "  WRONG OUTPUT");
        if (!right) std::printf("  expected:\n%s  got (status %d):\n%s", w.expected.c_str(), m.status, m.out.c_str());
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
