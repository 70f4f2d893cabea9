// trace.cpp: writing the events and the summary (the picture is drawn in
// picture.cpp, the page made in page.cpp).

#include "trace.hpp"

#include <algorithm>
#include <cstdio>

namespace {

// Turns the network's events into running totals, event lines and a closing summary. The handlers
// for idle turns, packets and wake-ups first update the counters and any picture or page data, and
// only then test the options, so a filter narrows the lines but leaves the totals whole. Lines
// gather in out_ until handOn passes them on. Idle turns are held back in idleRun_ as one run,
// which event, failed, interrupted and summary flush before they write, keeping the output in turn
// order. Call summary last, since it also writes a run still pending.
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

// Where a machine stands, in the summary's words.
std::string stateOf(const Network::Stand& s) {
    // Only a stopped machine falls out of this switch, so s.stop is read in that case alone.
    switch (s.where) {
    case Network::Stand::running:
        return s.handed ? "running (took its input)" : "running";
    case Network::Stand::input:
        return "waiting for input at " + num(s.at);
    case Network::Stand::output:
        return "waiting to output at " + num(s.at);
    case Network::Stand::stopped:
        break;
    }
    const std::string at = num(s.stop.ip);
    switch (s.stop.why) {
    case Why::halted:
        return "halted at " + at;
    case Why::badOpcode:
        return "unknown opcode at " + at;
    case Why::onlyNoOps:
        return "only no-ops from " + at;
    case Why::endlessLoop:
        return "looping for ever at " + at;
    case Why::outOfMemory:
        return "out of memory at " + at;
    default:
        return "stopped at " + at;
    }
}

}  // namespace

// The pointer lasts only until the next call, which may resize or replace bins_. Callers use it at
// once and skip their counting when it is null.
Trace::Bin* Trace::binFor(std::uint64_t turn) {
    if (!options_.picture) return nullptr;  // nothing to draw, nothing kept
    // Turns count from 1, so turn 1 lands in bin 0.
    std::size_t at = std::size_t((turn - 1) / binTurns_);
    // With 400 bins of one turn, turn 401 gives index 400: the bins merge into 200, binTurns_
    // becomes 2 and the index is 200. It loops because a turn far ahead may need several
    // doublings.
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
        }
        bins_ = std::move(merged);
        binTurns_ *= 2;
        at = std::size_t((turn - 1) / binTurns_);
    }
    // Turns that were skipped get empty bins, so a bin's index always tells which turns it covers.
    if (bins_.size() <= at) bins_.resize(at + 1);
    return &bins_[at];
}

// The turn range and summaryOnly are tested here, so finalAnswer can call this without a test of
// its own. Both forms of the line are built by the caller, and one is dropped.
void Trace::event(std::uint64_t turn, const std::string& text, const std::string& json) {
    if (!writes(turn)) return;
    flushIdle();
    out_ += options_.json ? json : text;
    out_ += '\n';
    handOn();
}

void Trace::flushIdle() {
    if (!idleRun_) return;
    // The pair is copied before the reset, so first and last stay valid after it. Nothing is
    // handed on here; that is left to the caller.
    const auto [first, last] = *idleRun_;
    idleRun_.reset();
    if (options_.json)
        out_ += "{\"event\":\"idle\",\"first\":" + num(first) + ",\"last\":" + num(last) + "}\n";
    else if (first == last)
        out_ += "turn " + num(first) + ": idle\n";
    else
        out_ += "turns " + num(first) + "-" + num(last) + ": idle\n";
}

void Trace::booted() {
    booted_ = true;
    if (options_.summaryOnly) return;
    out_ += options_.json ? "{\"event\":\"boot\",\"machines\":50}\n"
                          : "boot: machines 0 to 49 took their addresses and -1\n";
    handOn();
}

