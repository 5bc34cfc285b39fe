// The name key that every name comparison of the core goes through, over 10,000 mixed names
// (plain ASCII, accented, full-width, ligatures, ideographs, odd spacing), against ICU's
// compatibility composition and lower-casing called directly on the same names in the same
// run: the name key should stay within 2x of that.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"

namespace {

const std::vector<std::string>& names() {
  static const std::vector<std::string> made = [] {
    const std::vector<std::string> shapes = {
        "Anna Maria {}",
        "  Captain   Ben {}\n",
        "\u00C9lise d\u2019Arcy {}",
        "Ade\u0301le {}",
        "\uFF2D\uFF21\uFF32\uFF21 {}",
        "\uFB01ona {}",
        "\u674E\u5C0F\u9F99 {}",
        "The Brass Lamp {}",
        "Old\u3000Harbour\u00A0Gate {}",
        "O\u2019Brien-Smith {}",
    };
    std::vector<std::string> all;
    all.reserve(10'000);
    for (int i = 0; i < 10'000; ++i) all.push_back(fmt::format(fmt::runtime(shapes[i % shapes.size()]), i));
    return all;
  }();
  return made;
}

void BM_NameKey(benchmark::State& state) {
  const auto& all = names();
  for (auto _ : state) {
    for (const std::string& name : all) benchmark::DoNotOptimize(vb::NativeKeyframes::name(name));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_NameKey)->Unit(benchmark::kMillisecond);

// The floor: compatibility composition and lower-casing by ICU, with the UTF-8 conversions.
void BM_IcuNfkcAndLowerCase(benchmark::State& state) {
  const auto& all = names();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || !nfkc) {
    state.SkipWithError("ICU has no NFKC data");
    return;
  }
  for (auto _ : state) {
    for (const std::string& name : all) {
      UErrorCode error = U_ZERO_ERROR;
      icu::UnicodeString text = nfkc->normalize(icu::UnicodeString::fromUTF8(name), error);
      text.toLower(icu::Locale::getRoot());
      std::string out;
      text.toUTF8String(out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_IcuNfkcAndLowerCase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
