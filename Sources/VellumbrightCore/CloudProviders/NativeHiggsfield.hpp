#pragma once
// Higgsfield, the hosted video service: its models and list prices, the check and price of a
// take at planning time, the requests the render adapter sends, and the reading of its replies.
// Nothing here sends a request or writes to the library.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfieldModel.hpp"
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

struct NativeRenderServer;

struct NativeHiggsfield {
  static constexpr const char* provider = "higgsfield";
  // The vault account of the user's key.
  static constexpr const char* account = "higgsfield";
  static constexpr const char* serverID = "higgsfield";
  static constexpr const char* target = "server:higgsfield";
  static constexpr const char* name = "Higgsfield";
  static constexpr int defaultMaxJobs = 2;
  // The day the list prices of the model table were last checked.
  static constexpr const char* checked = "October 17, 2026";
  // The API base address, a setting with the service's public address as its default.
  static constexpr NativeProviderBase base{NativeService::higgsfield};

  // The addresses of one take's files, where the provider fetches them: public addresses of the
  // uploaded files here; fal takes the same record with data addresses.
  struct Media {
    std::vector<std::string> references;  // in the plan's reference order
    std::optional<std::string> keyframe;
    std::optional<std::string> endKeyframe;
    std::optional<std::string> audio;
    std::optional<std::string> video;
  };

  // One file upload: where Higgsfield will read the file, and the ready request that puts it there.
  struct Upload {
    std::string publicURL;
    platform::HttpRequest request;
  };

  // A generation request: the path under the API root and the JSON body.
  struct Submission {
    std::string path;
    Document body;
  };

  // A request-status reply as the adapter acts on it: "completed", "running", "failed",
  // "cancelled" or "queued"; the error text (empty when none); the video's address, only with
  // "completed".
  struct Status {
    std::string status;
    std::string error;
    std::optional<std::string> video;
  };

  // The render-server entry under which this service's renders are queued.
  static NativeRenderServer server(int maxJobs);

  // Higgsfield's video models with their list prices, in the order offered.
  static const std::vector<NativeHiggsfieldModel>& models();
  // The model with exactly this id; none for no id or an id not in the table.
  static std::optional<NativeHiggsfieldModel> model(const std::optional<std::string>& id);

  // The whole seconds billed for a take: its length less a millisecond, rounded up, held within
  // the model's range.
  static int billedSeconds(const NativeHiggsfieldModel& model, double duration);
  // The list price in US dollars: the resolution's rate (else the default resolution's, else 0)
  // times the billed seconds, times the reference factor in reference mode.
  static double price(const NativeHiggsfieldModel& model, const std::string& resolution, double duration,
                      bool reference);
  // Whether the take goes to the model's reference-to-video endpoint.
  static bool usesReferences(const Document& plan, const NativeHiggsfieldModel& model);
  // The take's opening keyframe: its `keyframe` record, else its first reference of kind "keyframe".
  static std::optional<Document> firstFrame(const Document& plan);

  // Checks the take against the model and writes `provider`, `model`, `resolution`,
  // `billedSeconds` and `listPriceUSD` into its plan. A take the model can't render fails with
  // a sentence naming the take, and the plan is left as it was.
  static void annotate(Document& plan, const std::string& model, const std::optional<std::string>& resolution);
  // The prompt shortened to `limit` user-perceived characters: the standard instruction
  // paragraphs go first, then paragraphs from the front, so the end of the prompt survives.
  static std::string fit(const std::string& prompt, int limit);
  // The generation request of a planned take whose files are uploaded.
  static Submission submission(const Document& plan, const Media& media);
  // Every match of `pattern` replaced by what `transform` makes of its first group.
  static std::string replace(const std::string& text, const std::string& pattern,
                             const std::function<std::string(const std::string&)>& transform);

  // The Authorization value for the user's stored key ("Key KEY_ID:KEY_SECRET").
  static std::string authorization(const std::optional<std::string>& key);
  // The media type Higgsfield takes for a file, by its extension; none for a file it doesn't take.
  static std::optional<std::string> contentType(const std::string& file);
  // The upload of `data` to the address Higgsfield's upload-address reply names.
  static Upload upload(const Document& reply, std::string data);
  // Reads a request-status reply. Never fails.
  static Status status(const Document& reply);

  // The take's recorded audio as 16-bit PCM WAV, padded with silence to `seconds`. It passes
  // through a temporary file of its own, which is removed afterwards.
  static std::string wav(const std::filesystem::path& audio, double seconds,
                         const platform::UuidFunction& uuid = platform::Uuid::make);
};

}  // namespace vb
