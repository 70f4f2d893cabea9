// trace.cpp: writing the events and the summary (the picture is drawn in
// picture.cpp).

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
