/*
 * Exercises replaceVideo, video, keyframe and updateVideoJob on a chapter kept by a library
 * engine. The suite makes two small movies once, and the fixture builds a fresh chapter for each
 * test with a pinned take, an unpinned one and a locked one. Most tests attach a movie and compare
 * the chapter document, the media folder and the stored collections before and after. The last
 * argument of replaceVideo separates a user's import, which takes over the pin, from a job's
 * result, which leaves it.
 */
#include "VellumbrightCore/Bridge/NativeTakeVideo.hpp"

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;

// Movies made once for the suite with ffmpeg.
struct Movies {
  // Comes first because the initializers of both paths use it.
  test::TempDir dir;
  std::filesystem::path picture = dir / "testsrc.mp4";  // 2 s of picture
  std::filesystem::path sound = dir / "sine.mp4";       // sound only
  Movies() {
    test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=64x36:rate=10",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", picture.string()});
    // This file has the right extension but no picture, so it gets past a check of the name and
    // must be refused for its content.
    test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a",
                      "aac", sound.string()});
  }
};

class TakeVideoTest : public ::testing::Test {
 protected:
  // A static pointer shares the movies between tests, so a test that needs another name or place
  // works on a copy.
  static void SetUpTestSuite() { movies = std::make_unique<Movies>(); }
  static void TearDownTestSuite() { movies.reset(); }

  void SetUp() override {
    // The fraction shows whether completedAt is cut to whole seconds: 1,800,000,000.75 has to be
    // stored as 1,800,000,000.
    library.clock = 1'800'000'000.75;
    json project = test::chapterDocument(chapterA, 3);
    // take-0 has two finished renders and is pinned to the first of them, so a kept pin can be
    // told from simply showing the newest render.
    project["renderJobs"] = json::array(
        {{{"id", "r-old"}, {"shotId", "take-0"}, {"status", "completed"}, {"file", "old.mp4"}},
         {{"id", "r-pin"}, {"shotId", "take-0"}, {"status", "completed"}, {"file", "pin.mp4"}}});
    project["shots"][0]["primaryRenderId"] = "r-old";
    project["shots"][0]["primaryRenderChosen"] = true;
    // take-2 is the locked take; take-1 stays unlocked and has no render of its own.
    project["shots"][2]["renderLocked"] = true;
    project["nativeArchiveFiles"] = json::array({"old.mp4", "pin.mp4"});
    library.media(chapterA, "old.mp4");
    library.media(chapterA, "pin.mp4");
    save(*library.engine, project, 0);
  }

  json chapter() { return load(*library.engine, chapterA).project; }
  // Names are enough to notice a file that was added or removed. The iterator throws when the
  // folder is missing, so a test that deletes the folder has to check for it in another way.
  std::set<std::string> mediaFiles() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(library.dir.path() / chapterA / "media"))
      names.insert(entry.path().filename().string());
    return names;
  }
  // copy_file fails when the target exists, so a name can be used once in a test.
  std::filesystem::path copyOf(const std::filesystem::path& movie, const std::string& name) {
    const auto path = scratch / name;
    std::filesystem::copy_file(movie, path);
    return path;
  }

  static inline std::unique_ptr<Movies> movies;
  test::ChapterLibrary library;
  test::TempDir scratch;
};

TEST_F(TakeVideoTest, TheUsersMovieBecomesANewRenderThatTheTakeShows) {
  const auto before = chapter();
  // Without a job id the movie counts as the user's own, hence the attached-video server, the
  // imported workflow and the moved pin expected below.
  replaceVideo(*library.engine, chapterA, "take-0", movies->picture, std::nullopt);

  const json after = chapter();
  const json& renders = after["renderJobs"];
  ASSERT_EQ(renders.size(), 3u) << "earlier renders are kept";
  const json& added = renders[2];
  // The eight fields are id, shotId, imported, status, server, completedAt, plan and file; the
  // exact count also catches a field added by accident.
  EXPECT_EQ(added.size(), 8u);
  EXPECT_EQ(added["shotId"], "take-0");
  EXPECT_EQ(added["imported"], true);
  EXPECT_EQ(added["status"], "completed");
  EXPECT_EQ(added["server"], (json{{"id", "attached-video"}}));
  EXPECT_EQ(added["completedAt"], platform::Clock::iso8601(std::floor(library.clock)));
  // Ten characters of date, the T, eight of time and the Z make 20; a fraction of a second would
  // make the text longer.
  EXPECT_EQ(added["completedAt"].get<std::string>().size(), 20u) << "whole seconds";
  EXPECT_EQ(added["plan"]["shotId"], "take-0");
  EXPECT_EQ(added["plan"]["workflow"], "imported");
  // The movie was made 2 s long at 10 frames a second; the tolerance leaves room for rounding in
  // the container.
  EXPECT_NEAR(added["plan"]["duration"].get<double>(), 2.0, 0.05);
  const std::string id = added["id"];
  // 36 characters is the length of a hyphenated UUID, and the file name below has four more for
  // the extension.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, platform::Text::lowercased(id));
  const std::string file = added["file"];
  EXPECT_EQ(file.size(), 40u);
  EXPECT_TRUE(file.ends_with(".mp4"));
  EXPECT_EQ(after["nativeArchiveFiles"].back(), file);
  EXPECT_EQ(after["nativeArchiveFiles"].size(), 3u);
  EXPECT_EQ(after["shots"][0]["primaryRenderId"], id) << "the user's choice takes over the pin";
  EXPECT_EQ(after["shots"][0]["primaryRenderChosen"], true);
  // The neighbouring take must come through unchanged, since the whole chapter document is saved
  // again.
  EXPECT_EQ(after["shots"][1], before["shots"][1]);

  const auto stored = library.dir.path() / chapterA / "media" / file;
  EXPECT_EQ(std::filesystem::file_size(stored), std::filesystem::file_size(movies->picture));
  EXPECT_TRUE(std::filesystem::exists(movies->picture)) << "the source stays where it is";
  EXPECT_EQ(video(*library.engine, chapterA, "take-0"), stored);
}

