// dis.cpp: finding the instructions by following the flow from address 0,
// then writing each statement, a piece of lines at a time.

#include "dis.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "isa/decode.hpp"
#include "isa/ops.hpp"

namespace {

// The instruction a word is, if the assembler writes exactly that word for
// it: a known operation, modes 0 to 2 for the parameters it has and 0 for
// the rest.
bool asAssembled(Word word, Decoded& d) {
    if (word < 0) return false;
    d = decode(word);
    if (d.op == Op::bad) return false;
    const Mode modes[] = {d.m1, d.m2, d.m3};
    Word again = opInfo[int(d.op)].opcode;
    Word scale = 100;
    for (int k = 0; k < paramCount(d.op); ++k, scale *= 10) again += Word(modes[k]) * scale;
    return again == word;
}

bool isJump(const Decoded& d) { return (d.op == Op::jnz || d.op == Op::jz) && d.m2 == Mode::immediate; }

// What the flow has found at each address, in one byte: whether the word
// is data, begins an instruction or lies inside one; whether a jump leads
// there; whether the flow has passed it.
class CellMap {
public:
    enum Kind : std::uint8_t { data = 0, start = 1, inside = 2 };

    explicit CellMap(std::size_t n) : bits_(n, 0) {}

    Kind kind(std::size_t at) const { return Kind(bits_[at] & kindBits); }
    void setKind(std::size_t at, Kind k) { bits_[at] = std::uint8_t((bits_[at] & ~kindBits) | k); }
    bool target(std::size_t at) const { return bits_[at] & targetBit; }
    void setTarget(std::size_t at) { bits_[at] |= targetBit; }
    bool seen(std::size_t at) const { return bits_[at] & seenBit; }
    void setSeen(std::size_t at) { bits_[at] |= seenBit; }

private:
    static constexpr std::uint8_t kindBits = 3, targetBit = 4, seenBit = 8;
    std::vector<std::uint8_t> bits_;
};

// Follows the flow from 0, each address once, marking the instructions it
// finds and the jump destinations that begin one.
CellMap follow(std::span<const Word> words) {
    const std::size_t n = words.size();
    CellMap cells(n);
    std::vector<std::size_t> todo{0};
    while (!todo.empty()) {
        std::size_t at = todo.back();
        todo.pop_back();
        while (at < n && !cells.seen(at)) {
            cells.setSeen(at);
            if (words[at] == 0) {  // a run over zeros goes on at the next word that is not
                while (at < n && words[at] == 0) cells.setSeen(at++);
                continue;
            }
            Decoded d;
            if (!asAssembled(words[at], d)) break;
            const std::size_t length = std::size_t(paramCount(d.op) + 1);
            if (at + length > n) break;
            bool free = true;
            for (std::size_t k = at; k < at + length; ++k) free = free && cells.kind(k) == CellMap::data;
            if (!free) break;
            cells.setKind(at, CellMap::start);
            for (std::size_t k = at + 1; k < at + length; ++k) cells.setKind(k, CellMap::inside);
            if (isJump(d)) {
                const Word dest = words[at + 2];
                if (dest >= 0 && std::uint64_t(dest) < n && !cells.seen(std::size_t(dest)))
                    todo.push_back(std::size_t(dest));
            }
            if (d.op == Op::halt) break;
            for (std::size_t k = at + 1; k < at + length; ++k) cells.setSeen(k);
            at += length;
        }
    }
    // Labels for the jump destinations that begin a statement.
    for (std::size_t at = 0; at < n; ++at) {
        if (cells.kind(at) != CellMap::start) continue;
        const Decoded d = decode(words[at]);
        if (!isJump(d)) continue;
        const Word dest = words[at + 2];
        if (dest >= 0 && std::uint64_t(dest) < n && cells.kind(std::size_t(dest)) != CellMap::inside)
            cells.setTarget(std::size_t(dest));
    }
    return cells;
}

// The text being written: whole lines, handed on once they make a piece.
class SourceWriter {
public:
    SourceWriter(const std::function<bool(std::string_view)>& write, std::size_t pieceBytes)
        : write_(write), pieceBytes_(pieceBytes) {
        text_.reserve(pieceBytes + 256);
    }

