// A whole chapter narrated into one WAV against a loopback Gemini (and Ollama) server that holds
// its replies until the test lets them go, and the one-line voice preview.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"
#include "VellumbrightCore/Voices/NativeNarration.hpp"
#include "VellumbrightCore/Voices/VoiceMedia.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::failureMessage;

constexpr double newYear2027 = 1798761600;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Speech as Gemini sends it: espeak-ng through ffmpeg, 24 kHz mono 16-bit WAV.
std::string spokenWAV(const std::string& text) {
  static std::map<std::string, std::string> made;
  static std::mutex lock;
  std::lock_guard hold(lock);
  if (auto found = made.find(text); found != made.end()) return found->second;
  const std::filesystem::path folder = test::voiceMediaFolder();
  const std::filesystem::path spoken = folder / ("gemini-" + std::to_string(made.size()) + "-spoken.wav");
  const std::filesystem::path out = folder / ("gemini-" + std::to_string(made.size()) + ".wav");
  test::runProgram({"espeak-ng", "-w", spoken.string(), text});
  test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", spoken.string(), "-ar", "24000", "-ac", "1",
                    "-c:a", "pcm_s16le", "-map_metadata", "-1", "-fflags", "+bitexact", out.string()});
  return made[text] = readFile(out);
}

std::string speechReply(const std::string& wavFile) {
  return json{{"steps",
               {{{"type", "model_output"},
                 {"content", {{{"type", "audio"}, {"data", platform::Crypto::base64Encode(wavFile)}}}}}}}}
      .dump();
}

// The text of the one text part of a speech request.
std::string spokenText(const std::string& body) {
  return json::parse(body)["input"][0]["content"][0]["text"].get<std::string>();
}

// A loopback Gemini that answers each speech request from `answer`, which may block until the
// test lets it go; it counts the requests it holds at once.
class HeldGemini {
 public:
  using Answer = std::function<std::pair<int, std::string>(const std::string& text)>;

  explicit HeldGemini(Answer answer) : answer_(std::move(answer)) {
    server_.server().new_task_queue = [] { return new httplib::ThreadPool(12); };
    server_.server().Post("/v1beta/interactions", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard hold(lock_);
        bodies_.push_back(request.body);
        headers_.push_back(request.headers);
        inFlight_ = inFlight_ + 1;
        mostInFlight_ = std::max(mostInFlight_, inFlight_);
      }
      arrived_.notify_all();
      auto [status, body] = answer_(spokenText(request.body));
      {
        std::lock_guard hold(lock_);
        inFlight_ = inFlight_ - 1;
      }
      response.status = status;
      response.set_content(body, "application/json");
    });
    server_.start();
    NativeServiceAddresses::set(NativeService::gemini, server_.base());
  }
  ~HeldGemini() {
    server_.stop();
    NativeServiceAddresses::set(NativeService::gemini, std::nullopt);
  }

  // Waits (on the requests' arrival, not on a clock) until `count` have arrived.
  void awaitArrivals(std::size_t count) {
    std::unique_lock hold(lock_);
    arrived_.wait(hold, [&] { return bodies_.size() >= count; });
  }
  std::vector<std::string> bodies() {
    std::lock_guard hold(lock_);
    return bodies_;
  }
  std::vector<httplib::Headers> headers() {
    std::lock_guard hold(lock_);
    return headers_;
  }
  int mostInFlight() {
    std::lock_guard hold(lock_);
    return mostInFlight_;
  }

 private:
  Answer answer_;
  test::LoopbackHttpServer server_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::string> bodies_;
  std::vector<httplib::Headers> headers_;
  int inFlight_ = 0;
  int mostInFlight_ = 0;
};

// A latch per passage: the server's answer for it waits until the test opens it.
class Gates {
 public:
  void open(const std::string& key) {
    {
      std::lock_guard hold(lock_);
      opened_.insert(key);
    }
    changed_.notify_all();
  }
  void pass(const std::string& key) {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return opened_.count(key) > 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::string> opened_;
};

// Progress reports gathered from the run's thread, awaited by the test's.
class Reports {
 public:
  NativeNarration::Progress sink() {
    return [this](const NativeScriptProgress& progress) {
      {
        std::lock_guard hold(lock_);
        all_.push_back(progress);
      }
      changed_.notify_all();
    };
  }
  void awaitCount(std::size_t count) {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return all_.size() >= count; });
  }
  std::vector<NativeScriptProgress> all() {
    std::lock_guard hold(lock_);
    return all_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<NativeScriptProgress> all_;
};

