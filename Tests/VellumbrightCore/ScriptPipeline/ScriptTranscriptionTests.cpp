/*
 * Drives transcribeRecording against a loopback server and checks what goes out, what is cached in
 * the chunks directory and what is saved in the chapter. The fixture writes a tone as the
 * recording, saves a chapter that names it, and sends requests through the real HTTP client to an
 * overridden service address. The spoken words therefore come from the queued replies, not from
 * the audio. The address override is static state, so it is set before a run and cleared
 * afterwards. The last test uses a forked process and its own engines to check recovery after a
 * kill.
 */
#include "VellumbrightCore/ScriptPipeline/ScriptTranscription.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/WaveFile.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::failureMessage;

// Opens in binary mode because the result is hashed and compared byte for byte. A file that cannot
// be opened gives an empty string.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the array form shared by replies and stored chapters, so one helper serves for both input
// and expectation. nlohmann compares numbers by value, so 1 and 1.0 match.
json words(std::initializer_list<std::tuple<const char*, double, double>> list) {
  json all = json::array();
  for (const auto& [word, start, end] : list) all.push_back({{"word", word}, {"start", start}, {"end", end}});
  return all;
}

// A chapter with a recording made by FFmpeg, and a loopback server playing the transcription
// endpoint with replies the test queues.
class ScriptTranscriptionTest : public ::testing::Test {
 protected:
  // The body field holds the flattened "name=value;" text the handler builds, not the raw request
  // bytes.
  struct Arrival {
    std::string path;
    std::string authorization;
    std::string contentType;
    std::string body;
  };

  void SetUp() override {
    // The parts of the form as the server's own parser reads them; the exact bytes are
    // checked by the raw listener of the wire test.
    server.server().Post("/v1/audio/transcriptions", [this](const httplib::Request& request, httplib::Response& response) {
      std::string parts;
      // Only the filename is kept for the file part, which leaves the audio bytes out of the log.
      // A chunk shows up as "file=000.wav;".
      for (const auto& [name, file] : request.files) parts += name + "=" + (name == "file" ? file.filename : file.content) + ";";
      // httplib runs handlers on its own threads, so the log and the reply queue are changed under
      // the lock.
      std::lock_guard guard(mutex);
      arrivals.push_back({request.path, request.get_header_value("Authorization"),
                          request.get_header_value("Content-Type"), parts});
      // Each request uses up one queued reply in order. Once the queue is empty the answer is
      // "{}", which carries no words.
      std::string reply = replies.empty() ? "{}" : replies.front();
      if (!replies.empty()) replies.erase(replies.begin());
      response.set_content(reply, "application/json");
    });
    server.start();
    NativeServiceAddresses::set(NativeService::openAI, server.base());
  }
  // The override outlives the fixture object, so it is cleared here. This also covers the test
  // that points it at a RawListener.
  void TearDown() override { NativeServiceAddresses::set(NativeService::openAI, std::nullopt); }

  // Writes a mono sine tone where the chapter's "voice.wav" is looked up. It contains no speech,
  // and -y lets a second call overwrite the first recording.
  void record(double seconds, int rate = 16000) {
    std::filesystem::path path = library.dir.path() / chapterA / "media" / "voice.wav";
    std::filesystem::create_directories(path.parent_path());
    test::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "sine=frequency=440:duration=" + std::to_string(seconds), "-ar", std::to_string(rate), "-ac", "1",
                      path.string()});
  }

  // The duration is only what the document claims. Callers pass the same number to record() so
  // that the claim and the audio agree.
  json chapter(double duration) {
    return {{"_id", chapterA}, {"title", "Dune"}, {"chapter", "Chapter 1"}, {"audio", {{"file", "voice.wav"}}},
            {"duration", duration}};
  }

  // Saves against revision 0, which is for a chapter not yet stored, so tests that call this in a
  // loop delete the projects first. The chapter is then loaded back, so the run works on the
  // stored document and its save base carries the real revision.
  ScriptRun run(const json& document) {
    save(engine, document, 0);
    LoadedChapter loaded = load(engine, chapterA);
    ScriptContext context{[](const std::string& account) -> std::optional<std::string> {
                            if (account == "openai") return "sk-test";
                            return std::nullopt;
                          },
                          [](const platform::HttpRequest& request) {
                            // The status is turned into an exception here, so an HTTP error does
                            // not reach the transcription code as if it were a reply body.
                            platform::HttpResponse response = platform::Http::send(request);
                            if (response.status < 200 || response.status > 299)
                              throw NativeFailure("HTTP " + std::to_string(response.status));
                            return response.body;
                          },
                          [this](const NativeScriptProgress& p) { progress.push_back(p); },
                          [](double) {},
                          std::make_shared<NativeScriptProgressMemory>(),
                          {}};
    return ScriptRun{engine, chapterA, loaded.project, {loaded.project, loaded.revision}, context};
  }

  std::filesystem::path chunks() { return library.dir.path() / chapterA / "chunks"; }

  // The cache name is the SHA-256 of a fixed prefix plus the chunk's bytes, so it follows the
  // audio and not the chunk's number. The chunk must exist already, which means calling this after
  // a transcription has run.
  std::filesystem::path cacheOf(const std::filesystem::path& chunk) {
    return chunks() / (platform::Crypto::sha256Hex("whisper-1:word:v1:" + readAll(chunk)) + ".transcript.json");
  }

  // Declared before engine, because members are initialised in declaration order and the reference
  // is taken from the library.
  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  test::LoopbackHttpServer server;
  std::mutex mutex;
  std::vector<Arrival> arrivals;
  std::vector<std::string> replies;
  std::vector<NativeScriptProgress> progress;
};

