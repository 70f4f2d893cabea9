// page.cpp: what Trace keeps for the page vmtrace --html writes, the page's
// data as compact JSON, and the page itself: HTML, CSS and a script that
// draws the run on a canvas, zooms and pans over turns, and tells about a
// packet or a machine on demand.

#include "page.hpp"

#include <algorithm>
#include <cstdio>

#include "trace.hpp"

namespace {

// Turns the counts a Trace has gathered during a run into one self-contained HTML page. While the
// network runs, each packet, idle turn and wake-up is added to a bin of turns, and the first
// packets are also kept whole, so memory stays bounded however long the run is. Afterwards
// pageData() writes the bins, the kept packets and the outcome as one JSON object, and page() puts
// that object into the page text in place of its marker. The script in that text reads the object
// by key and by position, so the writer and the script have to change together.
std::string num(std::uint64_t v) { return std::to_string(v); }
// The overloads take exactly these two types. An argument of another integer type, such as a
// size_t on a platform where that is not std::uint64_t itself, fits both equally well and the call
// is ambiguous, which is why callers cast sizes before passing them.
std::string num(int v) { return std::to_string(v); }

// A word as JSON: a number where a script's numbers hold it exactly, a
// string of its digits beyond.
std::string word(Word v) {
    // The largest integer up to which a double, the only number JSON.parse yields, holds each
    // integer exactly: 2^53 - 1 = 9007199254740991.
    constexpr Word exact = (Word(1) << 53) - 1;
    std::string s = std::to_string(v);
    // Both signs need the test, since a Word can be negative. 9007199254740991 goes out bare,
    // while 9007199254740992 goes out as "9007199254740992" in quotes. The digits need no
    // escaping, and the script only joins X and Y into text, so it can take either form.
    if (v < -exact || v > exact) {
        s.insert(s.begin(), '"');
        s += '"';
    }
    return s;
}

// The page: `@DATA@` stands for the run's data.
extern const char* const pageText;

}  // namespace

// Returns the text as a quoted JSON string that can also stand inside an HTML script element.
// Beyond what JSON demands, it escapes the angle brackets and the ampersand: a report containing a
// closing script tag would otherwise end the data element early and leave the page with broken
// JSON. JSON.parse turns the escapes back into the same characters.
std::string page::jsonString(const std::string& text) {
    std::string q = "\"";
    for (const char c : text) {
        // Where char is signed, a byte of 0x80 or more is negative and would pass the test for
        // control characters below. Through unsigned char, the bytes of a UTF-8 sequence go on
        // unchanged to the last branch.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            q += '\\';
            // A quote or a backslash keeps its own character behind the added backslash.
            q += c;
        } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            q += buf;
        } else {
            q += c;
        }
    }
    return q + "\"";
}

// Puts the data in the page without checking or escaping it, so the caller has to pass JSON whose
// strings went through jsonString().
std::string page::html(const std::string& data) {
    const std::string text = pageText;
    // The marker is looked for in the page text alone, before the data is joined in, so the same
    // characters inside a run's report are left as they are. The page text has to keep the marker
    // exactly once, since only the first is replaced.
    const std::size_t at = text.find("@DATA@");
    // The 6 is the length of the marker: the text goes on right behind its closing at sign.
    return text.substr(0, at) + data + text.substr(at + 6);
}

// Finds the bin that counts the given turn, widening or adding bins as needed. Bin k covers turns
// k * pageBinTurns_ + 1 to (k + 1) * pageBinTurns_, and there are never more than maxPageBins of
// them. The pointer points into pageBins_, so it holds only until the next call, which may replace
// or resize the vector; the callers use it at once.
Trace::PageBin* Trace::pageBinFor(std::uint64_t turn) {
    // Turns count from 1, bins from 0. With four turns to a bin, turns 1 to 4 fall in bin 0 and
    // turn 9 in bin (9 - 1) / 4 = 2. Turn 0 is taken as turn 1, because 0 - 1 would wrap around to
    // a huge index.
    std::size_t at = std::size_t((std::max<std::uint64_t>(turn, 1) - 1) / pageBinTurns_);
    while (at >= maxPageBins) {
        // Merge neighbours: each bin now covers twice the turns.
        std::vector<PageBin> merged((pageBins_.size() + 1) / 2);
        // Bins 0 and 1 go into 0, bins 2 and 3 into 1, and so on. With an odd number of bins the
        // last one is carried over alone, which is why the new size is rounded up: five bins
        // become three. The sums rely on the new bins starting at zero.
        for (std::size_t k = 0; k < pageBins_.size(); ++k) {
            PageBin& into = merged[k / 2];
            const PageBin& from = pageBins_[k];
            into.turns += from.turns;
            into.idle += from.idle;
            into.wakeUps += from.wakeUps;
            // The row of packets to the monitor is one of these entries too and is merged along
            // with the machines' rows.
            for (std::size_t m = 0; m < into.sent.size(); ++m) into.sent[m] += from.sent[m];
        }
        // The bins, their width and the index have to change together, as the index means nothing
        // for another width. One merge may not be enough when a turn lies far ahead: if the limit
        // were 256 bins, turn 1000 at one turn a bin would have index 999, then 499, then 249,
        // after two merges. Turn 0 never gets here, its index being 0, so turn - 1 cannot wrap.
        pageBins_ = std::move(merged);
        pageBinTurns_ *= 2;
        at = std::size_t((turn - 1) / pageBinTurns_);
    }
    // Adds the bin, and with it empty bins for any turns that were skipped, so that a position in
    // the vector always tells the turns. The loop above has brought the index below the limit, so
    // the vector cannot outgrow it.
    if (pageBins_.size() <= at) pageBins_.resize(at + 1);
    return &pageBins_[at];
}

