#pragma once
// A read-only HTTP client of a library engine that runs as a separate process on this computer,
// and the launch records exchanged with it. It speaks only to 127.0.0.1, with the bearer token of
// the engine's handshake, and never follows a redirect. Neither app creates one: both open their
// library in-process through NativeEngine.
#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Http.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"

namespace vb {

// What a launcher hands to the engine process.
struct LaunchConfiguration {
  std::int64_t protocolVersion = 1;
  std::string dataDirectory;
  std::string database;
  std::string storage = "sqlite";

  LaunchConfiguration(std::string dataDirectory, std::string database);
  // Fails with LaunchConfigurationError for a library name outside the library-name pattern.
  void validate() const;
};
void to_json(nlohmann::json& json, const LaunchConfiguration& configuration);

struct EngineError : std::exception {
  enum class Kind { requestFailed, invalidHandshake, invalidResponse };
  Kind kind = Kind::invalidResponse;
  long status = 0;      // requestFailed only
  std::string message;  // requestFailed only
  std::string text;     // the user-facing sentence

  explicit EngineError(Kind kind);
  static EngineError requestFailed(long status, std::string message);
  const char* what() const noexcept override { return text.c_str(); }
};

// How a started engine announces itself.
struct EngineReady {
  std::string type;
  std::int64_t protocolVersion = 0;
  std::string engineId;
  std::string baseURL;
  std::string token;
  bool readOnly = false;

  // Fails with EngineError::invalidHandshake unless this is a read-only engine of protocol 1 on
  // http://127.0.0.1:<port> with a 64-digit hexadecimal token.
  void validate() const;
};
// Every key is required with its JSON type; anything else fails with invalidHandshake.
void from_json(const nlohmann::json& json, EngineReady& ready);

// The engine's error body: {"error": text}.
struct ErrorResponse {
  std::string error;
};
void from_json(const nlohmann::json& json, ErrorResponse& response);

class EngineClient {
 public:
  // Validates the handshake first; `send` defaults to the platform's HTTP client.
  explicit EngineClient(EngineReady ready, platform::HttpSend send = {});

  std::vector<Book> books();
  std::vector<Chapter> chapters();
  // One page of a chapter's takes; pass a page's `nextCursor` back for the next page.
  TakePage takes(const std::string& chapterID, const std::optional<std::string>& cursor = std::nullopt);
  // Cancels running requests; the client is not used afterwards.
  void close();

  const EngineReady& ready() const { return ready_; }

 private:
  std::string get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query);

  EngineReady ready_;
  platform::HttpSend send_;
  std::stop_source stop_;
};

}  // namespace vb
