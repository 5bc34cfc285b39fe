#pragma once
// The fixed control ids of the take audio editor. Those without a given id are "c_" and the first
// 64 bits of SHA-256("take_audio_editor/" + label) in hex without leading zeros, the label
// prefixed with its box where it repeats ("Start/−100 ms").
#include <string_view>
#include <utility>

namespace vb::takeAudioControls {

inline constexpr std::string_view view = "take_audio_editor";

inline constexpr std::string_view undo = "c_b3666b285ef0bf90";
inline constexpr std::string_view redo = "c_b6b7def8cb5b25d6";
inline constexpr std::string_view restore = "c_9ccdf7e770699949";
inline constexpr std::string_view close = "c_58d80299fded1d6a";
inline constexpr std::string_view saveCut = "c_20e69a9f5d18e658";
inline constexpr std::string_view voice = "c_22f45fdddbdca5ca";
inline constexpr std::string_view playNewVoice = "c_e97af8f3641ecefc";
inline constexpr std::string_view keepNewVoice = "c_bea2167d36c61623";
inline constexpr std::string_view discardNewVoice = "c_25e4eb08f3a161c4";

// Label (as hashed) -> id, for every other control.
inline constexpr std::pair<std::string_view, std::string_view> derived[] = {
    {"Previous Take", "c_f2c3aaf741cefed6"},
    {"Next Take", "c_27bfea7fa45b5c13"},
    {"Play Take", "c_2df83a68c9931f2c"},
    {"Play With Surroundings", "c_260ad436c9fb950e"},
    {"Stop", "c_825bb84bf7087528"},
    {"Snap Both Edges", "c_8749ab79b453fc3b"},
    {"Start/−100 ms", "c_f12120161b8b4d09"},
    {"Start/−10 ms", "c_251cd66729240245"},
    {"Start/+10 ms", "c_e8e1bdbde47e8aaf"},
    {"Start/+100 ms", "c_e8762178cb0cb3f7"},
    {"End/−100 ms", "c_6874262ac4a95c9b"},
    {"End/−10 ms", "c_cb3e0c97ab760c13"},
    {"End/+10 ms", "c_f2298c39de4c7bc5"},
    {"End/+100 ms", "c_356bb364927dbe6a"},
    {"Start/Snap to Pause", "c_d43c26e783e9ddd1"},
    {"End/Snap to Pause", "c_d5d0bf486d66418"},
    {"Hear the Start", "c_4b7c3522f6d4b841"},
    {"Hear Before the Start", "c_117657d4e991ad7b"},
    {"Hear the End", "c_85cf3219c4d14c86"},
    {"Hear After the End", "c_66f84f2b229e8e28"},
    {"Save and Go", "c_3f1e1169eac890ac"},
    {"Move/Discard Changes", "c_dcaeba8a5dc94154"},
    {"Move/Keep Editing", "c_2a6bf454d07409be"},
    {"Close/Discard Changes", "c_6adb7a75bdda5837"},
    {"Close/Keep Editing", "c_1feb42ad42637586"},
    {"Take audio waveform", "c_511c0c69d4e49fdc"},
};

// The id of `label`; empty for a label not in the table.
constexpr std::string_view id(std::string_view label) {
  for (const auto& [name, value] : derived) {
    if (name == label) return value;
  }
  return {};
}

}  // namespace vb::takeAudioControls