// Counts a packet in the bin of its turn and, while there is room, keeps it whole. Every packet
// reaches the bins, also those past the limit, and from the bins the page draws the part of the
// run it has no single packets for.
void Trace::pagePacket(std::uint64_t turn, int from, int to, Word x, Word y, bool printed) {
    PageBin* bin = pageBinFor(turn);
    ++bin->turns;
    // A packet to the monitor counts in the extra row behind the machines and not in its sender's
    // row. Each packet thus stands in exactly one row, and the sum over a bin's rows is the bin's
    // number of packets.
    ++bin->sent[to == int(Network::monitor) ? std::size_t(Network::machines) : std::size_t(from)];
    // It is the first packets that are kept, not a sample, so the kept ones form an unbroken start
    // of the run in the order they came. The page depends on that: it searches them by turn with a
    // binary search and treats the last kept turn as the border between single packets and bins.
    if (kept_.size() < maxPagePackets) kept_.push_back({turn, from, to, x, y, printed});
}

// An idle turn counts among the bin's turns as well, so that the page can shade a bin by the idle
// share of the turns it saw.
void Trace::pageIdle(std::uint64_t turn) {
    PageBin* bin = pageBinFor(turn);
    ++bin->turns;
    ++bin->idle;
}

// A wake-up adds nothing to the bin's turns: it is counted beside them, and counting it as a turn
// would make the idle share too small.
void Trace::pageWakeUp(std::uint64_t turn) { ++pageBinFor(turn)->wakeUps; }

// Writes everything the page knows as one JSON object, without spaces or line breaks. It changes
// nothing in the Trace. The keys, the order of the numbers within each array and the use of null
// are what the page's script expects; a value moved or left out shows up as a wrong number in the
// page, not as an error here.
std::string Trace::pageData() const {
    std::string s;
    // A first megabyte saves regrowing the string many times while small pieces are appended. It
    // is no limit.
    s.reserve(1 << 20);
    // Packets between machines and packets to the monitor are counted apart but kept in one list,
    // so only their sum can be compared with the size of that list.
    const std::uint64_t all = packets_ + monitorPackets_;
    s += "{\"turns\":" + num(turns_) + ",\"idleTurns\":" + num(idleTurns_) + ",\"wakeUps\":" + num(wakeUps_) +
         ",\"booted\":" + (booted_ ? "true" : "false");
    // Bins: each covers binTurns turns, from turn 1 on.
    s += ",\"binTurns\":" + num(pageBinTurns_);
    // Writes one array with a value for each bin, in bin order. The name is written as it is,
    // without escaping, so it has to be a plain key. The arrays written this way and the rows of
    // packets sent all have pageBins_.size() entries, and the script indexes them with the same
    // bin number, taking their length from the first.
    auto series = [&](const char* name, auto value) {
        s += ",\"" + std::string(name) + "\":[";
        for (std::size_t b = 0; b < pageBins_.size(); ++b) {
            if (b) s += ',';
            s += num(std::uint64_t(value(pageBins_[b])));
        }
        s += "]";
    };
    // The turns a bin has really seen, which may be fewer than its width, above all in the last
    // bin. The script divides the idle turns by this number: 3 idle turns out of 4 seen is a share
    // of three quarters, even if the bin could hold 64 turns.
    series("binTurnsSeen", [](const PageBin& b) { return b.turns; });
    series("idle", [](const PageBin& b) { return b.idle; });
    series("wake", [](const PageBin& b) { return b.wakeUps; });
    s += ",\"sent\":[";  // a row per machine, the monitor's last: packets sent in each bin
    // The bound is inclusive, as the monitor's row follows the machines'. The script has these
    // numbers written out, 50 machines and 51 rows, and has to be changed along with
    // Network::machines.
    for (std::size_t m = 0; m <= std::size_t(Network::machines); ++m) {
        s += m ? ",[" : "[";
        for (std::size_t b = 0; b < pageBins_.size(); ++b) {
            if (b) s += ',';
            s += num(std::uint64_t(pageBins_[b].sent[m]));
        }
        s += "]";
    }
    s += "]";
    // The packets kept, five numbers each: the turn (after the previous
    // packet's), from, to (255 the monitor, Y printed; 256 the monitor, Y
    // stored), X and Y.
    s += ",\"packetCount\":" + num(all) + ",\"packetsKept\":" + num(std::uint64_t(kept_.size())) +
         ",\"keptThrough\":" + num(kept_.size() == all ? turns_ : kept_.empty() ? 0 : kept_.back().turn) +
         ",\"packets\":[";
    // Turns are written as differences, which keeps the numbers short in a long run: packets in
    // turns 3, 4 and 9 are written with 3, 1 and 5. The script adds them up again from 0. The
    // subtraction is unsigned, so the packets have to be in order of turn.
    std::uint64_t previous = 0;
    for (std::size_t k = 0; k < kept_.size(); ++k) {
        const Kept& p = kept_[k];
        // The codes 255 and 256 fold the printed flag into the destination, so a packet needs no
        // sixth number. They lie beyond the machines' numbers and cannot be taken for one. The
        // script turns both back into 255 and reads the flag from the difference.
        const int to = p.to == int(Network::monitor) ? (p.printed ? 255 : 256) : p.to;
        if (k) s += ',';
        // The script steps through this flat array five entries at a time, so each packet has to
        // write exactly five, in this order. X and Y go through word() because they may be too
        // large for a script's number; a quoted one is still a single entry.
        s += num(p.turn - previous) + "," + num(p.from) + "," + num(to) + "," + word(p.x) + "," +
             word(p.y);
        // Has to follow the line that writes the difference, or each difference would be 0.
        previous = p.turn;
    }
    s += "]";
    // A machine's counts: sent, received, idle inputs, instructions (null if
    // not known) and where it stands (null if not known).
    s += ",\"started\":" + (rows_ ? num(int(rows_->size())) : std::string("null")) + ",\"machines\":[";
    for (std::size_t k = 0; k < std::size_t(Network::machines); ++k) {
        // Null in two cases: no rows were given at all, or this machine lies beyond the last row.
        // The counts of packets do not depend on it, so the array always has an entry for each
        // machine, as the script looks machines up by number.
        const Row* row = rows_ && k < rows_->size() ? &(*rows_)[k] : nullptr;
        // The script takes these five values apart by position. The instruction count may be
        // missing even where there is a row, so it has a test of its own; the page then shows it
        // as unknown.
        s += (k ? ",[" : "[") + num(sent_[k]) + "," + num(received_[k]) + "," + num(idleInputs_[k]) + "," +
             (row && row->instructions ? num(*row->instructions) : "null") + "," +
             (row ? page::jsonString(row->state) : "null") + "]";
    }
    // Each value printed, with its turn before it. The script draws a mark for each pair on the
    // monitor's row and lists them above the plot.
    s += "],\"printed\":[";
    for (std::size_t k = 0; k < printed_.size(); ++k)
        s += (k ? ",[" : "[") + num(printed_[k].first) + "," + word(printed_[k].second) + "]";
    // The total may be larger than the number of pairs just written; the page then says that it
    // shows only the first ones.
    s += "],\"printedCount\":" + num(printedCount_);
    // The turn of the final answer and the answer itself, or null. The script looks for a failure
    // first, then an interruption, then this, when it words the outcome.
    s += ",\"final\":" + (final_ ? "[" + num(final_->first) + "," + word(final_->second) + "]" : std::string("null"));
    // The report gets the prefix "vmnet: " for display, and the script cuts the same prefix off
    // for the page's title, so the two spellings have to agree. Turn 0 is shown as a failure
    // during boot. A negative machine means that none is marked; otherwise the page crosses its
    // row and picks it at the start, unless the address asks for another.
    s += ",\"failure\":" + (failure_ ? "{\"turn\":" + num(failure_->turn) + ",\"machine\":" + num(failure_->machine) +
                                           ",\"report\":" + page::jsonString("vmnet: " + failure_->line) + "}"
                                     : std::string("null"));
    // With betweenTurns true the page says the run stopped after this many turns; otherwise it
    // names the turn after, as the one under way. With turn 12 that reads "after 12 turns" or "in
    // turn 13".
    s += ",\"interrupted\":" +
         (interrupted_ ? "{\"turn\":" + num(interrupted_->turn) + ",\"signal\":" + page::jsonString(interrupted_->signal) +
                             ",\"betweenTurns\":" + (interrupted_->betweenTurns ? "true" : "false") + "}"
                       : std::string("null"));
    s += "}";
    return s;
}