NativeNarration::Send httpSend() {
  return [](const platform::HttpRequest& request) {
    platform::HttpResponse reply = platform::Http::send(request);
    if (reply.status < 200 || reply.status > 299) throw NativeProviderError::fromBody(reply.status, reply.body, 1);
    return reply.body;
  };
}

NativeNarration::Credentials keys = [](const std::string& account) -> std::optional<std::string> {
  if (account == "gemini") return std::string("gm-key");
  return std::nullopt;
};

platform::WaitFunction noWait = [](double, std::stop_token) {};

// Three paragraphs of exactly `size` characters, each its own passage.
std::vector<std::string> paragraphs(int count, std::size_t size) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string text = "Paragraph " + std::to_string(i + 1) + " begins here.";
    while (text.size() < size) text += " and on";
    text.resize(size - 1);
    text += ".";
    out.push_back(text);
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "\n") + part;
  return out;
}

// Which paragraph a spoken text is ("Paragraph 2 …" → 2).
int paragraphOf(const std::string& text) { return std::stoi(text.substr(10, text.find(' ', 10) - 10)); }

TEST(NarrationRun, PassagesFinishingOutOfOrderStillJoinInOrder) {
  const std::vector<std::string> speech = {spokenWAV("The first passage."), spokenWAV("Second, a little longer this time."),
                                           spokenWAV("Third.")};
  Gates gates;
  HeldGemini gemini([&](const std::string& text) {
    const int n = paragraphOf(text);
    gates.pass(std::to_string(n));
    return std::make_pair(200, speechReply(speech[static_cast<std::size_t>(n - 1)]));
  });
  test::TempDir folder;
  const std::filesystem::path output = folder.path() / "out" / "chapter.wav";
  NativeNarrationRequest request(joined(paragraphs(3, 1000)), "Kore", " calm ", false, "gpt-6.1-sol");
  Reports reports;
  std::optional<NativeNarrationResult> result;
  std::thread run([&] {
    result = NativeNarration::generate(request, output, keys, httpSend(), httpSend(), noWait, reports.sink());
  });
  gemini.awaitArrivals(3);
  gates.open("2");
  reports.awaitCount(2);
  gates.open("3");
  reports.awaitCount(3);
  gates.open("1");
  run.join();
  ASSERT_TRUE(result);

  std::vector<std::string> pcm;
  for (const std::string& file : speech) pcm.push_back(NativeNarration::pcmFromWAV(file));
  const std::string written = readFile(output);
  const std::string silence(21600, '\0');
  const std::string samples = pcm[0] + silence + pcm[1] + silence + pcm[2];
  EXPECT_EQ(written, NativeNarration::wav(samples));
  EXPECT_EQ(NativeNarration::littleEndianUInt32(written, 4), samples.size() + 36);
  EXPECT_EQ(NativeNarration::littleEndianUInt32(written, 24), 24000u);
  EXPECT_EQ(NativeNarration::littleEndianUInt32(written, 28), 48000u);
  EXPECT_DOUBLE_EQ(result->seconds, static_cast<double>(pcm[0].size() + pcm[1].size() + pcm[2].size() + 43200) / 48000);
  EXPECT_EQ(result->file, output);
  EXPECT_EQ(result->untaggedPassages, 0);

  for (std::size_t i = 0; i < gemini.bodies().size(); ++i) {
    const json body = json::parse(gemini.bodies()[i]);
    EXPECT_EQ(body["model"], "gemini-3.8-flash-tts");
    EXPECT_EQ(body["response_format"], json({{"type", "audio"}, {"mime_type", "audio/wav"}}));
    EXPECT_EQ(body["input"][0]["content"][0]["annotations"][0]["style"], "calm");
    EXPECT_EQ(gemini.headers()[i].find("x-goog-api-key")->second, "gm-key");
  }

  const auto progress = reports.all();
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0], (NativeScriptProgress{"narration", "Narrating the chapter…", std::nullopt, 0, 3}));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(progress[i].stage, "narration");
    EXPECT_EQ(progress[i].current, static_cast<std::int64_t>(i));
    EXPECT_EQ(progress[i].total, 3);
  }
  ASSERT_TRUE(progress[1].focus);
  EXPECT_EQ(*progress[1].focus, "Passage 2: " + paragraphs(3, 1000)[1].substr(0, 60) + "…");
  EXPECT_EQ(progress[2].focus->substr(0, 10), "Passage 3:");
  EXPECT_EQ(progress[3].focus->substr(0, 10), "Passage 1:");
}

