#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Characters.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/CloudProviders/HostedRenderServer.hpp"
#include "VellumbrightCore/CloudProviders/HostedVideoRequests.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

// A credit number of an answer, rounded up to a whole number. A value of another type, or one
// that is not finite or does not fit 64 bits, counts as missing.
std::optional<std::int64_t> credits(const json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  auto found = answer.find(key);
  if (found == answer.end() || !found->is_number()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  const double up = std::ceil(found->get<double>());
  // 2^63 is the first double past the largest 64-bit integer.
  if (!std::isfinite(up) || up < -9223372036854775808.0 || up >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(up);
}

}  // namespace

std::string NativeDezeZeriv::mcp() { return NativeServiceAddresses::url(api.service(), "mcp"); }

NativeRenderServer NativeDezeZeriv::server(int maxJobs) {
  return hostedRenderServer<NativeDezeZeriv>(api, maxJobs);
}

std::string NativeDezeZeriv::missingMessage(const std::string& feature) {
  return feature +
         " needs you to sign in to DezeZeriv. Open Settings → Connections, choose DezeZeriv and click Sign In to "
         "DezeZeriv.";
}

NativeFailure NativeDezeZeriv::missing(const std::string& feature) {
  std::string message = missingMessage(feature);
  platform::NotificationCenter::defaultCenter().post({signInNeeded, message});
  return NativeFailure(std::move(message));
}

const std::vector<NativeDezeZerivVideoModel>& NativeDezeZeriv::videoModels() {
  static const std::vector<std::string> everyAspect = {"21:9", "16:9", "4:3", "1:1", "3:4", "9:16"};
  static const std::vector<NativeDezeZerivVideoModel> models = {
      {"dezezeriv/seedance-2-5-safari", "seedance-2-5", "Seedance 2.5 (browser)", {"480p", "720p", "1080p"}, "720p",
       everyAspect},
      {"dezezeriv/seedance-2-5", "seedance-2-5", "Seedance 2.5 (API)", {"480p", "720p", "1080p"}, "720p", everyAspect},
      {"dezezeriv/seedance-2", "seedance-2", "Seedance 2.0", {"480p", "720p", "1080p"}, "720p",
       {"16:9", "9:16", "1:1", "4:3", "3:4"}},
      {"dezezeriv/hailuo-3-max", "hailuo-3-max", "MiniMax H3 Max", {"480p", "768p", "1080p"}, "768p", everyAspect},
      {"dezezeriv/hailuo-3-max-turbo", "hailuo-3-max-turbo", "MiniMax H3 Max Turbo", {"480p", "768p", "1080p"}, "768p",
       everyAspect},
  };
  return models;
}

std::optional<NativeDezeZerivVideoModel> NativeDezeZeriv::videoModel(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const auto& model : videoModels())
    if (model.id == *id) return model;
  return std::nullopt;
}

const std::vector<std::string>& NativeDezeZeriv::wide() {
  static const std::vector<std::string> aspects = {"1:1", "16:9", "9:16", "4:3", "3:4"};
  return aspects;
}

const std::vector<std::string>& NativeDezeZeriv::wider() {
  static const std::vector<std::string> aspects = {"1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3"};
  return aspects;
}

const std::map<std::string, NativeDezeZerivImageModel>& NativeDezeZeriv::imageModels() {
  static const std::map<std::string, NativeDezeZerivImageModel> models = [] {
    const std::vector<std::string> levels = {"low", "medium", "high"};
    auto plus = [](std::vector<std::string> list, std::initializer_list<const char*> more) {
      for (const char* aspect : more) list.emplace_back(aspect);
      return list;
    };
    const std::vector<NativeDezeZerivImageModel> list = {
        {"gpt-image-2-5-flare", true, plus(wider(), {"21:9"}), levels, 5},
        {"gpt-image-2-5-sunburst", true, plus(wider(), {"21:9"}), levels, 5},
        {"gpt-image-2", true, {"16:9", "2:3", "4:3", "1:1", "9:16", "3:4"}, levels, 30},
        {"nano-banana-2", true, wide(), {}, 10},
        {"nano-banana", true, wide(), {}, 10},
        {"imagen-standard", true, {}, {}, 25},
        {"imagen-ultra", true, {}, {}, 10},
        {"grok-imagine-image", true, plus(wider(), {"2:1", "1:2"}), {}, 15},
        {"seedream", false, wider(), {}, 5},
        {"flux-1", false, wider(), {}, 10},
        {"flux-dev", false, wider(), {}, 4},
        {"flux-2-flash", false, wider(), {}, 2},
        {"z-image-turbo", false, wider(), {}, 2},
        {"flux-schnell", false, wider(), {}, 1},
        {"vertex-imagen", false, wide(), {}, 10},
    };
    std::map<std::string, NativeDezeZerivImageModel> table;
    for (const auto& model : list) table.emplace(model.slug, model);
    return table;
  }();
  return models;
}

std::optional<NativeDezeZerivImageModel> NativeDezeZeriv::imageModel(const std::string& id) {
  static constexpr std::string_view prefix = "dezezeriv/";
  if (id.rfind(prefix, 0) != 0) return std::nullopt;
  const auto found = imageModels().find(id.substr(prefix.size()));
  if (found == imageModels().end()) return std::nullopt;
  return found->second;
}

int NativeDezeZeriv::billedSeconds(double duration) { return duration <= 5.001 ? 5 : 10; }

void NativeDezeZeriv::requireNoNotice(const json& answer) {
  const bool notice = fields::text(answer, "view") == std::optional<std::string>("notice");
  const auto error = fields::text(answer, "error");
  if (!notice && (!error || error->empty())) return;
  std::string words = "DezeZeriv did not start it.";
  if (auto text = fields::text(answer, "notice")) words = *text;
  else if (error) words = *error;
  throw NativeFailure("DezeZeriv: " + words);
}

