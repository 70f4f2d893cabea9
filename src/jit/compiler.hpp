// compiler.hpp: compiling a machine's hot code to x86-64, a second way of
// running it beside the interpreter, with exactly the same results.
//
// A region is the code from one address on, in the order it falls through,
// up to an instruction that stops it: a port operation, a halt, an opcode
// the instruction set does not have, a run of zero cells, or a jump that is
// always taken. Each instruction becomes its own short piece of machine
// code, its operation and modes decoded once and its immediate operands
// constants; its cells are read and written where the interpreter keeps
// them. Whatever the code cannot do itself (a cell at or beyond the dense
// cells' high-water mark, and every instruction that stops the region) it
// leaves to the interpreter, stopping before the instruction with the
// machine's state exactly as the interpreter would have it there.
//
// A region is made from the words of the cells it covers, and kept with
// them: it serves any machine, of any network in the process, whose cells
// hold those words when it enters, so the fifty machines of a network share
// what one of them compiled. A write by the region's own code into one of
// its cells ends its run just after the writing instruction, so that it
// never goes on from words that are no longer there; a write by anything
// else is seen by the comparison at the next entry.
//
// It counts the work of each jump as the interpreter's fast loop does (see
// Machine::execFor), so a run stops at the same jump with the same work
// left over, whichever of the two ran it.
//
// A port region is the same for the start of a run of a machine that goes
// on at ports (Machine::goOnAtPorts), as the interpreter's loop for that
// (Run::fastPorts) does it: its inputs and outputs are compiled too, and
// complete where their outcome is known (an input takes the word queued,
// an output boxes its word), so that a packet's whole run, from the input
// that took X on through the three outputs and back to that input, is one
// call of compiled code. It is entered at the address where the run
// starts, which is just after an input in the common case: an input there
// is the region's first instruction, reached by the jump back to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "mem/memory.hpp"
#include "vm/ports.hpp"
#include "isa/word.hpp"

namespace jit {

// Whether this build has a compiler (for x86-64, with the assembler the
// build found); without one every machine is interpreted.
#ifdef VMNET_COMPILER
inline constexpr bool available = true;
#else
inline constexpr bool available = false;
#endif

// When code is compiled: a run goes to the compiler once it has done
// `afterWork` of work (Machine::execFor) in the interpreter, and from there
// an address is compiled once the run has come to it `hotEntries` times
// without finding code there. The defaults leave every short run, and all
// code entered fewer than a thousand times, to the interpreter; the tests
// set both to their least, so that all they run is compiled.
struct Settings {
    std::atomic<std::uint64_t> afterWork;
    std::atomic<std::uint32_t> hotEntries;
};
Settings& settings();

// What compiled code reads and writes: the machine's state as the
// interpreter's fast loop holds it.
struct Context {
    Word* cells;               // the dense cells (copied layout; else null)
    const Word* const* pages;  // shared layout: where each page is read from
    Word* const* own;          // shared layout: the machine's copy of each page, or null
    std::uint64_t used;        // the dense cells' high-water mark: the code touches none from here on
    Word ip;             // on exit: where the interpreter goes on
    Word rb;
    Word landing;        // where the current run of instructions began
    std::uint64_t left;  // the work still allowed, as the interpreter counts it
    // Port regions only.
    PortState* ports;
    Word port;                // on exit at an input, its cell's address; at an output, its word
    bool ahead;               // a port operation was completed: the run is ahead of the router
    std::uint64_t leftAtPort; // the work left just after the last one
};

// How compiled code stops.
enum class Exit : std::uint32_t {
    interpret,  // at ip, for the interpreter (or other compiled code) to go on
    fuelSpent,  // at a jump, the work allowed used up, ip at its destination
    // Port regions only: stopped at the input or output at ip, whose
    // outcome the router decides (no word queued for the input, or not one
    // the machine can store without new memory; a word queued, or the box
    // full, at an output). Context::port tells the rest.
    input,
    output,
};
using Code = Exit (*)(Context*);

struct Region {
    Word start = 0;
    std::size_t length = 0;        // cells covered, from start on
    std::unique_ptr<Word[]> words;  // their words when it was compiled
    std::uint64_t reach = 0;        // every cell the code addresses directly lies below it
    Code code = nullptr;
    std::size_t codeBytes = 0;
    bool shared = false;  // made for the shared layout (Memory::Layout)
    bool ports = false;   // a port region
    Word entry = 0;       // a port region's entry: start, or the cell after an input there

    // Whether it may run on these dense cells: of its layout, and holding
    // its words.
    bool fits(const Memory::Dense& dense) const {
        if (reach > dense.used || shared != (dense.layout() == Memory::Layout::shared)) return false;
        if (!shared) return dense.holds<Memory::Layout::copied>(std::uint64_t(start), words.get(), length);
        return fitsPages(dense);
    }
    bool fitsPages(const Memory::Dense& dense) const;
    // Whether the cell at addr is one of its words; whether one of the
    // cells from lowest to highest is (dense cells: not below 0).
    bool covers(Word addr) const { return std::uint64_t(addr) - std::uint64_t(start) < length; }
    bool meets(Word lowest, Word highest) const {
        return std::uint64_t(lowest) < std::uint64_t(start) + length && std::uint64_t(highest) >= std::uint64_t(start);
    }

    Region() = default;
    ~Region();  // gives back the memory of its code
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
};

// What one machine keeps of the compiler: the regions it found, at the
// addresses it entered them, and how often it came to addresses with none.
class Local {
public:
    // The region to run at ip for these cells, compiling one if ip is hot;
    // null when there is none (ip is left to the interpreter).
    const Region* at(Word ip, const Memory::Dense& dense);
    // Work done in compiled code, and calls of compiled code and of the
    // interpreter, in the current run, by which a run the compiler serves
    // badly goes back to the interpreter (Machine::runCompiled); and
    // whether the last one did.
    std::uint64_t compiledWork = 0, calls = 0;
    bool gaveUp = false;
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
    static constexpr std::uint32_t never = ~std::uint32_t(0);  // cold_, ports_: nothing to compile there
    const Region* findPorts(Word ip, const Memory::Dense& dense);
    struct Slot {
        Word ip = 0;
        const Region* region = nullptr;
    };
    static constexpr std::size_t slots = 64;
    Slot found_[slots];
    std::unordered_map<Word, std::uint32_t> cold_;  // entries without code, by address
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

// The regions compiled so far in the process, and the port regions of them.
std::size_t regionsCompiled();
std::size_t portRegionsCompiled();
// Drops every region, for a process that runs many short-lived machines one
// after another (the fuzzer): only while no machine exists.
void forgetAll();

}  // namespace jit