TEST(NarrationRun, OnePassageHasNoSilenceAndOddAudioLosesItsLastByte) {
  // A WAV whose "data" chunk claims an odd 4,801 bytes (its pad byte follows): one byte is
  // dropped so the next passage's samples stay on even bytes.
  std::string odd = NativeNarration::wav(std::string(4800, '\x11'));
  odd[40] = static_cast<char>(0xC1);  // 4801 = 0x12C1
  odd += '\x22';
  odd += '\0';  // pad byte
  const std::string second = NativeNarration::wav(std::string(100, '\x33'));
  HeldGemini gemini([&](const std::string& text) {
    return std::make_pair(200, speechReply(paragraphOf(text) == 1 ? odd : second));
  });
  test::TempDir folder;
  const auto two = paragraphs(2, 1000);

  const std::filesystem::path joinedFile = folder.path() / "two.wav";
  auto result = NativeNarration::generate(NativeNarrationRequest(joined(two), "Kore", "", false, "gpt-6.1-sol"),
                                          joinedFile, keys, httpSend(), httpSend(), noWait, {});
  const std::string written = readFile(joinedFile);
  ASSERT_EQ(written.size(), 44u + 4800 + 21600 + 100);
  EXPECT_EQ(written.substr(44, 4800), std::string(4800, '\x11'));
  EXPECT_EQ(written.substr(44 + 4800, 21600), std::string(21600, '\0'));
  EXPECT_EQ(written.substr(26444), std::string(100, '\x33'));
  EXPECT_DOUBLE_EQ(result.seconds, (4800.0 + 21600 + 100) / 48000);

  const std::filesystem::path single = folder.path() / "one.wav";
  NativeNarration::generate(NativeNarrationRequest(two[1], "Kore", "", false, "gpt-6.1-sol"), single, keys, httpSend(),
                            httpSend(), noWait, {});
  EXPECT_EQ(readFile(single), second);
}

TEST(NarrationRun, AtMostFivePassagesAtOnceAndAFailureStopsTheRestAndKeepsTheOldFile) {
  Gates gates;
  HeldGemini gemini([&](const std::string& text) {
    const int n = paragraphOf(text);
    gates.pass(std::to_string(n));
    if (n == 1) return std::make_pair(200, speechReply(NativeNarration::wav("AB")));
    if (n == 3) return std::make_pair(400, std::string(R"({"error":{"message":"bad passage"}})"));
    return std::make_pair(503, std::string(R"({"error":{"message":"busy"}})"));
  });
  // A passage told to wait before its retry waits until the run stops it: only a stop ends it.
  std::atomic<int> stoppedWaits{0};
  platform::WaitFunction untilStopped = [&](double, std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any never;
    std::unique_lock hold(lock);
    never.wait(hold, stop, [] { return false; });
    ++stoppedWaits;
    throw platform::TaskCancelled();
  };
  test::TempDir folder;
  const std::filesystem::path output = folder.path() / "chapter.wav";
  std::ofstream(output) << "earlier narration";
  std::string failure;
  std::thread run([&] {
    failure = failureMessage([&] {
      NativeNarration::generate(NativeNarrationRequest(joined(paragraphs(7, 1000)), "Kore", "", false, "gpt-6.1-sol"),
                                output, keys, httpSend(), httpSend(), untilStopped, {});
    });
  });
  gemini.awaitArrivals(5);
  // Five are held; the sixth starts only once one of them is answered.
  gates.open("1");
  gemini.awaitArrivals(6);
  EXPECT_EQ(gemini.mostInFlight(), 5);
  gates.open("3");  // fails the run
  for (const char* key : {"2", "4", "5", "6"}) gates.open(key);
  run.join();
  EXPECT_EQ(failure, NativeProviderError::fromBody(400, R"({"error":{"message":"bad passage"}})", 1).message);
  // The four busy passages were stopped in their waits, none retried, and passage 7 never began.
  EXPECT_EQ(stoppedWaits.load(), 4);
  EXPECT_EQ(gemini.bodies().size(), 6u);
  EXPECT_EQ(gemini.mostInFlight(), 5);
  EXPECT_EQ(readFile(output), "earlier narration");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(NarrationRun, TransientSpeechFailuresAreRetriedAfterGrowingWaits) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // the replies in order; 200 ends
    std::vector<double> waits;
    std::size_t requests;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"503 then success", {503, 200}, {5}, 2, true},
      {"429 four times", {429, 429, 429, 429}, {5, 20, 45}, 4, false},
      {"400 at once", {400}, {}, 1, false},
      {"500, 502, 504 then success", {500, 502, 504, 200}, {5, 20, 45}, 4, true},
  };
  test::TempDir folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t sent = 0;
    NativeNarration::Send send = [&](const platform::HttpRequest& request) -> std::string {
      EXPECT_TRUE(request.singleAttempt);
      const int status = c.statuses.at(sent++);
      if (status != 200) throw NativeProviderError(status, std::nullopt, "status " + std::to_string(status));
      return speechReply(NativeNarration::wav("AB"));
    };
    std::vector<double> waits;
    platform::WaitFunction wait = [&](double seconds, std::stop_token) { waits.push_back(seconds); };
    const std::string message = failureMessage([&] {
      NativeNarration::generate(NativeNarrationRequest("Hello there.", "Kore", "", false, "gpt-6.1-sol"),
                                folder.path() / "x.wav", keys, send, send, wait, {});
    });
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(sent, c.requests);
    const int last = c.statuses.back();
    EXPECT_EQ(message, c.succeeds ? "(no failure)"
                                  : NativeProviderError(last, std::nullopt, "status " + std::to_string(last)).message);
  }
}

