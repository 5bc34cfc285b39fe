#pragma once
// The DezeZeriv generation service: its render-server entry, its video and image models with
// their credit prices, the reading of its tool answers (notices, quotes, results) and the
// billing entry of a finished render; the device sign-in and its tokens; tool calls over its
// MCP endpoint; reference picture uploads; and reference sheets and image fitting. Nothing here
// keeps state between calls, except the one record of refreshes this process made (so a
// rotated refresh token is never sent twice).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Http.hpp"
#include "Platform/Uuid.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

namespace platform {
class Picture;
}

namespace NativeKeyframes {
struct Reference;
}

struct NativeRenderServer;
struct NativeBillingEntry;
struct NativeDezeZerivTokens;
struct NativeDezeZerivSignIn;
struct NativeDezeZerivImage;

// A video model offered for DezeZeriv renders.
struct NativeDezeZerivVideoModel {
  std::string id;    // kept in render plans and settings
  std::string slug;  // DezeZeriv's model name, sent in generation requests
  std::string name;
  std::vector<std::string> resolutions;
  std::string defaultResolution;
  std::vector<std::string> aspects;

  bool operator==(const NativeDezeZerivVideoModel&) const = default;
};

// An image model of the service, keyed by its slug.
struct NativeDezeZerivImageModel {
  std::string slug;
  bool acceptsImage = false;         // takes reference pictures
  std::vector<std::string> aspects;  // empty: no aspect choice
  std::vector<std::string> qualities;  // empty: no quality choice
  int credits = 0;                   // catalogue price of one image

  bool operator==(const NativeDezeZerivImageModel&) const = default;
};

// The price DezeZeriv quotes for one generation before it is confirmed.
struct NativeDezeZerivQuote {
  std::string id;  // sent back to confirm
  std::int64_t maxCredits = 0;
  std::int64_t expectedCredits = 0;
  bool included = false;  // covered by the user's plan
  std::optional<std::int64_t> available;  // credits left in the wallet
  std::string wallet = "credits";
  std::string notice;

  bool operator==(const NativeDezeZerivQuote&) const = default;
};

// The end of a generation: the finished file's https address, or the error to show.
struct NativeDezeZerivResult {
  std::optional<std::string> url;
  std::string error;

  bool operator==(const NativeDezeZerivResult&) const = default;
};

// A picture ready to send: its bytes and media type ("image/png", "image/jpeg" or "image/webp").
struct NativeDezeZerivPicture {
  std::string data;
  std::string type;

  bool operator==(const NativeDezeZerivPicture&) const = default;
};

// Several references laid out as one picture: its bytes (a JPEG, or the one reference's own
// file) and the references' names in panel order.
struct NativeDezeZerivSheet {
  std::string data;
  std::vector<std::string> names;

  bool operator==(const NativeDezeZerivSheet&) const = default;
};

struct NativeDezeZeriv {
  static constexpr const char* provider = "dezezeriv";
  // The vault account of the user's sign-in.
  static constexpr const char* account = "dezezeriv";
  static constexpr const char* serverID = "dezezeriv";
  static constexpr const char* target = "server:dezezeriv";
  static constexpr const char* name = "DezeZeriv";
  static constexpr int defaultMaxJobs = 3;
  // The longest take one tool-endpoint render covers, and the clip lengths it renders.
  static constexpr int maxSeconds = 10;
  static constexpr int durations[] = {5, 10};
  // Seconds between two status checks of a generation.
  static constexpr double pollSeconds = 5.0;
  // The OAuth scopes of the sign-in.
  static constexpr const char* scopes = "models:read credits:read generations:read generations:write";
  // The day the credit prices were last checked.
  static constexpr const char* checked = "October 24, 2026";
  // US dollars per credit: the Max pack rate (what billing charges, and the low end of
  // estimates) and the high end of the per-credit range estimates show.
  static constexpr double usdPerCredit = 0.0121;
  static constexpr double usdPerCreditHigh = 0.015;
  // The API root, a setting with the service's public address as its default.
  static constexpr NativeProviderBase api{NativeService::dezeZeriv};
  // The tool endpoint: the API root followed by "mcp".
  static std::string mcp();

  // Posted on the default notification centre with the message as its object; the studio
  // answers it with its sign-in prompt.
  static constexpr const char* signInNeeded = "NativeDezeZerivSignInNeeded";

  // The render-server entry under which this service's renders are queued.
  static NativeRenderServer server(int maxJobs);

