/*
 * Keeps settings as one JSON object per file, with no copy in memory: a read parses the file
 * again, and a write loads the whole object, changes one key and stores it all. The mutex spans
 * that load and store, so threads sharing one object do not lose each other's keys. After a
 * successful write the lock is released and a notice goes out, which observeUserDefault filters
 * down to one key of one domain.
 */
#include "Platform/UserDefaults.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/AppFolders.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/UserDefaultsChanges.hpp"

namespace vb::platform {

// file_ is built from domain_, not the moved-from parameter; this relies on domain_ being declared
// first in the class.
UserDefaults::UserDefaults(std::string domain, std::optional<std::filesystem::path> folder)
    : domain_(std::move(domain)), file_((folder ? *folder : AppFolders::preferences()) / (domain_ + ".json")) {}

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(studioDomain);
  return defaults;
}

nlohmann::json UserDefaults::load() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  // A damaged file reads as empty rather than stopping the program; the next write replaces it.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  // Valid JSON of another shape, such as "[1]", also reads as empty, because callers look up and
  // assign by string key.
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

void UserDefaults::store(const nlohmann::json& all) {
  // dump throws on a string that is not UTF-8, and does so before the file is touched.
  writeFileAtomically(file_, all.dump(2), 0600);
}

std::optional<nlohmann::json> UserDefaults::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto all = load();
  auto found = all.find(key);
  if (found == all.end()) return std::nullopt;
  return *found;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  auto found = value(key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
  auto found = value(key);
  if (!found || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::optional<double> UserDefaults::number(const std::string& key) const {
  auto found = value(key);
  // Integers count too, so a stored 3 comes back as 3.0; a string "3" gives none.
  if (!found || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::vector<std::string> UserDefaults::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  const auto all = load();
  for (const auto& [name, value] : all.items()) names.push_back(name);
  return names;
}

namespace {

// Outside the lock: an observer may read the defaults again.
void announce(const std::string& domain, const std::string& key) {
  NotificationCenter::defaultCenter().post({userDefaultsChanged, userDefaultsChangeObject(domain, key)});
}

}  // namespace

// The separator keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise join to the
// same text.
std::string userDefaultsChangeObject(const std::string& domain, const std::string& key) {
  // A line break is in neither a domain nor a key the program writes.
  return domain + "\n" + key;
}

NotificationCenter::Token observeUserDefault(const std::string& key, std::function<void()> changed,
                                             const std::string& domain) {
  return NotificationCenter::defaultCenter().observe(
      userDefaultsChanged,
      [object = userDefaultsChangeObject(domain, key), changed = std::move(changed)](const Notification& heard) {
        // The notice name is shared by all keys, so the object text picks out the one wanted.
        if (heard.object == object && changed) changed();
      });
}

void UserDefaults::set(const std::string& key, const nlohmann::json& value) {
  {
    std::lock_guard lock(mutex_);
    auto all = load();
    all[key] = value;
    store(all);
  }
  // Reached only if store did not throw; writing an equal value still announces.
  announce(domain_, key);
}

void UserDefaults::remove(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    auto all = load();
    // An absent key leaves the file alone and sends no notice.
    if (all.erase(key) == 0) return;
    store(all);
  }
  announce(domain_, key);
}

std::optional<std::string> UserDefaults::stringIfReadable(const std::string& key) const {
  try {
    return string(key);
  } catch (...) {
    // The caller cannot tell this from a missing key or a value of another type.
    return std::nullopt;
  }
}

std::optional<bool> UserDefaults::booleanIfReadable(const std::string& key) const {
  try {
    return boolean(key);
  } catch (...) {
    return std::nullopt;
  }
}

bool UserDefaults::setIfWritable(const std::string& key, const nlohmann::json& value) {
  try {
    set(key, value);
    return true;
  } catch (...) {
    // Any exception out of set ends here, including one from encoding the value.
    return false;
  }
}

}  // namespace vb::platform
