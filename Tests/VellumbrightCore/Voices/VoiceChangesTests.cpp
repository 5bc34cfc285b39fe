#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Voices/VoiceChanges.hpp"

using namespace vb;
using nlohmann::json;

TEST(NewVoiceNeedsRender, UntilACompletedRenditionWithTheNewVoiceExists) {
  const json take = {{"id", "t"}, {"voiceChange", {{"jobID", "j"}, {"itemID", "i"}}}};
  auto render = [](json changes) {
    json r = {{"id", "r"}, {"shotId", "t"}, {"status", "completed"}, {"file", "render.mp4"}};
    r.update(changes);
    return r;
  };
  struct Case {
    const char* name;
    json take;
    json renders;
    bool needed;
  };
  const std::vector<Case> cases = {
      {"no voice change", {{"id", "t"}}, json::array(), false},
      {"a voice change that is not a record", {{"id", "t"}, {"voiceChange", true}}, json::array(), false},
      {"no renders", take, json::array(), true},
      {"renderJobs of the wrong type", take, "x", true},
      {"a completed rendition", take, json::array({render(json::object())}), false},
      {"explicitly not stale", take, json::array({render({{"staleAudio", false}})}), false},
      {"a staleAudio that is not a flag counts as not stale", take, json::array({render({{"staleAudio", "true"}})}), false},
      {"the rendition was marked stale by a later conversion", take, json::array({render({{"staleAudio", true}})}), true},
      {"not completed", take, json::array({render({{"status", "rendering"}})}), true},
      {"no file", take, json::array({render({{"file", nullptr}})}), true},
      {"another take's rendition", take, json::array({render({{"shotId", "u"}})}), true},
      {"a stale one and a fresh one", take, json::array({render({{"staleAudio", true}}), render({{"id", "r2"}})}), false},
      {"a take without id and a rendition without shotId", {{"voiceChange", json::object()}},
       json::array({render({{"shotId", nullptr}})}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(newVoiceNeedsRender({{"renderJobs", c.renders}}, c.take), c.needed);
  }
  EXPECT_TRUE(newVoiceNeedsRender(json::object(), take));
}
