#pragma once
// One process-wide table of language-model prices, synced from OpenRouter's public model list
// at most once a day and kept in a cache file, so a launch without network still has the
// prices of the last sync. Readers fall back to their built-in list when a model is missing.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Http.hpp"
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"

namespace vb {

struct NativeModelPrices {
  // US dollars per million tokens.
  struct Rates {
    double input = 0;
    double cached = 0;
    double output = 0;
    bool operator==(const Rates&) const = default;
  };

  struct Synced {
    double syncedAt = 0;  // seconds since 1970
    // Normalised model id -> [input, cached input, output].
    std::map<std::string, std::vector<double>> models;
    bool operator==(const Synced&) const = default;
  };

  // The OpenRouter API root, a setting with the public address as its default.
  static constexpr NativeProviderBase host{NativeService::openRouter};
  // The model list: the API root and "/api/v1/models".
  static std::string source();
  // The id prefixes whose models enter the table.
  static const std::set<std::string>& vendors();

  // Performs the request: the production one is Http::send. Replaceable as a whole.
  static platform::HttpSend defaultFetch();
  static void setDefaultFetch(platform::HttpSend fetch);
  // "model-prices.json" in the application support folder; none when there is no such folder.
  static std::optional<std::filesystem::path> cacheURL();

  // Lower-cased, one known vendor prefix dropped, dots made hyphens.
  static std::string normalize(const std::string& id);
  // The table of a model-list reply, or none when the reply is not acceptable.
  static std::optional<std::map<std::string, std::vector<double>>> parse(const std::string& body);

  // Never fetches and never reads the file.
  static std::optional<Rates> rates(const std::string& model);
  static std::optional<double> syncedAt();

  // Loads the cache file when no table is held, then fetches a new list when the held one is
  // missing or a day old (or `force`). True only when a new list was fetched and accepted.
  static bool refresh(bool force, const std::optional<std::filesystem::path>& cache, double now,
                      const platform::HttpSend& fetch);

  // Puts `table` in place of the held one (none empties it); tests start from a known state.
  static void store(std::optional<Synced> table);
};

}  // namespace vb
