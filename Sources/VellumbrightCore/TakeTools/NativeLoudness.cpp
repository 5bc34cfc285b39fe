#include "VellumbrightCore/TakeTools/NativeLoudness.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"

namespace vb {

namespace {

float decibels(float value) { return 20.0f * std::log10(std::max(value, 1.0f)); }

// Whole milliseconds, halves away from zero.
double milliseconds(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

}  // namespace

NativeLoudness::Squares::Squares(std::int64_t sampleRate, std::int64_t channels)
    : framesPerHop_(sampleRate < 200 ? 1 : sampleRate / 200), channels_(channels < 2 ? 1 : channels) {}

void NativeLoudness::Squares::add(std::string_view block) {
  const std::size_t frameBytes = static_cast<std::size_t>(channels_) * 2;
  const std::size_t frames = block.size() / frameBytes;
  const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const unsigned char* at = bytes + frame * frameBytes;
    double sum = 0;
    for (std::int64_t channel = 0; channel < channels_; ++channel) {
      const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
      sum += sample;
      at += 2;
    }
    const double value = sum / static_cast<double>(channels_);
    total_ += value * value;
    if (++count_ == framesPerHop_) {
      means_.push_back(total_ / static_cast<double>(count_));
      total_ = 0;
      count_ = 0;
    }
  }
}

std::vector<float> NativeLoudness::Squares::finish() {
  if (count_ > 0) {
    means_.push_back(total_ / static_cast<double>(count_));
    total_ = 0;
    count_ = 0;
  }
  const std::size_t n = means_.size();
  std::vector<float> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i == 0 ? 0 : i - 1;
    const std::size_t hi = std::min(i + 1, n - 1);
    double sum = 0;
    for (std::size_t j = lo; j <= hi; ++j) sum += means_[j];
    values[i] = static_cast<float>(std::sqrt(sum / static_cast<double>(hi - lo + 1)));
  }
  return values;
}

double NativeLoudness::time(std::int64_t index) const { return start + static_cast<double>(index) * hop; }

std::int64_t NativeLoudness::index(double seconds) const {
  const auto last = static_cast<std::int64_t>(values.size()) - 1;
  const double raw = std::floor((seconds - start) / hop);
  if (!(raw > 0)) return std::min<std::int64_t>(0, last);
  if (raw >= static_cast<double>(last)) return last;
  return static_cast<std::int64_t>(raw);
}

std::optional<float> NativeLoudness::silenceLevel(double around) const {
  if (values.empty()) return std::nullopt;
  const std::int64_t lo = index(around - 1.5);
  const std::int64_t hi = index(around + 1.5);
  if (hi - lo < 100) return std::nullopt;
  std::vector<float> levels;
  levels.reserve(static_cast<std::size_t>(hi - lo + 1));
  for (std::int64_t i = lo; i <= hi; ++i) levels.push_back(decibels(values[static_cast<std::size_t>(i)]));
  std::sort(levels.begin(), levels.end());
  const std::size_t m = levels.size();
  const float p5 = levels[m * 5 / 100];
  const float p90 = levels[m * 90 / 100];
  if (p90 - p5 < 10.0f) return std::nullopt;
  return p5 + std::max((p90 - p5) * 0.25f, 6.0f);
}

std::vector<NativeLoudness::Gap> NativeLoudness::gaps(double from, double to, float below, double shortest) const {
  std::vector<Gap> found;
  if (values.empty() || !(from < to)) return found;
  const auto last = static_cast<std::int64_t>(values.size()) - 1;
  auto quiet = [&](std::int64_t i) { return decibels(values[static_cast<std::size_t>(i)]) < below; };
  std::int64_t g = index(from);
  std::int64_t h = index(to);
  while (g >= 1 && quiet(g) && quiet(g - 1)) --g;
  while (h < last && quiet(h) && quiet(h + 1)) ++h;
  std::optional<std::int64_t> open;
  for (std::int64_t i = g; i <= h + 1; ++i) {
    const bool isQuiet = i <= h && quiet(i);
    if (isQuiet && !open) open = i;
    if (!isQuiet && open) {
      const Gap gap{time(*open), time(i)};
      if (gap.end - gap.start >= shortest - 0.0001 && gap.end > from && gap.start < to) found.push_back(gap);
      open.reset();
    }
  }
  return found;
}

