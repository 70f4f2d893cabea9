// trace.hpp: the network told as it runs, for vmtrace: events as text lines
// or JSON Lines, a closing summary, and a picture of the run as SVG.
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
};

// Counts every event and writes those the options let through to `out`,
// a line at a time (through `write`, which the caller flushes as it likes).
class Trace : public Observer {
public:
    // `flush` is called with the text written so far whenever it grows
    // large, and should empty it.
    Trace(const TraceOptions& options, std::string& out, std::function<void(std::string&)> flush)
        : options_(options), out_(out), flush_(std::move(flush)) {}

    void booted() override;
    void idleTurn(std::uint64_t turn, int k) override;
    void packet(std::uint64_t turn, int from, int to, Word x, Word y) override;
    void monitorPacket(std::uint64_t turn, int from, Word x, Word y, bool printed) override;
    void wakeUp(std::uint64_t turn, Word x, Word y) override;
    void finalAnswer(std::uint64_t turn, Word y) override;
    // The network stopped with vmnet's report `line` (without "vmnet: ").
    void failed(std::uint64_t turn, const std::string& line);
    // The closing block: totals, then a row per machine.
    void summary(Network& network);

    struct Bin {  // for the picture: what happened in a stretch of turns
        std::uint64_t idle = 0, turns = 0;
        std::map<std::pair<int, int>, std::uint32_t> packets;  // (from, to) -> count; to 255 the monitor
        std::uint32_t wakeUps = 0;
        bool final = false, failed = false;
    };
    // The picture of the run so far: 50 rows against turns, binned so that
    // the file stays small however long the run (picture.cpp).
    std::string svg() const;

private:
    bool inTurns(std::uint64_t turn) const { return turn >= options_.firstTurn && turn <= options_.lastTurn; }
    // Whether an event line of this turn is written at all.
    bool writes(std::uint64_t turn) const { return !options_.summaryOnly && inTurns(turn); }
    bool shows(int k) const { return options_.machines.empty() || options_.machines.count(k) != 0; }
    void flushIdle();
    void event(std::uint64_t turn, const std::string& text, const std::string& json);
    // The picture's bin for a turn; none when no picture is drawn.
    Bin* binFor(std::uint64_t turn);

    TraceOptions options_;
    std::string& out_;
    std::function<void(std::string&)> flush_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> idleRun_;  // idle turns not yet written
    std::uint64_t turns_ = 0, idleTurns_ = 0, packets_ = 0, monitorPackets_ = 0, wakeUps_ = 0;
    std::array<std::uint64_t, Network::machines> sent_{}, received_{}, idleInputs_{};
    // The picture's bins: each covers binTurns_ turns; when the run outgrows
    // them, neighbours merge and binTurns_ doubles.
    static constexpr std::size_t maxBins = 400;
    std::vector<Bin> bins_;
    std::uint64_t binTurns_ = 1;
};
