/*
 * Runs the studio's voice jobs and direct voice actions against a loopback HTTP server, with fake
 * audio players and real clicks on the question panels. A paid job shows its progress at once,
 * waits for a question to be answered, and leaves an outcome behind; the tests then compare that
 * outcome with the activity, the revisions and the requests that reached the server. Calls that
 * need a click before they can finish are collected in the background, while the others are run to
 * their end directly. In the fixture openVoices() comes first, because it installs the hooks
 * before the studio is opened. The server can hold a conversion open, which lets a test act in the
 * middle of a job.
 */
#include "Vellumbright/StudioModel/VoiceController.hpp"

#include <condition_variable>
#include <mutex>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "../Costs/CostTestSupport.hpp"
#include "StudioMediaSupport.hpp"
#include "Platform/Http.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"
#include "VellumbrightCore/Voices/VoiceChanges.hpp"
#include "VellumbrightCore/Voices/VoiceMedia.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterB;
using test::eventually;
using test::run;

// Object names by which the tests find the buttons on a question panel.
constexpr const char* approveButton = "c_65daedc7a50c1c1";
constexpr const char* declineButton = "c_18f792bc6d6f0fb6";
constexpr const char* sendToCloudButton = "c_65daddc7a50c00e";

// Each line is both a take's text and the speech in its clip, so what is heard agrees with what is
// written.
const std::vector<std::string> lines = {"The tide is turning, and the boats are coming home tonight.",
                                        "Bring the lanterns down to the harbour before it gets dark."};

// A spoken take of Anna's with its clip.
json dialogue(int index) {
  // Index 1 gives take-2, number 2, from 4 to 8 s, with take-2.wav. The index also picks the line,
  // so only 0 and 1 are valid.
  json take = test::takeObject(index);
  take.update(json{{"id", "take-" + std::to_string(index + 1)},
                   {"number", index + 1},
                   {"role", "Anna"},
                   {"mode", "DIALOGUE"},
                   {"text", lines[static_cast<std::size_t>(index)]},
                   {"start", index * 4},
                   {"end", index * 4 + 4},
                   {"clip", "take-" + std::to_string(index + 1) + ".wav"}});
  return take;
}

// The voice provider on loopback, answering each conversion with an espeak WAV; a conversion can
// be held until the test lets it go.
class VoiceServer {
 public:
  // Besides answering requests, the constructor points the provider's address at this server; the
  // destructor takes that back, so the override lasts exactly as long as the object.
  VoiceServer() {
    server.handle([this](const test::ReceivedRequest& request) -> test::ScriptedReply {
      if (request.path.find("/v1/speech-to-speech/") == 0) {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so a test can see that a conversion has arrived while its
        // answer is still held back.
        ++conversions_;
        wake_.notify_all();
        // Waiting releases the mutex, so hold() and conversions() can be called from the test's
        // thread in the meantime.
        wake_.wait(lock, [this] { return !holding_; });
        return {200, test::readFile(test::speech(4, "wav", lines[0])), {{"Content-Type", "audio/wav"}}};
      }
      // The body is the plain text of testLine, not real audio; the fake players stand in for
      // decoding it.
      if (request.path.find("/v1/text-to-speech/") == 0) return {200, testLine, {{"Content-Type", "audio/mpeg"}}};
      return {404, R"({"detail":"not here"})", {}};
    });
    NativeServiceAddresses::set(NativeService::elevenLabs, server.base());
  }
  ~VoiceServer() {
    // Lets go of a handler that is still waiting; it would otherwise block for good, as nobody is
    // left to call hold().
    hold(false);
    NativeServiceAddresses::set(NativeService::elevenLabs, std::nullopt);
  }
  void hold(bool holding) {
    {
      // The flag changes under the mutex, so a handler can't check it and then miss the wake-up
      // that follows.
      std::lock_guard lock(mutex_);
      holding_ = holding;
    }
    wake_.notify_all();
  }
  int conversions() {
    std::lock_guard lock(mutex_);
    return conversions_;
  }

  test::ProviderServer server;
  std::string testLine = "ID3 test line";

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool holding_ = false;
  int conversions_ = 0;
};

