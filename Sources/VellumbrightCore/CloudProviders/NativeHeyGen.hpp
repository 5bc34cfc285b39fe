#pragma once
// HeyGen, the hosted video service: its one model and list prices, the check and price of a take
// at planning time, the requests the render adapter sends, the reading of its replies and the
// billing entry of a finished render. Nothing here sends a request or writes to the library.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Http.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfieldModel.hpp"
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

struct NativeRenderServer;
struct NativeBillingEntry;

struct NativeHeyGen {
  static constexpr const char* provider = "heygen";
  // The vault account of the user's key.
  static constexpr const char* account = "heygen";
  static constexpr const char* serverID = "heygen";
  static constexpr const char* target = "server:heygen";
  static constexpr const char* name = "HeyGen";
  static constexpr int defaultMaxJobs = 10;
  // HeyGen's one video model.
  static constexpr const char* modelID = "heygen-video-1";
  static constexpr const char* modelName = "HeyGen Video";
  // The day the list prices were last checked.
  static constexpr const char* checked = "October 19, 2026";
  static constexpr const char* defaultResolution = "768p";
  // The billable length of one render, in whole seconds, both ends included.
  static constexpr NativeHiggsfieldModel::Seconds seconds{5, 15};
  // The API base address, a setting with the service's public address as its default.
  static constexpr NativeProviderBase base{NativeService::heyGen};

  // The asset ids of one take's uploaded files.
  struct Media {
    std::vector<std::string> references;  // in the plan's reference order
    std::optional<std::string> keyframe;
    std::optional<std::string> audio;
    std::optional<std::string> video;
  };

  // A video's status as the adapter acts on it: "completed", "running", "failed", "cancelled"
  // or "queued"; the error text (empty when none); the video's address, only with "completed".
  struct Status {
    std::string status;
    std::string error;
    std::optional<std::string> video;
  };

  // The render-server entry under which this service's renders are queued.
  static NativeRenderServer server(int maxJobs);

  // Output resolutions, in the order offered.
  static const std::vector<std::string>& resolutions();
  // List prices, US dollars per billed second, by resolution: image or text to video, and
  // reference to video.
  static const std::map<std::string, double>& perSecond();
  static const std::map<std::string, double>& referencePerSecond();
  // The price of one second; a resolution outside the tables is priced as "768p".
  static double rate(const std::string& resolution, bool reference);
  // The whole seconds billed: the length less a millisecond, rounded up, held within 5 to 15.
  static int billedSeconds(double duration);
  static double price(const std::string& resolution, double duration, bool reference);

  // The request mode of a take: "reference_to_video", "image_to_video" or "text_to_video".
  static std::string mode(const Document& plan);
  // Checks the take and writes `provider`, `model`, `mode`, `resolution`, `billedSeconds` and
  // `listPriceUSD` into its plan. A take HeyGen can't render fails with a sentence naming the
  // take, and the plan is left as it was.
  static void annotate(Document& plan, const std::optional<std::string>& resolution);
  // The JSON body of the create-video request of a planned take whose files are uploaded.
  static Document submission(const Document& plan, const Media& media);

  // The absolute address of a path under the API root. Fails with "Invalid HeyGen address."
  // when it would lead to another host.
  static std::string address(const std::string& path);
  // The upload of one file as a HeyGen asset. `uuid` makes the multipart boundary.
  static platform::HttpRequest upload(const std::string& bytes, const std::string& name, const std::string& type,
                                      const std::optional<std::string>& key,
                                      const platform::UuidFunction& uuid = platform::Uuid::make);
  // The user's stored key, trimmed; fails when none is saved or it has spaces inside.
  static std::string apiKey(const std::optional<std::string>& key);
  // Text made safe for the Idempotency-Key header: letters and digits of ASCII and "_:.-" stay,
  // every other character becomes "-"; at most 255 characters.
  static std::string idempotencyKey(const std::string& text);
  // The media type of a file HeyGen takes, by its extension; none for another kind.
  static std::optional<std::string> contentType(const std::string& file);
  // The HeyGen object of a reply: its `data` object, else the whole object, else an empty one.
  static Document data(const std::string& reply);
  // Reads a video's status object. Never fails.
  static Status status(const Document& video);

  // The ledger entry of a finished HeyGen render, at the list price its plan holds. `now` dates a
  // job that holds neither completion nor check time. Never fails.
  static NativeBillingEntry billingEntry(const nlohmann::json& job, const nlohmann::json& plan,
                                         double now = platform::Clock::now());
};

}  // namespace vb