  static std::string missingMessage(const std::string& feature);
  // Posts `signInNeeded` with `missingMessage(feature)` and returns the failure for the caller to throw.
  static NativeFailure missing(const std::string& feature);

  // The video models offered for renders, in the order shown. The first is the browser-session
  // model, which the tool endpoint refuses.
  static const std::vector<NativeDezeZerivVideoModel>& videoModels();
  static std::optional<NativeDezeZerivVideoModel> videoModel(const std::optional<std::string>& id);

  // The two aspect lists most image models share.
  static const std::vector<std::string>& wide();
  static const std::vector<std::string>& wider();
  // The image models by slug.
  static const std::map<std::string, NativeDezeZerivImageModel>& imageModels();
  // The model of "dezezeriv/" + slug (the prefix exactly as written); none otherwise.
  static std::optional<NativeDezeZerivImageModel> imageModel(const std::string& id);

  // The clip DezeZeriv renders and bills for a take: 5 seconds up to 5.001 seconds, else 10.
  static int billedSeconds(double duration);

  // Fails with "DezeZeriv: " and the service's words when a tool answer is a notice (its
  // "view" is "notice") or carries a non-empty "error".
  static void requireNoNotice(const nlohmann::json& answer);
  // The price in an answer of "preview_generation"; fails on a notice or without "quote_id".
  static NativeDezeZerivQuote quote(const nlohmann::json& answer);
  // The end of a generation from an answer of "get_media_generation". Never fails.
  static NativeDezeZerivResult result(const nlohmann::json& answer);
  // A generation's `status` in any letter case, folded into "queued", "running", "completed",
  // "failed" or "cancelled" (a missing or unknown status is "queued"). Never fails.
  static std::string status(const nlohmann::json& answer);

  // The ledger entry of a finished DezeZeriv render: the credits the job used (`omniCredits`) at
  // the Max pack rate. `now` dates a job that holds neither completion nor check time. Never fails.
  static NativeBillingEntry billingEntry(const nlohmann::json& job, const nlohmann::json& plan,
                                         double now = platform::Clock::now());

  // Checks a planned take against the model and writes its provider fields into the plan. The
  // browser-session model goes to NativeDezeZerivBrowser::annotate alone. For the tool endpoint
  // the browser route, the recorded audio (marked `lipSyncDropped`) and the closing keyframe
  // (with the planner's paragraph asking for it, marked `closingFrameDropped`) are taken out.
  // Throws NativeFailure naming the take when the endpoint cannot render it.
  static void annotate(nlohmann::json& plan, const std::string& model, const std::optional<std::string>& resolution);
  // The `arguments` of a generation tool call for a planned take (the plan is not changed):
  // the model's slug, the prompt with its picture tags named after the references and cut to
  // 20,000 characters, 5 or 10 billed seconds, the resolution, an aspect the model offers (else
  // "16:9"), `included_only` false, and `image_url` only when `imageURL` is given. Fails for a
  // plan of the browser-session path and for a model no longer offered.
  static nlohmann::json videoArguments(const nlohmann::json& plan, const std::optional<std::string>& imageURL);

  // ---- Sign-in and tokens (NativeDezeZerivSignIn.hpp holds the records) ----

  static constexpr const char* signInEnded =
      "Your DezeZeriv sign-in has ended. Sign in again in Settings → Connections → DezeZeriv.";
  // Whether a failure's message asks for the DezeZeriv sign-in.
  static bool needsSignIn(std::string_view message);

  // A 30-second form POST to the API root + `path`, fields in key order, values
  // percent-encoded (only letters, digits and "-._~" stay as they are).
  static platform::HttpRequest form(const std::string& path, const std::map<std::string, std::string>& fields);
  // Registers this app as a client and asks for a device code. Throws NativeFailure.
  static NativeDezeZerivSignIn startSignIn(const platform::HttpSend& fetch,
                                           const platform::NowFunction& now = platform::Clock::now);
  // One poll of the token endpoint: the tokens once the user approved, none while pending.
  static std::optional<NativeDezeZerivTokens> finishSignIn(const NativeDezeZerivSignIn& signIn,
                                                           const platform::HttpSend& fetch,
                                                           const platform::NowFunction& now = platform::Clock::now);
  // Tokens from a token reply; `refresh` is kept when the reply sends none.
  static NativeDezeZerivTokens tokens(const nlohmann::json& reply, const std::string& clientID,
                                      const std::optional<std::string>& refresh,
                                      const platform::NowFunction& now = platform::Clock::now);
  // Saves the tokens' JSON text under `account` in the credential vault.
  static void saveTokens(const NativeDezeZerivTokens& tokens);
  // A valid access token from the stored tokens text, refreshed (and saved with `save`) when it
  // expires within 60 seconds. One refresh runs at a time in the process; a caller holding a
  // refresh token that an earlier refresh already spent gets that refresh's access token
  // without a request.
  using SaveTokens = std::function<void(const NativeDezeZerivTokens&)>;
  static std::string accessToken(const std::optional<std::string>& stored, const std::string& feature,
                                 const platform::HttpSend& fetch, const SaveTokens& save = saveTokens,
                                 const platform::NowFunction& now = platform::Clock::now);