TEST(NarrationRun, TheStandardSenderSendsEachSpeechRequestOnce) {
  std::atomic<int> requests{0};
  HeldGemini gemini([&](const std::string&) {
    ++requests;
    return std::make_pair(502, std::string(R"({"error":{"message":"bad gateway"}})"));
  });
  test::TempDir folder;
  std::vector<double> waits;
  platform::WaitFunction wait = [&](double seconds, std::stop_token) { waits.push_back(seconds); };
  const std::string message = failureMessage([&] {
    NativeNarration::generate(NativeNarrationRequest("Hello there.", "Kore", "", false, "gpt-6.1-sol"),
                              folder.path() / "x.wav", keys, NativeScriptModels::defaultSend,
                              NativeScriptModels::defaultSend, wait, {});
  });
  EXPECT_FALSE(message.empty());
  // The run's three retries, never multiplied by the sender's own.
  EXPECT_EQ(requests.load(), 4);
  EXPECT_EQ(waits, (std::vector<double>{5, 20, 45}));
}

TEST(NarrationRun, RequestsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string text;
    std::string voice;
    std::string style;
    std::string message;  // empty: accepted
  };
  const std::string tooLong = "Choose a narration voice.";
  const std::vector<Case> cases = {
      {"a voice of 128 letters", "Hello.", std::string(128, 'a'), "", ""},
      {"129 letters", "Hello.", std::string(129, 'a'), "", tooLong},
      {"no voice", "Hello.", "", "", tooLong},
      {"a space", "Hello.", "Kore 2", "", tooLong},
      {"a dot", "Hello.", "Kore.1", "", tooLong},
      {"a path", "Hello.", "../x", "", tooLong},
      {"blank text with a style", "  \n ", "Kore", "calm", "Add the chapter text to narrate."},
      {"150,000 characters inside spaces", "  " + std::string(150000, 'e') + " \n", "Kore", "", ""},
      {"150,001 characters", std::string(150001, 'e'), "Kore", "", "Chapter text must be under 150,000 characters."},
      {"a style of 500", "Hello.", "Kore", std::string(500, 's'), ""},
      {"a style of 501", "Hello.", "Kore", std::string(501, 's'), "Keep the narration style under 500 characters."},
  };
  test::TempDir folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool sent = false;
    NativeNarration::Send send = [&](const platform::HttpRequest&) -> std::string {
      sent = true;
      // Stops the accepted cases at their first request, so nothing is written for them either.
      throw NativeFailure("sent");
    };
    const std::filesystem::path output = folder.path() / "x.wav";
    const std::string message = failureMessage([&] {
      NativeNarration::generate(NativeNarrationRequest(c.text, c.voice, c.style, false, "gpt-6.1-sol"), output, keys,
                                send, send, noWait, {});
    });
    EXPECT_EQ(message, c.message.empty() ? "sent" : c.message);
    EXPECT_EQ(sent, c.message.empty());
    EXPECT_FALSE(std::filesystem::exists(output));
  }
  NativeNarration::Credentials none = [](const std::string&) { return std::optional<std::string>(); };
  bool sent = false;
  NativeNarration::Send send = [&](const platform::HttpRequest&) -> std::string {
    sent = true;
    return "";
  };
  EXPECT_EQ(failureMessage([&] {
              NativeNarration::generate(NativeNarrationRequest("Hello.", "Kore", "", false, "gpt-6.1-sol"),
                                        folder.path() / "x.wav", none, send, send, noWait, {});
            }),
            NativeProviderKey::missingMessage("gemini", "Narration (Gemini text-to-speech)"));
  EXPECT_FALSE(sent);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "x.wav"));
}