TEST_F(TakeVideoTest, AJobsResultIsAttachedOnceAndKeepsTheUsersPin) {
  // A job id as the last argument becomes the render's id and marks it as not imported.
  replaceVideo(*library.engine, chapterA, "take-0", movies->picture, std::string("j1"));
  const json once = chapter();
  const json& added = once["renderJobs"][2];
  EXPECT_EQ(added["id"], "j1");
  EXPECT_EQ(added["imported"], false);
  EXPECT_EQ(added["server"], (json{{"id", "comfy-native"}}));
  EXPECT_EQ(added["plan"]["workflow"], "i2v");
  EXPECT_EQ(once["shots"][0]["primaryRenderId"], "r-old") << "a pin the user chose stays";
  EXPECT_EQ(once["shots"][0]["primaryRenderChosen"], true);

  // The repeated call must stop before it copies or saves, so the folder and the collections are
  // both recorded first.
  const auto files = mediaFiles();
  const auto collections = library.collections();
  replaceVideo(*library.engine, chapterA, "take-0", movies->picture, std::string("j1"));
  EXPECT_EQ(library.collections(), collections) << "the same job is never attached twice";
  EXPECT_EQ(mediaFiles(), files);

  // A take without a pin shows the attached result, its newest render.
  replaceVideo(*library.engine, chapterA, "take-1", movies->picture, std::string("j2"));
  const json later = chapter();
  EXPECT_FALSE(later["shots"][1].contains("primaryRenderId"));
  EXPECT_EQ(video(*library.engine, chapterA, "take-1"),
            library.dir.path() / chapterA / "media" / later["renderJobs"].back()["file"].get<std::string>());
}

TEST_F(TakeVideoTest, RefusesWhatIsNotAnUnlockedTakesMovieAndCopiesNothing) {
  // An accepted import comes first: the name in capitals must pass, and the render count goes from
  // two to three.
  const auto clip = copyOf(movies->picture, "CLIP.MP4");
  replaceVideo(*library.engine, chapterA, "take-1", clip, std::nullopt);
  EXPECT_EQ(chapter()["renderJobs"].size(), 3u) << "the extension is compared in lower case";

  struct Case {
    std::string take;
    std::filesystem::path source;
    std::string message;
  };
  // Each case breaks one condition and keeps the others. The .mov holds the same playable picture
  // under another extension, the sound file has the right extension, and the last two pair a good
  // movie with a locked or unknown take, which share one message.
  const std::vector<Case> cases = {
      {"take-0", copyOf(movies->picture, "clip.mov"),
       "Choose an MP4 video. Additional format conversion is still being implemented."},
      {"take-0", movies->sound, "The selected file has no playable video."},
      {"take-2", movies->picture, "Choose an unlocked take."},
      {"no-such-take", movies->picture, "Choose an unlocked take."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.filename().string() + " for " + c.take);
    // The cases share one library, so the state is recorded anew just before the call that must
    // not change it.
    const auto files = mediaFiles();
    const auto collections = library.collections();
    EXPECT_EQ(test::failureMessage([&] { replaceVideo(*library.engine, chapterA, c.take, c.source, std::nullopt); }),
              c.message);
    EXPECT_EQ(mediaFiles(), files);
    EXPECT_EQ(library.collections(), collections);
  }
}

TEST_F(TakeVideoTest, AFailedCopyLeavesNoFileAndNoRender) {
  // The media folder is not made here: without it the copy fails.
  const auto folder = library.dir.path() / chapterA / "media";
  // The take and the movie are both acceptable here, so the call gets as far as the copy and fails
  // there.
  std::filesystem::remove_all(folder);
  const auto collections = library.collections();
  EXPECT_EQ(test::failureMessage([&] { replaceVideo(*library.engine, chapterA, "take-0", movies->picture, std::nullopt); }),
            "Could not copy the video into the chapter's media folder (No such file or directory).");
  // The failed call must not create the folder either. The unchanged collections show that a
  // render is stored only after its file is in place; otherwise the chapter would name a movie
  // that does not exist.
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(library.collections(), collections);
}

TEST_F(TakeVideoTest, VideoJobUpdatesSetOnlyTheFieldsNamed) {
  library.engine->command({{"insert", "native_render_jobs"},
                           {"documents", json::array({{{"_id", "v1"}, {"kind", "video"}, {"status", "uploading"},
                                                       {"message", "Uploading the selected keyframe."}}})}});
  // The update is a merge: status is replaced, remoteID is added, and message survives because it
  // is not named.
  updateVideoJob(*library.engine, "v1", {{"status", "queued"}, {"remoteID", "r9"}});
  EXPECT_EQ(library.rows("native_render_jobs"),
            (std::vector<json>{{{"_id", "v1"}, {"kind", "video"}, {"status", "queued"}, {"remoteID", "r9"},
                                {"message", "Uploading the selected keyframe."}}}));
  const auto collections = library.collections();
  // An id that matches no row must not create one.
  updateVideoJob(*library.engine, "no-such-job", {{"status", "failed"}});
  EXPECT_EQ(library.collections(), collections);
}

TEST_F(TakeVideoTest, ATakeWithoutAKeyframeHasNone) {
  // A missing keyframe is an ordinary answer, not an exception, so callers have to test the
  // optional.
  EXPECT_EQ(keyframe(*library.engine, chapterA, "take-0"), std::nullopt);
}

}  // namespace
}  // namespace vb
