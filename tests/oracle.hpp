// oracle.hpp: a deliberately literal second machine, to check the real one
// against: memory is a plain map, and each step formats the word at ip with
// "%05d" and reads the opcode and the modes from the characters of the text,
// exactly as the instruction set is defined. Nothing here is fast, and
// nothing is shared with the real machine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oracle {

using Word = std::int64_t;

inline Word wrapAdd(Word a, Word b) { return Word(std::uint64_t(a) + std::uint64_t(b)); }
inline Word wrapMul(Word a, Word b) { return Word(std::uint64_t(a) * std::uint64_t(b)); }

// The word as text by "%05d".
inline std::string text(Word word) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%05lld", static_cast<long long>(word));
    return buffer;
}

// The opcode: the number from the fourth character on.
inline std::uint64_t opcode(Word word) { return std::stoull(text(word).substr(3)); }

// The mode character of parameter i (1, 2 or 3) in the text of a word.
inline char modeChar(const std::string& ins, int i) { return ins[std::size_t(3 - i)]; }
inline char modeChar(Word word, int i) { return modeChar(text(word), i); }

enum class Result { step, input, output, halt, badOpcode, onlyNoOps };

struct Machine {
    std::map<Word, Word> mem;
    Word ip = 0;
    Word rb = 0;

    explicit Machine(const std::vector<Word>& image) {
        for (std::size_t k = 0; k < image.size(); ++k) mem[Word(k)] = image[k];
    }

    Word read(Word addr) const {
        const auto found = mem.find(addr);
        return found == mem.end() ? 0 : found->second;
    }

    // The address of parameter i of the instruction whose text is `ins`.
    Word paramAddr(const std::string& ins, int i) const {
        const Word at = wrapAdd(ip, i);
        switch (modeChar(ins, i)) {
        case '1':
            return at;
        case '2':
            return wrapAdd(rb, read(at));
        default:
            return read(at);
        }
    }

    // The next address after `from`, in cyclic order, holding a non-zero word.
    std::optional<Word> nextNonZero(Word from) const {
        for (auto it = mem.upper_bound(from); it != mem.end(); ++it)
            if (it->second != 0) return it->first;
        for (auto it = mem.begin(); it != mem.end() && it->first <= from; ++it)
            if (it->second != 0) return it->first;
        return std::nullopt;
    }

    // One step. An input takes the front of `inputs` (the caller makes sure
    // there is one); an output is appended to `outputs`. A run of cells
    // holding 0 is one step, as in the real machine: it leads to the next
    // cell that holds anything else.
    Result step(std::deque<Word>& inputs, std::vector<Word>& outputs) {
        const Word word = read(ip);
        const std::string ins = text(word);  // made afresh at every step
        const std::uint64_t op = std::stoull(ins.substr(3));
        auto paramAddr = [&](int i) { return this->paramAddr(ins, i); };
        switch (op) {
        case 0:
            if (word != 0) {
                ip = wrapAdd(ip, 1);
            } else if (const std::optional<Word> next = nextNonZero(ip)) {
                ip = *next;
            } else {
                return Result::onlyNoOps;
            }
            return Result::step;
        case 1:
        case 2: {
            const Word c = paramAddr(3);
            const Word a = read(paramAddr(1));
            const Word b = read(paramAddr(2));
            mem[c] = op == 1 ? wrapAdd(a, b) : wrapMul(a, b);
            ip = wrapAdd(ip, 4);
            return Result::step;
        }
        case 3: {
            const Word target = paramAddr(1);
            mem[target] = inputs.front();
            inputs.pop_front();
            ip = wrapAdd(ip, 2);
            return Result::input;
        }
        case 4:
            outputs.push_back(read(paramAddr(1)));
            ip = wrapAdd(ip, 2);
            return Result::output;
        case 5:
        case 6: {
            const Word a = read(paramAddr(1));
            if ((a != 0) == (op == 5))
                ip = read(paramAddr(2));
            else
                ip = wrapAdd(ip, 3);
            return Result::step;
        }
        case 7:
        case 8: {
            const Word a = read(paramAddr(1));
            const Word b = read(paramAddr(2));
            mem[paramAddr(3)] = (op == 7 ? a < b : a == b) ? 1 : 0;
            ip = wrapAdd(ip, 4);
            return Result::step;
        }
        case 9:
            rb = wrapAdd(rb, read(paramAddr(1)));
            ip = wrapAdd(ip, 2);
            return Result::step;
        case 99:
            return Result::halt;
        default:
            return Result::badOpcode;
        }
    }

    // The cells holding anything but 0.
    std::map<Word, Word> nonZero() const {
        std::map<Word, Word> cells;
        for (const auto& [addr, value] : mem)
            if (value != 0) cells[addr] = value;
        return cells;
    }
};

}  // namespace oracle
