/*
 * These tests cover which sample chapters may be offered and how one is fetched to disk. A
 * catalogue text goes through SampleChapter::parse, which drops entries it cannot use, and
 * SampleDownload::prepare then turns an accepted sample into a folder and a file path under a
 * given root. The id check guards both steps, because the id becomes the file's name. The HTTP
 * request is built here but not sent.
 */
#include "Vellumbright/BookViews/SampleChapter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Vellumbright/BookViews/SampleDownload.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb {
namespace {

TEST(SampleChapter, AnIdIsAPlainArchiveName) {
  struct Case {
    const char* id;
    bool valid;
  };
  // Hyphens may separate parts of the name but not lead, trail or double up. The path cases matter
  // most: "../escape.zip" joined to a folder would name a file outside it.
  for (const auto& item : std::vector<Case>{{"dune-chapter.zip", true},
                                            {"sample1.zip", true},
                                            {"a-b-c-2.zip", true},
                                            {"../escape.zip", false},
                                            {"dir/sample.zip", false},
                                            {".zip", false},
                                            {"-lead.zip", false},
                                            {"trail-.zip", false},
                                            {"double--hyphen.zip", false},
                                            {"Upper.zip", false},
                                            {"sample.ZIP", false},
                                            {"sample.zip.exe", false},
                                            {"sample zip.zip", false},
                                            {"sample", false},
                                            {"", false}}) {
    SCOPED_TRACE(item.id);
    EXPECT_EQ(SampleChapter::validID(item.id), item.valid);
  }
  // The length limit counts the extension: 117 letters plus the 4 of ".zip" make 121 and are
  // refused, while 116 plus 4 make 120 and pass.
  EXPECT_FALSE(SampleChapter::validID(std::string(117, 'a') + ".zip"));
  EXPECT_TRUE(SampleChapter::validID(std::string(116, 'a') + ".zip"));
}

TEST(SampleChapter, ACatalogueKeepsOnlyUsableEntriesInItsOrder) {
  // One fault per dropped entry: an id that climbs out of its folder, a plain http address, no
  // title, an id already taken, and a value that is no object. In the duplicate case the earlier
  // entry wins, so "First" stays and "Again" goes. An empty detail is not what drops an entry;
  // each of those objects has another fault.
  const nlohmann::json catalogue = {
      {"page", "https://example.test/sample-projects/"},
      {"samples",
       {{{"id", "first.zip"}, {"title", "First"}, {"detail", "128 takes \u00b7 418 MB"}, {"url", "https://a.test/1?dl=1"}},
        {{"id", "../etc.zip"}, {"title", "Climbs"}, {"detail", ""}, {"url", "https://a.test/2"}},
        {{"id", "plain.zip"}, {"title", "Plain"}, {"detail", ""}, {"url", "http://a.test/3"}},
        {{"id", "untitled.zip"}, {"detail", ""}, {"url", "https://a.test/4"}},
        {{"id", "first.zip"}, {"title", "Again"}, {"detail", ""}, {"url", "https://a.test/5"}},
        "not an entry",
        {{"id", "third.zip"}, {"title", "Third"}, {"detail", "An editable sample chapter"}, {"url", "https://a.test/6"}}}}};
  const auto parsed = SampleChapter::parse(catalogue.dump());
  EXPECT_EQ(parsed.page, "https://example.test/sample-projects/");
  EXPECT_EQ(parsed.samples,
            (std::vector<SampleChapter>{
                {"first.zip", "First", "128 takes \u00b7 418 MB", "https://a.test/1?dl=1"},
                {"third.zip", "Third", "An editable sample chapter", "https://a.test/6"}}));
}

TEST(SampleChapter, AnUnreadableCatalogueOffersNothing) {
  // The inputs fail at different depths: no JSON at all, JSON of the wrong outer type, a samples
  // value that is no list, and a page that is not https. None may throw out of parse; they give an
  // empty result instead.
  for (const char* text : {"", "not json", "[]", "{\"samples\": 3}", "{\"page\": \"http://plain.test/\"}"}) {
    SCOPED_TRACE(text);
    const auto parsed = SampleChapter::parse(text);
    EXPECT_TRUE(parsed.samples.empty());
    EXPECT_TRUE(parsed.page.empty());
  }
}

// Until archives are published the shipped catalogue is empty, and it still reads.
TEST(SampleChapter, TheBuiltInCatalogueReads) {
  // parse also answers unreadable text with an empty list, so the emptiness check below would pass
  // on broken JSON. Parsing the text directly first rules that out.
  EXPECT_TRUE(nlohmann::json::parse(SampleChapter::builtIn()).is_object());
  EXPECT_TRUE(SampleChapter::parse(SampleChapter::builtIn()).samples.empty());
}

TEST(SampleDownload, EachDownloadGetsAFreshOwnerOnlyFolder) {
  test::TempDir temporary;
  const SampleChapter sample{"dune-chapter.zip", "Dune", "", "https://a.test/x"};
  const auto made = SampleDownload::prepare(sample, temporary.path(), "0A1B2C3D-0000-4000-8000-000000000001");
  EXPECT_EQ(made.folder, temporary.path() / "0A1B2C3D-0000-4000-8000-000000000001");
  EXPECT_EQ(made.file, made.folder / "dune-chapter.zip");
  // Masking with perms::all leaves the nine read, write and execute bits, so a set-group or sticky
  // bit inherited from the parent cannot upset the comparison with 0700.
  EXPECT_EQ(std::filesystem::status(made.folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // A folder already there is never reused.
  EXPECT_THROW(SampleDownload::prepare(sample, temporary.path(), "0A1B2C3D-0000-4000-8000-000000000001"),
               SampleDownloadFailure);
  made.remove();
  // An empty root shows that remove() takes the folder itself away, and that the refused second
  // prepare left nothing beside it.
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
  // An id that is no plain name never becomes a path.
  EXPECT_THROW(SampleDownload::prepare({"../x.zip", "X", "", "https://a.test/x"}, temporary.path(), "B"),
               SampleDownloadFailure);
  // The id is refused before anything is created: no folder "B" remains after the throw.
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
  // The request speaks https only, with the connect and idle limits and no whole-exchange one.
  const auto request = made.request(sample, std::nullopt);
  EXPECT_TRUE(request.httpsOnly);
  EXPECT_EQ(request.timeout, 0);
  EXPECT_EQ(request.connectTimeout, 60);
  EXPECT_EQ(request.idleTimeout, 60);
  EXPECT_EQ(request.downloadTo, made.file);
}

}  // namespace
}  // namespace vb
