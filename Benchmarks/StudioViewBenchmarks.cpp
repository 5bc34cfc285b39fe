// The studio's pictures: 50 keyframe PNGs of 1920 x 1080 decoded to at most 900 px through the
// thumbnail decoder, against libvips' own `vipsthumbnail -s 900x900` on the same files in the
// same run; the decoder should stay within 1.5 times of it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// libvips (through glib) comes before Qt, whose "signals" keyword glib uses as a name.
#include <vips/vips8>

#include <QCoreApplication>
#include <QImage>
#include <QObject>
#include <benchmark/benchmark.h>

#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/TakeCard/TakeThumbnailDecoder.hpp"

namespace {

constexpr int keyframes = 50;

// Keyframe-like pictures: smooth gradients with some detail, each one different.
const std::vector<std::filesystem::path>& files() {
  static vb::test::TempDir folder;
  static const std::vector<std::filesystem::path> made = [] {
    std::vector<std::filesystem::path> paths;
    if (VIPS_INIT("vellumbright-benchmarks") != 0) return paths;
    for (int i = 0; i < keyframes; ++i) {
      const vips::VImage xyz = vips::VImage::xyz(1920, 1080);
      const vips::VImage red = (xyz[0] * (0.1 + i * 0.002)) % 256;
      const vips::VImage green = (xyz[1] * 0.2 + i * 3) % 256;
      const vips::VImage blue = ((xyz[0] + xyz[1]) % 97) * 2;
      const auto path = folder.path() / ("keyframe-" + std::to_string(i) + ".png");
      red.bandjoin({green, blue}).cast(VIPS_FORMAT_UCHAR).write_to_file(path.c_str());
      paths.push_back(path);
    }
    return paths;
  }();
  return made;
}

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "StudioViewBenchmarks";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

void BM_DecoderThumbnails(benchmark::State& state) {
  application();
  const auto& paths = files();
  vb::TakeThumbnailDecoder decoder;
  QObject receiver;
  for (auto _ : state) {
    int done = 0;
    int decoded = 0;
    for (const auto& path : paths) {
      decoder.image(path, 900, &receiver, [&](std::optional<QImage> picture) {
        ++done;
        if (picture && picture->width() == 900) ++decoded;
      });
    }
    while (done < keyframes) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (decoded != keyframes) state.SkipWithError("a keyframe was not decoded to 900 px");
  }
}
BENCHMARK(BM_DecoderThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The reference: libvips' own thumbnail program on the same files, with its usual JPEG output.
void BM_VipsThumbnailProgram(benchmark::State& state) {
  const auto& paths = files();
  vb::test::TempDir out;
  std::vector<std::string> arguments{"vipsthumbnail", "-s", "900x900", "-o", (out.path() / "tn_%s.jpg").string()};
  for (const auto& path : paths) arguments.push_back(path.string());
  for (auto _ : state) vb::test::runProgram(arguments);
}
BENCHMARK(BM_VipsThumbnailProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