// One exchange on a loopback socket, read as raw bytes: what the transcription request puts on
// the wire, unparsed.
class RawListener {
 public:
  // The socket is listening before the thread starts and before base() can be called, so a client
  // that connects before accept runs waits in the backlog and is not refused.
  explicit RawListener(std::string reply) : reply_(std::move(reply)) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reports which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_, 1);
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread uses the socket, so it is joined before the close. The join waits for one exchange
  // to finish, so a test that creates a listener has to send it a request.
  ~RawListener() {
    thread_.join();
    ::close(socket_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Everything received: the request line and headers, then the body.
  std::string received;

 private:
  // Reads one whole request before answering, so received is complete by the time the client has
  // its reply.
  void serve() {
    int connection = ::accept(socket_, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[65536];
    // npos means the end of the headers has not been seen yet. After that it is the total size to
    // wait for: with the blank line at offset 196 and a Content-Length of 1000, it is 196 + 4 +
    // 1000 = 1200 bytes.
    std::size_t expected = std::string::npos;
    while (expected == std::string::npos || received.size() < expected) {
      ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      // Zero means the client closed its side and a negative value is an error. Either one ends
      // the read with what has arrived.
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
      std::size_t end = received.find("\r\n\r\n");
      if (expected == std::string::npos && end != std::string::npos) {
        std::smatch match;
        // A named copy is needed because the match keeps iterators into the string it searched.
        // Cutting at the blank line also keeps body bytes from matching the header pattern.
        std::string head = received.substr(0, end);
        if (std::regex_search(head, match, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)")))
          expected = end + 4 + std::stoul(match[1]);
      }
    }
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(reply_.size()) + "\r\nConnection: close\r\n\r\n" + reply_;
    ::send(connection, response.data(), response.size(), 0);
    ::close(connection);
  }
  std::string reply_;
  int socket_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ScriptTranscriptionTest, OneChunkGoesOutAsTheExactMultipartForm) {
  record(8);
  // The reply is indented with dump(2) on purpose: if the code parsed it and wrote it out again in
  // compact form, the byte comparison with the cache file below would fail.
  const std::string reply =
      json({{"text", "Hello there."}, {"words", words({{"Hello", 0.5, 0.9}, {"there.", 1.0, 1.4}})}}).dump(2);
  RawListener raw(reply);
  // Replaces the address from SetUp, so this request goes to the raw listener and not to the
  // fixture's server.
  NativeServiceAddresses::set(NativeService::openAI, raw.base());
  ScriptRun r = run(chapter(8));
  transcribeRecording(r);

  const std::size_t headEnd = raw.received.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const std::string head = raw.received.substr(0, headEnd);
  const std::string body = raw.received.substr(headEnd + 4);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(head.rfind("POST /v1/audio/transcriptions HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer sk-test\r\n"), std::string::npos) << head;
  std::smatch match;
  // The boundary differs from run to run, so its shape is checked and its value captured to
  // rebuild the expected body.
  ASSERT_TRUE(std::regex_search(head, match,
                                std::regex("\r\nContent-Type: multipart/form-data; boundary=(vellumbright-[0-9A-F]{8}-[0-9A-F]{4}-"
                                           "[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\r")))
      << head;
  const std::string boundary = match[1];
  // The audio part is compared with the chunk left on disk, which is what ties the uploaded bytes
  // to the cache key.
  const std::string wav = readAll(chunks() / "000.wav");
  const std::string expected = "--" + boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"file\"; filename=\"000.wav\"\r\n"
                               "Content-Type: audio/wav\r\n\r\n" +
                               wav + "\r\n--" + boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--" + boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"response_format\"\r\n\r\nverbose_json\r\n--" +
                               boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"timestamp_granularities[]\"\r\n\r\nword\r\n--" +
                               boundary + "--\r\n";
  // EXPECT_TRUE with the two sizes keeps a failure from printing the whole audio body, as
  // EXPECT_EQ would.
  EXPECT_TRUE(body == expected) << "the form differs; " << body.size() << " bytes sent, " << expected.size() << " expected";

  // The chunk is 16 kHz mono and its reply is cached byte for byte under its content key.
  test::Wave wave = test::readWave(wav);
  EXPECT_EQ(wave.rate, 16000);
  EXPECT_EQ(wave.channels, 1);
  EXPECT_EQ(readAll(cacheOf(chunks() / "000.wav")), reply);

  json saved = load(engine, chapterA).project;
  EXPECT_EQ(saved["words"], words({{"Hello", 0.5, 0.9}, {"there.", 1.0, 1.4}}));
  EXPECT_EQ(saved["text"], "Hello there.");
  EXPECT_EQ(saved["textSource"], "transcription");
  EXPECT_EQ(saved["transcriptionWarnings"], json::array());
  // Transcription ends by moving the job on to the script stage and leaves it running, since the
  // later steps belong to the same job.
  EXPECT_EQ(saved["job"], json({{"status", "running"}, {"stage", "script"},
                                {"message", "Script model is identifying the cast and directing each take…"}}));
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[1], (NativeScriptProgress{"transcription", "Transcribing the recording with word timings…",
                                               "Audio part 1 \u00b7 0:00\u20130:08", 1, 1}));
}

TEST_F(ScriptTranscriptionTest, ValidCachesSendNothingAndInvalidOnesAreReplaced) {
  record(8);
  const json good = json::object({{"words", words({{"One", 0.1, 0.4}})}});
  // A nlohmann brace list can come out as an array of pairs, so the shape is confirmed before the
  // reply is used.
  ASSERT_TRUE(good.is_object()) << good.dump();
  replies = {good.dump()};
  ScriptRun first = run(chapter(8));
  transcribeRecording(first);
  ASSERT_EQ(arrivals.size(), 1u);

  // A rerun without stored words reads the cache.
  json fresh = load(engine, chapterA).project;
  fresh.erase("words");
  fresh.erase("text");
  // The document lacks the words while the save base is the chapter as stored, with its current
  // revision. The transcription then has to look for words again but can still save.
  ScriptRun second{engine, chapterA, fresh, {load(engine, chapterA).project, load(engine, chapterA).revision}, first.context};
  transcribeRecording(second);
  EXPECT_EQ(arrivals.size(), 1u);

  // A cached answer failing the word checks is asked again and replaced.
  std::filesystem::path cache = cacheOf(chunks() / "000.wav");
  // The words lie at 50 to 51 s, outside the 8 s part, so the cached answer fails the range check.
  // The file name stays valid because the audio has not changed.
  std::ofstream(cache, std::ios::binary | std::ios::trunc) << json::object({{"words", words({{"Late", 50, 51}})}}).dump();
  const json replacement = json::object({{"words", words({{"Two", 0.2, 0.5}})}});
  replies = {replacement.dump()};
  json again = load(engine, chapterA).project;
  again.erase("words");
  ScriptRun third{engine, chapterA, again, {load(engine, chapterA).project, load(engine, chapterA).revision}, first.context};
  transcribeRecording(third);
  // One request from the first run and one for the rejected cache. The second run added none.
  EXPECT_EQ(arrivals.size(), 2u);
  EXPECT_EQ(readAll(cache), replacement.dump());
  EXPECT_EQ(load(engine, chapterA).project["words"], words({{"Two", 0.2, 0.5}}));
}

TEST_F(ScriptTranscriptionTest, StoredWordsSendNothingAndNeedNoChunks) {
  record(8);
  json document = chapter(8);
  // The middle entry has a number where the word should be. It is skipped when the text is joined,
  // giving "Hi there".
  document["words"] = json::array({{{"word", "Hi"}, {"start", 0.1}, {"end", 0.3}}, {{"word", 4}}, {{"word", "there"}, {"start", 0.4}, {"end", 0.6}}});
  ScriptRun r = run(document);
  transcribeRecording(r);
  EXPECT_TRUE(arrivals.empty());
  EXPECT_FALSE(std::filesystem::exists(chunks()));
  EXPECT_EQ(load(engine, chapterA).project["text"], "Hi there");
}

// Covers a document with no audio, one whose file name is not a string, and one with no duration.
// All three end in the same sentence.
TEST_F(ScriptTranscriptionTest, ChaptersWithoutARecordingAreRefused) {
  for (json document : {json({{"_id", chapterA}, {"duration", 8}}), json({{"_id", chapterA}, {"audio", {{"file", 3}}}, {"duration", 8}}),
                        json({{"_id", chapterA}, {"audio", {{"file", "voice.wav"}}}})}) {
    SCOPED_TRACE(document.dump());
    // Each document uses the same chapter id and is saved against revision 0, so each one needs a
    // library of its own.
    test::ChapterLibrary fresh;
    save(*fresh.engine, document, 0);
    // The callbacks are empty, so the refusal has to come before a key is looked up, a request is
    // sent or progress is reported.
    ScriptContext context{{}, {}, {}, {}, std::make_shared<NativeScriptProgressMemory>(), {}};
    ScriptRun r{*fresh.engine, chapterA, document, ScriptSaveBase{document, 1}, context};
    EXPECT_EQ(failureMessage([&] { transcribeRecording(r); }), "This chapter has no recording to generate a script from.");
  }
}

TEST_F(ScriptTranscriptionTest, RepliesAreCheckedAndWarnedAbout) {
  // An empty failure means the run must succeed and its warnings are compared. Otherwise the
  // message is compared and the warnings are not looked at.
  struct Case {
    const char* name;
    json reply;
    std::string failure;
    json warnings;
  };
  // Parts and words are numbered from 1 in the messages: "c" at index 2 is reported as word 3, and
  // its 9.5 s start lies beyond the 8 s part. Entries with blank text count as timing markers, and
  // a reply with nothing else counts as no speech.
  std::vector<Case> cases = {
      {"no words", {{"words", words({{" ", 0.1, 0.2}})}}, "No speech was detected in this recording.", nullptr},
      {"word out of its part", {{"words", words({{"a", 0.1, 0.2}, {"b", 0.3, 0.4}, {"c", 9.5, 9.8}})}},
       "Transcription part 1, word 3: timestamps fall outside this audio part (start=9.5, end=9.8, part "
       "duration=8.000s). The response is cached for diagnosis.",
       nullptr},
      {"one correction", {{"words", words({{"a", 0.5, 0.4}})}}, "", json::array({"Part 1: corrected 1 minor word timing discrepancies."})},
      {"one marker", {{"words", words({{"a", 0.1, 0.2}, {"", 0.3, 0.4}})}}, "",
       json::array({"Part 1: ignored 1 empty transcription timing marker."})},
      {"two markers", {{"words", words({{"a", 0.1, 0.2}, {"", 0.3, 0.4}, {" ", 0.5, 0.6}})}}, "",
       json::array({"Part 1: ignored 2 empty transcription timing markers."})},
  };
  record(8);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // Every case uses the same audio and so the same cache key. Without this, a case would read
    // the reply cached by the one before it.
    std::filesystem::remove_all(chunks());
    // A delete limit of 0 removes every match, so run() can save the chapter as new again.
    library.engine->command({{"delete", "native_projects"}, {"deletes", json::array({{{"q", json::object()}, {"limit", 0}}})}});
    replies = {each.reply.dump()};
    ScriptRun r = run(chapter(8));
    std::string message = failureMessage([&] { transcribeRecording(r); });
    if (each.failure.empty()) {
      EXPECT_EQ(message, "(no failure)");
      EXPECT_EQ(load(engine, chapterA).project["transcriptionWarnings"], each.warnings);
    } else {
      EXPECT_EQ(message, each.failure);
      // A rejected reply stays in the cache only. None of its words reach the chapter, not even
      // the two that were in range.
      EXPECT_FALSE(load(engine, chapterA).project.contains("words"));
    }
  }
}

TEST_F(ScriptTranscriptionTest, AFailedReplyIsRecordedByTheDriver) {
  record(8);
  replies = {json({{"words", words({{"a", 0.1, 0.2}, {"b", 0.3, 0.4}, {"c", 9.5, 9.8}})}}).dump()};
  save(engine, chapter(8), 0);
  ScriptSteps steps;
  // Plugs the transcription into the driver as its take step, so the failure passes through the
  // driver's own handling.
  steps.generateTakes = transcribeRecording;
  const std::string sentence =
      "Transcription part 1, word 3: timestamps fall outside this audio part (start=9.5, end=9.8, part "
      "duration=8.000s). The response is cached for diagnosis.";
  EXPECT_EQ(failureMessage([&] {
              generateChapterScript(engine, chapterA, [](const std::string&) { return std::optional<std::string>("sk-test"); },
                                    [](const platform::HttpRequest& request) { return platform::Http::send(request).body; },
                                    {}, [](double) {}, {}, steps);
            }),
            sentence);
  // The driver both passes the error on to its caller and stores the same sentence in the job,
  // under the stage that was running.
  EXPECT_EQ(load(engine, chapterA).project["job"], json({{"status", "failed"}, {"stage", "transcription"}, {"message", sentence}}));
}

TEST_F(ScriptTranscriptionTest, TheChapterTextLimitCountsCharacters) {
  record(8);
  for (std::size_t length : {std::size_t{150'000}, std::size_t{150'001}}) {
    SCOPED_TRACE(length);
    library.engine->command({{"delete", "native_projects"}, {"deletes", json::array({{{"q", json::object()}, {"limit", 0}}})}});
    std::string text;
    // This character takes two bytes in UTF-8, so 150,000 of them are 300,000 bytes. A limit
    // counted in bytes would refuse the first case too.
    for (std::size_t i = 0; i < length; ++i) text += "\u00e9";
    json document = chapter(8);
    document["words"] = words({{"a", 0.1, 0.2}});
    ScriptRun r = run(document);
    // Stored words give the text; a long single word stands in for a long transcript.
    r.document["words"][0]["word"] = text;
    std::string message = failureMessage([&] { transcribeRecording(r); });
    if (length == 150'000) {
      EXPECT_EQ(message, "(no failure)");
    } else {
      EXPECT_EQ(message,
                "The audio transcription exceeds the 150,000-character chapter text limit. Split it into shorter chapters.");
      EXPECT_FALSE(load(engine, chapterA).project.contains("text"));
    }
  }
}

TEST_F(ScriptTranscriptionTest, ALongRecordingGoesInTenMinuteParts) {
  record(1250);
  std::filesystem::create_directories(chunks());
  // Leaves twelve chunks from an imagined longer recording. The new one needs only 000 to 002, so
  // a leftover such as 003.wav has to go, while a file that is not a chunk stays.
  for (int i = 0; i < 12; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.wav", i);
    std::ofstream(chunks() / name) << "old";
  }
  std::ofstream(chunks() / "notes.txt") << "keep";
  // Times in a reply count from the start of its own part. The replies are handed out in order of
  // arrival, so the result below also shows that the parts are sent in order.
  replies = {json({{"words", words({{"a", 1, 2}})}}).dump(), json({{"words", words({{"b", 1, 2}})}}).dump(),
             json({{"words", words({{"c", 1, 2}})}}).dump()};
  ScriptRun r = run(chapter(1250));
  transcribeRecording(r);
  EXPECT_EQ(arrivals.size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(chunks() / "notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(chunks() / "003.wav"));
  std::vector<double> lengths;
  for (const char* name : {"000.wav", "001.wav", "002.wav"}) {
    test::Wave wave = test::readWave(readAll(chunks() / name));
    // The chunk is mono, so samples divided by rate is its length: 9,600,000 / 16,000 is exactly
    // 600, which allows comparing doubles for equality.
    lengths.push_back(static_cast<double>(wave.samples.size()) / wave.rate);
  }
  EXPECT_EQ(lengths, (std::vector<double>{600, 600, 50}));
  // Entry 0 is reported before the first part, so part 2 is found at index 2.
  EXPECT_EQ(progress[2], (NativeScriptProgress{"transcription", "Transcribing the recording with word timings…",
                                               "Audio part 2 \u00b7 10:00\u201320:00", 2, 3}));
  // Each part's start is added to its words: 1 s in part 2 becomes 601 s, and 1 s in part 3
  // becomes 1201 s.
  EXPECT_EQ(load(engine, chapterA).project["words"], words({{"a", 1, 2}, {"b", 601, 602}, {"c", 1201, 1202}}));
}

// A run killed while its transcription request is out is marked interrupted by the next
// engine's connect, and the next call picks up the transcription.
TEST(ScriptTranscriptionCrashTest, ARunKilledMidRequestIsRecoveredAtTheNextConnect) {
  test::TempDir dir;
  std::filesystem::path recording = dir.path() / chapterA / "media" / "voice.wav";
  std::filesystem::create_directories(recording.parent_path());
  test::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=4",
                    "-ar", "16000", "-ac", "1", recording.string()});
  double clock = 1'800'000'000.0;
  NativeEngineOptions options;
  // Captured by reference, so advancing clock later moves the time of engines made from these
  // options in this process. The forked child has its own copy.
  options.now = [&clock] { return clock; };
  {
    NativeEngine engine("vellumbright_desktop", dir.path(), options);
    engine.connect();
    save(engine,
         {{"_id", chapterA}, {"title", "Dune"}, {"chapter", "Chapter 1"}, {"audio", {{"file", "voice.wav"}}}, {"duration", 4}},
         0);
    // Closed before the fork, so the child opens the library itself and does not inherit an open
    // engine.
    engine.close();
  }

  // Written by the test thread and read by the server's handler thread, hence atomic.
  std::atomic<pid_t> child{0};
  std::atomic<bool> holdAndKill{true};
  test::LoopbackHttpServer server;
  server.server().Post("/v1/audio/transcriptions", [&](const httplib::Request&, httplib::Response& response) {
    // The request can arrive before the parent has stored the child's pid, so the handler waits
    // for it. The kill lands while the child is still waiting for its reply, which leaves it no
    // chance to record a failure.
    if (holdAndKill) {
      while (child.load() == 0) std::this_thread::yield();
      kill(child.load(), SIGKILL);
      response.status = 500;
      return;
    }
    response.set_content(json({{"words", words({{"Back", 0.2, 0.6}})}}).dump(), "application/json");
  });
  server.start();
  NativeServiceAddresses::set(NativeService::openAI, server.base());
  ScriptSteps steps;
  steps.generateTakes = transcribeRecording;
  auto credentials = [](const std::string&) { return std::optional<std::string>("sk-test"); };
  auto send = [](const platform::HttpRequest& request) {
    platform::HttpResponse response = platform::Http::send(request);
    if (response.status != 200) throw NativeFailure("HTTP " + std::to_string(response.status));
    return response.body;
  };

  // fork copies only the calling thread. The server's threads stay in the parent, and the child
  // reaches them over the loopback address.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      NativeEngine engine("vellumbright_desktop", dir.path(), options);
      engine.connect();
      generateChapterScript(engine, chapterA, credentials, send, {}, [](double) {}, {}, steps);
    } catch (...) {
    }
    // Reached only if the kill did not come. _exit keeps the child from running the parent's
    // destructors or the remaining tests, and the signal check below then fails.
    _exit(3);
  }
  child = pid;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Moves the engine clock on by 31 s, so whatever the child left behind is that much older when
  // the next engine connects.
  clock += 31;
  holdAndKill = false;
  NativeEngine engine("vellumbright_desktop", dir.path(), options);
  engine.connect();
  // Checked before any new run starts, so the failed status can only come from connect.
  EXPECT_EQ(load(engine, chapterA).project["job"],
            json({{"status", "failed"}, {"stage", "transcription"}, {"message", scriptInterruptedMessage}}));
  // Planning is not among the test's steps, so the run stops after the transcription.
  failureMessage([&] { generateChapterScript(engine, chapterA, credentials, send, {}, [](double) {}, {}, steps); });
  // The word comes from the handler's second branch, which proves that the recovered chapter was
  // transcribed by a new request.
  EXPECT_EQ(load(engine, chapterA).project["words"], words({{"Back", 0.2, 0.6}}));
  engine.close();
  // There is no fixture here to clear the override, so the test does it itself.
  NativeServiceAddresses::set(NativeService::openAI, std::nullopt);
}

}  // namespace
}  // namespace vb
