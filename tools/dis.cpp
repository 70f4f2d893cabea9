// dis.cpp: finding the instructions by following the flow from address 0,
// then writing each statement.

#include "dis.hpp"

#include <charconv>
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

void append(std::string& out, Word w) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, w).ptr);
}

std::string label(Word addr) { return "at" + std::to_string(addr); }

}  // namespace

std::string disassemble(std::span<const Word> words) {
    const std::size_t n = words.size();
    enum Cell : unsigned char { data, start, inside };
    std::vector<Cell> cells(n, data);
    std::vector<bool> target(n, false);
    std::vector<Decoded> decoded(n);

    // Follow the flow from 0: each address once.
    std::vector<bool> seen(n, false);
    std::vector<std::size_t> todo{0};
    while (!todo.empty()) {
        std::size_t at = todo.back();
        todo.pop_back();
        while (at < n && !seen[at]) {
            seen[at] = true;
            if (words[at] == 0) {  // a run over zeros goes on at the next word that is not
                while (at < n && words[at] == 0) seen[at++] = true;
                continue;
            }
            Decoded d;
            if (!asAssembled(words[at], d)) break;
            const std::size_t length = std::size_t(paramCount(d.op) + 1);
            if (at + length > n) break;
            bool free = true;
            for (std::size_t k = at; k < at + length; ++k) free = free && cells[k] == data;
            if (!free) break;
            cells[at] = start;
            decoded[at] = d;
            for (std::size_t k = at + 1; k < at + length; ++k) cells[k] = inside;
            if ((d.op == Op::jnz || d.op == Op::jz) && d.m2 == Mode::immediate) {
                const Word dest = words[at + 2];
                if (dest >= 0 && std::uint64_t(dest) < n) todo.push_back(std::size_t(dest));
            }
            if (d.op == Op::halt) break;
            for (std::size_t k = at + 1; k < at + length; ++k) seen[k] = true;
            at += length;
        }
    }
    // Labels for the jump destinations that begin a statement.
    for (std::size_t at = 0; at < n; ++at) {
        if (cells[at] != start) continue;
        const Decoded& d = decoded[at];
        if ((d.op == Op::jnz || d.op == Op::jz) && d.m2 == Mode::immediate) {
            const Word dest = words[at + 2];
            if (dest >= 0 && std::uint64_t(dest) < n && cells[std::size_t(dest)] != inside)
                target[std::size_t(dest)] = true;
        }
    }

    std::string out;
    out.reserve(n * 24 + 64);
    out += "; ";
    append(out, Word(n));
    out += n == 1 ? " word\n" : " words\n";
    auto line = [&](std::size_t at) {
        if (target[at]) {
            out += label(Word(at));
            out += ":\n";
        }
        out += "        ";
    };
    auto comment = [&](std::size_t at) {
        // Comments line up from column 40 where the statement allows.
        const std::size_t lineStart = out.rfind('\n') + 1;
        if (out.size() - lineStart < 38) out.append(38 - (out.size() - lineStart), ' ');
        out += "  ; ";
        append(out, Word(at));
        out += '\n';
    };
    for (std::size_t at = 0; at < n;) {
        line(at);
        if (cells[at] == start) {
            const Decoded& d = decoded[at];
            out += opInfo[int(d.op)].name;
            const Mode modes[] = {d.m1, d.m2, d.m3};
            for (int k = 0; k < paramCount(d.op); ++k) {
                out += k == 0 ? " " : ", ";
                if (modes[k] == Mode::immediate) out += '#';
                if (modes[k] == Mode::relative) out += '@';
                const Word p = words[at + 1 + std::size_t(k)];
                const bool jump = (d.op == Op::jnz || d.op == Op::jz) && k == 1 && modes[k] == Mode::immediate;
                if (jump && p >= 0 && std::uint64_t(p) < n && target[std::size_t(p)])
                    out += label(p);
                else
                    append(out, p);
            }
            comment(at);
            at += std::size_t(paramCount(decoded[at].op) + 1);
            continue;
        }
        // Data up to the next statement that is an instruction or labelled.
        std::size_t end = at + 1;
        if (words[at] == 0) {
            // (the assembler takes at most 2^28 zeros a statement)
            while (end < n && end - at < (std::size_t(1) << 28) && words[end] == 0 && cells[end] != start && !target[end])
                ++end;
            if (end - at > 1) {
                out += ".zero ";
                append(out, Word(end - at));
                comment(at);
                at = end;
                continue;
            }
        }
        out += ".word ";
        append(out, words[at]);
        for (; end < n && end - at < 8 && cells[end] != start && !target[end] && words[end] != 0; ++end) {
            out += ", ";
            append(out, words[end]);
        }
        comment(at);
        at = end;
    }
    return out;
}