class VoiceControllerTest : public test::StudioMediaFixture {
 protected:
  // Sets the hooks, opens the studio, then stores two chapters and selects Anna's first take.
  // Requests travel through the real HTTP code and reach the loopback server by the address
  // override, so sending is tested along with the controller.
  void openVoices() {
    makeAudioPlayer = players.maker();
    voiceCredentials = [](const std::string&) -> std::optional<std::string> { return "k"; };
    voiceSend = [](const platform::HttpRequest& request) {
      return NativeHTTP::send(request, [](const platform::HttpRequest& r) { return platform::Http::send(r); },
                              [](double, std::stop_token) {});
    };
    voiceModelSend = voiceSend;
    open();
    for (int i = 0; i < 2; ++i) {
      put("take-" + std::to_string(i + 1) + ".wav", test::readFile(test::speech(4, "wav", lines[static_cast<std::size_t>(i)])));
    }
    json document = test::chapterDocument(chapterA, 0);
    // Anna has a voice id and Ben has none; both of the chapter's takes are Anna's.
    document["characters"] = json::array({{{"name", "Anna"}, {"elevenLabsVoiceId", "va"}}, {{"name", "Ben"}}});
    document["shots"] = json::array({dialogue(0), dialogue(1)});
    store(document);
    store(test::chapterDocument(chapterB, 1, "Chapter 2"));
    select(chapterA, "take-1");
    // The defaults are shared by the whole process, so TearDown removes this setting again.
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
    CostAnchors::clear();
  }

  void TearDown() override {
    // Comes before the wait, as a job with a held conversion could never finish.
    voice.hold(false);
    // The studio is missing when a test ended before making one.
    if (studio) eventually([&] { return !voices().runner().running(); }, 20000);
    // A panel left open by a failed test is a window of its own, so it is deleted here rather than
    // carried into the next test.
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    StudioMediaFixture::TearDown();
  }

  VoiceController& voices() { return studio->voices(); }
  // Waits for the panel, since a job asks its question some time after the call that started it
  // has returned. Without a panel the expectation fails and the result is null.
  QWidget* question() {
    EXPECT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
    return test::promptPanel();
  }
  bool ended() {
    return eventually([&] { return !voices().runner().running(); }, 20000);
  }

  VoiceServer voice;
  test::FakeAudioPlayers players;
};

// ---- The voice job

TEST_F(VoiceControllerTest, ADeclinedVoiceChangeSendsNothingAndLeavesTheErrorAlone) {
  openVoices();
  // Set before the job so that the end can show a decline neither clears nor replaces it.
  studio->setError(std::string("Earlier problem."));
  const auto activity = studio->activity();
  voices().convertVoices({"Anna"});
  ASSERT_TRUE(voices().voiceWork());
  EXPECT_EQ(voices().voiceWork()->message, "Preparing voice changes…");
  EXPECT_EQ(voices().voiceWork()->stage, "voices");
  EXPECT_TRUE(studio->busy());

  // A second job while this one waits does nothing.
  voices().autoSelectVoices({"Anna"}, true);
  // Had the second job taken over, the message would speak of automatic voice selection.
  EXPECT_EQ(voices().voiceWork()->message, "Preparing voice changes…");

  test::click(question(), declineButton);
  ASSERT_TRUE(ended());
  // A decline counts as a failed outcome, yet it stays out of the studio's error and activity and
  // raises no revision.
  EXPECT_EQ(voices().voiceWorkResult(), (PaidJobOutcome{"Cancelled before anything was sent.", true}));
  EXPECT_EQ(studio->error(), "Earlier problem.");
  EXPECT_EQ(studio->activity(), activity);
  EXPECT_EQ(voices().voiceWork(), std::nullopt);
  EXPECT_EQ(voices().voiceRevision(), 0);
  EXPECT_EQ(voice.conversions(), 0);
}

