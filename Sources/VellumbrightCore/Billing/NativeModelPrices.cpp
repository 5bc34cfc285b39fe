/*
 * Keeps a table of token prices per million, fetched from a model listing and looked up by a
 * normalized model id. `refresh` drives it: it loads the cache file when memory holds no table,
 * stops if that table is recent enough, and otherwise fetches, parses, swaps in the new table and
 * writes it to the file. A failed fetch or an implausible listing leaves the table in use
 * unchanged. One mutex guards the table and the replaceable fetch function, and it is held only
 * for short reads and swaps, not during network or file work.
 */
#include "VellumbrightCore/Billing/NativeModelPrices.hpp"

#include <charconv>
#include <fstream>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Platform/AppFolders.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Clock.hpp"

namespace vb {

namespace {

// `lock` guards both other members. It is not recursive, so code holding it must not call `rates`,
// `syncedAt`, `store` or another function here that takes it.
struct Shared {
  std::mutex lock;
  std::optional<NativeModelPrices::Synced> synced;
  platform::HttpSend fetch;
};

// A function-local static is built on first use, safely even when several threads arrive together.
Shared& shared() {
  static Shared state;
  return state;
}

std::string lowerASCII(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The price of one `pricing` member per million tokens, six decimals; none when it is missing,
// not a number, or text that is not a whole decimal number.
std::optional<double> perMillion(const nlohmann::json& pricing, const char* key) {
  auto found = pricing.find(key);
  if (found == pricing.end()) return std::nullopt;
  double value = 0;
  if (found->is_string()) {
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    // `from_chars` ignores the locale and reports where it stopped. Requiring the end of the text
    // refuses "0.5x", which would otherwise read as 0.5. It does accept "inf" and "nan", so
    // `parse` still has to test for finite values.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else if (found->is_number()) {
    value = found->get<double>();
  } else {
    return std::nullopt;
  }
  // Multiplying by 1e12 and dividing by 1e6 scales a price per token to one per million and rounds
  // at the sixth decimal: 0.00000125 becomes 1250000, then 1.25.
  return std::round(value * 1e12) / 1e6;
}

// Accepts the file whole or not at all: a missing part, an unreadable date or one price that is
// not a number gives none, and `refresh` goes on as if there were no file. The length of a price
// list is not checked here; `rates` does that.
std::optional<NativeModelPrices::Synced> readCache(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto at = json.find("syncedAt");
    auto models = json.find("models");
    if (at == json.end() || !at->is_string() || models == json.end() || !models->is_object()) return std::nullopt;
    NativeModelPrices::Synced table;
    if (!platform::Clock::parseISO8601(at->get<std::string>(), table.syncedAt)) return std::nullopt;
    for (const auto& [key, value] : models->items()) {
      if (!value.is_array()) return std::nullopt;
      std::vector<double> prices;
      for (const auto& price : value) {
        if (!price.is_number()) return std::nullopt;
        prices.push_back(price.get<double>());
      }
      table.models.emplace(key, std::move(prices));
    }
    return table;
  } catch (...) {
    return std::nullopt;
  }
}

void writeCache(const std::filesystem::path& file, const NativeModelPrices::Synced& table) {
  try {
    nlohmann::json models = nlohmann::json::object();
    for (const auto& [key, prices] : table.models) models[key] = prices;
    nlohmann::json json = {{"syncedAt", platform::Clock::iso8601(table.syncedAt)}, {"models", std::move(models)}};
    // A bare file name has no parent folder to create.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    platform::writeFileAtomically(file, json.dump());
  } catch (...) {
    // The new table is in use for this run; the next launch starts from the older file.
  }
}

}  // namespace

std::string NativeModelPrices::source() {
  // Trailing slashes are dropped so that the joined address has just one before "api".
  std::string root = host.get();
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + "/api/v1/models";
}

// Lower-case prefixes, used both to choose entries in `parse` and to strip ids in `normalize`.
const std::set<std::string>& NativeModelPrices::vendors() {
  static const std::set<std::string> names = {"openai", "anthropic", "google"};
  return names;
}

// Hands out a copy, so the request itself runs without the lock, and a later `setDefaultFetch`
// does not change a function already taken. Setting an empty function brings back the platform's
// own sender.
platform::HttpSend NativeModelPrices::defaultFetch() {
  std::lock_guard hold(shared().lock);
  if (shared().fetch) return shared().fetch;
  return [](const platform::HttpRequest& request) { return platform::Http::send(request); };
}

void NativeModelPrices::setDefaultFetch(platform::HttpSend fetch) {
  std::lock_guard hold(shared().lock);
  shared().fetch = std::move(fetch);
}

// None when there is no support folder; `refresh` then works in memory only, unless its caller
// names a file.
std::optional<std::filesystem::path> NativeModelPrices::cacheURL() {
  auto folder = platform::AppFolders::applicationSupport();
  if (folder.empty()) return std::nullopt;
  return folder / "model-prices.json";
}

// Both `parse` and `rates` build their keys here, so the two spellings meet:
// "Anthropic/Claude-Opus-5.5" and "claude-opus-5-5" give the same key. Lower-casing comes first
// because the vendor names are lower-case. An unlisted vendor's prefix stays in the key.
std::string NativeModelPrices::normalize(const std::string& id) {
  std::string text = lowerASCII(id);
  if (auto slash = text.find('/'); slash != std::string::npos && vendors().count(text.substr(0, slash)))
    text.erase(0, slash + 1);
  for (auto& c : text)
    if (c == '.') c = '-';
  return text;
}

std::optional<std::map<std::string, std::vector<double>>> NativeModelPrices::parse(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto data = json.find("data");
  if (data == json.end() || !data->is_array()) return std::nullopt;
  // An element that is not an object means the listing has another shape, so all of it is refused.
  // Objects lacking a usable id or price are only skipped below.
  for (const auto& element : *data)
    if (!element.is_object()) return std::nullopt;

  std::map<std::string, std::vector<double>> models;
  for (const auto& element : *data) {
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    const auto& text = id->get_ref<const std::string&>();
    auto slash = text.find('/');
    if (slash == std::string::npos || !vendors().count(text.substr(0, slash))) continue;
    if (text.find(':') != std::string::npos) continue;
    auto pricing = element.find("pricing");
    if (pricing == element.end() || !pricing->is_object()) continue;
    auto input = perMillion(*pricing, "prompt");
    auto output = perMillion(*pricing, "completion");
    if (!input || !output || !std::isfinite(*input) || !std::isfinite(*output)) continue;
    // Bounds are per million tokens. One price may be zero, but an entry with both at zero is
    // dropped by the next test, so that it does not count as priced.
    if (*input < 0 || *input > 1000 || *output < 0 || *output > 1000) continue;
    if (*input == 0 && *output == 0) continue;
    double cached = *input;
    // A cache price is believed only from zero up to the input price; otherwise cached tokens cost
    // the full rate. With input 2.5, a cache price of 0.25 is kept, while 3 is replaced by 2.5.
    // NaN fails the comparisons and falls back too.
    if (auto read = perMillion(*pricing, "input_cache_read"); read && *read >= 0 && *read <= *input) cached = *read;
    // `rates` reads this order by position: input, cached input, output. Changing it would also
    // misread cache files already written.
    models[normalize(text.substr(slash + 1))] = {*input, cached, *output};
  }

  int known = 0;
  for (const char* reference :
       {"gpt-6-sol", "gpt-6-luna", "gpt-6-zovod", "gemini-3.8-flash", "claude-opus-5.5", "claude-sonnet-5"})
    if (models.count(normalize(reference))) ++known;
  // At least four of the six reference models must be priced, or the listing is refused and cannot
  // replace a good table with a nearly empty one.
  if (known < 4) return std::nullopt;
  return models;
}

std::optional<NativeModelPrices::Rates> NativeModelPrices::rates(const std::string& model) {
  std::string key = normalize(model);
  std::lock_guard hold(shared().lock);
  if (!shared().synced) return std::nullopt;
  auto found = shared().synced->models.find(key);
  // The length test protects the indexing below, since a table read from the cache file may hold
  // lists of any length.
  if (found == shared().synced->models.end() || found->second.size() != 3) return std::nullopt;
  return Rates{found->second[0], found->second[1], found->second[2]};
}

std::optional<double> NativeModelPrices::syncedAt() {
  std::lock_guard hold(shared().lock);
  if (!shared().synced) return std::nullopt;
  return shared().synced->syncedAt;
}

// Storing none empties the memory, after which the next `refresh` tries the cache file again.
void NativeModelPrices::store(std::optional<Synced> table) {
  std::lock_guard hold(shared().lock);
  shared().synced = std::move(table);
}

// True only when a new table was fetched and put in use. False covers both a table that is still
// recent and any failure to fetch or parse.
bool NativeModelPrices::refresh(bool force, const std::optional<std::filesystem::path>& cache, double now,
                                const platform::HttpSend& fetch) {
  std::optional<std::filesystem::path> file = cache ? cache : cacheURL();

  bool held = false;
  {
    std::lock_guard hold(shared().lock);
    held = shared().synced.has_value();
  }
  if (!held && file) {
    if (auto loaded = readCache(*file)) {
      std::lock_guard hold(shared().lock);
      shared().synced = std::move(*loaded);
    }
  }

  if (!force) {
    // `syncedAt()` takes the lock itself, so it must be called with the lock free. A table just
    // loaded from the file counts as well: one synced an hour ago (3600 seconds) ends the call
    // here, while one exactly a day old is fetched again.
    if (auto at = syncedAt(); at && now - *at < 86400) return false;
  }

  platform::HttpRequest request;
  request.method = "GET";
  request.url = source();
  request.timeout = 20;
  request.headers = {{"Accept", "application/json"}};

  platform::HttpResponse reply;
  try {
    if (!fetch) return false;
    reply = fetch(request);
  } catch (...) {
    return false;
  }
  if (reply.status != 200) return false;
  auto models = parse(reply.body);
  if (!models) return false;

  // The shared table gets a copy, so the file can be written from the local one after the lock is
  // released. A failed write does not change the result.
  Synced table{now, std::move(*models)};
  {
    std::lock_guard hold(shared().lock);
    shared().synced = table;
  }
  if (file) writeCache(*file, table);
  return true;
}

}  // namespace vb
