// host.hpp: the cores this process may run on, and how many of them the
// host's other processes leave free, so that the engine (engine.hpp) takes
// only what the host gives.
//
// The kernel counts the threads runnable at this moment, on all its cores
// (the fourth field of its load file, "runnable/all"). Those that are not
// this process's are the others; spread evenly over the online cores, as
// the kernel spreads threads free to run anywhere, they keep that share of
// this process's cores busy. One reading is a moment: the engine keeps the
// least of the last few (Host::freeCores), because a passing thread only
// ever adds to the count, while a process that computes is in every one.
#pragma once

#include <array>
#include <string>

class Host {
public:
    // `loadFile` is the kernel's load file, or empty: then every core this
    // process may run on counts as free, whatever else runs.
    explicit Host(const std::string& loadFile);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The cores this process may run on (taskset), read now.
    static int affinityCores();
    // The cores this process may run on, as when it was made.
    int cores() const { return cores_; }
    // The cores of those others leave free, by a new reading, `ours` of the
    // runnable threads being this process's own; every core if the load
    // file cannot be read.
    int freeCores(int ours);

    // The runnable threads a load file's text gives, or -1 if it gives none.
    static int runnableIn(const char* text);

private:
    int cores_;
    int online_;
    int fd_ = -1;
    std::array<int, 4> others_{};  // the last readings of others' runnable threads
    unsigned readings_ = 0;
};
