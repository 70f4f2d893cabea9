// trace.cpp: writing the events, the summary and the picture.

#include "trace.hpp"

#include <algorithm>
#include <cstdio>

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }
std::string num(Word v) { return std::to_string(v); }
std::string num(int v) { return std::to_string(v); }

// A string as a JSON string.
std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            q += buf;
            continue;
        }
        q += c;
    }
    return q + "\"";
}

}  // namespace

Trace::Bin* Trace::binFor(std::uint64_t turn) {
    if (!options_.picture) return nullptr;  // nothing to draw, nothing kept
    std::size_t at = std::size_t((turn - 1) / binTurns_);
    while (at >= maxBins) {
        // Merge neighbours: each bin now covers twice the turns.
        std::vector<Bin> merged((bins_.size() + 1) / 2);
        for (std::size_t k = 0; k < bins_.size(); ++k) {
            Bin& into = merged[k / 2];
            const Bin& from = bins_[k];
            into.idle += from.idle;
            into.turns += from.turns;
            for (const auto& [pair, count] : from.packets) into.packets[pair] += count;
            into.wakeUps += from.wakeUps;
            into.final = into.final || from.final;
            into.failed = into.failed || from.failed;
        }
        bins_ = std::move(merged);
        binTurns_ *= 2;
        at = std::size_t((turn - 1) / binTurns_);
    }
    if (bins_.size() <= at) bins_.resize(at + 1);
    return &bins_[at];
}

void Trace::event(std::uint64_t turn, const std::string& text, const std::string& json) {
    if (!writes(turn)) return;
    flushIdle();
    out_ += options_.json ? json : text;
    out_ += '\n';
    if (out_.size() >= (1u << 16)) flush_(out_);
}

void Trace::flushIdle() {
    if (!idleRun_) return;
    const auto [first, last] = *idleRun_;
    idleRun_.reset();
    if (options_.json)
        out_ += "{\"event\":\"idle\",\"first\":" + num(first) + ",\"last\":" + num(last) + "}\n";
    else if (first == last)
        out_ += "turn " + num(first) + ": idle\n";
    else
        out_ += "turns " + num(first) + "\u2013" + num(last) + ": idle\n";
}

void Trace::booted() {
    if (options_.summaryOnly) return;
    out_ += options_.json ? "{\"event\":\"boot\",\"machines\":50}\n"
                          : "boot: machines 0 to 49 took their addresses and -1\n";
}

void Trace::idleTurn(std::uint64_t turn, int k) {
    turns_ = turn;
    ++idleTurns_;
    ++idleInputs_[std::size_t(k)];
    if (Bin* bin = binFor(turn)) {
        ++bin->turns;
        ++bin->idle;
    }
    if (!writes(turn)) return;
    if (idleRun_ && idleRun_->second + 1 == turn)
        idleRun_->second = turn;
    else {
        flushIdle();
        idleRun_ = {turn, turn};
    }
}

void Trace::packet(std::uint64_t turn, int from, int to, Word x, Word y) {
    turns_ = turn;
    ++packets_;
    ++sent_[std::size_t(from)];
    ++received_[std::size_t(to)];
    if (Bin* bin = binFor(turn)) {
        ++bin->turns;
        ++bin->packets[{from, to}];
    }
    if (!writes(turn) || (!shows(from) && !shows(to))) return;
    event(turn, "turn " + num(turn) + ": packet " + num(from) + " -> " + num(to) + " X=" + num(x) + " Y=" + num(y),
          "{\"event\":\"packet\",\"turn\":" + num(turn) + ",\"from\":" + num(from) + ",\"to\":" + num(to) +
              ",\"x\":" + num(x) + ",\"y\":" + num(y) + "}");
}

void Trace::monitorPacket(std::uint64_t turn, int from, Word x, Word y, bool printed) {
    turns_ = turn;
    ++monitorPackets_;
    ++sent_[std::size_t(from)];
    if (Bin* bin = binFor(turn)) {
        ++bin->turns;
        ++bin->packets[{from, int(Network::monitor)}];
    }
    if (!writes(turn) || !shows(from)) return;
    event(turn,
          "turn " + num(turn) + ": packet " + num(from) + " -> monitor X=" + num(x) + " Y=" + num(y) +
              (printed ? ", Y printed" : ", stored"),
          "{\"event\":\"monitor\",\"turn\":" + num(turn) + ",\"from\":" + num(from) + ",\"x\":" + num(x) +
              ",\"y\":" + num(y) + ",\"printed\":" + (printed ? "true" : "false") + "}");
}

