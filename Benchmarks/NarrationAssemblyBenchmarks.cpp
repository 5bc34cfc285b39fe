// Writing a narrated chapter: 50 passages of 2 MB joined with their silences straight into the
// file, against one write of the same 100 MB from a buffer prepared beforehand (the floor any
// assembly could reach), in the same run. Memory stays at the slots: no joined copy is made.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Platform/AtomicFile.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Voices/NativeNarration.hpp"

namespace vb {
namespace {

constexpr std::size_t slotCount = 50;
constexpr std::size_t slotBytes = 2 * 1000 * 1000;

const std::vector<std::string>& slots() {
  static const std::vector<std::string> made = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < slotCount; ++i) out.emplace_back(slotBytes, static_cast<char>('a' + i % 26));
    return out;
  }();
  return made;
}

void JoinedFromSlots(benchmark::State& state) {
  test::TempDir folder;
  const auto& audio = slots();
  for (auto _ : state) {
    benchmark::DoNotOptimize(NativeNarration::writeJoined(audio, folder.path() / "chapter.wav"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * slotCount * slotBytes));
}

void OnePreparedBuffer(benchmark::State& state) {
  test::TempDir folder;
  std::string prepared;
  for (std::size_t i = 0; i < slotCount; ++i) {
    if (i > 0) prepared.append(21600, '\0');
    prepared += slots()[i];
  }
  prepared = NativeNarration::wav(prepared);
  for (auto _ : state) {
    platform::writeFileAtomically(folder.path() / "chapter.wav", prepared);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * slotCount * slotBytes));
}

BENCHMARK(JoinedFromSlots)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OnePreparedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vb

BENCHMARK_MAIN();
