// picture.cpp: the picture of a run that vmtrace --svg draws: the fifty
// machines and the monitor against turns, from what Trace kept.

#include <algorithm>
#include <cstdio>

#include "trace.hpp"

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }
std::string num(int v) { return std::to_string(v); }

}  // namespace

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