void Trace::wakeUp(std::uint64_t turn, Word x, Word y) {
    turns_ = turn;
    ++wakeUps_;
    if (Bin* bin = binFor(turn)) ++bin->wakeUps;
    if (!writes(turn)) return;
    event(turn, "turn " + num(turn) + ": the network is idle; the monitor wakes machine 0 with X=" + num(x) +
                    " Y=" + num(y),
          "{\"event\":\"wake\",\"turn\":" + num(turn) + ",\"x\":" + num(x) + ",\"y\":" + num(y) + "}");
}

void Trace::finalAnswer(std::uint64_t turn, Word y) {
    turns_ = turn;
    if (Bin* bin = binFor(turn)) bin->final = true;
    event(turn, "turn " + num(turn) + ": the same Y twice in a row: the final answer is " + num(y),
          "{\"event\":\"final\",\"turn\":" + num(turn) + ",\"y\":" + num(y) + "}");
}

void Trace::failed(std::uint64_t turn, const std::string& line) {
    if (Bin* bin = turn > 0 ? binFor(turn) : nullptr) bin->failed = true;
    if (options_.summaryOnly) return;
    flushIdle();
    out_ += options_.json ? "{\"event\":\"error\",\"turn\":" + num(turn) + ",\"message\":" + quoted("vmnet: " + line) + "}\n"
                          : "turn " + num(turn) + ": vmnet: " + line + "\n";
}

void Trace::summary(Network& network) {
    flushIdle();
    std::uint64_t instructions = 0;
    for (int k = 0; k < Network::machines; ++k) instructions += network.machine(k).steps();
    const std::uint64_t turns = network.turns();
    if (options_.json) {
        out_ += "{\"event\":\"summary\",\"turns\":" + num(turns) + ",\"idle turns\":" + num(idleTurns_) +
                ",\"packets\":" + num(packets_) + ",\"monitor packets\":" + num(monitorPackets_) +
                ",\"wake-ups\":" + num(wakeUps_) + ",\"instructions\":" + num(instructions) + ",\"machines\":[";
        for (int k = 0; k < Network::machines; ++k) {
            const auto i = std::size_t(k);
            out_ += std::string(k ? "," : "") + "{\"machine\":" + num(k) + ",\"instructions\":" +
                    num(network.machine(k).steps()) + ",\"sent\":" + num(sent_[i]) + ",\"received\":" +
                    num(received_[i]) + ",\"idle inputs\":" + num(idleInputs_[i]) + "}";
        }
        out_ += "]}\n";
        return;
    }
    out_ += "turns: " + num(turns) + "\n";
    out_ += "idle turns: " + num(idleTurns_) + "\n";
    out_ += "packets: " + num(packets_) + "\n";
    out_ += "monitor packets: " + num(monitorPackets_) + "\n";
    out_ += "wake-ups: " + num(wakeUps_) + "\n";
    out_ += "instructions: " + num(instructions) + "\n";
    char row[160];
    std::snprintf(row, sizeof row, "%-8s %20s %12s %12s %12s\n", "machine", "instructions", "sent", "received",
                  "idle inputs");
    out_ += row;
    for (int k = 0; k < Network::machines; ++k) {
        const auto i = std::size_t(k);
        std::snprintf(row, sizeof row, "%-8d %20llu %12llu %12llu %12llu\n", k,
                      static_cast<unsigned long long>(network.machine(k).steps()),
                      static_cast<unsigned long long>(sent_[i]), static_cast<unsigned long long>(received_[i]),
                      static_cast<unsigned long long>(idleInputs_[i]));
        out_ += row;
    }
}

