// asm.cpp: two passes over the source: the first lays out addresses and
// collects labels, the second evaluates parameters and emits words.

#include "asm.hpp"

#include <cctype>
#include <charconv>
#include <map>
#include <optional>

#include "isa/ops.hpp"

namespace {

std::string_view strip(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Dots may stand inside names, as in loop.end. The cast matters because isalnum has undefined
// behaviour for a negative char.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// Blank text gives no parts, so an instruction without parameters counts zero of them. Elsewhere
// an empty part is kept: "1,,2" gives "1", "" and "2", and expr() then reports the middle one as a
// missing value.
std::vector<std::string_view> splitCommas(std::string_view s) {
    std::vector<std::string_view> parts;
    if (strip(s).empty()) return parts;
    for (;;) {
        const std::size_t comma = s.find(',');
        parts.push_back(strip(s.substr(0, comma)));
        if (comma == std::string_view::npos) return parts;
        s.remove_prefix(comma + 1);
    }
}

// Holds the state of one assembly: run() feeds each line to statement(), which defines labels and
// constants and appends words. Symbols gathered in the first pass stay for the second, while words
// and line addresses are built anew. Both passes must give a statement the same number of words,
// or labels fixed in the first would miss their targets in the second. run() moves the results
// out, so an object serves one source.
class Assembler {
public:
    Program run(std::string_view source) {
        for (int pass = 1; pass <= 2; ++pass) {
            pass_ = pass;
            words_.clear();
            lineAddress_.clear();
            line_ = 0;
            std::string_view rest = source;
            // The test on line_ makes an empty source count as one line. A line feed at the very
            // end starts no further line.
            while (!rest.empty() || line_ == 0) {
                const std::size_t nl = rest.find('\n');
                ++line_;
                // Recorded before the statement adds its words, so a line that gives none shares
                // its address with the next.
                lineAddress_.push_back(words_.size());
                statement(rest.substr(0, nl));
                if (nl == std::string_view::npos) break;
                rest.remove_prefix(nl + 1);
            }
        }
        return {std::move(words_), std::move(symbols_), std::move(lineAddress_)};
    }

private:
    // Throws with line_, which run() keeps at the statement in hand; [[noreturn]] lets value() end
    // here without a return.
    [[noreturn]] void error(const std::string& what) const {
        throw AsmError(line_, what);
    }

    static std::string quoted(std::string_view s) {
        std::string q(1, '\'');
        q.append(s);
        q += '\'';
        return q;
    }

    Word here() const { return Word(words_.size()); }

    void define(std::string_view name, Word value) {
        // The second pass meets the same definitions again and must not take them for duplicates.
        // Labels and constants share one map, so a label and a constant of the same name clash
        // too.
        if (pass_ == 2) return;
        if (!symbols_.emplace(std::string(name), value).second) error(quoted(name) + " defined twice");
    }

    // Numbers and names joined by + and -. In the first pass an unknown name
    // counts as 0 unless `needed`, since a label may be defined further on.
    Word expr(std::string_view s, bool needed = false) {
        s = strip(s);
        if (s.empty()) error("missing value");
        // Summed unsigned, where overflow wraps instead of being undefined. With end=12 and
        // start=5, "end-start+1" goes 12, 7, 8.
        std::uint64_t total = 0;
        bool negate = false;
        std::size_t i = 0;
        if (s[0] == '-' || s[0] == '+') {
            negate = s[0] == '-';
            ++i;
        }
        for (;;) {
            while (i < s.size() && s[i] == ' ') ++i;
            const std::size_t start = i;
            while (i < s.size() && isNameChar(s[i])) ++i;
            const std::string_view term = s.substr(start, i - start);
            // Also catches two signs in a row, as in "a - -1": only the first term may bring a
            // sign of its own.
            if (term.empty()) error("bad expression '" + std::string(s) + "'");
            const std::uint64_t v = std::uint64_t(value(term, needed));
            total = negate ? total - v : total + v;
            while (i < s.size() && s[i] == ' ') ++i;
            if (i == s.size()) return Word(total);
            if (s[i] != '+' && s[i] != '-') error("bad expression '" + std::string(s) + "'");
            negate = s[i] == '-';
            ++i;
        }
    }

    Word value(std::string_view term, bool needed) {
        // A leading digit decides for a number, and from_chars must use up the whole term, so
        // "12ab" is an error and not 12.
        if (std::isdigit(static_cast<unsigned char>(term[0]))) {
            std::uint64_t value = 0;
            const auto [end, ec] = std::from_chars(term.data(), term.data() + term.size(), value);
            if (ec != std::errc() || end != term.data() + term.size()) error("bad number '" + std::string(term) + "'");
            return Word(value);
        }
        const auto found = symbols_.find(std::string(term));
        if (found != symbols_.end()) return found->second;
        // The 0 does no harm: the first pass keeps only addresses and constants, and constants are
        // evaluated with `needed`. The second pass throws if the name is still unknown.
        if (pass_ == 1 && !needed) return 0;
        error("unknown name '" + std::string(term) + "'");
    }

    // A parameter: its mode digit and its word.
    std::pair<Word, Word> param(std::string_view s) {
        s = strip(s);
        if (!s.empty() && s[0] == '#') return {1, expr(s.substr(1))};
        if (!s.empty() && s[0] == '@') return {2, expr(s.substr(1))};
        return {0, expr(s)};
    }

    void statement(std::string_view text) {
        text = strip(text.substr(0, text.find(';')));
        // Labels.
        for (;;) {
            std::size_t n = 0;
            while (n < text.size() && isNameChar(text[n])) ++n;
            // A name directly followed by ':' is a label. "a: b: nop" defines both at the address
            // of the nop, then goes on with the rest of the line.
            if (n == 0 || n >= text.size() || text[n] != ':') break;
            define(text.substr(0, n), here());
            text = strip(text.substr(n + 1));
        }
        if (text.empty()) return;
        // Constants.
        if (const std::size_t eq = text.find('='); eq != std::string_view::npos) {
            const std::string_view name = strip(text.substr(0, eq));
            for (char c : name)
                if (!isNameChar(c)) error("bad name '" + std::string(name) + "'");
            // `needed` makes an unknown name fail in the first pass; a 0 taken for it would stay
            // for good, since define() ignores the second.
            define(name, expr(text.substr(eq + 1), true));
            return;
        }
        std::size_t n = 0;
        while (n < text.size() && !std::isspace(static_cast<unsigned char>(text[n]))) ++n;
        const std::string_view op = text.substr(0, n);
        const std::vector<std::string_view> args = splitCommas(text.substr(n));
        if (op == ".word") {
            if (args.empty()) error(".word needs a value");
            for (std::string_view a : args) words_.push_back(expr(a));
            return;
        }
        if (op == ".zero") {
            if (args.size() != 1) error(".zero takes one count");
            // The count moves the address of everything after it, so it must be known in the first
            // pass.
            const Word count = expr(args[0], true);
            // The cap, 2^28 = 268435456 words, is checked before any room is taken.
            if (count < 0 || count > (Word(1) << 28)) error(".zero count out of range");
            words_.insert(words_.end(), std::size_t(count), 0);
            return;
        }
        for (const OpInfo& m : opInfo) {
            if (m.name != op || m.opcode < 0) continue;
            if (int(args.size()) != m.params)
                error(std::string(op) + " takes " + std::to_string(m.params) + " parameter(s)");
            Word word = m.opcode;
            std::vector<Word> params;
            // Mode digits start at the hundreds. For the parameters `a, #5, @1` the modes 0, 1 and
            // 2 add 0, 1000 and 20000 to the opcode, and the parameter words follow in the same
            // order.
            Word scale = 100;
            for (std::string_view a : args) {
                const auto [mode, value] = param(a);
                word += mode * scale;
                scale *= 10;
                params.push_back(value);
            }
            words_.push_back(word);
            words_.insert(words_.end(), params.begin(), params.end());
            return;
        }
        error("unknown instruction '" + std::string(op) + "'");
    }

    int pass_ = 1;
    int line_ = 0;
    std::vector<Word> words_;
    std::map<std::string, Word, std::less<>> symbols_;
    std::vector<std::size_t> lineAddress_;
};

}  // namespace

Program assembleProgram(std::string_view source) { return Assembler().run(source); }

std::vector<Word> assemble(std::string_view source) { return assembleProgram(source).words; }

std::string imageText(std::span<const Word> words) {
    std::string text;
    text.reserve(words.size() * 4);
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0) text += ',';
        text += std::to_string(words[k]);
    }
    text += '\n';
    return text;
}

std::string listing(std::string_view source, const Program& program) {
    std::string out;
    std::size_t line = 0;
    // `source` must be the text that `program` was assembled from: it is split here just as in
    // run(), and lineAddress decides the number of lines.
    for (std::string_view rest = source; line < program.lineAddress.size(); ++line) {
        const std::size_t nl = rest.find('\n');
        const std::string_view text = rest.substr(0, nl);
        const std::size_t from = program.lineAddress[line];
        // The last line has no following address, so its words end with the program's.
        const std::size_t to = line + 1 < program.lineAddress.size() ? program.lineAddress[line + 1] : program.words.size();
        std::string left;
        if (to > from) {
            left = std::to_string(from) + ":";
            // The first words, enough to recognise the statement.
            for (std::size_t k = from; k < to && k < from + 4; ++k) {
                left += k == from ? ' ' : ',';
                left += std::to_string(program.words[k]);
            }
            if (to > from + 4) left += ",...";
        }
        // Pads short columns so that the bars line up; a longer one is kept whole and pushes its
        // bar to the right.
        if (left.size() < 32) left.resize(32, ' ');
        out += left;
        out += "| ";
        out += text;
        out += '\n';
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}
