// picture.cpp: the picture of a run that vmtrace --svg draws: the fifty
// machines and the monitor against turns, from what Trace kept.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "trace.hpp"

namespace {

// The two overloads take exactly these types; an argument of another integer type can be ambiguous
// between them, which is why svg() casts printed_.size() to std::uint64_t before the call.
std::string num(std::uint64_t v) { return std::to_string(v); }
std::string num(int v) { return std::to_string(v); }

std::string at(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Text for an SVG element.
std::string escaped(const std::string& s) {
    // One pass over the input, so the '&' of an entity just written is not escaped again. Quotes
    // stay as they are: the result suits element text, not an attribute value.
    std::string e;
    for (const char c : s) {
        if (c == '&')
            e += "&amp;";
        else if (c == '<')
            e += "&lt;";
        else if (c == '>')
            e += "&gt;";
        else
            e += c;
    }
    return e;
}

// A turn on the axis: 0, 250, 1.5k, 20k, 2M.
std::string roundTurn(std::uint64_t t) {
    // Callers test divisibility by a tenth of the unit first, so one decimal is exact: 1500 gives
    // "1.5k". 1250 fails the test for k and stays "1250", while 1250000 fails the one for M and
    // comes out as "1250k".
    auto scaled = [](std::uint64_t v, std::uint64_t unit, const char* suffix) {
        char buf[32];
        if (v % unit == 0)
            std::snprintf(buf, sizeof buf, "%llu%s", static_cast<unsigned long long>(v / unit), suffix);
        else
            std::snprintf(buf, sizeof buf, "%.1f%s", double(v) / double(unit), suffix);
        return std::string(buf);
    };
    if (t >= 1000000 && t % 100000 == 0) return scaled(t, 1000000, "M");
    if (t >= 1000 && t % 100 == 0) return scaled(t, 1000, "k");
    return num(t);
}

// The tick step: 1, 2 or 5 times a power of ten, giving at most about
// seven ticks over `span` turns.
std::uint64_t tickStep(std::uint64_t span) {
    // Tries 1, 2, 5, 10, 20, 50 and so on until the whole-number quotient is at most 7. For a span
    // of 1000, 100 gives 10 and 200 gives 5, so the step is 200. A span of 0 gives 1, so the step
    // is never zero and the axis loop moves on.
    std::uint64_t step = 1;
    for (;;) {
        for (const std::uint64_t m : {1, 2, 5})
            if (span / (step * m) <= 7) return step * m;
        step *= 10;
    }
}

// The report's first clause: what happened to which machine, without the
// router's part.
std::string reason(const std::string& line) {
    const std::size_t cut = line.find(" while the router was ");
    return cut == std::string::npos ? line : line.substr(0, cut);
}

}  // namespace

// Builds the picture as one string, back to front, since later SVG elements paint over earlier
// ones: row stripes, idle bands, packets, printed values, end marks, then axis and legend. The
// lambdas xOf and rowY turn a turn and a machine into pixels for all of them, so a change of
// layout belongs in the constants and these two.
std::string Trace::svg() const {
    // Rows: machines 0 to 49 from the top, then the monitor, then the band
    // of the values the monitor printed. Columns: the bins, over the turns.
    constexpr int left = 70, top = 60, rowHeight = 11, plotWidth = 1200;
    const int rows = Network::machines + 1;
    const int width = left + plotWidth + 30;
    const int plotBottom = top + rows * rowHeight;
    const int valuesY = plotBottom + 12;  // the printed values' band
    const int axisY = plotBottom + 34;
    const int legendY = axisY + 28;
    const int height = legendY + 26;
    // At least 1, so that xOf does not divide by zero when the run has no complete turn.
    const std::uint64_t span = std::max<std::uint64_t>(turns_, 1);
    // Turns past the end are clamped to the right edge, which lets callers ask for the end of a
    // last bin that is only partly filled. Turn 250 of 1000 lands at 70 + 0.25 * 1200 = 370.
    auto xOf = [&](std::uint64_t turn) { return left + double(std::min(turn, span)) / double(span) * plotWidth; };
    // Gives the middle of a row. The monitor's own number is mapped to the row just below the last
    // machine, so a packet's receiver can be passed in unchanged.
    auto rowY = [&](int k) {
        return top + (k == int(Network::monitor) ? Network::machines : k) * rowHeight + rowHeight / 2;
    };
    // A long run's columns each cover several rounds of turns: packets are
    // drawn as each machine's density of packets sent, not as lines.
    const bool dense = binTurns_ > std::uint64_t(Network::machines);

    std::string s;
    s.reserve(1 << 20);
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
         "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
         "\" font-family=\"sans-serif\" font-size=\"9\" shape-rendering=\"crispEdges\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";

    // The title says how the run ended.
    std::string title = "vmnet run: " + num(turns_) + " turns";
    std::string subtitle;
    // A failure takes precedence over an interruption, and that over a final answer. Turn 0 stands
    // for a failure before the first turn. An interruption inside a turn is named as turns_ + 1,
    // because turns_ counts the turns completed.
    if (failure_) {
        title = failure_->turn == 0 ? "vmnet run failed during boot: " + reason(failure_->line)
                                    : "vmnet run failed in turn " + num(failure_->turn) + ": " + reason(failure_->line);
        subtitle = "vmnet: " + failure_->line;
    } else if (interrupted_) {
        title = "vmnet run interrupted by " + interrupted_->signal +
                (interrupted_->betweenTurns ? " after " + num(turns_) + " turns"
                                            : " in turn " + num(turns_ + 1) + ", a machine computing");
    } else if (final_) {
        title += ", final answer " + std::to_string(final_->second);
    }
    // A failure has already put its full line in the subtitle, so the scale of the columns is told
    // only for other runs, and only when there are bins to draw.
    if (subtitle.empty() && !bins_.empty())
        subtitle = (binTurns_ == 1 ? std::string("one turn") : num(binTurns_) + " turns") + " per column" +
                   (dense ? "; packets sent per machine drawn as density" : "");
    s += "<text x=\"" + num(left) + "\" y=\"18\" font-size=\"13\" font-weight=\"bold\">" + escaped(title) + "</text>\n";
    if (!subtitle.empty())
        s += "<text x=\"" + num(left) + "\" y=\"34\" font-size=\"10\" fill=\"#444\">" + escaped(subtitle) + "</text>\n";

    for (int k = 0; k < rows; ++k) {
        const int y = top + k * rowHeight;
        if (k % 2 == 0)
            s += "<rect x=\"" + num(left) + "\" y=\"" + num(y) + "\" width=\"" + num(plotWidth) + "\" height=\"" +
                 num(rowHeight) + "\" fill=\"#f4f6fa\"/>\n";
        if (k % 5 == 0 || k == Network::machines)
            s += "<text x=\"" + num(left - 6) + "\" y=\"" + num(y + rowHeight - 2) + "\" text-anchor=\"end\">" +
                 (k == Network::machines ? std::string("monitor") : "machine " + num(k)) + "</text>\n";
    }
    s += "<text x=\"" + num(left - 6) + "\" y=\"" + num(valuesY + 3) + "\" text-anchor=\"end\">printed</text>\n";

    // Each bin's place on the axis: its turns, the last bin cut at the last turn.
    // Whole pixels, so that neighbouring bands leave no seam between them.
    auto binX = [&](std::size_t b) { return std::round(xOf(std::uint64_t(b) * binTurns_)); };
    std::uint32_t densest = 1;  // the most packets one machine sent in one bin
    // One row of counts per bin: a slot for each machine and a last one for the monitor. A packet
    // to the monitor counts twice, in its sender's slot and in the monitor's. Both enter densest,
    // so all rows share one scale.
    std::vector<std::array<std::uint32_t, Network::machines + 1>> sentIn;
    if (dense) {
        sentIn.resize(bins_.size());
        for (std::size_t b = 0; b < bins_.size(); ++b) {
            sentIn[b].fill(0);
            for (const auto& [pair, count] : bins_[b].packets) {
                sentIn[b][std::size_t(pair.first)] += count;
                if (pair.second == int(Network::monitor)) sentIn[b][Network::machines] += count;
            }
            for (const std::uint32_t c : sentIn[b]) densest = std::max(densest, c);
        }
    }
    // Idle stretches: a grey band over every row, as dark as the share of
    // idle turns (of eight levels), each run of bins at one level one band.
    auto idleLevel = [&](std::size_t b) {
        const Bin& bin = bins_[b];
        return bin.turns == 0 || bin.idle == 0 ? 0 : 1 + int(7.0 * double(bin.idle) / double(bin.turns));
    };
    for (std::size_t b = 0; b < bins_.size();) {
        const int l = idleLevel(b);
        // Starting at b + 1 makes each round take in at least one bin, so the loop ends; e is the
        // first bin after the run.
        std::size_t e = b + 1;
        while (e < bins_.size() && idleLevel(e) == l) ++e;
        if (l > 0) {
            char opacity[16];
            // Fainter in a dense picture: level 8 gives 0.30 there and 0.60 otherwise.
            std::snprintf(opacity, sizeof opacity, "%.2f", (dense ? 0.05 : 0.1) + (dense ? 0.25 : 0.5) * double(l) / 8.0);
            s += "<rect x=\"" + at(binX(b)) + "\" y=\"" + num(top) + "\" width=\"" + at(binX(e) - binX(b)) +
                 "\" height=\"" + num(rows * rowHeight) + "\" fill=\"#888\" fill-opacity=\"" + opacity + "\"/>\n";
        }
        b = e;
    }
    for (std::size_t b = 0; b < bins_.size(); ++b) {
        const Bin& bin = bins_[b];
        // Rounded edges of neighbouring bins can coincide in a long run; the minimum width keeps
        // such a bin visible.
        const double x = binX(b), w = std::max(binX(b + 1) - x, 0.5);
        if (!dense) {
            // The busiest pairs of the bin, so that the file stays small.
            std::vector<std::pair<std::uint32_t, std::pair<int, int>>> pairs;
            for (const auto& [pair, count] : bin.packets) pairs.push_back({count, pair});
            // The count comes first in each entry, so sorting through reverse iterators puts the
            // largest counts in front. Ties are settled by the machine numbers, which keeps the
            // output the same for the same run.
            std::sort(pairs.rbegin(), pairs.rend());
            if (pairs.size() > 40) pairs.resize(40);
            for (const auto& [count, pair] : pairs) {
                const bool toMonitor = pair.second == int(Network::monitor);
                // The line runs from the sender's row at the bin's left edge to the receiver's row
                // at its right edge, so its slant shows the direction.
                s += "<line x1=\"" + at(x) + "\" y1=\"" + num(rowY(pair.first)) + "\" x2=\"" + at(x + w) +
                     "\" y2=\"" + num(rowY(pair.second)) + "\" stroke=\"" + (toMonitor ? "#d08000" : "#1f5fbf") +
                     "\" stroke-width=\"1\"/>\n";
            }
        }
        // One dot in machine 0's row per bin, however many wake-ups the bin holds.
        if (bin.wakeUps > 0)
            s += "<circle cx=\"" + at(x + w / 2) + "\" cy=\"" + num(rowY(0)) + "\" r=\"3\" fill=\"#d02020\"/>\n";
    }
    if (dense) {
        // Per row, runs of bins at the same level (of eight) make one rectangle.
        for (int k = 0; k <= Network::machines; ++k) {
            const bool monitorRow = k == Network::machines;
            auto level = [&](std::size_t b) {
                const std::uint32_t c = sentIn[b][std::size_t(k)];
                // The scale is logarithmic so that quiet machines still show beside a busy one.
                // With densest at 100, one packet gives 1 + round(1.05) = 2, ten give 1 +
                // round(3.64) = 5 and a hundred give 8.
                return c == 0 ? 0 : 1 + int(std::lround(7.0 * std::log1p(double(c)) / std::log1p(double(densest))));
            };
            for (std::size_t b = 0; b < bins_.size();) {
                const int l = level(b);
                std::size_t e = b + 1;
                while (e < bins_.size() && level(e) == l) ++e;
                if (l > 0) {
                    char opacity[16];
                    std::snprintf(opacity, sizeof opacity, "%.2f", double(l) / 8.0);
                    // The strip is inset by a pixel above and below, so that neighbouring rows
                    // stay apart.
                    s += "<rect class=\"strip\" y=\"" + num(top + k * rowHeight + 1) + "\" x=\"" + at(binX(b)) + "\" width=\"" +
                         at(std::max(binX(e) - binX(b), 0.5)) + "\" height=\"" + num(rowHeight - 2) + "\" fill=\"" +
                         (monitorRow ? "#d08000" : "#1f5fbf") + "\" fill-opacity=\"" + opacity + "\"/>\n";
                }
                b = e;
            }
        }
    }

    // The values the monitor printed, each at its turn, as many as fit.
    double freeFrom = 0;
    // The label test below looks only at the last label written, so it relies on printed_ being in
    // order of turn. The dot is drawn before that test: a value without room for its text still
    // shows.
    for (const auto& [turn, y] : printed_) {
        const double x = xOf(turn);
        s += "<circle cx=\"" + at(x) + "\" cy=\"" + num(rowY(int(Network::monitor))) +
             "\" r=\"2.5\" fill=\"#d08000\"/>\n";
        const std::string value = std::to_string(y);
        if (x < freeFrom) continue;
        const bool last = x > left + plotWidth - 30;  // kept within the picture
        s += "<text class=\"value\" x=\"" + at(last ? left + plotWidth : x) + "\" y=\"" + num(valuesY + 3) +
             "\" text-anchor=\"" + (last ? "end" : "middle") + "\" fill=\"#8a5200\">" +
             value + "</text>\n";
        // Estimates 5.5 pixels a character plus a gap of 6: a four-digit value at x = 100 blocks
        // further labels until 128.
        freeFrom = x + 5.5 * double(value.size()) + 6;
    }
    if (printedCount_ > printed_.size())
        s += "<text x=\"" + num(left + plotWidth) + "\" y=\"" + num(valuesY + 14) +
             "\" text-anchor=\"end\" fill=\"#8a5200\">the first " + num(std::uint64_t(printed_.size())) + " of " +
             num(printedCount_) + " printed values</text>\n";

    // How the run ended, at its turn.
    auto mark = [&](std::uint64_t turn, const char* colour, const std::string& label, bool dashed) {
        const double x = failure_ && failure_->turn == 0 ? left : xOf(turn);
        // Beyond 60 percent of the plot the label goes to the left of its line, so that a long one
        // does not run out of the picture.
        const bool right = x > left + plotWidth * 0.6;
        s += "<line x1=\"" + at(x) + "\" y1=\"" + num(top - 6) + "\" x2=\"" + at(x) + "\" y2=\"" + num(plotBottom + 4) +
             "\" stroke=\"" + colour + "\" stroke-width=\"2\"" + (dashed ? " stroke-dasharray=\"4 3\"" : "") + "/>\n";
        s += "<text x=\"" + at(right ? x - 4 : x + 4) + "\" y=\"" + num(top - 8) + "\" text-anchor=\"" +
             (right ? "end" : "start") + "\" font-size=\"10\" fill=\"" + colour + "\">" + escaped(label) + "</text>\n";
    };
    // These marks are independent of each other, unlike the title's choice: a run that has both a
    // final answer and a failure shows both.
    if (final_) mark(final_->first, "#108010", "final answer " + std::to_string(final_->second), false);
    if (failure_) {
        mark(failure_->turn, "#d02020", "failed: " + reason(failure_->line), false);
        // A negative machine means that the failure belongs to no single machine; then only the
        // vertical line is drawn.
        if (failure_->machine >= 0) {
            const double x = failure_->turn == 0 ? left : xOf(failure_->turn);
            const int y = rowY(failure_->machine);
            s += "<path class=\"failed\" data-machine=\"" + num(failure_->machine) + "\" d=\"M" + at(x - 4) + " " + num(y - 4) + " l8 8 m0 -8 l-8 8\" stroke=\"#d02020\" "
                 "stroke-width=\"2\" shape-rendering=\"auto\"/>\n";
        }
    }
    if (interrupted_) mark(interrupted_->turn, "#a05000", "interrupted by " + interrupted_->signal, true);

    // The turn axis: round ticks within the run.
    s += "<line x1=\"" + num(left) + "\" y1=\"" + num(axisY - 12) + "\" x2=\"" + num(left + plotWidth) + "\" y2=\"" +
         num(axisY - 12) + "\" stroke=\"#444\"/>\n";
    const std::uint64_t step = tickStep(turns_);
    for (std::uint64_t t = 0; t <= turns_; t += step) {
        const double x = xOf(t);
        s += "<line x1=\"" + at(x) + "\" y1=\"" + num(axisY - 12) + "\" x2=\"" + at(x) + "\" y2=\"" + num(axisY - 8) +
             "\" stroke=\"#444\"/>\n<text class=\"tick\" x=\"" + at(x) + "\" y=\"" + num(axisY) + "\" text-anchor=\"middle\">" +
             roundTurn(t) + "</text>\n";
        // Leaves before t could step past turns_, so the addition cannot wrap round even for a
        // huge count. The subtraction is sound because the loop condition holds t at or below
        // turns_.
        if (turns_ - t < step) break;
    }
    s += "<text x=\"" + num(left - 6) + "\" y=\"" + num(axisY) + "\" text-anchor=\"end\">turn</text>\n";

    // The legend.
    s += "<g class=\"legend\">\n";
    // The cursor of the legend, shared by reference: a swatch is built at the current lx as an
    // argument, before entry() runs and moves lx on. Building a swatch earlier and keeping it
    // would put it in the wrong place.
    int lx = left;
    auto entry = [&](const std::string& swatch, const std::string& label) {
        s += swatch + "<text x=\"" + num(lx + 18) + "\" y=\"" + num(legendY + 4) + "\">" + label + "</text>\n";
        // Moves past the swatch, the label at an estimated 5.2 pixels a character, and a gap:
        // "interrupted" takes 24 + 57 + 14 = 95. Labels are written without escaping, so they must
        // hold no markup characters.
        lx += 24 + int(5.2 * double(label.size())) + 14;
    };
    auto swatchLine = [&](const char* colour) {
        return "<line x1=\"" + num(lx) + "\" y1=\"" + num(legendY + 4) + "\" x2=\"" + num(lx + 14) + "\" y2=\"" +
               num(legendY - 4) + "\" stroke=\"" + colour + "\" stroke-width=\"2\"/>";
    };
    auto swatchRect = [&](const char* colour, const char* opacity) {
        return "<rect x=\"" + num(lx) + "\" y=\"" + num(legendY - 4) + "\" width=\"14\" height=\"9\" fill=\"" + colour +
               "\" fill-opacity=\"" + opacity + "\"/>";
    };
    if (dense) {
        entry(swatchRect("#1f5fbf", "0.75"), "packets a machine sent (darker: more)");
        entry(swatchRect("#d08000", "0.75"), "packets to the monitor");
    } else {
        entry(swatchLine("#1f5fbf"), "packet from machine to machine");
        entry(swatchLine("#d08000"), "packet to the monitor");
    }
    entry(swatchRect("#888", "0.5"), "idle turns (darker: more)");
    entry("<circle cx=\"" + num(lx + 7) + "\" cy=\"" + num(legendY) + "\" r=\"3\" fill=\"#d02020\"/>",
          "wake-up of machine 0");
    entry("<circle cx=\"" + num(lx + 7) + "\" cy=\"" + num(legendY) + "\" r=\"2.5\" fill=\"#d08000\"/>",
          "value printed");
    // The last three entries appear only when the picture has the matching mark.
    if (final_) entry(swatchRect("#108010", "1"), "final answer");
    if (failure_) entry(swatchRect("#d02020", "1"), "failure: turn and machine");
    if (interrupted_) entry(swatchRect("#a05000", "1"), "interrupted");
    s += "</g>\n</svg>\n";
    return s;
}