void Trace::idleTurn(std::uint64_t turn, int k) {
    turns_ = turn;
    ++idleTurns_;
    ++idleInputs_[std::size_t(k)];
    if (Bin* bin = binFor(turn)) {
        ++bin->turns;
        ++bin->idle;
    }
    if (options_.page) pageIdle(turn);
    if (!writes(turn)) return;
    // A run that merely grows writes nothing. Idle turns 5, 6 and 7 followed by a packet line in
    // turn 8 come out as "turns 5-7: idle" just before it.
    if (idleRun_ && idleRun_->second + 1 == turn)
        idleRun_->second = turn;
    else {
        // A gap arises when the turn between had a packet that the machine filter hid: with idle
        // turns 5 and 7, turn 5 is written now and a new run starts at 7.
        flushIdle();
        idleRun_ = {turn, turn};
        handOn();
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
    if (options_.page) pagePacket(turn, from, to, x, y, false);
    // One end of the packet on the list is enough for it to be shown. A hidden packet leaves the
    // pending idle run unflushed.
    if (!writes(turn) || (!shows(from) && !shows(to))) return;
    event(turn, "turn " + num(turn) + ": packet " + num(from) + " -> " + num(to) + " X=" + num(x) + " Y=" + num(y),
          "{\"event\":\"packet\",\"turn\":" + num(turn) + ",\"from\":" + num(from) + ",\"to\":" + num(to) +
              ",\"x\":" + num(x) + ",\"y\":" + num(y) + "}");
}

void Trace::monitorPacket(std::uint64_t turn, int from, Word x, Word y, bool printed) {
    turns_ = turn;
    // Counted apart from packets_, so the two totals don't overlap. received_ stays untouched, as
    // it has slots for machines only.
    ++monitorPackets_;
    ++sent_[std::size_t(from)];
    if (Bin* bin = binFor(turn)) {
        ++bin->turns;
        ++bin->packets[{from, int(Network::monitor)}];
    }
    if (options_.page) pagePacket(turn, from, int(Network::monitor), x, y, printed);
    if (printed && keepsEnd()) {
        // The list stops at maxLabels, but the count goes on, so it still tells how many values
        // were printed in all.
        if (printed_.size() < maxLabels) printed_.push_back({turn, y});
        ++printedCount_;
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
    // Adds no turn to the bin, unlike a packet or an idle turn.
    if (Bin* bin = binFor(turn)) ++bin->wakeUps;
    if (options_.page) pageWakeUp(turn);
    if (!writes(turn)) return;
    event(turn, "turn " + num(turn) + ": the network is idle; the monitor wakes machine 0 with X=" + num(x) +
                    " Y=" + num(y),
          "{\"event\":\"wake\",\"turn\":" + num(turn) + ",\"x\":" + num(x) + ",\"y\":" + num(y) + "}");
}

void Trace::finalAnswer(std::uint64_t turn, Word y) {
    turns_ = turn;
    final_ = {turn, y};
    event(turn, "turn " + num(turn) + ": the same Y twice in a row: the final answer is " + num(y),
          "{\"event\":\"final\",\"turn\":" + num(turn) + ",\"y\":" + num(y) + "}");
}

void Trace::failed(std::uint64_t turn, const std::string& line) {
    // The machine stays -1 unless the report begins with "machine" and a number in range; the
    // range test keeps other numbers out.
    Failure f{turn, -1, line};
    int k = 0;
    if (std::sscanf(line.c_str(), "machine %d ", &k) == 1 && k >= 0 && k < Network::machines) f.machine = k;
    failure_ = f;
    turns_ = turn;  // the turn it failed in counts
    // Unlike the event lines, this one ignores the turn range, so the reason for the end is told
    // even outside it. Turn 0 means the boot had not finished.
    if (options_.summaryOnly) return;
    flushIdle();
    out_ += options_.json ? "{\"event\":\"error\",\"turn\":" + num(turn) + ",\"message\":" + quoted("vmnet: " + line) + "}\n"
            : turn == 0   ? "boot: vmnet: " + line + "\n"
                          : "turn " + num(turn) + ": vmnet: " + line + "\n";
    handOn();
}

void Trace::interrupted(std::uint64_t turn, const std::string& name, bool exact) {
    interrupted_ = Interruption{turn, name, exact};
    turns_ = turn;
    if (options_.summaryOnly) return;
    flushIdle();
    // turn is the last one completed, so a stop inside a machine's run belongs to the next: 7
    // gives "in turn 8".
    const std::string where = exact ? "after turn " + num(turn) : "in turn " + num(turn + 1) + ", a machine running";
    out_ += options_.json ? "{\"event\":\"interrupted\",\"turn\":" + num(turn) + ",\"signal\":" + quoted(name) +
                                ",\"between_turns\":" + (exact ? "true" : "false") + "}\n"
                          : "interrupted by " + name + " " + where + "\n";
    handOn();
}

// A row's index is its machine's number, which summary relies on to find the matching counters.
std::vector<Trace::Row> Trace::rowsOf(Network& network) {
    std::vector<Row> rows;
    for (int k = 0; k < network.started(); ++k) {
        const Network::Stand stand = network.stand(k);
        // An input the machine was handed counts as done, as it is for the
        // network (both boot inputs among them), before the machine runs on.
        rows.push_back({network.machine(k).steps() + (stand.handed ? 1 : 0), stateOf(stand)});
    }
    return rows;
}

void Trace::summary(const std::vector<Row>& rows) {
    flushIdle();
    if (options_.page) rows_ = rows;
    std::uint64_t instructions = 0;
    // One unknown row makes the whole sum unknown, since a partial sum would pass for the total.
    // With no rows at all it stays true and the total is 0.
    bool allKnown = true;
    for (const Row& row : rows) {
        instructions += row.instructions.value_or(0);
        allKnown = allKnown && row.instructions.has_value();
    }
    const std::string total = allKnown ? num(instructions) : std::string(options_.json ? "null" : "unknown");
    if (options_.json) {
        out_ += "{\"event\":\"summary\",\"turns\":" + num(turns_) + ",\"idle_turns\":" + num(idleTurns_) +
                ",\"packets\":" + num(packets_) + ",\"monitor_packets\":" + num(monitorPackets_) +
                ",\"wake_ups\":" + num(wakeUps_) + ",\"instructions\":" + total +
                ",\"started\":" + num(int(rows.size())) + ",\"machines\":[";
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const Row& row = rows[k];
            out_ += std::string(k ? "," : "") + "{\"machine\":" + num(std::uint64_t(k)) + ",\"instructions\":" +
                    (row.instructions ? num(*row.instructions) : "null") + ",\"sent\":" + num(sent_[k]) +
                    ",\"received\":" + num(received_[k]) + ",\"idle_inputs\":" + num(idleInputs_[k]) +
                    ",\"state\":" + quoted(row.state) + "}";
        }
        out_ += "]}\n";
        handOn();
        return;
    }
    out_ += "turns: " + num(turns_) + "\n";
    out_ += "idle turns: " + num(idleTurns_) + "\n";
    out_ += "packets: " + num(packets_) + "\n";
    out_ += "monitor packets: " + num(monitorPackets_) + "\n";
    out_ += "wake-ups: " + num(wakeUps_) + "\n";
    out_ += "instructions: " + total + "\n";
    // Appears only when the boot ended before every machine was started.
    if (rows.size() < std::size_t(Network::machines))
        out_ += "machines started: " + num(int(rows.size())) + " of " + num(Network::machines) + "\n";
    char row[200];
    std::snprintf(row, sizeof row, "%-8s %20s %12s %12s %12s  %s\n", "machine", "instructions", "sent", "received",
                  "idle inputs", "state");
    out_ += row;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // An unknown count shows as "?" here and as null in the JSON form.
        const std::string count = rows[k].instructions ? num(*rows[k].instructions) : "?";
        std::snprintf(row, sizeof row, "%-8zu %20s %12llu %12llu %12llu  %s\n", k, count.c_str(),
                      static_cast<unsigned long long>(sent_[k]), static_cast<unsigned long long>(received_[k]),
                      static_cast<unsigned long long>(idleInputs_[k]), rows[k].state.c_str());
        out_ += row;
    }
    handOn();
}
