#include "VellumbrightCore/Archives/PreviousLibraryImport.hpp"

#include <gtest/gtest.h>

#include <map>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const char* const collections[] = {"native_books",     "native_folders",     "native_projects", "native_parts",
                                   "native_take_rows", "native_render_jobs", "native_settings", "native_video_exports"};

// The previous library's server: collections served in batches, every command kept in order.
struct FakePreviousLibrary {
  std::map<std::string, std::vector<json>> batches;  // collection -> batches (arrays)
  std::vector<ordered_json> commands;
  std::function<json(const ordered_json&)> override;
  std::map<long long, std::pair<std::string, std::size_t>> cursors;

  PreviousLibraryCommand function() {
    return [this](const std::string& text) { return answer(ordered_json::parse(text)); };
  }

  json answer(const ordered_json& command) {
    commands.push_back(command);
    if (override) {
      json reply = override(command);
      if (!reply.is_null()) return reply;
    }
    const std::string name = command.begin().key();
    if (name == "find" || name == "getMore") {
      std::string collection;
      std::size_t index = 0;
      if (name == "find") {
        collection = command["find"];
      } else {
        auto& cursor = cursors.at(command["getMore"].get<long long>());
        collection = cursor.first;
        index = cursor.second;
      }
      auto& list = batches[collection];
      json batch = index < list.size() ? list[index] : json::array();
      long long id = index + 1 < list.size() ? 1000 + static_cast<long long>(cursors.size()) : 0;
      if (id != 0) cursors[id] = {collection, index + 1};
      return {{"cursor", {{name == "find" ? "firstBatch" : "nextBatch", batch}, {"id", id}, {"ns", "x." + collection}}},
              {"ok", 1}};
    }
    return {{"ok", 1}};
  }

  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& command : commands) result.push_back(command.begin().key());
    return result;
  }
};

class PreviousLibraryImportTest : public ::testing::Test {
 protected:
  bool libraryEmpty() {
    for (const char* collection : collections) {
      if (!library.rows(collection).empty()) return false;
    }
    return true;
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  FakePreviousLibrary server;
};

TEST_F(PreviousLibraryImportTest, CopiesEveryCollectionInBatchesUnderTheOldLease) {
  // Two chapters as the previous version stored them: heads, pieces and take rows.
  test::ChapterLibrary previous;
  save(*previous.engine, test::chapterDocument(test::chapterA, 40), 0);
  save(*previous.engine, test::chapterDocument(test::chapterB, 3, "Chapter 2"), 0);
  for (const char* collection : {"native_projects", "native_parts", "native_take_rows"}) {
    server.batches[collection] = {json(previous.rows(collection))};
  }
  json jobs[3] = {json::array(), json::array(), json::array()};
  for (int i = 0; i < 250; i++) jobs[i / 100].push_back({{"_id", "job-" + std::to_string(i)}, {"when", {{"$date", "x"}}}});
  server.batches["native_render_jobs"] = {jobs[0], jobs[1], jobs[2]};
  server.batches["native_folders"] = {json::array({{{"_id", std::string("chapter:") + test::chapterB}, {"path", "/elsewhere"}}})};
  library.clock = 1'800'000'000.25;

  EXPECT_EQ(importPreviousMacLibrary(engine, "mongodb://localhost:27017", server.function()), 2);

  std::vector<std::string> expected = {"findAndModify"};
  for (const char* collection : collections) {
    expected.push_back("find");
    if (std::string(collection) == "native_render_jobs") expected.insert(expected.end(), {"getMore", "getMore"});
  }
  expected.push_back("delete");
  EXPECT_EQ(server.names(), expected);

  const ordered_json& lease = server.commands.front();
  const std::string owner = lease["update"]["$set"]["owner"];
  EXPECT_EQ(owner.rfind("sqlite-migration-", 0), 0u);
  EXPECT_EQ(lease.dump(), ordered_json::parse(R"({"findAndModify":"native_leases","query":{"_id":"writer","expires":{"$lt":1800000000.25}},"update":{"$set":{"owner":")" +
                                                  owner + R"(","expires":1800003600.25}},"upsert":true,"new":true})")
                              .dump());
  EXPECT_EQ(server.commands[1].dump(), R"({"find":"native_books","filter":{},"batchSize":100})");
  EXPECT_EQ(server.commands.back().dump(),
            R"({"delete":"native_leases","deletes":[{"q":{"_id":"writer","owner":")" + owner + R"("},"limit":1}]})");
  for (const auto& command : server.commands) {
    if (command.begin().key() == "getMore") {
      EXPECT_TRUE(command["getMore"].is_number_integer());
      EXPECT_EQ(command["collection"], "native_render_jobs");
      EXPECT_EQ(command["batchSize"], 100);
    }
  }

  auto jobsCopied = library.rows("native_render_jobs");
  EXPECT_EQ(jobsCopied.size(), 250u);
  EXPECT_EQ(library.rows("native_render_jobs", {{"_id", "job-7"}}).front()["when"], (json{{"$date", "x"}}));
  EXPECT_EQ(load(engine, test::chapterA).project["shots"].size(), 40u);
  auto lock = engine.serialise();
  EXPECT_EQ(engine.state<WorkingFolders>().chapterLocations.at(test::chapterB), std::filesystem::path("/elsewhere"));
}