double NativeLoudness::quietest(double near, double from, double to) const {
  const double clamped = std::min(std::max(near, from), to);
  const auto last = static_cast<std::int64_t>(values.size()) - 1;
  const double first = std::ceil((from - start) / hop);
  const double final = std::floor((to - start) / hop);
  if (!std::isfinite(first) || !std::isfinite(final)) return clamped;
  const std::int64_t lo = first <= 0 ? 0 : static_cast<std::int64_t>(std::min(first, static_cast<double>(last) + 1));
  const std::int64_t hi = final < -1 ? -1 : static_cast<std::int64_t>(std::min(final, static_cast<double>(last)));
  if (hi < lo) return clamped;

  auto value = [&](std::int64_t i) { return values[static_cast<std::size_t>(i)]; };
  std::int64_t j = lo;
  float best = value(lo) * (static_cast<float>(std::abs(time(lo) - near)) + 1.0f);
  for (std::int64_t i = lo + 1; i <= hi; ++i) {
    const float score = value(i) * (static_cast<float>(std::abs(time(i) - near)) + 1.0f);
    if (score < best) {
      best = score;
      j = i;
    }
  }
  std::vector<float> sorted(values.begin() + lo, values.begin() + hi + 1);
  const auto middle = sorted.begin() + (hi - lo) / 2;
  std::nth_element(sorted.begin(), middle, sorted.end());
  const float median = *middle;
  if (value(j) > median / 2) return clamped;
  const float limit = std::min(median / 2, std::max(1.6f * value(j), value(j) + 30.0f));
  std::int64_t a = j;
  std::int64_t b = j;
  while (a > lo && value(a - 1) <= limit) --a;
  while (b < hi && value(b + 1) <= limit) ++b;
  return (time(a) + time(b)) / 2;
}

double NativeLoudness::cut(double near, double from, double to) const {
  const double searchFrom = std::max(from, near - 0.45);
  const double searchTo = std::min(near + 0.25, to);
  if (from < to) {
    if (const std::optional<float> level = silenceLevel(near)) {
      const std::vector<Gap> found = gaps(searchFrom, searchTo, *level, 0.03);
      const Gap* chosen = nullptr;
      double best = 0;
      for (const Gap& gap : found) {
        double distance = 0;
        if (gap.start > near) distance = 1.6 * (gap.start - near);
        else if (gap.end < near) distance = near - gap.end;
        const double score = distance - std::min(gap.end - gap.start, 0.4);
        if (!chosen || score < best) {
          chosen = &gap;
          best = score;
        }
      }
      if (chosen) {
        const double half = (chosen->end - chosen->start) / 2;
        const double innerStart = std::max(from, chosen->start + std::min(half, 0.04));
        const double innerEnd = std::min(to, chosen->end - std::min(half, 0.06));
        const double middle = (chosen->start + chosen->end) / 2;
        if (!(innerStart < innerEnd)) return std::min(std::max(middle, from), to);
        const double target = std::min(std::max(std::max(middle, chosen->end - 0.15), innerStart), innerEnd);
        std::optional<double> pick;
        float lowest = 0;
        for (std::int64_t i = index(innerStart); i <= index(innerEnd); ++i) {
          const double t = time(i);
          if (t < innerStart || t > innerEnd) continue;
          const float score = static_cast<float>(150.0 * std::abs(t - target)) + decibels(values[static_cast<std::size_t>(i)]);
          if (!pick || score < lowest) {
            pick = t;
            lowest = score;
          }
        }
        return pick.value_or(target);
      }
    }
  }
  return quietest(near, searchFrom, searchTo);
}

namespace NativeChapterAudio {

NativeLoudness loudness(const std::filesystem::path& recording, std::stop_token stop) {
  std::unique_ptr<NativeLoudness::Squares> squares;
  decode(
      recording, 16'000, 1, 60.0,
      [&](PCM block) {
        if (!squares) squares = std::make_unique<NativeLoudness::Squares>(block.sampleRate, block.channels);
        squares->add(block.data);
      },
      stop);
  NativeLoudness curve;
  if (squares) curve.values = squares->finish();
  return curve;
}

void placeCuts(std::vector<Document>& takes, const NativeLoudness& curve) {
  if (takes.size() < 2 || curve.values.empty()) return;
  auto seconds = [](const Document& take, const char* key) -> std::optional<double> {
    if (!take.is_object()) return std::nullopt;
    auto found = take.find(key);
    if (found == take.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
  };
  for (std::size_t k = 0; k + 1 < takes.size(); ++k) {
    const auto boundary = seconds(takes[k + 1], "start");
    const auto firstStart = seconds(takes[k], "start");
    const auto firstEnd = seconds(takes[k], "end");
    const auto secondEnd = seconds(takes[k + 1], "end");
    if (!boundary || !firstStart || !firstEnd || !secondEnd) continue;
    if (!(std::abs(*firstEnd - *boundary) < 0.001)) continue;
    const double from = std::max(*boundary - 0.8, *firstStart + 0.3);
    const double to = std::min(*boundary + 0.4, *secondEnd - 0.3);
    if (!(from < to)) continue;
    const double moved = milliseconds(curve.cut(*boundary, from, to));
    takes[k]["end"] = moved;
    takes[k + 1]["start"] = moved;
  }
}

}  // namespace NativeChapterAudio

}  // namespace vb