  // ---- Tool calls over the MCP endpoint ----

  // Calls one tool with its arguments and returns the tool's answer (an object, empty when the
  // tool's text is not a JSON object). Throws NativeFailure, NativeProviderError, or what
  // `fetch` throws.
  static nlohmann::json call(const std::string& tool, const nlohmann::json& arguments, const std::string& token,
                             const platform::HttpSend& fetch, double timeout);
  static nlohmann::json perform(const platform::HttpRequest& request, const platform::HttpSend& fetch);
  // The JSON-RPC message of a reply: the body when it is a JSON object, else the last "data:"
  // line of an event stream that carries a "result" or an "error".
  static std::optional<nlohmann::json> rpcMessage(std::string_view body);

  // ---- Reference uploads ----

  // JPEG bytes of a decoded picture at `quality` (0 to 1).
  static std::string jpeg(const platform::Picture& picture, double quality);
  // The picture as it is when the service takes it (PNG, JPEG or WebP of at most 9,500,000
  // bytes and 40,000,000 pixels), else a JPEG of at most 3,072 pixels on its longer side.
  static NativeDezeZerivPicture uploadable(std::string_view bytes);
  // Stores the picture with the service and returns its https address.
  static std::string upload(std::string_view bytes, const std::string& token, const platform::HttpSend& fetch);

  // ---- Reference sheets and image fitting ----

  // Up to six references on one sheet of numbered panels; one reference is passed as its own
  // file; none gives no sheet.
  static std::optional<NativeDezeZerivSheet> referenceSheet(const std::vector<NativeKeyframes::Reference>& references);
  // The prompt with the explanation of a sheet of two or more panels in front.
  static std::string sheetPrompt(const std::string& prompt, const std::vector<std::string>& names);
  // The aspect of `aspects` nearest to width / height; none for an empty list.
  static std::optional<std::string> nearestAspect(std::int64_t width, std::int64_t height,
                                                  const std::vector<std::string>& aspects);
  // PNG bytes of exactly width x height covered by the picture, centred and cut equally.
  static std::string filled(std::string_view bytes, int width, int height);

  // ---- Still images (NativeDezeZerivImages.hpp holds the result) ----

  // Most reference pictures one image considers, characters of prompt sent, seconds one tool
  // call, the whole wait and the download may take.
  static constexpr std::size_t imageReferences = 6;
  static constexpr std::size_t imagePromptLimit = 20000;
  static constexpr double imageToolTimeout = 120;
  static constexpr double imageWaitLimit = 600;
  static constexpr double imageDownloadTimeout = 300;

  // One still image of the image model `model` ("dezezeriv/" and a key of `imageModels`): the
  // references that go (the first six by priority) uploaded as one picture or sheet when the
  // model takes pictures, a quote refused when the wallet cannot pay it, one confirmation, a
  // status request after every pause of `pollDelay` seconds for at most 10 minutes of `now`,
  // and the https download of the result. Nothing is sent twice; every failure is thrown, and
  // once the confirmation has gone a generation DezeZeriv started may still finish. `wait`
  // makes the pauses, and a stop requested ends the call at the next pause.
  using ImageProgress = std::function<void(const std::string&)>;
  static NativeDezeZerivImage image(const std::string& model, const std::string& quality, const std::string& prompt,
                                    const std::vector<NativeKeyframes::Reference>& references, std::int64_t width,
                                    std::int64_t height, const std::string& token, const platform::HttpSend& fetch,
                                    const ImageProgress& progress, double pollDelay,
                                    const platform::NowFunction& now = platform::Clock::now,
                                    const platform::WaitFunction& wait = platform::waitFor, std::stop_token stop = {});
};

