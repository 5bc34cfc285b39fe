#pragma once
// The GPU rental manager: the one path by which the studio talks to the Vast console's REST
// interface, with the user's saved key, and the wording of a failed request with every secret
// taken out.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Http.hpp"
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeVast {
 public:
  // Sends one prepared request and returns the body of a successful reply; throws otherwise.
  // Callable from any thread.
  using Request = std::function<std::string(const platform::HttpRequest& request)>;
  // A saved credential by vault account, or none. Callable from any thread.
  using Credential = std::function<std::optional<std::string>(const std::string& account)>;

  // The console API root; its path ends in "/api/". A setting, so tests and stand-ins can move it.
  static constexpr NativeProviderBase base{NativeService::vast};
  static constexpr double timeout = 30;

  // Empty operations take the vault read and the standard send. Touches no file.
  explicit NativeVast(std::filesystem::path root, Credential credential = {}, Request request = {});

  const std::filesystem::path& root() const { return root_; }

  // Sends `method` to "/api/" + version + "/" + route (a relative path that may carry a query)
  // and returns the reply's JSON object. Fails with the key catalogue's sentence when no `vast`
  // key is saved, with the send's failure, with "Vast GET route returned an invalid response."
  // when the reply is not a JSON object, and with the request-failure sentence when the reply's
  // `success` is false.
  Document api(const std::string& route, const std::string& method, const std::optional<Document>& body,
               const std::string& version);

  // "Vast METHOD ROUTE failed (HTTP n): details", the key and other secrets replaced by
  // "[redacted]", at most 1,200 characters.
  static std::string requestFailure(const std::string& body, const std::string& method, const std::string& route,
                                    std::optional<long> status, const std::string& key);
  // Bearer values, key-like assignments and 48-digit hexadecimal runs replaced by "[redacted]".
  static std::string redact(const std::string& text);
  // The default send: the platform HTTP client; a status outside 200 to 299 fails with the
  // request-failure sentence.
  static std::string standardSend(const platform::HttpRequest& request);

 private:
  std::filesystem::path root_;
  Credential credential_;
  Request request_;
};

}  // namespace vb