NativeDezeZerivQuote NativeDezeZeriv::quote(const json& answer) {
  requireNoNotice(answer);
  const auto id = fields::text(answer, "quote_id");
  if (!id) throw NativeFailure("DezeZeriv returned no price for these settings.");
  NativeDezeZerivQuote quote;
  quote.id = *id;
  const auto most = credits(answer, "max_credits");
  quote.maxCredits = most.value_or(0);
  quote.expectedCredits = credits(answer, "estimated_credits").value_or(most.value_or(0));
  quote.included = fields::flag(answer, "plan_included").value_or(false);
  quote.available = credits(answer, "wallet_remaining");
  quote.wallet = fields::text(answer, "wallet_label").value_or("credits");
  quote.notice = fields::text(answer, "notice").value_or("");
  return quote;
}

NativeDezeZerivResult NativeDezeZeriv::result(const json& answer) {
  if (answer.is_object() && answer.contains("result_url")) {
    if (auto url = hosted::httpsAddress(answer["result_url"])) return {std::move(url), ""};
  }
  std::optional<std::string> text;
  for (const char* key : {"error", "notice", "status_label"}) {
    if ((text = fields::text(answer, key))) break;
  }
  if (text && !text->empty()) return {std::nullopt, "DezeZeriv: " + *text};
  return {std::nullopt, "DezeZeriv finished without a result."};
}

std::string NativeDezeZeriv::status(const json& answer) {
  const std::string word = platform::Text::lowercased(fields::text(answer, "status").value_or(""));
  if (word == "completed" || word == "succeeded" || word == "success") return "completed";
  if (word == "failed" || word == "error") return "failed";
  if (word == "canceled" || word == "cancelled") return "cancelled";
  if (word == "processing" || word == "running" || word == "in_progress" || word == "rendering") return "running";
  return "queued";
}

void NativeDezeZeriv::annotate(json& plan, const std::string& id, const std::optional<std::string>& resolution) {
  if (id == NativeDezeZerivBrowser::modelID) {
    NativeDezeZerivBrowser::annotate(plan, resolution);
    return;
  }
  const std::optional<NativeDezeZerivVideoModel> model = videoModel(id);
  if (!model) throw NativeFailure("Choose an DezeZeriv model.");
  plan.erase("omniRoute");

  const std::string label = hosted::takeLabel(plan);
  const double duration = fields::number(plan, "duration").value_or(0);
  if (!(duration <= maxSeconds + 0.001))
    throw NativeFailure(label + " is " + hosted::oneDecimal(duration) + " s; DezeZeriv renders are limited to " +
                        std::to_string(maxSeconds) + " s. Split the take.");
  // The tool endpoint takes no audio: the take is still rendered, without lip sync.
  if (fields::isTrue(plan, "useAudio")) {
    plan["useAudio"] = false;
    plan["lipSyncDropped"] = true;
  }
  if (plan.contains("video"))
    throw NativeFailure(label +
                        ": DezeZeriv can’t follow a 3D Stage video. Render this take from its keyframe, or choose "
                        "another render target.");
  if (!NativeHiggsfield::firstFrame(plan))
    throw NativeFailure(label + " has no keyframe to start from. DezeZeriv renders start from the take’s keyframe.");

  // Nor a closing frame: the planner's paragraph asking for one goes with it.
  if (plan.erase("endKeyframe") > 0) {
    if (const std::string* prompt = fields::textRef(plan, "prompt")) {
      plan["prompt"] = hosted::replacedAll(*prompt, std::string(NativeRenderPlanner::closingDirection) + "\n\n", "");
      plan["closingFrameDropped"] = true;
    }
  }

  const auto& offered = model->resolutions;
  plan["provider"] = provider;
  plan["model"] = model->id;
  plan["resolution"] = resolution && std::find(offered.begin(), offered.end(), *resolution) != offered.end()
                           ? *resolution
                           : model->defaultResolution;
  plan["billedSeconds"] = billedSeconds(duration);
  plan["listPriceUSD"] = 0.0;
}

json NativeDezeZeriv::videoArguments(const json& plan, const std::optional<std::string>& imageURL) {
  if (fields::textIs(plan, "model", NativeDezeZerivBrowser::modelID) || NativeDezeZerivBrowser::uses(plan))
    throw NativeFailure("Seedance 2.5 (browser) must use the browser rendering path, not the API.");
  const std::optional<NativeDezeZerivVideoModel> model = videoModel(fields::text(plan, "model"));
  if (!model) throw NativeFailure("This render’s DezeZeriv model is no longer available.");

  const std::string prompt = hosted::namePictures(fields::text(plan, "prompt").value_or(""), plan);

  int duration = 5;
  if (const auto billed = fields::integral(plan, "billedSeconds"))
    duration = static_cast<int>(std::clamp<long long>(*billed, std::numeric_limits<int>::min(),
                                                      std::numeric_limits<int>::max()));
  else if (const auto seconds = fields::number(plan, "duration"))
    duration = billedSeconds(*seconds);

  const std::string aspect = fields::text(plan, "aspect").value_or("16:9");
  const bool offered = std::find(model->aspects.begin(), model->aspects.end(), aspect) != model->aspects.end();

  json arguments = {{"model", model->slug},
                    {"prompt", platform::prefixCharacters(prompt, 20000)},
                    {"duration", duration},
                    {"resolution", fields::text(plan, "resolution").value_or(model->defaultResolution)},
                    {"aspect_ratio", offered ? aspect : std::string("16:9")},
                    {"included_only", false}};
  if (imageURL) arguments["image_url"] = *imageURL;
  return arguments;
}

}  // namespace vb
