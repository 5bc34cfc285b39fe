#pragma once
// A loopback server that plays the text models the stage roles ask: Gemini's generateContent, an
// OpenAI background job that is finished when first asked, and a local Ollama server. Each
// request is read back from its provider's wire form into one shape, answered by a script or a
// handler, and wrapped as that provider answers. A chapter library in a temporary folder holds
// the chapters the roles read.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"
#include "VellumbrightCore/StagePlan/StageRequests.hpp"

namespace vb::test {

inline const std::string gemini = "gemini-3.1-pro-preview";
inline const std::string openAI = "gpt-6.1-sol";
inline const std::string ollama = "ollama";

// One model request as the provider received it.
struct AskedModel {
  std::string provider;             // "gemini", "openai" or "ollama"
  std::optional<std::string> name;  // the schema's name, where the wire carries it (OpenAI)
  std::string instructions;         // Ollama's carry the local client's suffix after a line break
  std::optional<long long> maxOutputTokens;
  nlohmann::json schema;
  nlohmann::json input;                                     // the first text part, parsed
  std::vector<std::string> texts;                           // every text part, in order
  std::vector<std::pair<std::string, std::string>> images;  // media type and bytes, in order
  std::string body;                                         // as sent
};

struct ModelReply {
  int status = 200;
  std::string text;  // the model's answer text (status 200)
};

class StageModelServer {
 public:
  using Handler = std::function<ModelReply(const AskedModel& asked)>;

  StageModelServer() {
    server.handle([this](const ReceivedRequest& request) {
      AskedModel asked = read(request);
      std::optional<ModelReply> scripted;
      Handler handler;
      {
        std::lock_guard hold(mutex_);
        asked_.push_back(asked);
        if (!script_.empty()) {
          scripted = script_.front();
          script_.erase(script_.begin());
        } else {
          handler = handler_;
        }
      }
      // Outside the lock: a handler may act on the library while the role waits for its answer.
      const ModelReply reply = scripted ? *scripted : handler ? handler(asked) : ModelReply{500, ""};
      if (reply.status != 200) return ScriptedReply{reply.status, R"({"error":{"message":"busy"}})", {}};
      return ScriptedReply{200, wrap(asked.provider, reply.text), {}};
    });
  }

  void reply(int status, std::string text = "") {
    std::lock_guard hold(mutex_);
    script_.push_back({status, std::move(text)});
  }
  void answer(const nlohmann::json& answer) { reply(200, answer.dump()); }
  void handle(Handler handler) {
    std::lock_guard hold(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<AskedModel> asked() const {
    std::lock_guard hold(mutex_);
    return asked_;
  }

  // The Ollama address a chapter names.
  std::string ollamaURL() const { return server.base() + "ollama"; }

  // The providers' public addresses moved to this server.
  platform::HttpSend loopback() {
    return [this](platform::HttpRequest request) {
      for (NativeService service : {NativeService::openAI, NativeService::gemini, NativeService::anthropic}) {
        std::string base = NativeServiceAddresses::base(service);
        if (!base.empty() && base.back() == '/') base.pop_back();
        if (request.url.rfind(base, 0) == 0) {
          request.url = server.base() + request.url.substr(base.size() + 1);
          break;
        }
      }
      return platform::Http::send(request);
    };
  }
  // One exchange a call: a status outside 2xx is a provider error of one submission.
  NativeScriptModels::Send plainSend() {
    return [http = loopback()](const platform::HttpRequest& request) {
      platform::HttpResponse reply = http(request);
      if (reply.status < 200 || reply.status > 299) throw NativeProviderError::fromBody(reply.status, reply.body, 1);
      return reply.body;
    };
  }
  // The clients' standard send (gated, priced, recorded) over the loopback exchange.
  NativeScriptModels::Send meteredSend(NativeScriptModels::Wait wait) {
    return NativeScriptModels::makeDefaultSend(loopback(), std::move(wait));
  }

  ProviderServer server;

 private:
  static std::string decoded(const std::string& base64) {
    return platform::Crypto::base64Decode(base64).value_or("(not base64)");
  }

  static AskedModel read(const ReceivedRequest& request) {
    AskedModel asked;
    asked.body = request.body;
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (request.path.find(":generateContent") != std::string::npos) {
      asked.provider = "gemini";
      asked.instructions = body["systemInstruction"]["parts"][0]["text"];
      asked.maxOutputTokens = body["generationConfig"]["maxOutputTokens"];
      asked.schema = body["generationConfig"]["responseJsonSchema"];
      for (const auto& part : body["contents"][0]["parts"]) {
        if (part.contains("text")) asked.texts.push_back(part["text"]);
        else asked.images.emplace_back(part["inlineData"]["mimeType"], decoded(part["inlineData"]["data"]));
      }
    } else if (request.path.find("/api/chat") != std::string::npos) {
      asked.provider = "ollama";
      asked.instructions = body["messages"][0]["content"];
      asked.schema = body["format"];
      for (std::size_t i = 1; i < body["messages"].size(); ++i) asked.texts.push_back(body["messages"][i]["content"]);
    } else {
      asked.provider = "openai";
      asked.name = body["text"]["format"]["name"];
      asked.instructions = body["instructions"];
      asked.maxOutputTokens = body["max_output_tokens"];
      asked.schema = body["text"]["format"]["schema"];
      for (const auto& part : body["input"][0]["content"]) {
        if (part["type"] == "input_text") {
          asked.texts.push_back(part["text"]);
        } else {
          const std::string url = part["image_url"];
          const auto comma = url.find(',');
          asked.images.emplace_back(url.substr(5, url.find(';') - 5), decoded(url.substr(comma + 1)));
        }
      }
    }
    if (!asked.texts.empty()) asked.input = nlohmann::json::parse(asked.texts.front(), nullptr, false);
    return asked;
  }

  static std::string wrap(const std::string& provider, const std::string& text) {
    if (provider == "gemini") {
      return nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}, {"finishReason", "STOP"}}}},
                            {"usageMetadata", {{"promptTokenCount", 1000}, {"candidatesTokenCount", 100}}}}
          .dump();
    }
    if (provider == "ollama") return nlohmann::json{{"message", {{"content", text}}}, {"done", true}}.dump();
    return nlohmann::json{
        {"id", "resp_1"},
        {"status", "completed"},
        {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}},
        {"usage", {{"input_tokens", 1000}, {"output_tokens", 100}}}}
        .dump();
  }

  mutable std::mutex mutex_;
  std::vector<ModelReply> script_;
  Handler handler_;
  std::vector<AskedModel> asked_;
};

