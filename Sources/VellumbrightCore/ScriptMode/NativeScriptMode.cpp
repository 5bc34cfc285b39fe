#include "VellumbrightCore/ScriptMode/NativeScriptMode.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb::NativeScriptMode {

Document chapterFields(const NativeScriptChapter& chapter) {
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

bool isScript(const Document& chapter) {
  const std::string* mode = fields::textRef(chapter, "sourceMode");
  return mode && *mode == "script";
}

bool needsBreakdown(const Document& chapter) {
  if (!isScript(chapter)) return false;
  auto record = chapter.find("scriptMode");
  return record == chapter.end() || !fields::isTrue(*record, "brokenDown");
}

}  // namespace vb::NativeScriptMode
