// compiler.hpp: the compiler of hot code as the machine uses it, a second
// way of running a machine beside the interpreter, with the same results.
//
// Hot code is compiled to machine code region by region (region.hpp): each
// instruction becomes its own short piece of code, its operation and modes
// decoded once and its immediate operands constants (but those it loads,
// region.hpp); its cells are read and written where the interpreter keeps
// them; far cells too, each found at its key's home slot in the far
// tables where it is there, through a call of the memory where not.
// Whatever the code cannot do itself (a dense cell at or beyond the high-
// water mark, a new far cell there is no memory for, and every instruction
// that stops the region) it leaves to the interpreter, stopping before the
// instruction with the machine's state exactly as the interpreter would
// have it there.
//
// Regions are kept for the whole process (cache.hpp) with the words they
// were made from, so the fifty machines of a network share what one of
// them compiled. A write by the region's own code into one of its cells
// (but one it loads) ends its run just after the writing instruction, so
// that it never goes on from words that are no longer there; a write by
// anything else is seen by the comparison at the next entry.
//
// The code counts the work of each jump as the interpreter's fast loop
// does, so a run stops at the same jump with the same allowance left over,
// whichever of the two ran it.
//
// A port region is the same for the start of a run of a machine that goes
// on at ports, as the interpreter's loop for that does it: its inputs and
// outputs are compiled too, and complete where their outcome is known (an
// input takes the word queued, an output boxes its word), so that a
// packet's whole run, from the input that took X on through the three
// outputs and back to that input, is one call of compiled code. It is
// entered at the address where the run starts, which is just after an
// input in the common case: an input there is the region's first
// instruction, reached by the jump back to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "config.hpp"
#include "isa/word.hpp"
#include "jit/context.hpp"
#include "jit/region.hpp"
#include "mem/memory.hpp"

namespace jit {

// Whether this build has a compiler (for x86-64, with the assembler the
// build found); without one every machine is interpreted.
inline constexpr bool available = config::compiler;

// When code is compiled: a run goes to the compiler once it has done
// `afterWork` of work in the interpreter, and from there
// an address is compiled once the run has come to it `hotEntries` times
// without finding code there. The defaults leave every short run, and all
// code entered fewer than a thousand times, to the interpreter; the tests
// set both to their least, so that all they run is compiled.
struct Settings {
    std::atomic<std::uint64_t> afterWork;
    std::atomic<std::uint32_t> hotEntries;
};
Settings& settings();

struct Versions;  // cache.hpp

// What one machine keeps of the compiler: the regions it found, at the
// addresses it entered them, and how often it came to addresses with none.
class Local {
public:
    // `ports`: where the machine's port record holds its fields.
    explicit Local(const PortLayout& ports) : portLayout_(ports) {}
    // The region to run at ip for these cells, compiling one if ip is hot;
    // null when there is none (ip is left to the interpreter).
    const Region* at(Word ip, const Memory::Dense& dense);
    // Work done in compiled code, and calls of compiled code and of the
    // interpreter, in the current run, by which a run the compiler serves
    // badly goes back to the interpreter (the machine's compiled run); and
    // whether the last one did.
    std::uint64_t compiledWork = 0, calls = 0;
    bool gaveUp = false;
    // The verdicts of the trials of compiled runs. A run that starts at ip
    // and gives up its trial (a machine the compiler cannot serve there:
    // code it does not fit, or calls that do too little each) is noted, and
    // the runs that start there after it go straight to the interpreter,
    // with no trial and no lookup, until the machine has done
    // tuning::trialVerdictWork of work since in the runs that come here
    // (Machine::runCompiled, tried or not), or the word at ip changes
    // (other code there). A verdict that ends and is given again
    // at once lasts twice as long as the one before, up to
    // tuning::longestTrialVerdict; a trial that does not give up drops it.
    // A verdict only ever chooses the interpreter, so it changes how fast
    // a machine runs, never what it computes. `word`: the cell at ip.
    bool judged(Word ip, Word word) const {
        const Verdict& v = verdicts_[verdictSlot(ip)];
        return v.span != 0 && v.ip == ip && v.word == word && clock_ < v.until;
    }
    void judge(Word ip, Word word, bool gaveUpThere);
    // Work done in the compiled runs: the clock of the verdicts.
    void spent(std::uint64_t work) { clock_ += work; }
    // The port region to enter at ip for these cells (Context::ports),
    // compiling one once ip is hot; null when there is none. A run whose
    // start cannot be compiled pays a compare for it.
    const Region* portsAt(Word ip, const Memory::Dense& dense) {
        const PortSlot& slot = ports_[std::uint64_t(ip) % portSlots];
        if (slot.ip == ip) [[likely]] {
            if (slot.region && slot.region->fits(dense)) [[likely]]
                return slot.region;
            if (slot.entries == never) return nullptr;
        }
        return findPorts(ip, dense);
    }

private:
    const PortLayout portLayout_;
    static constexpr std::uint32_t never = ~std::uint32_t(0);  // cold_, ports_: nothing to compile there
    const Region* findPorts(Word ip, const Memory::Dense& dense);
    struct Slot {
        Word ip = 0;
        const Region* region = nullptr;
    };
    static constexpr std::size_t slots = 64;
    Slot found_[slots];
    // An address without code for the machine: how often it came to it;
    // and once nothing can be compiled there for it (`never`), the regions
    // there it was compared with, and for each one of its cells that
    // differs from the region's word (the witness), so that while those
    // cells still hold what they held, and no region was added there, the
    // machine knows by itself that none fits, without a lookup.
    struct Witness {
        std::uint64_t at;  // `unlike` for a region of the other layout
        Word word;
    };
    static constexpr std::uint64_t unlike = ~std::uint64_t(0);
    struct Cold {
        std::uint32_t entries = 0;
        std::uint32_t seen = 0;  // regions compared; `never` when some could not be
        const Versions* versions = nullptr;
        std::unique_ptr<Witness[]> witnesses;
    };
    std::unordered_map<Word, Cold> cold_;  // by address
    bool stillUnfit(const Cold& cold, const Memory::Dense& dense) const;
    const Region* compare(Cold& cold, const Memory::Dense& dense);
    struct Verdict {
        Word ip = 0, word = 0;
        std::uint64_t until = 0, span = 0;  // span 0: none
    };
    static constexpr std::size_t verdictSlots = 16;
    static std::size_t verdictSlot(Word ip) { return std::size_t((std::uint64_t(ip) * 0x9e3779b97f4a7c15u) >> 60); }
    Verdict verdicts_[verdictSlots];
    std::uint64_t clock_ = 0;
    // Port regions, by the address where runs start: few such addresses
    // (a machine's inputs and outputs), so a small table, whose entry for
    // an address also counts runs that found no code there.
    struct PortSlot {
        Word ip = 0;
        const Region* region = nullptr;
        std::uint32_t entries = 0;  // without code; `never` when nothing can be compiled there
    };
    static constexpr std::size_t portSlots = 16;
    PortSlot ports_[portSlots];
};

// The regions compiled so far in the process, the port regions of them, and
// those that load some of their operands (Region::loaded); and the bytes of
// their code, which the memory budget counts (budget.hpp).
std::size_t regionsCompiled();
std::size_t portRegionsCompiled();
std::size_t regionsLoading();
std::size_t codeBytes();
// Drops every region, for a process that runs many short-lived machines one
// after another (the fuzzer): only while no machine exists.
void forgetAll();

}  // namespace jit
