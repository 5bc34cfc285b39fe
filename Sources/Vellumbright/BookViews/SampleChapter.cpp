#include "Vellumbright/BookViews/SampleChapter.hpp"

#include <fstream>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/Url.hpp"
#include "Platform/UserDefaults.hpp"

namespace vb {
namespace {

std::optional<SampleChapter::Catalogue>& loaded() {
  static std::optional<SampleChapter::Catalogue> catalogue;
  return catalogue;
}

std::string catalogueText() {
  std::optional<std::string> file;
  try {
    file = platform::UserDefaults::standard().stringIfReadable(SampleChapter::catalogueKey);
  } catch (...) {
  }
  if (!file || file->empty()) return std::string(SampleChapter::builtIn());
  std::ifstream in(*file, std::ios::binary);
  // A named catalogue that cannot be read offers nothing, rather than quietly the built-in one.
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const SampleChapter::Catalogue& catalogue() {
  auto& held = loaded();
  if (!held) held = SampleChapter::parse(catalogueText());
  return *held;
}

std::string textField(const nlohmann::json& entry, const char* name) {
  const auto found = entry.find(name);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

const std::vector<SampleChapter>& SampleChapter::all() { return catalogue().samples; }

const std::string& SampleChapter::page() { return catalogue().page; }

void SampleChapter::reload() { loaded().reset(); }

bool SampleChapter::isHttps(const std::string& url) {
  const auto parsed = platform::Url::parse(url);
  return parsed && parsed->scheme() == "https" && parsed->host() && !parsed->host()->empty();
}

bool SampleChapter::validID(std::string_view id) {
  constexpr std::string_view suffix = ".zip";
  if (id.size() <= suffix.size() || id.size() > 120 || id.substr(id.size() - suffix.size()) != suffix) return false;
  const std::string_view stem = id.substr(0, id.size() - suffix.size());
  bool wordStarted = false;
  for (const char c : stem) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      wordStarted = true;
    } else if (c == '-' && wordStarted) {
      wordStarted = false;
    } else {
      return false;
    }
  }
  return wordStarted;
}

SampleChapter::Catalogue SampleChapter::parse(std::string_view text) {
  Catalogue parsed;
  const auto document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!document.is_object()) return parsed;
  const std::string page = textField(document, "page");
  if (isHttps(page)) parsed.page = page;
  const auto samples = document.find("samples");
  if (samples == document.end() || !samples->is_array()) return parsed;
  for (const auto& entry : *samples) {
    if (!entry.is_object()) continue;
    SampleChapter sample{textField(entry, "id"), textField(entry, "title"), textField(entry, "detail"),
                         textField(entry, "url")};
    if (!validID(sample.id) || sample.title.empty() || !isHttps(sample.url)) continue;
    // The id is the row's identity: a second entry of the same name is left out.
    bool seen = false;
    for (const auto& earlier : parsed.samples) seen = seen || earlier.id == sample.id;
    if (!seen) parsed.samples.push_back(std::move(sample));
  }
  return parsed;
}

}  // namespace vb