TEST(NarrationRun, ExpressionsAreMarkedByTheTextModelAndCheckedWordForWord) {
  const auto texts = paragraphs(2, 1000);
  test::LoopbackHttpServer ollama;
  std::mutex lock;
  std::vector<json> taggingRequests;
  ollama.server().Post("/api/chat", [&](const httplib::Request& request, httplib::Response& response) {
    const json body = json::parse(request.body);
    std::string passage;
    {
      std::lock_guard hold(lock);
      taggingRequests.push_back(body);
    }
    passage = body["messages"].back()["content"].get<std::string>();
    std::string answer;
    if (paragraphOf(passage) == 1) {
      answer = passage;
      answer.insert(answer.find(' ', 12), " <chuckle>");
    } else {
      answer = "Changed " + passage;  // a word added: refused both times
    }
    response.set_content(json({{"message", {{"role", "assistant"}, {"content", answer}}}, {"done", true}}).dump(),
                         "application/json");
  });
  ollama.start();
  std::mutex spokenLock;
  std::vector<std::string> spoken;
  HeldGemini gemini([&](const std::string& text) {
    {
      std::lock_guard hold(spokenLock);
      spoken.push_back(text);
    }
    return std::make_pair(200, speechReply(NativeNarration::wav("AB")));
  });

  test::TempDir folder;
  NativeNarrationRequest request(joined(texts), "Kore", "", true, "ollama");
  request.ollamaURL = ollama.base();
  Reports reports;
  auto result = NativeNarration::generate(request, folder.path() / "x.wav", keys, httpSend(), httpSend(), noWait,
                                          reports.sink());
  EXPECT_EQ(result.untaggedPassages, 1);
  EXPECT_EQ(reports.all().front().message, "Marking expressions and narrating…");
  ASSERT_EQ(taggingRequests.size(), 3u);
  for (const json& body : taggingRequests) EXPECT_EQ(body["messages"][0]["content"], NativeNarration::expressionInstructions());
  std::set<std::string> heard(spoken.begin(), spoken.end());
  std::string tagged = texts[0];
  tagged.insert(tagged.find(' ', 12), " <chuckle>");
  EXPECT_EQ(heard, (std::set<std::string>{tagged, texts[1]}));

  // Switched off: no tagging request, nothing counted.
  taggingRequests.clear();
  request.expressions = false;
  result = NativeNarration::generate(request, folder.path() / "y.wav", keys, httpSend(), httpSend(), noWait, {});
  EXPECT_TRUE(taggingRequests.empty());
  EXPECT_EQ(result.untaggedPassages, 0);
}

TEST(NarrationRun, TheCostFollowsTheAudioAndThePriceDateAtTheEnd) {
  NativeNarration::Send send = [](const platform::HttpRequest&) {
    return speechReply(NativeNarration::wav(std::string(48000, '\0')));
  };
  test::TempDir folder;
  struct Case {
    double endsAt;
    double cost;
  };
  for (const Case& c : {Case{newYear2027 - 1, 0.0002265}, Case{newYear2027, 0.000453}}) {
    SCOPED_TRACE(c.endsAt);
    int reads = 0;
    // The first reading is the estimate at the start, the last the end of the run.
    NativeNarration::Now now = [&] { return ++reads == 1 ? newYear2027 - 100 : c.endsAt; };
    auto result = NativeNarration::generate(NativeNarrationRequest("Hello there.", "Kore", "", false, "gpt-6.1-sol"),
                                            folder.path() / "x.wav", keys, send, send, noWait, {}, {}, now);
    EXPECT_DOUBLE_EQ(result.seconds, 1);
    EXPECT_NEAR(result.costUSD, c.cost, 1e-12);
  }
}

