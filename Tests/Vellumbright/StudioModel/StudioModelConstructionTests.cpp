// What the studio model sets up when it is made: the launch price refresh, the reason an update
// must wait, and the cost model's request to open a book's settings.
#include <atomic>

#include <QThreadPool>

#include "../StudioFixture.hpp"
#include "VellumbrightCore/Billing/NativeModelPrices.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

class StudioModelConstructionTest : public test::StudioFixture {};

TEST_F(StudioModelConstructionTest, ThePriceTableIsRefreshedAtLaunchOnlyWithoutAnInjectedLoader) {
  // The fixture's own model made its launch refresh already; it is let finish first.
  studio->pools().shortCalls->waitForDone();
  const auto refusing = NativeModelPrices::defaultFetch();
  auto fetches = std::make_shared<std::atomic<int>>(0);
  NativeModelPrices::setDefaultFetch([fetches](const platform::HttpRequest& request) {
    ++*fetches;
    EXPECT_EQ(request.url, NativeModelPrices::source());
    platform::HttpResponse refused;
    refused.status = 503;
    return refused;
  });
  struct Case {
    const char* name;
    bool loader;
    int fetches;
  };
  for (const Case& c : {Case{"a loader is injected", true, 0}, Case{"the app's own model", false, 1}}) {
    SCOPED_TRACE(c.name);
    NativeModelPrices::store(std::nullopt);
    *fetches = 0;
    takeWindowLoader = nullptr;
    if (c.loader) {
      takeWindowLoader = [](std::string, std::int64_t, std::int64_t) -> QCoro::Task<NativeTakeWindow> {
        co_return NativeTakeWindow{};
      };
    }
    makeStudio();
    studio->pools().shortCalls->waitForDone();
    EXPECT_EQ(*fetches, c.fetches);
    // A refused refresh leaves the model as it was made.
    EXPECT_FALSE(studio->error());
  }
  NativeModelPrices::setDefaultFetch(refusing);
}

TEST_F(StudioModelConstructionTest, AnUpdateWaitsWhileAnOperationRuns) {
  EXPECT_FALSE(studio->updateBusyReason());
  studio->setWorking(true);
  EXPECT_EQ(studio->updateBusyReason(),
            "Wait for the current import, export or render submission to finish, then install the update.");
  studio->setWorking(false);
  EXPECT_FALSE(studio->updateBusyReason());
}

TEST_F(StudioModelConstructionTest, OpeningABooksCostSettingsFallsBackToTheSelectedBook) {
  const Book moby("b1", "Moby", 1);
  const Book dune("b2", "Dune", 2);
  studio->setBooks({moby, dune});
  struct Case {
    const char* name;
    std::optional<std::string> selected;
    std::optional<std::string> asked;
    std::optional<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"a listed book", "b1", "b2", "b2"},
      {"an unknown book opens the selected one", "b1", "gone", "b1"},
      {"no book named opens the selected one", "b2", std::nullopt, "b2"},
      {"an unknown book and none selected closes the settings", std::nullopt, "gone", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    studio->setCostSettingsBook(moby);
    studio->setSelectedBookID(c.selected);
    studio->costs.openBookSettings(c.asked);
    const auto& opened = studio->costSettingsBook();
    EXPECT_EQ(opened ? std::optional<std::string>(opened->id) : std::nullopt, c.opened);
  }
}

}  // namespace
}  // namespace vb