// A take with its id, number and cast; `fields` are set on top.
inline nlohmann::json stageTakeObject(const std::string& id, int number, const std::vector<std::string>& characters = {},
                                      const std::vector<std::string>& objects = {},
                                      const nlohmann::json& fields = nlohmann::json::object()) {
  nlohmann::json take = {{"id", id},
                         {"number", number},
                         {"title", "Take " + std::to_string(number)},
                         {"role", characters.empty() ? "NARRATOR" : characters.front()},
                         {"mode", "DIALOGUE"},
                         {"start", number * 3.0},
                         {"end", number * 3.0 + 3.0},
                         {"text", "Line " + std::to_string(number) + "."},
                         {"silentCharacters", nlohmann::json::array()},
                         {"objectNames", objects}};
  for (std::size_t i = 1; i < characters.size(); ++i) take["silentCharacters"].push_back(characters[i]);
  for (const auto& [key, value] : fields.items()) take[key] = value;
  return take;
}

// A set of the chapter holding these takes.
inline StageSet stageSetOf(const std::string& id, std::int64_t number, const std::string& title,
                           std::vector<std::string> takeIDs) {
  StageSet set;
  set.id = id;
  set.number = number;
  set.title = title;
  set.setting = "A hall at dusk.";
  set.environment = "Bare boards.";
  set.stageSize = 10;
  set.takeIDs = std::move(takeIDs);
  set.source = "automatic";
  set.createdAt = 1'700'000'000;
  return set;
}

// A library with one chapter whose takes and script model the test gives, and the recorded
// progress lines and waits of the role calls it makes.
class StagePlanFixture : public ::testing::Test {
 protected:
  // Stores the chapter: takes, model, and characters Alice and Bob with descriptions.
  void store(const nlohmann::json& takes, const std::string& model,
             const std::function<void(nlohmann::json&)>& edit = {}) {
    nlohmann::json chapter = chapterDocument(chapterA, 0);
    chapter["shots"] = takes;
    chapter["scriptModel"] = model;
    chapter["ollamaUrl"] = models.ollamaURL();
    chapter["ollamaContext"] = 262144;
    chapter["characters"] = {{{"name", "Alice"}, {"description", "A girl in a blue dress."}},
                             {{"name", "Bob"}, {"description", "A tall gardener."}}};
    chapter["objects"] = {{{"name", "key"}, {"description", "A tiny golden key."}}};
    if (edit) edit(chapter);
    const nlohmann::json head = library.head(chapterA);
    save(*library.engine, chapter, head.is_null() ? 0 : head["revision"].get<std::int64_t>());
  }

  StagePlanCalls calls(NativeScriptModels::Send send) {
    StagePlanCalls made;
    made.credentials = [](const std::string&) -> std::optional<std::string> { return "key"; };
    made.send = std::move(send);
    made.progress = [this](const std::string& line) {
      std::lock_guard hold(mutex);
      progress.push_back(line);
    };
    made.wait = [this](double seconds) {
      std::lock_guard hold(mutex);
      waits.push_back(seconds);
    };
    return made;
  }
  StagePlanCalls plain() { return calls(models.plainSend()); }

  ChapterLibrary library;
  StageModelServer models;
  std::mutex mutex;
  std::vector<std::string> progress;
  std::vector<double> waits;
};

}  // namespace vb::test