TEST(NarrationRun, AStopEndsTheRunWithoutAFile) {
  Gates gates;
  HeldGemini gemini([&](const std::string& text) {
    gates.pass(std::to_string(paragraphOf(text)));
    return std::make_pair(200, speechReply(NativeNarration::wav("AB")));
  });
  test::TempDir folder;
  std::stop_source stop;
  bool cancelled = false;
  std::thread run([&] {
    try {
      NativeNarration::generate(NativeNarrationRequest(joined(paragraphs(7, 1000)), "Kore", "", false, "gpt-6.1-sol"),
                                folder.path() / "x.wav", keys, httpSend(), httpSend(), noWait, {}, stop.get_token());
    } catch (const platform::TaskCancelled&) {
      cancelled = true;
    }
  });
  gemini.awaitArrivals(5);
  stop.request_stop();
  for (int i = 1; i <= 7; ++i) gates.open(std::to_string(i));
  run.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(gemini.bodies().size(), 5u);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "x.wav"));
}

TEST(NarrationPreview, TheStartOfTheLineInAPrivateFile) {
  std::vector<std::string> bodies;
  NativeNarration::Send send = [&](const platform::HttpRequest& request) {
    bodies.push_back(request.body);
    EXPECT_TRUE(request.singleAttempt);
    return speechReply(NativeNarration::wav("PCM!"));
  };
  test::TempDir folder;
  const std::string line(400, 'l');
  const std::string uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  const std::filesystem::path file =
      NativeNarration::preview("Kore", " calm ", line, keys, send, [&] { return uuid; }, folder.path());
  EXPECT_EQ(file, folder.path() / ("vellumbright-voice-Kore-" + uuid + ".wav"));
  EXPECT_EQ(readFile(file), NativeNarration::wav("PCM!"));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(bodies.size(), 1u);
  const json part = json::parse(bodies[0])["input"][0]["content"][0];
  EXPECT_EQ(part["text"], std::string(300, 'l'));
  EXPECT_EQ(part["annotations"], json::parse(R"([{"type":"speech_metadata","style":"calm"}])"));

  // The real temporary folder and a fresh upper-case UUID by default.
  const std::filesystem::path standard = NativeNarration::preview("Kore", "", "Hi.", keys, send);
  EXPECT_EQ(standard.parent_path(), std::filesystem::temp_directory_path());
  EXPECT_TRUE(platform::Regex("^vellumbright-voice-Kore-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.wav$")
                  .matchesWhole(standard.filename().string()))
      << standard;
  std::filesystem::remove(standard);
}

TEST(NarrationPreview, BadVoicesAndTakenNamesWriteNothing) {
  int sent = 0;
  NativeNarration::Send send = [&](const platform::HttpRequest&) {
    ++sent;
    return speechReply(NativeNarration::wav("PCM!"));
  };
  test::TempDir folder;
  for (const char* voice : {"../x", "Kore 2", ""}) {
    SCOPED_TRACE(voice);
    EXPECT_EQ(failureMessage([&] { NativeNarration::preview(voice, "", "Hi.", keys, send, {}, folder.path()); }),
              "Choose a narration voice.");
  }
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

  // A name somebody placed in the shared folder as a link is never written through.
  const std::filesystem::path target = folder.path() / "target.txt";
  std::ofstream(target) << "keep me";
  const std::string uuid = "00000000-0000-4000-8000-000000000000";
  std::filesystem::create_symlink(target, folder.path() / ("vellumbright-voice-Kore-" + uuid + ".wav"));
  EXPECT_NE(failureMessage([&] { NativeNarration::preview("Kore", "", "Hi.", keys, send, [&] { return uuid; }, folder.path()); }),
            "");
  EXPECT_EQ(readFile(target), "keep me");
}

}  // namespace
}  // namespace vb
