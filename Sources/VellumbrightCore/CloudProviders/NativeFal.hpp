#pragma once
// fal, the hosted video queue: its models and list prices, the check and price of a take at
// planning time, the submission the render adapter sends, the reading of the queue's replies and
// the billing entry of a finished render. Nothing here sends a request or writes to the library.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfieldModel.hpp"
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"

namespace vb {

struct NativeRenderServer;
struct NativeBillingEntry;

struct NativeFal {
  static constexpr const char* provider = "fal";
  // The vault account of the user's key.
  static constexpr const char* account = "fal";
  static constexpr const char* serverID = "fal";
  static constexpr const char* target = "server:fal";
  static constexpr const char* name = "fal";
  static constexpr int defaultMaxJobs = 5;
  // The day the list prices of the model table were last checked.
  static constexpr const char* checked = "October 24, 2026";
  // The API base address, a setting with the service's public address as its default.
  static constexpr NativeProviderBase base{NativeService::fal};

  // The media of one submission, each an address fal's queue can fetch (the adapter sends data
  // addresses), held as Higgsfield's are.
  using Media = NativeHiggsfield::Media;

  // The model path to submit to, and the JSON body.
  using Submission = NativeHiggsfield::Submission;

  // A result reply: the finished video's address, or none and the error to show.
  struct Result {
    std::optional<std::string> video;
    std::string error;
  };

  // The render-server entry under which this service's renders are queued.
  static NativeRenderServer server(int maxJobs);

  // fal's video models with their list prices, in the order offered.
  static const std::vector<NativeHiggsfieldModel>& models();
  // The model with exactly this id; none for no id or an id not in the table.
  static std::optional<NativeHiggsfieldModel> model(const std::optional<std::string>& id);
  // MiniMax models take other request bodies than Seedance ones.
  static bool isMiniMax(const NativeHiggsfieldModel& model);

  // Whether the take renders reference-to-video (sheets, lip sync or a stage video) rather than
  // from its keyframe alone.
  static bool usesReferences(const Document& plan);
  // Checks the take against the model and writes `provider`, `model`, `resolution`,
  // `billedSeconds` and `listPriceUSD` into its plan. A take the model can't render fails with
  // a sentence naming the take, and the plan is left as it was.
  static void annotate(Document& plan, const std::string& model, const std::optional<std::string>& resolution);
  // The queue submission of a planned take. The media's data addresses move into the body.
  static Submission submission(const Document& plan, Media media);

  // The Authorization value for the user's stored key ("Key ...").
  static std::string authorization(const std::optional<std::string>& key);
  // The root of a model path's queue requests: its first two parts ("/bytedance/seedance-2.0").
  static std::string queueRoot(const std::string& path);
  // The media type of a file fal takes, by its extension; none for another kind.
  static std::optional<std::string> contentType(const std::string& file);
  // A queue status reply as "running", "completed" or "queued". Never fails.
  static std::string status(const Document& reply);
  // A result reply. Never fails.
  static Result video(const Document& reply);

  // The ledger entry of a finished fal render, at the list price its plan holds. `now` dates a
  // job that holds neither completion nor check time. Never fails.
  static NativeBillingEntry billingEntry(const nlohmann::json& job, const nlohmann::json& plan,
                                         double now = platform::Clock::now());
};

}  // namespace vb
