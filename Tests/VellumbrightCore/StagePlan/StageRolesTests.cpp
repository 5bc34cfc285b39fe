// What every planning role does alike: refusing an empty choice before anything is sent, and
// running its paid requests under the chapter's metering context.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StageModelServer.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/StagePlan/StageCameraPlanner.hpp"
#include "VellumbrightCore/StagePlan/StageDesigner.hpp"
#include "VellumbrightCore/StagePlan/StageDirector.hpp"
#include "VellumbrightCore/StagePlan/StageReviser.hpp"

using namespace vb;
using nlohmann::json;

namespace {

using Role = std::function<void(NativeEngine&, const std::string& chapterID, const std::vector<std::string>& takeIDs,
                                const StagePlanCalls&)>;

struct NamedRole {
  const char* name;
  Role run;
};

const std::vector<NamedRole>& roles() {
  static const std::vector<NamedRole> all = {
      {"production designer",
       [](NativeEngine& engine, const std::string& chapter, const std::vector<std::string>&, const StagePlanCalls& calls) {
         planStageScenes(engine, chapter, {}, calls);
       }},
      {"stage director",
       [](NativeEngine& engine, const std::string& chapter, const std::vector<std::string>& ids, const StagePlanCalls& calls) {
         generateStageBlocking(engine, chapter, ids, {}, {}, {}, calls);
       }},
      {"director of photography",
       [](NativeEngine& engine, const std::string& chapter, const std::vector<std::string>& ids, const StagePlanCalls& calls) {
         planStageCameras(engine, chapter, ids, {}, {}, {}, {}, "", calls);
       }},
      {"reviser",
       [](NativeEngine& engine, const std::string& chapter, const std::vector<std::string>& ids, const StagePlanCalls& calls) {
         reviseStageBlocking(engine, chapter, ids, "Lower the camera.", {}, {}, {}, calls);
       }},
  };
  return all;
}

class StageRoles : public test::StagePlanFixture {
 protected:
  void TearDown() override {
    NativeMeter::setRecorder(std::nullopt);
    NativeMeter::setGate(std::nullopt);
  }
};

}  // namespace

TEST_F(StageRoles, AnEmptyChoiceIsRefusedBeforeAnyRequest) {
  store(json::array({test::stageTakeObject("t1", 1, {"Alice"})}), test::gemini);
  struct Case {
    const char* role;
    std::function<void(const std::vector<std::string>&)> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stage director",
       [&](const std::vector<std::string>& ids) {
         generateStageBlocking(*library.engine, test::chapterA, ids, {}, {}, {}, plain());
       },
       "Choose takes to block."},
      {"director of photography",
       [&](const std::vector<std::string>& ids) {
         planStageCameras(*library.engine, test::chapterA, ids, {}, {}, {}, {}, "", plain());
       },
       "Choose takes to plan the camera for."},
      {"reviser",
       [&](const std::vector<std::string>& ids) {
         reviseStageBlocking(*library.engine, test::chapterA, ids, "Lower the camera.", {}, {}, {}, plain());
       },
       "Choose takes to revise."},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& ids : {std::vector<std::string>{}, std::vector<std::string>{"t9", "T1"}}) {
      SCOPED_TRACE(std::string(c.role) + " with " + std::to_string(ids.size()) + " ids");
      EXPECT_EQ(test::failureMessage([&] { c.run(ids); }), c.message);
    }
  }
  // The instruction is looked at first: no chapter is read for it.
  for (const char* instruction : {"  \n", "", "\t\u3000\n"}) {
    SCOPED_TRACE(instruction);
    EXPECT_EQ(test::failureMessage([&] {
                reviseStageBlocking(*library.engine, test::chapterB, {"t1"}, instruction, {}, {}, {}, plain());
              }),
              "Describe the change you want.");
  }
  EXPECT_EQ(test::failureMessage([&] {
              reviseStageBlocking(*library.engine, test::chapterB, {"t1"}, "Lower it.", {}, {}, {}, plain());
            }),
            "Chapter not found.");
  EXPECT_TRUE(models.asked().empty());
  EXPECT_TRUE(progress.empty());
}

TEST_F(StageRoles, PaidRequestsAreGatedAndRecordedUnderTheChapter) {
  store(json::array({test::stageTakeObject("t1", 1, {"Alice"})}), test::gemini);
  models.handle([](const test::AskedModel&) { return test::ModelReply{200, "{}"}; });
  std::mutex mutex;
  std::vector<NativeCallGate> gated;
  std::vector<NativeBillingEntry> recorded;
  NativeMeter::setGate([&](const NativeCallGate& call) {
    std::lock_guard hold(mutex);
    gated.push_back(call);
  });
  NativeMeter::setRecorder([&](const NativeBillingEntry& entry) {
    std::lock_guard hold(mutex);
    recorded.push_back(entry);
  });
  for (const NamedRole& role : roles()) {
    SCOPED_TRACE(role.name);
    gated.clear();
    recorded.clear();
    const std::size_t before = models.asked().size();
    role.run(*library.engine, test::chapterA, {"t1"}, calls(models.meteredSend([](double) {})));
    EXPECT_EQ(models.asked().size() - before, 1u);
    std::lock_guard hold(mutex);
    ASSERT_EQ(gated.size(), 1u);
    EXPECT_EQ(gated[0].context.chapterID, test::chapterA);
    EXPECT_EQ(gated[0].context.step, NativeCostStep::writing);
    EXPECT_EQ(gated[0].model, test::gemini);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].chapterID, test::chapterA);
    EXPECT_EQ(recorded[0].step, NativeCostStep::writing);
    EXPECT_EQ(recorded[0].model, test::gemini);
  }
  // Once the role returns, nothing of its context is left bound.
  EXPECT_EQ(NativeMeter::context(), NativeMeterContext{});

  // A gate that refuses ends the role with its own error, and nothing is sent.
  NativeMeter::setGate([](const NativeCallGate&) { throw NativeFailure("Over this month's budget."); });
  for (const NamedRole& role : roles()) {
    SCOPED_TRACE(role.name);
    recorded.clear();
    const std::size_t before = models.asked().size();
    EXPECT_EQ(test::failureMessage([&] {
                role.run(*library.engine, test::chapterA, {"t1"}, calls(models.meteredSend([](double) {})));
              }),
              "Over this month's budget.");
    EXPECT_EQ(models.asked().size(), before);
    EXPECT_TRUE(recorded.empty());
  }
}