TEST_F(VoiceControllerTest, AnApprovedVoiceChangeRecordsTheEnginesSentenceAndAStopWaitsForTheTake) {
  openVoices();
  json document = stored();
  // Changed in the library after the studio loaded its takes. The new title can appear in takes()
  // only if the job reloads them at its end.
  document["shots"][0]["title"] = "Renamed meanwhile";
  store(document);
  // Held before the job starts, so the first conversion can't finish ahead of the stop.
  voice.hold(true);
  voices().convertVoices({"Anna"});
  test::click(question(), approveButton);
  ASSERT_TRUE(eventually([&] { return voice.conversions() == 1; }, 20000));
  // Asked for while a conversion is in flight. The job stays visible with a new message until that
  // take is done.
  voices().stopVoiceWork();
  ASSERT_TRUE(voices().voiceWork());
  EXPECT_EQ(voices().voiceWork()->message, "Stopping after the current take…");
  voice.hold(false);
  ASSERT_TRUE(ended());
  ASSERT_TRUE(voices().voiceWorkResult());
  EXPECT_FALSE(voices().voiceWorkResult()->failed);
  EXPECT_EQ(studio->activity().back(), voices().voiceWorkResult()->message);
  // Both takes belong to Anna, so a single conversion shows that the second was never begun.
  EXPECT_EQ(voice.conversions(), 1);
  EXPECT_EQ(voices().voiceRevision(), 1);
  EXPECT_EQ(studio->castRevision(), 1);
  ASSERT_FALSE(studio->takes().empty());
  EXPECT_EQ(studio->takes()[0].title, "Renamed meanwhile");

  // The preview waits for review; keeping it is recorded.
  std::vector<std::string> ready;
  for (const auto& change : voiceChanges(*engine(), chapterA)) {
    if (change.status == "ready") ready.push_back(change.id);
  }
  // Only the take converted before the stop has a preview to decide on.
  ASSERT_EQ(ready.size(), 1u);
  auto kept = run(voices().decideVoiceChanges(ready, true));
  ASSERT_TRUE(kept->done);
  EXPECT_EQ(kept->failure, std::nullopt);
  EXPECT_EQ(studio->activity().back(), "Kept 1 voice change. Render those takes to use the new voices.");
  // One step for the job and one for the decision.
  EXPECT_EQ(voices().voiceRevision(), 2);
}

TEST_F(VoiceControllerTest, AStoppedAutomaticSelectionKeepsItsWorkUnrecorded) {
  openVoices();
  const auto activity = studio->activity();
  voices().autoSelectVoices({"Anna", "Ben"}, false);
  EXPECT_EQ(voices().voiceWork()->message, "Preparing automatic voice selection…");
  question();
  // The stop comes while the question is still open. Approving afterwards doesn't revive the job;
  // it ends as stopped.
  voices().stopVoiceWork();
  EXPECT_EQ(voices().voiceWork()->message, "Stopping after the current take…");
  test::click(question(), approveButton);
  ASSERT_TRUE(ended());
  EXPECT_EQ(voices().voiceWorkResult(), (PaidJobOutcome{"Stopped. Finished work is kept.", true}));
  EXPECT_EQ(studio->activity(), activity);
  // Unlike a decline, which leaves the revision at 0, a stopped selection raises it, although the
  // activity gains no line.
  EXPECT_EQ(voices().voiceRevision(), 1);
}

TEST_F(VoiceControllerTest, SwappedVoicesWaitForNoOtherVoiceChange) {
  openVoices();
  voices().convertVoices({"Anna"});
  NativeSubjectSwapResult swap;
  swap.convertible = {"take-1"};
  swap.speakers = {"Anna"};
  // The first job is still waiting at its question, so this call returns at once. It gives back an
  // outcome with a sentence instead of throwing, and asks nothing.
  auto refused = run(voices().convertSwappedVoices(swap));
  ASSERT_TRUE(refused->value);
  EXPECT_EQ(*refused->value,
            (PaidJobOutcome{"Another voice change is running, so the new voices weren’t applied. Use Cast → Change "
                            "Voices… when it finishes.",
                            true}));
  test::click(question(), declineButton);
  ASSERT_TRUE(ended());

  auto swapped = std::make_shared<test::Finished<PaidJobOutcome>>();
  // Collected rather than run: run() would wait for a finish that can come only after the click
  // below.
  test::collect<PaidJobOutcome>(voices().convertSwappedVoices(swap), swapped);
  EXPECT_EQ(voices().voiceWork()->message, "Preparing the voice change…");
  test::click(question(), declineButton);
  ASSERT_TRUE(eventually([&] { return swapped->done; }));
  EXPECT_EQ(swapped->value, (PaidJobOutcome{"Cancelled before anything was sent.", true}));
}

// Answers every cost or consent question that comes up until `done` holds.
bool answeringQuestions(const std::function<bool()>& done) {
  return eventually([&] {
    if (done()) return true;
    if (QWidget* panel = test::promptPanel()) {
      for (const char* button : {approveButton, sendToCloudButton}) {
        if (auto* found = panel->findChild<QPushButton*>(button); found && found->isEnabled()) {
          QTest::mouseClick(found, Qt::LeftButton);
          break;
        }
      }
    }
    return false;
  }, 30000);
}

