/*
 * Reads address text with libcurl and copies the pieces into a Url, so no curl handle outlives the
 * call that made it. The fields are filled in parse; resolved and withQueryItem load text_ into a
 * fresh handle, change it there and send the result back through parse, which keeps the fields in
 * step with the text. The scheme rule given to the first parse travels along in schemes_.
 */
#include "Platform/Url.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace vb::platform {

namespace {

struct HandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using Handle = std::unique_ptr<CURLU, HandleDeleter>;

unsigned setFlags(Url::Schemes schemes) { return schemes == Url::Schemes::any ? CURLU_NON_SUPPORT_SCHEME : 0u; }

// A part the URL lacks makes curl_url_get fail, which becomes nullopt here. The string is
// libcurl's allocation, so it is copied before curl_free.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

std::optional<Url> Url::parse(const std::string& text, Schemes schemes) {
  Handle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), setFlags(schemes)) != CURLUE_OK)
    return std::nullopt;
  Url url;
  url.schemes_ = schemes;
  url.text_ = part(handle.get(), CURLUPART_URL).value_or(text);
  url.scheme_ = part(handle.get(), CURLUPART_SCHEME).value_or("");
  url.host_ = part(handle.get(), CURLUPART_HOST);
  url.port_ = part(handle.get(), CURLUPART_PORT);
  // Unlike port_, this falls back on the scheme: an https address with no port written gives none
  // there and "443" here.
  url.defaultPort_ = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  url.path_ = part(handle.get(), CURLUPART_PATH).value_or("/");
  url.user_ = part(handle.get(), CURLUPART_USER);
  url.password_ = part(handle.get(), CURLUPART_PASSWORD);
  url.options_ = part(handle.get(), CURLUPART_OPTIONS);
  url.query_ = part(handle.get(), CURLUPART_QUERY);
  url.fragment_ = part(handle.get(), CURLUPART_FRAGMENT);
  return url;
}

bool Url::isValid(const std::string& text, Schemes schemes) {
  auto url = parse(text, schemes);
  return url && url->host() && !url->host()->empty();
}

std::string Url::lowerHost() const {
  std::string lower = host_.value_or("");
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::optional<Url> Url::resolved(const std::string& reference) const {
  Handle handle(curl_url());
  // The order matters: the second set resolves the reference against the URL already in the
  // handle, so path "/a/b" and reference "c" give "/a/c".
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), setFlags(schemes_)) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), setFlags(schemes_)) != CURLUE_OK)
    return std::nullopt;
  auto whole = part(handle.get(), CURLUPART_URL);
  if (!whole) return std::nullopt;
  return parse(*whole, schemes_);
}

std::optional<Url> Url::withQueryItem(const std::string& name, const std::string& value) const {
  // libcurl's encoder keeps the first "=" of the item as the separator, so the name itself must
  // need no encoding.
  if (name.empty()) return std::nullopt;
  // isalnum depends on the C locale, so the 0x80 test keeps non-ASCII bytes out whatever it says.
  for (unsigned char c : name)
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_' && c != '.') return std::nullopt;
  Handle handle(curl_url());
  // CURLU_APPENDQUERY adds the "&" where needed: query "a=1" with b and "2 3" becomes "a=1&b=2+3".
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), setFlags(schemes_)) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_QUERY, (name + "=" + value).c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) !=
          CURLUE_OK)
    return std::nullopt;
  auto whole = part(handle.get(), CURLUPART_URL);
  if (!whole) return std::nullopt;
  return parse(*whole, schemes_);
}

}  // namespace vb::platform