TEST_F(PreviousLibraryImportTest, RefusesAnEngineThatDoesNotHoldTheLease) {
  NativeEngine reader("vellumbright_desktop", library.dir.path());
  reader.connectReadOnly(false);
  EXPECT_EQ(test::failureMessage([&] { importPreviousMacLibrary(reader, "mongodb://localhost", server.function()); }),
            "Start the SQLite engine first.");
  reader.close();
  NativeEngine closed("vellumbright_desktop", library.dir.path());
  EXPECT_EQ(test::failureMessage([&] { importPreviousMacLibrary(closed, "mongodb://localhost", server.function()); }),
            "Start the SQLite engine first.");
  EXPECT_TRUE(server.commands.empty());
}

TEST_F(PreviousLibraryImportTest, AcceptsOnlyAnAddressOfThisComputer) {
  for (const char* address : {"mongodb+srv://localhost", "mongodb://192.0.2.1", "mongodb://localhost,other:27017",
                              "mongodb://", "mongodb://:27017", "http://localhost", "mongodb://localhost:0",
                              "mongodb://localhost:99999", "mongodb://localhost:2701a", "mongodb://localhost:",
                              "mongodb://localhost.evil.com", "mongodb://[::1]x", "MONGODB://localhost"}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(isLocalMongoAddress(address));
    EXPECT_EQ(test::failureMessage([&] { importPreviousMacLibrary(engine, address, server.function()); }),
              "Migration requires the previous local Mac MongoDB address.");
  }
  EXPECT_TRUE(server.commands.empty());
  for (const char* address : {"mongodb://localhost", "mongodb://127.0.0.1:27017", "mongodb://[::1]:27017", "mongodb://[::1]",
                              "mongodb://user:p%40ss@localhost:27017/vellumbright?authSource=admin"}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(isLocalMongoAddress(address));
  }
}

TEST_F(PreviousLibraryImportTest, NeedsAnEmptyLibrary) {
  engine.command({{"insert", "native_billing"}, {"documents", json::array({{{"_id", "b1"}}})}});
  engine.command({{"insert", "native_stage_references"}, {"documents", json::array({{{"_id", "s1"}}})}});
  EXPECT_EQ(importPreviousMacLibrary(engine, "mongodb://127.0.0.1", server.function()), 0);

  server.commands.clear();
  engine.command({{"insert", "native_books"}, {"documents", json::array({{{"_id", "book"}, {"title", "Dune"}}})}});
  EXPECT_EQ(test::failureMessage([&] { importPreviousMacLibrary(engine, "mongodb://127.0.0.1", server.function()); }),
            "Import the previous library into an empty SQLite library. Export/import chapter ZIPs to merge libraries "
            "instead.");
  EXPECT_TRUE(server.commands.empty());
}

TEST_F(PreviousLibraryImportTest, FailedCopyLeavesTheLibraryEmptyAndGivesTheOldLeaseBack) {
  struct Case {
    std::string label;
    std::function<json(const ordered_json&)> reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"batch not a list",
       [](const ordered_json& c) {
         return c.begin().key() == "find" && c["find"] == "native_parts" ? json{{"cursor", {{"firstBatch", json::object()}}}} : json();
       },
       "Previous library returned an invalid record batch."},
      {"no batch",
       [](const ordered_json& c) {
         return c.begin().key() == "find" && c["find"] == "native_parts" ? json{{"cursor", {{"id", 0}}}} : json();
       },
       "Previous library returned an invalid record batch."},
      {"batch of non-documents",
       [](const ordered_json& c) {
         return c.begin().key() == "find" && c["find"] == "native_parts" ? json{{"cursor", {{"firstBatch", json::array({1})}}}}
                                                                          : json();
       },
       "Previous library returned an invalid record batch."},
      // The store itself refuses a record whose identity is not text.
      {"chapter with a number id",
       [](const ordered_json& c) {
         return c.begin().key() == "find" && c["find"] == "native_projects"
                    ? json{{"cursor", {{"firstBatch", json::array({{{"_id", 5}}})}, {"id", 0}}}}
                    : json();
       },
       "A library record needs a string identity."},
      {"server error",
       [](const ordered_json& c) -> json {
         if (c.begin().key() == "find" && c["find"] == "native_settings") throw NativeFailure("connection reset");
         return json();
       },
       "connection reset"},
  };
  server.batches["native_books"] = {json::array({{{"_id", "b1"}, {"title", "Dune"}}})};
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    server.commands.clear();
    server.override = item.reply;
    EXPECT_EQ(test::failureMessage([&] { importPreviousMacLibrary(engine, "mongodb://localhost", server.function()); }),
              item.message);
    EXPECT_TRUE(libraryEmpty());
    ASSERT_FALSE(server.commands.empty());
    EXPECT_EQ(server.commands.back().begin().key(), "delete");
  }
}

TEST_F(PreviousLibraryImportTest, RefusedOldLeaseStopsBeforeAnythingIsCopied) {
  server.override = [](const ordered_json& c) -> json {
    if (c.begin().key() == "findAndModify") throw NativeFailure("E11000 duplicate key error");
    return json();
  };
  EXPECT_EQ(test::failureMessage([&] { importPreviousMacLibrary(engine, "mongodb://localhost", server.function()); }),
            "E11000 duplicate key error");
  EXPECT_EQ(server.names(), std::vector<std::string>{"findAndModify"});
  EXPECT_TRUE(libraryEmpty());
}

TEST_F(PreviousLibraryImportTest, ConnectionSettingsTheDriverRefusesNeverShowTheAddress) {
  std::string message =
      test::failureMessage([&] { importPreviousMacLibrary(engine, "mongodb://user:secret@localhost:27017/?w=%zz"); });
  EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  EXPECT_EQ(message, "Invalid MongoDB connection settings.");
}

}  // namespace
}  // namespace vb