std::string Trace::svg() const {
    // Rows: machines 0 to 49 from the top, then the monitor. Columns: bins.
    constexpr int left = 70, top = 40, rowHeight = 12, plotWidth = 1200;
    const int rows = Network::machines + 1;
    const int width = left + plotWidth + 20;
    // The columns share the width; each is a bin of binTurns_ turns.
    const double binWidth = double(plotWidth) / double(std::max<std::size_t>(bins_.size(), 1));
    auto at = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", v);
        return std::string(buf);
    };
    const int height = top + rows * rowHeight + 70;
    auto rowY = [&](int k) { return top + (k == int(Network::monitor) ? Network::machines : k) * rowHeight + rowHeight / 2; };
    std::string s;
    s.reserve(1 << 20);
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
         "\" viewBox=\"0 0 " + num(width) + " " + num(height) + "\" font-family=\"sans-serif\" font-size=\"9\" shape-rendering=\"crispEdges\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s += "<text x=\"" + num(left) + "\" y=\"16\" font-size=\"12\">vmnet run: " + num(turns_) + " turns, " +
         num(binTurns_) + " per column; grey: idle turns, lines: packets, red: wake-ups</text>\n";
    for (int k = 0; k < rows; ++k) {
        const int y = top + k * rowHeight;
        if (k % 2 == 0)
            s += "<rect x=\"" + num(left) + "\" y=\"" + num(y) + "\" width=\"" + num(plotWidth) +
                 "\" height=\"" + num(rowHeight) + "\" fill=\"#f4f6fa\"/>\n";
        if (k % 5 == 0 || k == Network::machines)
            s += "<text x=\"" + num(left - 6) + "\" y=\"" + num(y + rowHeight - 3) + "\" text-anchor=\"end\">" +
                 (k == Network::machines ? std::string("monitor") : "machine " + num(k)) + "</text>\n";
    }
    for (std::size_t b = 0; b < bins_.size(); ++b) {
        const Bin& bin = bins_[b];
        const double x = left + double(b) * binWidth;
        if (bin.turns > 0 && bin.idle > 0) {
            // Idle stretches: a grey band over every row, as dark as the share of idle turns.
            const double share = double(bin.idle) / double(bin.turns);
            char opacity[16];
            std::snprintf(opacity, sizeof opacity, "%.2f", 0.1 + 0.5 * share);
            s += "<rect x=\"" + at(x) + "\" y=\"" + num(top) + "\" width=\"" + at(binWidth + 0.05) + "\" height=\"" +
                 num(rows * rowHeight) + "\" fill=\"#888\" fill-opacity=\"" + opacity + "\"/>\n";
        }
        // The busiest pairs of the bin, so that the file stays small.
        std::vector<std::pair<std::uint32_t, std::pair<int, int>>> pairs;
        for (const auto& [pair, count] : bin.packets) pairs.push_back({count, pair});
        std::sort(pairs.rbegin(), pairs.rend());
        if (pairs.size() > 40) pairs.resize(40);
        for (const auto& [count, pair] : pairs) {
            const bool toMonitor = pair.second == int(Network::monitor);
            s += "<line x1=\"" + at(x) + "\" y1=\"" + num(rowY(pair.first)) + "\" x2=\"" + at(x + binWidth) +
                 "\" y2=\"" + num(rowY(pair.second)) + "\" stroke=\"" + (toMonitor ? "#d08000" : "#1f5fbf") +
                 "\" stroke-width=\"1\"/>\n";
        }
        if (bin.wakeUps > 0)
            s += "<circle cx=\"" + at(x + binWidth / 2) + "\" cy=\"" + num(rowY(0)) + "\" r=\"3\" fill=\"#d02020\"/>\n";
        if (bin.final || bin.failed)
            s += "<line x1=\"" + at(x + binWidth) + "\" y1=\"" + num(top - 4) + "\" x2=\"" + at(x + binWidth) +
                 "\" y2=\"" + num(top + rows * rowHeight + 4) + "\" stroke=\"" + (bin.failed ? "#d02020" : "#108010") +
                 "\" stroke-width=\"2\"/>\n<text x=\"" + at(x + binWidth) + "\" y=\"" + num(top - 6) +
                 "\" text-anchor=\"end\">" +
                 (bin.failed ? "stopped" : "final answer") + "</text>\n";
    }
    // The turn axis.
    const int axisY = top + rows * rowHeight + 14;
    const std::uint64_t shown = std::max<std::uint64_t>(bins_.size(), 1) * binTurns_;
    for (int t = 0; t <= 4; ++t) {
        const int x = left + t * plotWidth / 4;
        s += "<text x=\"" + num(x) + "\" y=\"" + num(axisY) + "\" text-anchor=\"" +
             (t == 0 ? "start" : t == 4 ? "end" : "middle") + "\">turn " +
             num(std::uint64_t(t) * shown / 4) + "</text>\n";
    }
    s += "</svg>\n";
    return s;
}