    void add(std::string_view s) { text_ += s; }
    void add(char c) { text_ += c; }
    void add(Word w) {
        char buf[24];
        text_.append(buf, std::to_chars(buf, buf + sizeof buf, w).ptr);
    }
    // The comment with the statement's address, lined up from column 40
    // where the statement allows, ends the line.
    void endLine(std::size_t at) {
        const std::size_t column = text_.size() - lineStart_;
        if (column < 38) text_.append(38 - column, ' ');
        text_ += "  ; ";
        add(Word(at));
        newLine();
    }
    void newLine() {
        text_ += '\n';
        lineStart_ = text_.size();
        if (text_.size() >= pieceBytes_) hand();
    }
    // Whether every piece so far was taken.
    bool ok() const { return ok_; }
    // Hands on what is left; false once `write` has refused a piece.
    bool finish() {
        if (!text_.empty()) hand();
        return ok_;
    }

private:
    void hand() {
        ok_ = ok_ && write_(text_);
        text_.clear();
        lineStart_ = 0;
    }

    const std::function<bool(std::string_view)>& write_;
    const std::size_t pieceBytes_;
    std::string text_;
    std::size_t lineStart_ = 0;
    bool ok_ = true;
};

std::string label(Word addr) { return "at" + std::to_string(addr); }

}  // namespace

bool disassemble(std::span<const Word> words, const std::function<bool(std::string_view)>& write,
                 std::size_t pieceBytes) {
    const std::size_t n = words.size();
    const CellMap cells = follow(words);
    SourceWriter out(write, pieceBytes);
    out.add("; ");
    out.add(Word(n));
    out.add(n == 1 ? " word" : " words");
    out.newLine();
    auto begin = [&](std::size_t at) {
        if (cells.target(at)) {
            out.add(label(Word(at)));
            out.add(':');
            out.newLine();
        }
        out.add("        ");
    };
    for (std::size_t at = 0; at < n && out.ok();) {
        begin(at);
        if (cells.kind(at) == CellMap::start) {
            const Decoded d = decode(words[at]);
            out.add(opInfo[int(d.op)].name);
            const Mode modes[] = {d.m1, d.m2, d.m3};
            for (int k = 0; k < paramCount(d.op); ++k) {
                out.add(k == 0 ? " " : ", ");
                if (modes[k] == Mode::immediate) out.add('#');
                if (modes[k] == Mode::relative) out.add('@');
                const Word p = words[at + 1 + std::size_t(k)];
                if (k == 1 && isJump(d) && p >= 0 && std::uint64_t(p) < n && cells.target(std::size_t(p)))
                    out.add(label(p));
                else
                    out.add(p);
            }
            out.endLine(at);
            at += std::size_t(paramCount(d.op) + 1);
            continue;
        }
        // Data up to the next statement that is an instruction or labelled.
        auto statementAt = [&](std::size_t k) { return cells.kind(k) == CellMap::start || cells.target(k); };
        std::size_t end = at + 1;
        if (words[at] == 0) {
            // (the assembler takes at most 2^28 zeros a statement)
            while (end < n && end - at < (std::size_t(1) << 28) && words[end] == 0 && !statementAt(end)) ++end;
            if (end - at > 1) {
                out.add(".zero ");
                out.add(Word(end - at));
                out.endLine(at);
                at = end;
                continue;
            }
        }
        out.add(".word ");
        out.add(words[at]);
        for (; end < n && end - at < 8 && !statementAt(end) && words[end] != 0; ++end) {
            out.add(", ");
            out.add(words[end]);
        }
        out.endLine(at);
        at = end;
    }
    return out.finish();
}

std::string instructionText(std::span<const Word> cells, int* length) {
    Decoded d;
    std::string text;
    if (cells.empty() || !asAssembled(cells[0], d)) {
        if (length) *length = 1;
        return ".word " + std::to_string(cells.empty() ? 0 : cells[0]);
    }
    text = opInfo[int(d.op)].name;
    const Mode modes[] = {d.m1, d.m2, d.m3};
    for (int k = 0; k < paramCount(d.op); ++k) {
        text += k == 0 ? " " : ", ";
        if (modes[k] == Mode::immediate) text += '#';
        if (modes[k] == Mode::relative) text += '@';
        text += std::to_string(std::size_t(k + 1) < cells.size() ? cells[std::size_t(k + 1)] : 0);
    }
    if (length) *length = paramCount(d.op) + 1;
    return text;
}

std::string disassemble(std::span<const Word> words) {
    std::string text;
    disassemble(words, [&](std::string_view piece) {
        text += piece;
        return true;
    });
    return text;
}
