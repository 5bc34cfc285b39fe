#pragma once
// Absolute URLs read with libcurl's URL parser, the one place the app parses an address.
// A parsed Url holds every part as libcurl reports it: the scheme in lower case, the host as
// written (an IPv6 host keeps its brackets), the path "/" when none is written, percent escapes
// left as they are.
#include <optional>
#include <string>

namespace vb::platform {

class Url {
 public:
  // Which schemes parse. `known`: only those this libcurl build can speak (http, https, file,
  // ...); any other scheme does not parse. `any`: every well-formed scheme parses, for addresses
  // that are only looked at, never fetched.
  enum class Schemes { known, any };

  // Nothing when `text` is not an absolute URL (a scheme is required) or its scheme is refused.
  static std::optional<Url> parse(const std::string& text, Schemes schemes = Schemes::known);
  // An absolute URL with a host that is not empty.
  static bool isValid(const std::string& text, Schemes schemes = Schemes::known);

  const std::string& text() const { return text_; }  // the whole URL as libcurl writes it back
  const std::string& scheme() const { return scheme_; }
  // None when the URL has no host part at all (a "file:///" URL); "" when it is empty.
  const std::optional<std::string>& host() const { return host_; }
  // The port as written, or none.
  const std::optional<std::string>& port() const { return port_; }
  // The port as written, or the scheme's own ("443" for https); none when neither is known.
  const std::optional<std::string>& portOrDefault() const { return defaultPort_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  const std::optional<std::string>& options() const { return options_; }  // ";options" after the user
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool hasUserInfo() const { return user_ || password_ || options_; }

  // The host in lower case (ASCII letters only), or "" when there is none.
  std::string lowerHost() const;

  // `reference` (absolute, or relative to this URL) read against this URL.
  std::optional<Url> resolved(const std::string& reference) const;
  // This URL with the query item `name`=`value` appended, both percent-encoded as a query item
  // (a space becomes "+"); nothing when libcurl refuses it.
  std::optional<Url> withQueryItem(const std::string& name, const std::string& value) const;

 private:
  Url() = default;
  Schemes schemes_ = Schemes::known;
  std::string text_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<std::string> port_;
  std::optional<std::string> defaultPort_;
  std::string path_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> options_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace vb::platform