// Builds the whole document anew on each call, so it shows the counts as they stand at that
// moment.
std::string Trace::page() const { return page::html(pageData()); }

namespace {

// The delimiter PAGE lets the script contain a parenthesis followed by a quote without ending the
// literal. The script draws up to 4000 kept packets in view as lines and more than that as density
// in two-pixel columns; past keptThrough it draws the bins. A turn t spans t - 1 to t on the axis,
// so #turns=100-300 in the address sets the view from 99 to 300. Ticks are 1, 2 or 5 times a power
// of ten, at most eight steps to a view: 1000 turns get a tick every 200.
const char* const pageText = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vmnet run</title>
<style>
body { font: 13px/1.4 sans-serif; margin: 14px 18px; color: #222; background: #fff; }
h1 { font-size: 17px; margin: 0 0 4px; }
#outcome { font-size: 14px; margin: 2px 0; }
#answer { font-weight: bold; color: #108010; }
#report { font: 13px monospace; color: #b01010; background: #fdf0f0; padding: 4px 8px; margin: 4px 0; white-space: pre-wrap; }
#printed { color: #8a5200; margin: 2px 0; max-height: 3.2em; overflow: auto; }
#note { color: #555; margin: 2px 0; font-size: 12px; }
#controls { margin: 8px 0 4px; display: flex; gap: 6px; align-items: center; flex-wrap: wrap; }
#controls button { font-size: 13px; min-width: 30px; padding: 2px 8px; cursor: pointer; }
#range { margin-left: 10px; font-variant-numeric: tabular-nums; }
#hint { color: #777; font-size: 12px; margin-left: auto; }
#wrap { position: relative; border: 1px solid #ccd; user-select: none; }
#plot { display: block; width: 100%; cursor: grab; }
#plot.dragging { cursor: grabbing; }
#tip { position: absolute; pointer-events: none; background: rgba(255,255,255,.95); border: 1px solid #888;
       padding: 3px 6px; font-size: 12px; display: none; white-space: nowrap; box-shadow: 1px 1px 3px rgba(0,0,0,.2); }
#panels { display: flex; gap: 16px; margin-top: 8px; }
#panels > div { flex: 1; border: 1px solid #dde; padding: 6px 10px; background: #fafbfd; min-height: 3.2em; }
#panels h2 { font-size: 13px; margin: 0 0 3px; }
#counts table { border-collapse: collapse; }
#counts td { padding: 0 12px 0 0; }
#counts td:nth-child(2) { text-align: right; font-variant-numeric: tabular-nums; }
#legend { margin-top: 8px; display: flex; flex-wrap: wrap; gap: 4px 18px; font-size: 12px; color: #333; }
#legend span.sw { display: inline-block; width: 14px; height: 9px; margin-right: 5px; vertical-align: -1px; }
</style>
</head>
<body>
<h1 id="title">vmnet run</h1>
<div id="outcome"></div>
<div id="printed"></div>
<div id="note"></div>
<div id="controls">
  <button id="zoomIn" title="zoom in">+</button>
  <button id="zoomOut" title="zoom out">&minus;</button>
  <button id="left" title="earlier turns">&larr;</button>
  <button id="right" title="later turns">&rarr;</button>
  <button id="whole" title="the whole run">whole run</button>
  <label>machine <select id="machine"><option value="">none</option></select></label>
  <span id="range"></span>
  <span id="hint">wheel or + &minus;: zoom &middot; drag or arrows: pan &middot; click a row: pick its machine &middot; click a packet: keep its details</span>
</div>
<div id="wrap"><canvas id="plot"></canvas><div id="tip"></div></div>
<div id="panels">
  <div id="packet"><h2>Packet</h2><span id="packetText">Hover over a packet or click it.</span></div>
  <div id="counts"><h2>Machine</h2><span>Pick a machine: click its row or choose it above.</span></div>
</div>
<div id="legend"></div>
<script id="data" type="application/json">@DATA@</script>
<script>
"use strict";
(function () {
const D = JSON.parse(document.getElementById("data").textContent);
const MACHINES = 50, ROWS = 51, MONITOR_ROW = 50;
const LEFT = 78, RIGHT = 16, TOP = 26, ROW_H = 12, AXIS = 34;
const BLUE = "#1f5fbf", ORANGE = "#d08000", RED = "#d02020", GREEN = "#108010", BROWN = "#a05000";
const LINES_AT_MOST = 4000;  // packets drawn one by one at most; beyond, their density
const T = Math.max(D.turns, 1);
const $ = (id) => document.getElementById(id);
const fmt = (n) => typeof n === "number" ? n.toLocaleString("en-US") : String(n);

// The packets kept, unpacked: turn, from, to (255 the monitor), X, Y, whether Y was printed.
const P = [];
for (let k = 0, turn = 0; k < D.packets.length; k += 5) {
  turn += D.packets[k];
  const to = D.packets[k + 2];
  P.push({ i: P.length, turn, from: D.packets[k + 1], to: to >= 255 ? 255 : to,
           x: D.packets[k + 3], y: D.packets[k + 4], printed: to === 255 });
}
const allKept = D.packetsKept === D.packetCount;
const nBins = D.binTurnsSeen.length;
let densest = 1;
for (const row of D.sent) for (const c of row) if (c > densest) densest = c;

// How the run ended, the values printed, and what the page keeps.
const reason = (line) => { const cut = line.indexOf(" while the router was "); return cut < 0 ? line : line.slice(0, cut); };
let title = "vmnet run: " + fmt(D.turns) + " turns";
const outcome = $("outcome");
if (D.failure) {
  const what = reason(D.failure.report.replace(/^vmnet: /, ""));
  title = D.failure.turn === 0 ? "vmnet run failed during boot: " + what
                               : "vmnet run failed in turn " + fmt(D.failure.turn) + ": " + what;
  const pre = document.createElement("pre");
  pre.id = "report";
  pre.textContent = D.failure.report;
  outcome.appendChild(pre);
} else if (D.interrupted) {
  const i = D.interrupted;
  title = "vmnet run interrupted by " + i.signal +
          (i.betweenTurns ? " after " + fmt(i.turn) + " turns" : " in turn " + fmt(i.turn + 1) + ", a machine computing");
  outcome.textContent = "No final answer: the run was stopped.";
} else if (D.final) {
  title += ", final answer " + D.final[1];
  outcome.append("The final answer: ");
  const a = document.createElement("span");
  a.id = "answer";
  a.textContent = String(D.final[1]);
  outcome.append(a, " (the same Y twice in a row, in turn " + fmt(D.final[0]) + ")");
} else {
  outcome.textContent = "The run has no final answer.";
}
$("title").textContent = title;
document.title = title;
if (D.printed.length) {
  $("printed").textContent = "Printed: " + D.printed.map((p) => p[1] + " (turn " + fmt(p[0]) + ")").join(", ") +
    (D.printedCount > D.printed.length ? " \u2026 the first " + D.printed.length + " of " + fmt(D.printedCount) + " values" : "");
}
$("note").textContent = (allKept
  ? "All " + fmt(D.packetCount) + " packets are kept one by one."
  : "The first " + fmt(D.packetsKept) + " of " + fmt(D.packetCount) + " packets are kept one by one, up to turn " +
    fmt(D.keptThrough) + "; beyond, the page has the packets each machine sent per " + fmt(D.binTurns) + " turns.") +
  " " + fmt(D.idleTurns) + (D.idleTurns === 1 ? " idle turn, " : " idle turns, ") + fmt(D.wakeUps) +
  (D.wakeUps === 1 ? " wake-up." : " wake-ups.");

// The machine selector.
const select = $("machine");
for (let k = 0; k < MACHINES; ++k) {
  const o = document.createElement("option");
  o.value = String(k);
  o.textContent = String(k);
  select.appendChild(o);
}

// The view: turns v0 to v1 (a turn t spans t-1 to t).
let v0 = 0, v1 = T, picked = -1, hover = null, pinned = null, drawnPackets = [];
// What the density drawn last counts: columns of the kept packets (their
// counts per row) up to keptX, the bins from binsX on.
let columns = null, keptX = 0, binsX = Infinity;
const canvas = $("plot"), ctx = canvas.getContext("2d"), tip = $("tip");
let W = 800;
const H = TOP + ROWS * ROW_H + AXIS;
const plotW = () => W - LEFT - RIGHT;
const xOf = (t) => LEFT + (t - v0) / (v1 - v0) * plotW();
const turnAt = (x) => v0 + (x - LEFT) / plotW() * (v1 - v0);
const rowY = (k) => TOP + (k === 255 ? MONITOR_ROW : k) * ROW_H + ROW_H / 2;

function setView(a, b) {
  const minSpan = Math.min(T, 8);
  let span = Math.max(Math.min(b - a, T), minSpan);
  a = Math.max(0, Math.min(a, T - span));
  v0 = a;
  v1 = a + span;
  draw();
}
function zoom(factor, at) {
  const t = at === undefined ? (v0 + v1) / 2 : at;
  setView(t - (t - v0) * factor, t + (v1 - t) * factor);
}

function niceStep(span) {
  let step = 1;
  for (;;) {
    for (const m of [1, 2, 5]) if (span / (step * m) <= 8) return step * m;
    step *= 10;
  }
}
function roundTurn(t) {
  const scaled = (v, unit, s) => (v % unit === 0 ? String(v / unit) : (v / unit).toFixed(1)) + s;
  if (t >= 1e6 && t % 1e5 === 0) return scaled(t, 1e6, "M");
  if (t >= 1000 && t % 100 === 0) return scaled(t, 1000, "k");
  return String(t);
}
// The first kept packet at or after turn t.
function firstPacketFrom(t) {
  let lo = 0, hi = P.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (P[mid].turn < t) lo = mid + 1; else hi = mid; }
  return lo;
}

function draw() {
  const dpr = window.devicePixelRatio || 1;
  W = Math.max(400, canvas.parentElement.clientWidth);
  canvas.width = W * dpr;
  canvas.height = H * dpr;
  canvas.style.height = H + "px";
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, W, H);
  ctx.font = "10px sans-serif";
  const pw = plotW(), bottom = TOP + ROWS * ROW_H;
  // Rows, their stripes and labels; the picked machine's row stands out.
  for (let k = 0; k < ROWS; ++k) {
    const y = TOP + k * ROW_H;
    if (k === picked) { ctx.fillStyle = "#ffe9a8"; ctx.fillRect(0, y, W, ROW_H); }
    else if (k % 2 === 0) { ctx.fillStyle = "#f4f6fa"; ctx.fillRect(LEFT, y, pw, ROW_H); }
    if (k % 5 === 0 || k === MONITOR_ROW || k === picked) {
      ctx.fillStyle = k === picked ? "#000" : "#444";
      ctx.textAlign = "right";
      ctx.fillText(k === MONITOR_ROW ? "monitor" : "machine " + k, LEFT - 6, y + ROW_H - 2);
    }
  }
  ctx.save();
  ctx.beginPath();
  ctx.rect(LEFT, TOP - 20, pw, bottom - TOP + 22);
  ctx.clip();
  // Idle turns: grey over every row, as dark as their share of the bin
  // (of eight levels), each run of bins at one level one band.
  const b0 = Math.max(0, Math.floor(v0 / D.binTurns)), b1 = Math.min(nBins, Math.ceil(v1 / D.binTurns));
  const binX = (b) => Math.round(xOf(b * D.binTurns));
  const idleLevel = (b) => D.idle[b] ? 1 + Math.floor(7 * D.idle[b] / Math.max(D.binTurnsSeen[b], 1)) : 0;
  for (let b = b0; b < b1;) {
    const l = idleLevel(b);
    let e = b + 1;
    while (e < b1 && idleLevel(e) === l) ++e;
    if (l) {
      ctx.fillStyle = "rgba(136,136,136," + (0.06 + 0.24 * l / 8).toFixed(3) + ")";
      ctx.fillRect(binX(b), TOP, Math.max(binX(e) - binX(b), 1), ROWS * ROW_H);
    }
    b = e;
  }
  // Packets: up to the last turn kept one by one, from the packets kept:
  // each drawn where the view holds few, else each machine's density of
  // packets sent, in columns of two pixels; beyond, from the bins.
  drawnPackets = [];
  columns = null;
  binsX = Infinity;
  const keptEnd = allKept ? T : D.keptThrough;
  const from = firstPacketFrom(Math.floor(v0) + 1), to = firstPacketFrom(Math.min(Math.ceil(v1), keptEnd) + 1);
  const modes = [];
  const density = (row, n, most, x, w) => {
    // Darker for more, on a log scale, continuously: neighbouring columns
    // with nearly the same counts look the same.
    ctx.fillStyle = row === MONITOR_ROW ? ORANGE : BLUE;
    ctx.globalAlpha = (0.15 + 0.85 * Math.log1p(n) / Math.log1p(most)) * (picked >= 0 && row !== picked ? 0.35 : 1);
    ctx.fillRect(x, TOP + row * ROW_H + 1, w, ROW_H - 2);
  };
  if (v0 < keptEnd && to - from <= LINES_AT_MOST) {
    modes.push("packets");
    const dim = picked >= 0;
    for (let k = from; k < to; ++k) {
      const p = P[k];
      const mine = dim && (p.from === picked || p.to === picked);
      const xa = xOf(p.turn - 1), xb = Math.max(xOf(p.turn), xa + 1);
      ctx.strokeStyle = p.to === 255 ? ORANGE : BLUE;
      ctx.globalAlpha = dim && !mine ? 0.3 : 1;
      ctx.lineWidth = mine || (pinned && pinned.i === p.i) || (hover && hover.i === p.i) ? 2.5 : 1;
      ctx.beginPath();
      ctx.moveTo(xa, rowY(p.from));
      ctx.lineTo(xb, rowY(p.to));
      ctx.stroke();
      drawnPackets.push({ p, xa, ya: rowY(p.from), xb, yb: rowY(p.to) });
    }
  } else if (v0 < keptEnd) {
    modes.push("density of the packets kept");
    const cols = Math.ceil(pw / 2), counts = Array.from({ length: ROWS }, () => new Uint32Array(cols));
    columns = counts;
    keptX = Math.min(LEFT + pw, xOf(keptEnd));
    let most = 1;
    for (let k = from; k < to; ++k) {
      const p = P[k];
      const c = Math.min(cols - 1, Math.max(0, Math.floor((xOf(p.turn - 0.5) - LEFT) / 2)));
      const row = p.to === 255 ? MONITOR_ROW : p.from;
      if (++counts[row][c] > most) most = counts[row][c];
    }
    // Runs of columns with the same count make one rectangle.
    for (let row = 0; row < ROWS; ++row)
      for (let c = 0; c < cols;) {
        const n = counts[row][c];
        let e = c + 1;
        while (e < cols && counts[row][e] === n) ++e;
        if (n) density(row, n, most, LEFT + 2 * c, 2 * (e - c));
        c = e;
      }
  }
  if (v1 > keptEnd) {
    // From the bins, from the one that holds the first turn not kept.
    modes.push("density per " + fmt(D.binTurns) + " turns" + (v0 < keptEnd ? " beyond turn " + fmt(keptEnd) : ""));
    const first = Math.max(b0, Math.floor(keptEnd / D.binTurns));
    const startX = Math.max(Math.round(xOf(keptEnd)), LEFT);
    binsX = startX;
    for (let row = 0; row < ROWS; ++row)
      for (let b = first; b < b1;) {
        const n = D.sent[row][b];
        let e = b + 1;
        while (e < b1 && D.sent[row][e] === n) ++e;
        const x = Math.max(binX(b), startX);
        if (n) density(row, n, densest, x, Math.max(binX(e) - x, 1));
        b = e;
      }
    if (v0 < keptEnd) {
      // Where the packets kept one by one end.
      ctx.globalAlpha = 1;
      ctx.strokeStyle = "#555";
      ctx.lineWidth = 1;
      ctx.setLineDash([2, 3]);
      ctx.beginPath();
      ctx.moveTo(startX + 0.5, TOP);
      ctx.lineTo(startX + 0.5, TOP + ROWS * ROW_H);
      ctx.stroke();
      ctx.setLineDash([]);
    }
  }
  ctx.globalAlpha = 1;
  const mode = modes.join(", ");
  canvas.dataset.mode = mode;
  // Wake-ups on machine 0's row, values printed on the monitor's.
  ctx.fillStyle = RED;
  for (let b = b0; b < b1; ++b) {
    if (!D.wake[b]) continue;
    ctx.beginPath();
    ctx.arc(xOf((b + 0.5) * D.binTurns), rowY(0), 3, 0, 2 * Math.PI);
    ctx.fill();
  }
  ctx.fillStyle = ORANGE;
  for (const [t] of D.printed) {
    if (t < v0 || t - 1 > v1) continue;
    ctx.beginPath();
    ctx.arc(xOf(t - 0.5), rowY(255), 2.5, 0, 2 * Math.PI);
    ctx.fill();
  }
  // How the run ended, at its turn: the marks may stand a little beyond
  // the plot, so that a mark at its very end shows whole.
  ctx.restore();
  ctx.save();
  ctx.beginPath();
  ctx.rect(LEFT - 6, 0, pw + 12, bottom + 6);
  ctx.clip();
  const mark = (t, colour, label, dashed) => {
    const x = xOf(t);
    ctx.strokeStyle = colour;
    ctx.lineWidth = 2;
    ctx.setLineDash(dashed ? [4, 3] : []);
    ctx.beginPath();
    ctx.moveTo(x, TOP - 6);
    ctx.lineTo(x, bottom + 4);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = colour;
    ctx.font = "11px sans-serif";
    const right = x > LEFT + pw * 0.6;
    ctx.textAlign = right ? "right" : "left";
    ctx.fillText(label, right ? x - 4 : x + 4, TOP - 8);
    ctx.font = "10px sans-serif";
  };
  if (D.final) mark(D.final[0], GREEN, "final answer " + D.final[1], false);
  if (D.failure) {
    const t = D.failure.turn;
    mark(t, RED, "failed: " + reason(D.failure.report.replace(/^vmnet: /, "")), false);
    if (D.failure.machine >= 0) {
      const x = xOf(t), y = rowY(D.failure.machine);
      ctx.strokeStyle = RED;
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(x - 4, y - 4); ctx.lineTo(x + 4, y + 4); ctx.moveTo(x + 4, y - 4); ctx.lineTo(x - 4, y + 4);
      ctx.stroke();
    }
  }
  if (D.interrupted) mark(D.interrupted.turn, BROWN, "interrupted by " + D.interrupted.signal, true);
  ctx.restore();
  // The turn axis.
  ctx.strokeStyle = "#444";
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(LEFT, bottom + 6.5);
  ctx.lineTo(LEFT + pw, bottom + 6.5);
  ctx.stroke();
  const step = niceStep(v1 - v0);
  ctx.fillStyle = "#444";
  ctx.textAlign = "center";
  for (let t = Math.ceil(v0 / step) * step; t <= v1; t += step) {
    const x = Math.round(xOf(t)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(x, bottom + 6);
    ctx.lineTo(x, bottom + 10);
    ctx.stroke();
    ctx.fillText(roundTurn(t), x, bottom + 21);
  }
  ctx.textAlign = "right";
  ctx.fillText("turn", LEFT - 14, bottom + 21);
  // The range shown, for the reader and for tests.
  const first = Math.floor(v0) + 1, last = Math.max(first, Math.ceil(v1));
  const range = $("range");
  range.textContent = "turns " + fmt(first) + " to " + fmt(last) + " of " + fmt(D.turns) + " \u00b7 " + mode;
  range.dataset.first = String(first);
  range.dataset.last = String(last);
  keepState();
}

// The view and the machine picked stand in the address after '#'
// (#turns=100-300&machine=7), so that a reload or a link keeps them.
let keepTimer = 0;
function keepState() {
  clearTimeout(keepTimer);
  keepTimer = setTimeout(() => {
    const q = [];
    if (v0 > 0 || v1 < T) q.push("turns=" + (Math.floor(v0) + 1) + "-" + Math.max(Math.floor(v0) + 1, Math.ceil(v1)));
    if (picked >= 0) q.push("machine=" + picked);
    try { history.replaceState(null, "", q.length ? "#" + q.join("&") : location.pathname + location.search); } catch (e) { /* kept nowhere */ }
  }, 300);
}

// The packet nearest to a point of the canvas, within a few pixels.
function packetNear(mx, my) {
  let best = null, bestD = 36;
  for (const d of drawnPackets) {
    const dx = d.xb - d.xa, dy = d.yb - d.ya, len = dx * dx + dy * dy;
    const u = len ? Math.max(0, Math.min(1, ((mx - d.xa) * dx + (my - d.ya) * dy) / len)) : 0;
    const ex = d.xa + u * dx - mx, ey = d.ya + u * dy - my, dist = ex * ex + ey * ey;
    if (dist < bestD) { bestD = dist; best = d.p; }
  }
  return best;
}
const describe = (p) => "turn " + fmt(p.turn) + ": machine " + p.from + " \u2192 " +
  (p.to === 255 ? "monitor" : "machine " + p.to) + ", X=" + p.x + " Y=" + p.y +
  (p.to === 255 ? (p.printed ? " (Y printed)" : " (stored)") : "");
function showPacket(p) {
  const el = $("packetText"), box = $("packet");
  if (!p) { el.textContent = "Hover over a packet or click it."; delete box.dataset.turn; return; }
  el.textContent = describe(p);
  Object.assign(box.dataset, { turn: p.turn, from: p.from, to: p.to === 255 ? "monitor" : p.to, x: p.x, y: p.y });
}
function pick(k) {
  picked = k;
  select.value = k >= 0 && k < MACHINES ? String(k) : "";
  const box = $("counts");
  box.textContent = "";
  const h = document.createElement("h2");
  box.appendChild(h);
  if (k < 0 || k >= MACHINES) {
    h.textContent = "Machine";
    box.append("Pick a machine: click its row or choose it above.");
    delete box.dataset.machine;
  } else {
    const [sent, received, idle, instructions, state] = D.machines[k];
    h.textContent = "Machine " + k + (state ? " \u2014 " + state : D.started !== null ? " \u2014 not started" : "");
    const table = document.createElement("table");
    for (const [name, value] of [["packets sent", sent], ["packets received", received], ["idle turns (input -1)", idle],
                                 ["instructions", instructions === null ? "unknown" : instructions]]) {
      const tr = table.insertRow();
      tr.insertCell().textContent = name;
      tr.insertCell().textContent = fmt(value);
    }
    box.appendChild(table);
    Object.assign(box.dataset, { machine: k, sent, received, idle, instructions: instructions === null ? "unknown" : instructions });
  }
  draw();
}

// Mouse: the wheel zooms about the turn under it, dragging pans, hovering
// tells about a packet, a click keeps a packet's details or picks a row.
let drag = null;
const local = (e) => { const r = canvas.getBoundingClientRect(); return [e.clientX - r.left, e.clientY - r.top]; };
canvas.addEventListener("wheel", (e) => {
  e.preventDefault();
  const [mx] = local(e);
  zoom(Math.exp(Math.max(-3, Math.min(3, e.deltaY * 0.002))), Math.max(v0, Math.min(v1, turnAt(mx))));
}, { passive: false });
canvas.addEventListener("mousedown", (e) => {
  const [mx] = local(e);
  drag = { x: mx, v0, v1, moved: false };
});
window.addEventListener("mouseup", (e) => {
  canvas.classList.remove("dragging");
  const d = drag;
  drag = null;
  if (!d || d.moved || e.target !== canvas) return;
  const [mx, my] = local(e);
  const p = packetNear(mx, my);
  if (p) { pinned = p; showPacket(p); draw(); return; }
  const row = Math.floor((my - TOP) / ROW_H);
  if (row >= 0 && row < MACHINES) pick(row === picked ? -1 : row);
});
// Where the density is drawn: what a row's column under the pointer counts.
function densityAt(mx, my) {
  const row = Math.floor((my - TOP) / ROW_H);
  if (row < 0 || row >= ROWS || mx < LEFT || mx > LEFT + plotW()) return null;
  let n, a, b;
  if (mx >= binsX) {
    const bin = Math.floor(turnAt(mx) / D.binTurns);
    if (bin >= nBins) return null;
    n = D.sent[row][bin];
    a = bin * D.binTurns + 1;
    b = Math.min((bin + 1) * D.binTurns, D.turns);
  } else if (columns && mx < keptX) {
    const c = Math.floor((mx - LEFT) / 2);
    n = columns[row][c];
    a = Math.max(1, Math.floor(turnAt(LEFT + 2 * c)) + 1);
    b = Math.min(D.turns, Math.ceil(turnAt(LEFT + 2 * c + 2)));
  } else {
    return null;
  }
  return (row === MONITOR_ROW ? "to the monitor" : "machine " + row) + ", turns " + fmt(a) + " to " + fmt(b) + ": " +
         fmt(n) + " packet" + (n === 1 ? "" : "s") + (row === MONITOR_ROW ? "" : " sent");
}
window.addEventListener("mousemove", (e) => {
  if (!drag) return;
  const [mx] = local(e);
  if (Math.abs(mx - drag.x) > 3) { drag.moved = true; canvas.classList.add("dragging"); }
  if (drag.moved) { const dt = (mx - drag.x) / plotW() * (drag.v1 - drag.v0); setView(drag.v0 - dt, drag.v1 - dt); }
});
canvas.addEventListener("mousemove", (e) => {
  const [mx, my] = local(e);
  if (drag) return;
  const p = packetNear(mx, my);
  if (p !== hover) { hover = p; draw(); }
  showPacket(p || pinned);
  const counted = p ? null : densityAt(mx, my);
  if (p || counted) {
    tip.textContent = p ? describe(p) : counted;
    tip.style.display = "block";
    tip.style.left = Math.min(mx + 12, W - tip.offsetWidth - 4) + "px";
    tip.style.top = (my + 14) + "px";
  } else {
    tip.style.display = "none";
  }
});
canvas.addEventListener("mouseleave", () => { tip.style.display = "none"; hover = null; showPacket(pinned); draw(); });
select.addEventListener("change", () => pick(select.value === "" ? -1 : Number(select.value)));
$("zoomIn").onclick = () => zoom(0.5);
$("zoomOut").onclick = () => zoom(2);
$("left").onclick = () => setView(v0 - (v1 - v0) / 4, v1 - (v1 - v0) / 4);
$("right").onclick = () => setView(v0 + (v1 - v0) / 4, v1 + (v1 - v0) / 4);
$("whole").onclick = () => setView(0, T);
window.addEventListener("resize", draw);
// Keys: + and - zoom, the arrows pan, 0 shows the whole run, Escape drops
// the machine picked.
window.addEventListener("keydown", (e) => {
  if (e.target === select || e.ctrlKey || e.metaKey || e.altKey) return;
  const span = v1 - v0;
  const act = { "+": () => zoom(0.5), "=": () => zoom(0.5), "-": () => zoom(2), "0": () => setView(0, T),
                ArrowLeft: () => setView(v0 - span / 4, v1 - span / 4), ArrowRight: () => setView(v0 + span / 4, v1 + span / 4),
                Escape: () => pick(-1) }[e.key];
  if (act) { e.preventDefault(); act(); }
});

// The legend, for the colours drawn.
const legend = $("legend");
const entry = (css, label) => {
  const s = document.createElement("span");
  const sw = document.createElement("span");
  sw.className = "sw";
  sw.style.cssText = css;
  s.append(sw, label);
  legend.appendChild(s);
};
entry("background:" + BLUE, "packet from machine to machine (density: packets a machine sent, darker: more)");
entry("background:" + ORANGE, "packet to the monitor");
entry("background:#888;opacity:.5", "idle turns (darker: more)");
entry("background:" + RED + ";border-radius:50%;width:8px;height:8px", "wake-up of machine 0");
entry("background:" + ORANGE + ";border-radius:50%;width:7px;height:7px", "value printed");
if (D.final) entry("background:" + GREEN, "final answer");
if (D.failure) entry("background:" + RED, "failure: turn and machine");
if (D.interrupted) entry("background:" + BROWN, "interrupted");

// For tests and scripts: where a kept packet is drawn (its middle, in
// page coordinates), or null if it is not drawn one by one now.
window.vmtracePage = {
  view: () => [v0, v1],
  setView,
  pick,
  packetPoint(i) {
    const d = drawnPackets.find((d) => d.p.i === i);
    if (!d) return null;
    const r = canvas.getBoundingClientRect();
    return { x: r.left + (d.xa + d.xb) / 2, y: r.top + (d.ya + d.yb) / 2 };
  },
};
const asked = new URLSearchParams(location.hash.slice(1));
const turns = /^(\d+)-(\d+)$/.exec(asked.get("turns") || "");
if (turns) setView(Number(turns[1]) - 1, Number(turns[2]));
const machine = asked.get("machine");
if (machine !== null && /^\d+$/.test(machine) && Number(machine) < MACHINES) pick(Number(machine));
else if (D.failure && D.failure.machine >= 0) pick(D.failure.machine);
else draw();
})();
</script>
</body>
</html>
)PAGE";

}  // namespace
