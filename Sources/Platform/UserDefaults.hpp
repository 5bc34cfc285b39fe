#pragma once
// Preferences: one JSON object per preference domain, kept in <folder>/<domain>.json and
// replaced atomically on every change, so two programs reading one domain never see half a file.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vb::platform {

class UserDefaults {
 public:
  // The studio app's own domain; the stage app reads some of its keys.
  static constexpr const char* studioDomain = "com.vellumbright.Vellumbright";
  static constexpr const char* stageDomain = "com.vellumbright.VellumbrightStage";

  // `folder` defaults to AppFolders::preferences().
  explicit UserDefaults(std::string domain, std::optional<std::filesystem::path> folder = std::nullopt);

  // The standard defaults of the studio domain.
  static UserDefaults& standard();

  std::optional<nlohmann::json> value(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  // The same, with a domain file that cannot be read counting as no value: for views that open
  // with their defaults rather than fail.
  std::optional<std::string> stringIfReadable(const std::string& key) const;
  std::optional<bool> booleanIfReadable(const std::string& key) const;
  // Every key the domain holds, sorted.
  std::vector<std::string> keys() const;

  // Writes through at once. Throws std::runtime_error when the file cannot be written.
  void set(const std::string& key, const nlohmann::json& value);
  // The same for a choice that is worth keeping but not worth an error: false when the file
  // cannot be written, and the caller keeps the value for this run only.
  bool setIfWritable(const std::string& key, const nlohmann::json& value);
  void remove(const std::string& key);

  const std::filesystem::path& file() const { return file_; }

 private:
  nlohmann::json load() const;
  void store(const nlohmann::json& all);

  std::string domain_;
  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace vb::platform
