// trace.hpp: the network told as it runs, for vmtrace: events as text lines
// or JSON Lines, a closing summary, a picture of the run as SVG and a page
// to explore it in a browser.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/network.hpp"

struct TraceOptions {
    std::set<int> machines;  // packet lines only from or to these; all if empty
    std::uint64_t firstTurn = 0, lastTurn = UINT64_MAX;  // event lines only in these turns
    bool json = false;
    bool summaryOnly = false;
    bool picture = false;  // keep what svg() draws
    bool page = false;     // keep what page() shows
};

// Counts every event and writes those the options let through to `out`, a
// line at a time, handing the lines on through `flush` after each event
// that wrote any.
class Trace : public Observer {
public:
    // `flush` is called with the text written so far, and should empty it.
    Trace(const TraceOptions& options, std::string& out, std::function<void(std::string&)> flush)
        : options_(options), out_(out), flush_(std::move(flush)) {}

    void booted() override;
    void idleTurn(std::uint64_t turn, int k) override;
    void packet(std::uint64_t turn, int from, int to, Word x, Word y) override;
    void monitorPacket(std::uint64_t turn, int from, Word x, Word y, bool printed) override;
    void wakeUp(std::uint64_t turn, Word x, Word y) override;
    void finalAnswer(std::uint64_t turn, Word y) override;
    // The network stopped with vmnet's report `line` (without "vmnet: ")
    // after `turn` turns.
    void failed(std::uint64_t turn, const std::string& line);
    // The run was stopped by signal `name` (SIGINT, SIGTERM) after `turn`
    // turns; `exact` when between two turns, not while a machine ran.
    void interrupted(std::uint64_t turn, const std::string& name, bool exact);

    // A machine's row in the summary. Its instructions and where it stands
    // are known only when the run stopped between turns.
    struct Row {
        std::optional<std::uint64_t> instructions;
        std::string state;  // "running", "waiting for input at 12", "halted at 7", ...
    };
    // The rows of the machines the network started, as they stand now.
    static std::vector<Row> rowsOf(Network& network);
    // The closing block: totals, then a row per machine in `rows` (those
    // started; unknown ones when the rows are not known).
    void summary(const std::vector<Row>& rows);
    void summary(Network& network) { summary(rowsOf(network)); }
    // Whether the boot completed.
    bool bootDone() const { return booted_; }
    // Router turns completed, as far as the events tell.
    std::uint64_t turns() const { return turns_; }

    struct Bin {  // for the picture: what happened in a stretch of turns
        std::uint64_t idle = 0, turns = 0;
        std::map<std::pair<int, int>, std::uint32_t> packets;  // (from, to) -> count; to 255 the monitor
        std::uint32_t wakeUps = 0;
    };
    // The picture of the run so far: 50 rows against turns, binned so that
    // the file stays small however long the run (picture.cpp).
    std::string svg() const;

    // The page of the run so far: one HTML file, scripts and styles within,
    // that draws the run and lets it be explored (page.cpp). Its data, as
    // compact JSON, is pageData(): the packets one by one up to
    // maxPagePackets, and beyond them counts per machine over stretches of
    // turns, as the picture's bins but finer.
    std::string page() const;
    std::string pageData() const;
    static constexpr std::size_t maxPagePackets = 50000;

private:
    bool inTurns(std::uint64_t turn) const { return turn >= options_.firstTurn && turn <= options_.lastTurn; }
    // Whether an event line of this turn is written at all.
    bool writes(std::uint64_t turn) const { return !options_.summaryOnly && inTurns(turn); }
    bool shows(int k) const { return options_.machines.empty() || options_.machines.count(k) != 0; }
    void flushIdle();
    void event(std::uint64_t turn, const std::string& text, const std::string& json);
    void handOn() {
        if (!out_.empty()) flush_(out_);
    }
    // The picture's bin for a turn; none when no picture is drawn.
    Bin* binFor(std::uint64_t turn);
    bool keepsEnd() const { return options_.picture || options_.page; }
    // What the page keeps of a packet (to 255 the monitor), an idle turn
    // and a wake-up.
    void pagePacket(std::uint64_t turn, int from, int to, Word x, Word y, bool printed);
    void pageIdle(std::uint64_t turn);
    void pageWakeUp(std::uint64_t turn);

    TraceOptions options_;
    std::string& out_;
    std::function<void(std::string&)> flush_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> idleRun_;  // idle turns not yet written
    bool booted_ = false;
    std::uint64_t turns_ = 0, idleTurns_ = 0, packets_ = 0, monitorPackets_ = 0, wakeUps_ = 0;
    std::array<std::uint64_t, Network::machines> sent_{}, received_{}, idleInputs_{};

    // For the picture: the values the monitor printed (the first of them,
    // with their turns), and how the run ended.
    static constexpr std::size_t maxLabels = 64;
    std::vector<std::pair<std::uint64_t, Word>> printed_;
    std::uint64_t printedCount_ = 0;
    std::optional<std::pair<std::uint64_t, Word>> final_;
    struct Failure {
        std::uint64_t turn = 0;
        int machine = -1;  // the machine the report names first, if any
        std::string line;
    };
    std::optional<Failure> failure_;
    struct Interruption {
        std::uint64_t turn = 0;  // the last turn completed
        std::string signal;
        bool betweenTurns = true;  // or in the next turn, a machine computing
    };
    std::optional<Interruption> interrupted_;
    // The picture's bins: each covers binTurns_ turns; when the run outgrows
    // them, neighbours merge and binTurns_ doubles.
    static constexpr std::size_t maxBins = 400;
    std::vector<Bin> bins_;
    std::uint64_t binTurns_ = 1;

    // For the page: the first packets, each as it came; bins of packets
    // sent per machine (the monitor's row last: packets to it), merged as
    // the picture's are; and the summary's rows, once written.
    struct Kept {
        std::uint64_t turn;
        int from, to;  // to 255 the monitor
        Word x, y;
        bool printed;
    };
    std::vector<Kept> kept_;
    struct PageBin {
        std::uint64_t turns = 0, idle = 0;
        std::uint32_t wakeUps = 0;
        std::array<std::uint32_t, Network::machines + 1> sent{};
    };
    PageBin* pageBinFor(std::uint64_t turn);
    static constexpr std::size_t maxPageBins = 2048;
    std::vector<PageBin> pageBins_;
    std::uint64_t pageBinTurns_ = 1;
    std::optional<std::vector<Row>> rows_;
};
