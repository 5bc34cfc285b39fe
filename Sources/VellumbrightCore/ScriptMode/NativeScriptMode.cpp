#include "VellumbrightCore/ScriptMode/NativeScriptMode.hpp"

#include <nlohmann/json.hpp>

namespace vb {

Document NativeScriptMode::chapterFields(const NativeScriptChapter& chapter) {
  const NativeScriptPerformance& performance = chapter.performance;
  Document cues = Document::array();
  for (const NativeScriptCue& cue : performance.cues) {
    // "label" keeps the speaker as first stored; a later breakdown may rewrite "speaker".
    cues.push_back({{"start", cue.start},
                    {"end", cue.end},
                    {"speaker", cue.line.speaker},
                    {"label", cue.line.speaker},
                    {"text", cue.line.text},
                    {"delivery", cue.line.delivery}});
  }
  return Document{{"sourceMode", "script"},
                  {"textSource", "script"},
                  {"scriptMode", {{"voice", performance.voice}, {"cues", std::move(cues)}, {"performanceUSD", performance.costUSD}}}};
}

}  // namespace vb
