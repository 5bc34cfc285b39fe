#pragma once
// The encoder settings of every video the program writes (finished takes, exported films) and
// of the benchmarks that measure them, so the same picture and sound quality is made and
// measured everywhere.
namespace vb::platform::EncoderSettings {

// H.264 through libx264.
inline constexpr const char* videoEncoder = "libx264";
inline constexpr const char* x264Preset = "medium";
inline constexpr int x264Crf = 18;
inline constexpr const char* pixelFormat = "yuv420p";

// AAC, 48 kHz stereo.
inline constexpr int aacBitRate = 192'000;
inline constexpr int audioSampleRate = 48'000;
inline constexpr int audioChannels = 2;

}  // namespace vb::platform::EncoderSettings