TEST_F(VoiceControllerTest, AutomaticSelectionNamesTheCharacterThatNeedsAVoiceByHand) {
  openVoices();
  test::ProviderServer model;
  // The library offers two voices to every search, and the account takes any voice added.
  voice.server.handle([](const test::ReceivedRequest& request) -> test::ScriptedReply {
    if (request.method == "POST") {
      // The new id comes from the last part of the path: a request ending in /v1 is answered with
      // acc-v1.
      return {200, json{{"voice_id", "acc-" + request.path.substr(request.path.rfind('/') + 1)}}.dump(), {}};
    }
    json voices = json::array();
    for (const char* id : {"v1", "v2"}) {
      voices.push_back({{"voice_id", id}, {"public_owner_id", std::string("owner-") + id}, {"name", std::string("Voice ") + id},
                        {"gender", "female"}, {"age", "young"}, {"accent", "irish"}, {"language", "en"},
                        {"description", "Clear"}, {"use_case", "narrative_story"}});
    }
    return {200, json{{"voices", voices}, {"has_more", false}}.dump(), {}};
  });
  // The chapter's model picks the first voice offered, except for Cy, where it names none offered.
  model.handle([](const test::ReceivedRequest& request) -> test::ScriptedReply {
    const json body = json::parse(request.body);
    // The name is searched for with its quotation marks, so the same two letters inside another
    // word don't count.
    const bool cy = body["messages"][1]["content"].get<std::string>().find("\"Cy\"") != std::string::npos;
    // The ids offered are read from the request's own schema. "nobody" isn't among them, so Cy's
    // choice can't be used.
    const json answer = {{"voiceId", cy ? json("nobody") : body["format"]["properties"]["voiceId"]["enum"][0]},
                         {"reason", "Fits."}};
    // The model's answer is JSON packed as a string inside the reply, hence the two dumps.
    return {200, json{{"message", {{"content", answer.dump()}}}, {"done", true}}.dump(), {}};
  });
  json document = test::chapterDocument(chapterA, 0);
  // All three characters share these traits, and both library voices have the same gender, age and
  // accent. Cy's different result therefore comes from the model's answer alone.
  const json traits = {{"gender", "female"}, {"age", "young"}, {"accent", "irish"}, {"language", ""},
                       {"notes", ""},        {"inferredAt", "2026-01-01T00:00:00Z"}};
  document["characters"] = json::array();
  document["shots"] = json::array();
  int index = 0;
  for (const char* name : {"Ann", "Bo", "Cy"}) {
    document["characters"].push_back({{"name", name}, {"voiceTraits", traits}});
    json take = test::takeObject(index++);
    take.update(json{{"role", name}, {"mode", "DIALOGUE"}, {"text", std::string(name) + " speaks."}});
    document["shots"].push_back(take);
  }
  document["characterLinkModel"] = "ollama";
  document["ollamaUrl"] = model.base();
  store(document);
  select(chapterA, std::nullopt);

  voices().autoSelectVoices({"Ann", "Bo", "Cy"}, false);
  ASSERT_TRUE(answeringQuestions([&] { return !voices().runner().running(); }));
  ASSERT_TRUE(voices().voiceWorkResult());
  const std::string sentence = voices().voiceWorkResult()->message;
  // One character left without a voice doesn't make the job a failure; the sentence names it
  // instead.
  EXPECT_FALSE(voices().voiceWorkResult()->failed);
  EXPECT_EQ(sentence,
            "Voices chosen for 2 of 3 characters. Needs a voice by hand: Cy (No library voices matched. Browse voices "
            "to choose one yourself.). Test each voice, then change the audio when you're happy.");
  EXPECT_EQ(studio->activity().back(), sentence);
  // Raised once for the whole job, not once per character.
  EXPECT_EQ(studio->castRevision(), 1);
}

TEST(VoiceSelectionSentence, CountsTheChosenAndNamesTheFailed) {
  // Bo counts as chosen although the voice was kept; only Cy, whose last field holds an error, is
  // left out, which gives 2 of 3.
  EXPECT_EQ(voiceSelectionSentence({{"Ann", "Iris", "warm", std::nullopt},
                                    {"Bo", "kept Rowan", std::nullopt, std::nullopt},
                                    {"Cy", std::nullopt, std::nullopt, "E"}}),
            "Voices chosen for 2 of 3 characters. Needs a voice by hand: Cy (E). Test each voice, then change the "
            "audio when you're happy.");
  // With one row the noun is singular, and with no error the part about choosing by hand drops
  // out.
  EXPECT_EQ(voiceSelectionSentence({{"Ann", "Iris", std::nullopt, std::nullopt}}),
            "Voices chosen for 1 of 1 character. Test each voice, then change the audio when you're happy.");
}

