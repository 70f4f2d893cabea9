// maps: the far-cell map against the standard and well-known flat hash maps,
// on what a machine does with far cells: write scattered addresses, then
// read them back, and read addresses never written.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vm/machine.hpp"

#ifdef VMNET_HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#endif
#ifdef VMNET_HAVE_BOOST_FLAT
#include <boost/unordered/unordered_flat_map.hpp>
#endif

namespace {

// Far-apart addresses, half of them negative, as a program striding through
// memory with a large relative base produces.
std::vector<Word> addresses(std::size_t n, Word salt) {
    std::vector<Word> keys;
    for (std::size_t k = 0; k < n; ++k) {
        const Word stride = Word(k) * 1000003 + salt;
        keys.push_back(k % 2 ? stride : -stride - 1);
    }
    return keys;
}

struct Ours {
    FarCells cells;
    void set(Word k, Word v) { cells.set(k, v); }
    Word get(Word k) const { return cells.get(k); }
};

template <class Map>
struct Standard {
    Map map;
    void set(Word k, Word v) { map[k] = v; }
    Word get(Word k) const {
        const auto found = map.find(k);
        return found == map.end() ? 0 : found->second;
    }
};

// Items are map operations: n writes, n reads of written cells, n reads of
// cells never written.
template <class Map>
void BM_FarCells(benchmark::State& state) {
    const std::size_t n = std::size_t(state.range(0));
    const std::vector<Word> written = addresses(n, 1 << 20), missing = addresses(n, (1 << 20) + 7);
    for (auto _ : state) {
        Map map;
        for (Word k : written) map.set(k, k);
        Word sum = 0;
        for (Word k : written) sum += map.get(k);
        for (Word k : missing) sum += map.get(k);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * Word(3 * n));
}

BENCHMARK(BM_FarCells<Ours>)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FarCells<Standard<std::unordered_map<Word, Word>>>)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);
#ifdef VMNET_HAVE_ABSL
BENCHMARK(BM_FarCells<Standard<absl::flat_hash_map<Word, Word>>>)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);
#endif
#ifdef VMNET_HAVE_BOOST_FLAT
BENCHMARK(BM_FarCells<Standard<boost::unordered_flat_map<Word, Word>>>)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