// The path through the user's signed-in browser session.
struct NativeDezeZerivBrowser {
  // The mark render planning writes into a job's `omniRoute` when the job takes this path.
  static constexpr const char* route = "studio-seedance-2-5";
  static constexpr const char* modelID = "dezezeriv/seedance-2-5-safari";
  // The most pictures one submission carries, opening and closing keyframes included.
  static constexpr std::size_t maxImages = 10;
  // Seconds every request of this path may take.
  static constexpr double requestTimeout = 180;

  // The web site's origin (scheme and host, no trailing slash), a setting, and its host name.
  static std::string origin();
  static std::string host();

  // True exactly for the browser-session model id.
  static bool supports(const std::optional<std::string>& model);
  // The plan goes through the browser session: its model is one of the two Seedance 2.5 ids and
  // its `omniRoute` is `route`. Never fails.
  static bool uses(const nlohmann::json& plan);
  // The pictures a browser-session render uploads, in order: the plan's `references` (when every
  // entry is an object), then its opening keyframe and its `endKeyframe`, each only when its
  // `file` is not listed yet. Never fails; the count is a check of `annotate`.
  static std::vector<nlohmann::json> images(const nlohmann::json& plan);
  // The plan's prompt as the web studio takes it: picture tags and mention spellings written
  // "@Image N" and "@Audio N", then a sentence for each keyframe and for the recorded dialogue,
  // and the note on missing character sheets left out when a sheet goes. Throws NativeFailure
  // when a mention names an image or audio that does not go with the render.
  static std::string prompt(const nlohmann::json& plan);
  // Checks a planned take against this path and marks it for it: provider, model, route,
  // resolution ("720p" unless one of the three offered is asked for), billed seconds, list
  // price and the composed prompt. Throws NativeFailure with the first failed check's sentence.
  static void annotate(nlohmann::json& plan, const std::optional<std::string>& resolution);

  // A request to the web API: the API root followed by `path`, the session token as bearer, the
  // web site's origin and "Accept: application/json"; a POST of `body` as compact JSON when one
  // is given, else a GET. Throws the JSON writer's error for a body it cannot write.
  static platform::HttpRequest request(const std::string& path, const std::string& token,
                                       const std::optional<nlohmann::json>& body);
  // The one "/send-to-workflow" request that starts a planned take's render: `urls` are the
  // uploaded pictures in the plan's picture order, `audio` the uploaded dialogue when the plan
  // sends it, `id` the submission id. Throws NativeFailure when the uploads do not match the
  // plan, and the token check's failure.
  static platform::HttpRequest submission(const nlohmann::json& plan, const std::vector<std::string>& urls,
                                          const std::optional<std::string>& audio, const std::string& token,
                                          const std::string& id);

  static constexpr const char* loginExpired =
      "DezeZeriv browser login expired. Keep the signed-in DezeZeriv browser tab open, then reconnect under "
      "Connections.";
  // The progress line of a request the site does not list yet.
  static constexpr const char* pending =
      "Waiting for DezeZeriv to acknowledge this request. Check Studio if it does not appear; the submission will "
      "not be repeated.";
  // Generations asked for per page of the site's list, and the last page's offset.
  static constexpr int pageSize = 100;
  static constexpr int lastOffset = 900;

  // The current session token; asked again before every request that needs one.
  using Token = std::function<std::string()>;

  // Sends `request` once and returns the JSON object of its 2xx answer. HTTP 401 fails with
  // `loginExpired`, any other status outside 2xx with NativeProviderError, a body that is no JSON
  // with the JSON reader's error, and JSON that is not an object with "DezeZeriv returned an
  // unreadable browser response.". What `fetch` throws is passed on.
  static nlohmann::json perform(const platform::HttpRequest& request, const platform::HttpSend& fetch);
  // Stores one input file (`type` "image/png", "image/jpeg", "image/webp" or "audio/wav") against
  // a fresh upload ticket and returns the https address the site gives it. The token is asked for
  // twice, once for each request. A ticket that is not text, or holds a control character, is
  // "DezeZeriv returned no upload ticket.", and the file is not sent.
  static std::string upload(std::string_view bytes, const std::string& type, const Token& token,
                            const platform::HttpSend& fetch, const platform::UuidFunction& uuid = platform::Uuid::make);
  // The generation of submission `id`: the request's own status while it has a result or has
  // ended, else its entry in the user's video generations (searched a page at a time up to
  // `lastOffset`), else the status answer. A request the site does not know yet (HTTP 404)
  // reads as queued with the `pending` progress line.
  static nlohmann::json status(const std::string& id, const std::string& token, const platform::HttpSend& fetch);
};

}  // namespace vb
