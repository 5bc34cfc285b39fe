#include "VellumbrightCore/ScriptMode/NativeScriptRevisions.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

namespace vb {
namespace {

NativeRevisionProposal proposal(const std::string& status) {
  return {"take-1", 1, "Title 1", status, "Moved to a cave.", false, {{"title", "Title", "Title 1", "Cave"}}};
}

TEST(NativeScriptRevisions, ANewRequestScansLinksAndSendsTheLinkedCast) {
  const NativeRevisionRequest request({"take-1", "take-2"}, "Move it to a cave.", "gpt-6.1-sol");
  EXPECT_EQ(request.takeIDs, (std::vector<std::string>{"take-1", "take-2"}));
  EXPECT_EQ(request.notes, "Move it to a cave.");
  EXPECT_EQ(request.model, "gpt-6.1-sol");
  EXPECT_TRUE(request.scanLinks);
  EXPECT_FALSE(request.promptOnly);
  EXPECT_TRUE(request.includeCharacters);
  EXPECT_TRUE(request.includeObjects);
  EXPECT_TRUE(request.addSubjects.characters.empty());
  EXPECT_TRUE(request.addSubjects.objects.empty());
}

TEST(NativeScriptRevisions, PendingCountsOnlyUndecidedProposals) {
  struct Case {
    std::vector<std::string> statuses;
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {{"accepted", "accepted", "accepted", "rejected", "rejected"}, 0},
      {{}, 0},
      {{"pending", "accepted", "pending"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statuses.size());
    NativeScriptRevision revision;
    for (const std::string& status : c.statuses) revision.proposals.push_back(proposal(status));
    EXPECT_EQ(revision.pending(), c.pending);
  }
}

TEST(NativeScriptRevisions, ProposalsAreEqualOnlyWhenEveryFieldIs) {
  const NativeRevisionProposal base = proposal("pending");
  std::vector<NativeRevisionProposal> variants(7, base);
  variants[0].takeID = "take-2";
  variants[1].number = 2;
  variants[2].title = "Other";
  variants[3].status = "accepted";
  variants[4].reason = "Other.";
  variants[5].unchanged = true;
  variants[6].changes[0].after = "Barn";
  std::unordered_set<NativeRevisionProposal> set = {base};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(variants[i], base);
    set.insert(variants[i]);
  }
  EXPECT_EQ(set.size(), variants.size() + 1);
  EXPECT_EQ(std::hash<NativeRevisionProposal>()(proposal("pending")), std::hash<NativeRevisionProposal>()(base));

  NativeRevisionProposal moreChanges = base;
  moreChanges.changes.push_back({"visual", "Visual", "", ""});
  EXPECT_NE(moreChanges, base);
}

TEST(NativeScriptRevisions, TheOfferedPromptDirectionsAreFixed) {
  EXPECT_EQ(NativeRevisionRequest::defaultPromptDirections().size(), 210u);
  EXPECT_EQ(NativeRevisionRequest::defaultPromptDirections().rfind("Make the existing scene", 0), 0u);
}

}  // namespace
}  // namespace vb
