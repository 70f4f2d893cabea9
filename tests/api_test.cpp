// The public library (include/vmnet/vmnet.hpp) against the units it wraps:
// the same images, lines, turns, events and reports as the router itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/network.hpp"
#include "support.hpp"
#include "vmnet/vmnet.hpp"

namespace {

// The library's image of `text`, and the same text's image built directly.
TEST(Library, ImagesHoldTheWordsTheBuilderGives) {
    // The byte order mark stands in a literal of its own because a hex escape takes every hex
    // digit after it: written together, \xbf5 would be read as one escape. The other texts try an
    // empty image, blanks and a newline around words, a word that is no number, and a number too
    // large for 64 bits.
    const std::string texts[] = {"99", "", " 1,2,3\n", "1, 2,x,-7", "\xef\xbb\xbf" "5,6", "99999999999999999999,-4"};
    for (const std::string& text : texts) {
        const vmnet::Image image = vmnet::Image::fromText(text);
        const ::Image direct = buildImage(text);
        // The sizes must agree before the loop, which runs to the direct image's size and indexes
        // the library's image with the same k.
        ASSERT_EQ(image.size(), direct.size()) << text;
        for (std::size_t k = 0; k < direct.size(); ++k) EXPECT_EQ(image[k], direct[k]) << text << " word " << k;
    }
}

TEST(Library, ReadsAnImageFromAPathAndNamesAPathItCannotRead) {
    const std::filesystem::path ring = std::filesystem::path(VMNET_EXAMPLES) / "ring" / "input";
    const vmnet::Image image = vmnet::Image::fromFile(ring);
    const ::Image direct = buildImage(readFile(ring));
    // The size and the last word stand for the whole file here; the test above compares word by
    // word.
    ASSERT_EQ(image.size(), direct.size());
    EXPECT_EQ(image[image.size() - 1], direct[direct.size() - 1]);

    const std::string missing = "/nonexistent/vmnet/input";
    // A try block in place of EXPECT_THROW, because the caught error is itself examined: its kind,
    // its text and its exit status.
    try {
        vmnet::Image::fromFile(missing);
        ADD_FAILURE() << "no error for " << missing;
    } catch (const vmnet::Error& e) {
        EXPECT_EQ(e.kind(), vmnet::Error::Kind::input);
        // The end of the report is the system's own text for a missing file, so the path must be
        // one that does not exist, not merely one that may not be read.
        EXPECT_EQ(e.report(), "vmnet: cannot read " + missing + ": No such file or directory");
        EXPECT_EQ(e.exitStatus(), 1);
    }
}

// Every event, as one line of text, from either observer.
struct Events {
    // Kept in the order of the calls, so comparing two of these compares the order of events as
    // well as their contents.
    std::vector<std::string> lines;
    void add(std::string line) { lines.push_back(std::move(line)); }
};
// Unsigned counts such as turns go through n and signed words through w; an int machine number
// widens to Word without loss.
std::string n(std::uint64_t v) { return std::to_string(v); }
std::string w(Word v) { return std::to_string(v); }

// Writes each event as a line; Base is the public observer or the router's
// own, whose calls are the same.
template <class Base>
class Recorder : public Base {
public:
    // Only a reference is kept, so the Events must outlive the recorder.
    explicit Recorder(Events& events) : e(events) {}
    void booted() override { e.add("booted"); }
    void idleTurn(std::uint64_t t, int k) override { e.add("idle " + n(t) + " " + w(k)); }
    void packet(std::uint64_t t, int from, int to, Word x, Word y) override {
        e.add("packet " + n(t) + " " + w(from) + " " + w(to) + " " + w(x) + " " + w(y));
    }
    // The flag adds a word only when it is true, so two runs that differ in nothing but whether
    // the packet was printed still give different lines.
    void monitorPacket(std::uint64_t t, int from, Word x, Word y, bool printed) override {
        e.add("monitor " + n(t) + " " + w(from) + " " + w(x) + " " + w(y) + (printed ? " printed" : ""));
    }
    void wakeUp(std::uint64_t t, Word x, Word y) override { e.add("wake " + n(t) + " " + w(x) + " " + w(y)); }
    void finalAnswer(std::uint64_t t, Word y) override { e.add("final " + n(t) + " " + w(y)); }
    Events& e;
};
using PublicRecorder = Recorder<vmnet::Observer>;
using DirectRecorder = Recorder<::Observer>;

// A run through the library: its lines, its report if any, its turns.
struct LibraryRun {
    std::vector<Word> lines;
    std::string report;
    std::uint64_t turns = 0;
    Events events;
};

LibraryRun runLibrary(const std::string& text, const vmnet::Options& options = {}, bool observed = false) {
    LibraryRun run;
    const vmnet::Image image = vmnet::Image::fromText(text);
    vmnet::Network network(image, [&](Word y) { run.lines.push_back(y); }, options);
    PublicRecorder recorder(run.events);
    // The observer has to be set before the run, since a network that has ended refuses one.
    if (observed) network.observe(recorder);
    try {
        const Word answer = network.run();
        EXPECT_FALSE(run.lines.empty());
        // The expectation above does not leave the function when it fails, and back() on an empty
        // vector is undefined, so the check is made again here.
        if (!run.lines.empty()) {
            EXPECT_EQ(answer, run.lines.back());
        }
    } catch (const vmnet::Error& e) {
        // A run that ends in a report arrives here. The lines given before it stay in run.lines
        // and are compared as well.
        EXPECT_EQ(e.kind(), vmnet::Error::Kind::network);
        EXPECT_EQ(e.exitStatus(), 1);
        run.report = e.report();
    }
    // Read after the try block, so that the turns are recorded for both kinds of ending.
    run.turns = network.turns();
    return run;
}

// Images that end with a final value, and images that end in a report.
std::vector<std::pair<std::string, std::string>> images() {
    std::vector<std::pair<std::string, std::string>> all;
    for (const char* name : {"ring", "chatter", "quiet"})
        all.emplace_back(name, readFile(std::string(VMNET_EXAMPLES) + "/" + name + "/input"));
    all.emplace_back("a halt during boot", "99");
    // Two inputs (opcode 3) both go into cell 100, past the five words of the image. The next word
    // is 1099, whose last two digits, 99, are the halt.
    all.emplace_back("a halt on machine 0's turn", "3,100,3,100,1099");
    // A packet is three outputs, the destination, X and Y, so machine 3 sends X = 1 and Y = 2 to
    // address 77.
    all.emplace_back("a packet for no machine",
                     imageText(assemble(perMachine({{3, "out #77\nout #1\nout #2"}}))));
    return all;
}

TEST(Library, RunsAsTheRouterDoesWithAnyOptions) {
    vmnet::Options serial, plain;
    // With no workers, and then with the three shortcuts off, the results must be those of the
    // default options: the options may change how a run is carried out, never what it gives.
    serial.workers = 0;
    plain.compiled = false;
    plain.portsAhead = false;
    plain.skipQuiet = false;
    for (const auto& [what, text] : images()) {
        const NetResult direct = runNetwork(buildImage(text));
        // The library puts its name before the router's message; a run without an error must leave
        // the report empty, not a bare prefix.
        const std::string report = direct.error.empty() ? "" : "vmnet: " + direct.error;
        for (const vmnet::Options& options : {vmnet::Options{}, serial, plain}) {
            const LibraryRun run = runLibrary(text, options);
            EXPECT_EQ(run.lines, direct.lines) << what;
            EXPECT_EQ(run.report, report) << what;
            EXPECT_EQ(run.turns, direct.turns) << what;
        }
    }
}

TEST(Library, TellsItsObserverWhatTheRouterTellsOne) {
    std::set<std::string> kinds;
    for (const auto& [what, text] : images()) {
        Events direct;
        DirectRecorder recorder(direct);
        const ::Image image = buildImage(text);
        ::Network network(image, [](Word) {});
        network.observe(&recorder);
        // Some of the images end in a report, which is thrown. The events up to that point are
        // what is compared, so the error itself is dropped.
        try {
            network.boot();
            network.route();
        } catch (const NetworkError&) {
        }
        const LibraryRun run = runLibrary(text, {}, true);
        EXPECT_EQ(run.events.lines, direct.lines) << what;
        // The kind is the text up to the first space. "booted" has none: find gives npos, and
        // substr then takes the whole line.
        for (const std::string& line : direct.lines) kinds.insert(line.substr(0, line.find(' ')));
    }
    // Between them the images give every kind of event.
    EXPECT_EQ(kinds, (std::set<std::string>{"booted", "idle", "packet", "monitor", "wake", "final"}));
}

TEST(Library, ARunCutAtTurnLimitsGoesOnWhereItStopped) {
    const std::string text = readFile(std::string(VMNET_EXAMPLES) + "/chatter/input");
    const NetResult whole = runNetwork(buildImage(text));
    ASSERT_GT(whole.turns, 10u);
    std::vector<Word> lines;
    const vmnet::Image image = vmnet::Image::fromText(text);
    vmnet::Network network(image, [&](Word y) { lines.push_back(y); });
    std::optional<Word> answer;
    std::uint64_t limit = 0, stops = 0;
    while (!answer) {
        // The limit is a total counted from the network's start, not an allowance for one call, so
        // it must grow each time. For a run of 700 turns the step is 101: the calls at 101, 202,
        // up to 606 stop, six in all, and the one at 707 reaches the end.
        limit += whole.turns / 7 + 1;
        answer = network.run(limit);
        // An empty answer means that the limit cut the run, which must then have stopped at
        // exactly that turn.
        if (!answer) {
            EXPECT_EQ(network.turns(), limit);
            ++stops;
        }
    }
    EXPECT_GE(stops, 6u);
    EXPECT_EQ(lines, whole.lines);
    // The loop ends only once answer holds a value, so it can be read here without a check.
    EXPECT_EQ(*answer, whole.lines.back());
    EXPECT_EQ(network.turns(), whole.turns);
    EXPECT_THROW(network.run(), std::logic_error);
}

TEST(Library, AnEndedNetworkRefusesToRunAgainOrBeObserved) {
    const vmnet::Image image = vmnet::Image::fromText("99");
    vmnet::Network network(image, [](Word) {});
    EXPECT_THROW(network.run(), vmnet::Error);
    // The first call throws the report of the halt. That ends the network as a final answer would,
    // so the second call is a misuse, told apart by its exception type, and does not give the
    // report again.
    EXPECT_THROW(network.run(), std::logic_error);
    Events events;
    PublicRecorder recorder(events);
    EXPECT_THROW(network.observe(recorder), std::logic_error);
}

}  // namespace
