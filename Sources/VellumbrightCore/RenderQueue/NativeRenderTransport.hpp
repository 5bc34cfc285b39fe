#pragma once
// Everything the render queue does outside the engine, as one value: HTTP exchanges with
// bridges and providers, video downloads, vault keys, the DezeZeriv browser token, the two local
// separations and the finishing encode. A transport made with nothing given does the real work;
// tests and other hosts replace any of the operations. Copies are cheap and every operation may
// be called from several threads at once.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "Platform/Http.hpp"

namespace vb {

struct NativeRenderTransport {
  // Sends one request; the body and HTTP status of any reply. Throws when no reply arrives.
  using Fetch = std::function<std::pair<std::string, long>(const platform::HttpRequest&, std::stop_token)>;
  // The body of a 2xx reply in a temporary file; throws otherwise.
  using Download = std::function<std::filesystem::path(const platform::HttpRequest&, std::stop_token)>;
  // The secret stored under a vault account, or nothing.
  using Credentials = std::function<std::optional<std::string>(const std::string& account)>;
  // The access token of the user's signed-in DezeZeriv web session.
  using BrowserToken = std::function<std::string(std::stop_token)>;
  // Writes the finished take video; true when the background was mixed in.
  using Finish = std::function<bool(const std::filesystem::path& raw, const std::filesystem::path& audio,
                                    double duration, const std::optional<std::filesystem::path>& background,
                                    const std::filesystem::path& output, std::stop_token)>;
  // A stem of `input` made inside the work folder.
  using Separate = std::function<std::filesystem::path(const std::filesystem::path& input,
                                                       const std::filesystem::path& work, std::stop_token)>;

  Fetch fetch;
  Download download;
  Credentials credentials;
  BrowserToken omniBrowserToken;
  Separate separate;
  Separate separateEffects;
  Finish finish;

  // An operation given empty takes its default: the bridge client's fetch and download, the
  // keyring vault, the DezeZeriv browser session, finishing with the take audio laid in, voice
  // separation, and music removal.
  NativeRenderTransport(Fetch fetch = {}, Download download = {}, Credentials credentials = {},
                        BrowserToken omniBrowserToken = {}, Finish finish = {}, Separate separate = {},
                        Separate separateEffects = {});
};

}  // namespace vb
