#pragma once
// The sample chapters the studio offers, read from a catalogue: the one built in from
// Resources/Samples/catalogue.json, or the file the setting `desktop.samples.catalogue` names.
// A catalogue is a JSON object {"page": address, "samples": [{"id", "title", "detail", "url"}]}.
// An entry is skipped when its id is not a plain archive name (it becomes a file name on disk)
// or its address is not https (it is downloaded and opened as it stands).
#include <string>
#include <string_view>
#include <vector>

namespace vb {

struct SampleChapter {
  std::string id;  // the archive's file name: "lower-case-words.zip"
  std::string title;
  std::string detail;
  std::string url;  // https, the archive itself after any redirects

  bool operator==(const SampleChapter&) const = default;

  // The setting naming a catalogue file that replaces the built-in one.
  static constexpr const char* catalogueKey = "desktop.samples.catalogue";
  // The setting naming a PEM file of the only authorities sample downloads trust; none keeps
  // the system's. Certificates are verified either way.
  static constexpr const char* authoritiesKey = "desktop.samples.authorities";

  // The catalogue's entries in its order, read once on first use.
  static const std::vector<SampleChapter>& all();
  // The samples page of the web site; empty when the catalogue names none (or no https one).
  static const std::string& page();
  // Reads the catalogue again, after its setting changed.
  static void reload();

  struct Catalogue {
    std::vector<SampleChapter> samples;
    std::string page;
  };
  // The usable entries of a catalogue text; an unreadable text gives an empty catalogue.
  static Catalogue parse(std::string_view text);
  // Lower-case letters and digits in words joined by single hyphens, then ".zip"; at most 120
  // characters. Such a name can never climb out of its folder or hide as a dot file.
  static bool validID(std::string_view id);
  static bool isHttps(const std::string& url);
  // The built-in catalogue's text.
  static std::string_view builtIn();
};

}  // namespace vb