// ---- Direct actions

TEST_F(VoiceControllerTest, CopyingNoVoicesIsStillRecorded) {
  openVoices();
  auto copied = run(voices().copyVoices(chapterB, false));
  ASSERT_TRUE(copied->value);
  EXPECT_EQ(*copied->value, 0);
  EXPECT_EQ(studio->activity().back(), "Copied 0 character voices from another chapter.");
  // The revision rises even though no voice was copied.
  EXPECT_EQ(studio->castRevision(), 1);

  // A refusal is thrown, and nothing is recorded.
  const auto activity = studio->activity();
  auto refused = run(voices().setVoiceID("Nobody", "abc"));
  EXPECT_TRUE(refused->failure);
  EXPECT_EQ(studio->activity(), activity);
}

TEST_F(VoiceControllerTest, ATestLinePausesTheSampleAndPlaysTheReturnedAudio) {
  openVoices();
  voices().playVoiceSample("https://voices.example/sample.mp3");
  ASSERT_EQ(players.made.size(), 1u);
  // Read again after a second player has been made, so the fakes must keep earlier players in
  // place.
  test::FakeAudio& sample = players.last();
  EXPECT_EQ(sample.source.url, "https://voices.example/sample.mp3");
  EXPECT_TRUE(sample.playing);

  auto tested = std::make_shared<test::Finished<bool>>();
  // Collected in the background because the consent question has to be clicked before it can
  // finish.
  test::collectVoid(voices().testVoice("Anna", std::nullopt, std::string("Hello there.")), tested);
  // The take audio goes to the provider: the book is asked once before it is sent.
  test::click(question(), sendToCloudButton);
  ASSERT_TRUE(eventually([&] { return tested->done; }));
  EXPECT_EQ(tested->failure, std::nullopt);
  ASSERT_EQ(players.made.size(), 2u);
  EXPECT_FALSE(sample.playing);
  EXPECT_EQ(players.last().source.kind, AudioSource::Kind::data);
  EXPECT_EQ(players.last().source.data, voice.testLine);
  EXPECT_TRUE(players.last().playing);

  // Audio that can't be decoded is thrown, and the earlier test player stays.
  AudioPlayer* before = studio->media().voiceTestPlayer();
  // From here on the fake refuses exactly these bytes, which the server goes on sending.
  players.unopenable.insert(voice.testLine);
  auto undecodable = std::make_shared<test::Finished<bool>>();
  test::collectVoid(voices().testVoice("Anna", std::nullopt, std::nullopt), undecodable);
  // Stops at whichever comes first, the result or a question, so the test holds whether or not
  // consent is asked for again.
  eventually([&] { return undecodable->done || test::promptPanel() != nullptr; });
  if (!undecodable->done) test::click(question(), sendToCloudButton);
  ASSERT_TRUE(eventually([&] { return undecodable->done; }));
  EXPECT_EQ(undecodable->failure, "“ID3 test line” could not be opened.");
  // The same pointer as before: the player is replaced only once the new audio has opened.
  EXPECT_EQ(studio->media().voiceTestPlayer(), before);
}

TEST_F(VoiceControllerTest, OnlyASecureSampleAddressIsPlayed) {
  openVoices();
  // Plain http, a local file, ftp and an empty address each leave no player behind, whereas the
  // https address in the test above gets one.
  for (const char* address : {"http://voices.example/sample.mp3", "file:///etc/passwd", "ftp://x/y.mp3", ""}) {
    SCOPED_TRACE(address);
    voices().playVoiceSample(address);
    EXPECT_TRUE(players.made.empty());
    EXPECT_EQ(studio->media().voiceSamplePlayer(), nullptr);
  }
}

TEST_F(VoiceControllerTest, SearchingNeedsAConnectedEngine) {
  // Makes the studio without openVoices(), so no engine is started. Searching asks only for the
  // engine, while traits need a chapter as well, hence the two sentences.
  makeStudio();
  auto search = run(studio->voices().searchVoices(NativeVoiceFilters{}));
  EXPECT_EQ(search->failure, "Start the engine first.");
  auto traits = run(studio->voices().voiceTraits("Anna", false));
  EXPECT_EQ(traits->failure, "Start the engine and select a chapter first.");
}

}  // namespace
}  // namespace vb
