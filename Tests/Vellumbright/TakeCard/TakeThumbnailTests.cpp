// libvips (through glib) comes before Qt, whose "signals" keyword glib uses as a name.
#include "TestSupport/Images.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../StudioTestSupport.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"
#include "Vellumbright/TakeCard/TakeThumbnailDecoder.hpp"

namespace vb {
namespace {

using test::eventually;

// Decodes the test controls: each file's decode waits while the file is held, and gives a
// picture red for names starting with "a", blue otherwise, sized by the bound it was asked for.
class HeldDecodes {
 public:
  // Notes the request before it waits, so a test can see that a decode has begun while its file is
  // still held. The wait gives up the lock, which lets hold, release and the readers run
  // meanwhile.
  std::optional<QImage> decode(const std::filesystem::path& file, int maximumPixelSize) {
    std::unique_lock lock(mutex_);
    const std::string name = file.filename().string();
    started_.push_back(name);
    sizes_.push_back(maximumPixelSize);
    // The count rises inside the comparison, so most_ keeps the highest number of decodes that
    // were inside at once: 1 if they never overlap, 2 as soon as a second enters while the first
    // waits.
    most_ = std::max(most_, ++active_);
    changed_.notify_all();
    // The predicate is tested before any waiting, so a file that is not held passes straight
    // through. It looks at this file's name alone, so releasing another file wakes this decode but
    // leaves it waiting.
    changed_.wait(lock, [&] { return !held_.count(name); });
    --active_;
    // Twice as wide as high, so the width of the picture is the bound itself: 240 gives 240 x 120.
    QImage picture(maximumPixelSize, maximumPixelSize / 2, QImage::Format_RGBA8888);
    picture.fill(name.rfind('a', 0) == 0 ? Qt::red : Qt::blue);
    return picture;
  }
  // Works only on a decode that has not yet passed its wait, so tests hold a name before they ask
  // for its picture.
  void hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.insert(name);
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.erase(name);
    changed_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  // Hands out a copy made under the lock, so a test can look through it while further decodes add
  // to the original.
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<int> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }
  int active() {
    std::lock_guard lock(mutex_);
    return active_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  std::vector<std::string> started_;
  std::vector<int> sizes_;
  int active_ = 0;
  int most_ = 0;
};

class TakeThumbnailTest : public ::testing::Test {
 protected:
  // A decode waiting on a held name would not return by itself, so the holds are dropped before
  // the decoders are destroyed.
  void TearDown() override {
    held.releaseAll();
    fake.reset();
    real.reset();
  }

  // The caller owns the view and picks the decoder: fake for control over the timing, real for
  // actual files in the folder.
  std::unique_ptr<TakeThumbnail> thumbnail(std::optional<std::filesystem::path> url, double height,
                                           TakeThumbnailDecoder* decoder) {
    auto view = std::make_unique<TakeThumbnail>(std::move(url), height, nullptr, decoder);
    view->resize(320, static_cast<int>(height));
    view->show();
    return view;
  }

  test::TempDir folder;
  HeldDecodes held;
  // The function calls into held, which is declared earlier and therefore outlives this decoder
  // even without TearDown.
  std::unique_ptr<TakeThumbnailDecoder> fake = std::make_unique<TakeThumbnailDecoder>(
      [this](const std::filesystem::path& file, int size) { return held.decode(file, size); });
  std::unique_ptr<TakeThumbnailDecoder> real = std::make_unique<TakeThumbnailDecoder>();
};

TEST_F(TakeThumbnailTest, PicturesAreDecodedWithinTheBoundOfTheirHeight) {
  const auto large = folder.path() / "large.png";
  const auto sideways = folder.path() / "sideways.jpg";
  const auto small = folder.path() / "small.png";
  test::writeHalvesPicture(large.string(), 4000, 3000);
  test::writeHalvesPicture(sideways.string(), 1200, 900, 6);
  test::writeHalvesPicture(small.string(), 200, 100);
  struct Case {
    const char* name;
    std::filesystem::path file;
    double height;
    QSize size;
  };
  // The longer side is brought down to the bound and the other follows: 4000 x 3000 within 240 is
  // a factor of 0.06, giving 240 x 180. The sideways picture is 900 x 1200 once upright, so 900 /
  // 1200 = 0.75 gives 675 x 900. The last one is already smaller than 900 and is not enlarged.
  const std::vector<Case> cases = {
      {"4000 x 3000 at height 30", large, 30, {240, 180}},
      {"4000 x 3000 at height 100", large, 100, {900, 675}},
      {"sideways 1200 x 900 at height 180", sideways, 180, {675, 900}},
      {"200 x 100 at height 100", small, 100, {200, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = thumbnail(c.file, c.height, real.get());
    EXPECT_EQ(view->status(), "Loading keyframe\u2026");
    ASSERT_TRUE(eventually([&] { return view->loaded(); }));
    ASSERT_TRUE(view->image());
    EXPECT_EQ(view->image()->size(), c.size);
    EXPECT_EQ(view->status(), "");
    // Upright: red left of blue, or above it for the picture stored sideways.
    const QImage& image = *view->image();
    // The probe sits three pixels inside the far edge: (237, 3) for 240 x 180, but (337, 897) for
    // the upright 675 x 900, whose halves lie one above the other.
    const QPoint blue = c.file == sideways ? QPoint(image.width() / 2, image.height() - 3) : QPoint(image.width() - 3, 3);
    // Colours are compared with limits and not exactly, since JPEG compression and scaling shift
    // them a little.
    EXPECT_GT(image.pixelColor(2, 2).red(), 200);
    EXPECT_GT(image.pixelColor(blue).blue(), 200);
    EXPECT_LT(image.pixelColor(blue).red(), 60);
  }

  // The height chooses the bound: below 100 points 240 pixels, from 100 on 900.
  for (double height : {30.0, 99.5, 100.0, 180.0}) {
    auto view = thumbnail(folder.path() / "b.png", height, fake.get());
    ASSERT_TRUE(eventually([&] { return view->loaded(); }));
  }
  // Each view has finished before the next is made, so the order of the sizes is fixed. Four
  // entries for one file also show that every new view asks for its own decode.
  EXPECT_EQ(held.sizes(), (std::vector<int>{240, 240, 900, 900}));
}

TEST_F(TakeThumbnailTest, PlaceholdersSayWhyThereIsNoPicture) {
  auto none = thumbnail(std::nullopt, 210, fake.get());
  EXPECT_EQ(none->status(), "No keyframe yet.");
  EXPECT_EQ(none->findChild<QWidget*>("thumbnailStatus")->property("text").toString(), "No keyframe yet.");
  // Gives a wrongly queued request the chance to start before the test checks that none did.
  test::processPendingEvents();
  EXPECT_FALSE(none->loaded());
  EXPECT_TRUE(held.started().empty());

  // The length is passed because the text contains zero bytes, at the first of which a plain C
  // string would end.
  test::writeFile(folder.path() / "take.wav",
                  std::string("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0data\x04\0\0\0\0\0\0\0", 48));
  test::writeFile(folder.path() / "huge.png", test::declaredPNG(20000, 20000));
  for (const char* name : {"missing.png", "take.wav", "huge.png"}) {
    SCOPED_TRACE(name);
    auto view = thumbnail(folder.path() / name, 210, real.get());
    EXPECT_EQ(view->status(), "Loading keyframe\u2026");
    // loaded means that the attempt is over, not that it gave a picture: a failed decode sets it
    // too and leaves image empty.
    ASSERT_TRUE(eventually([&] { return view->loaded(); }));
    EXPECT_FALSE(view->image());
    EXPECT_EQ(view->status(), "Image unavailable");
    EXPECT_EQ(view->findChild<QWidget*>("thumbnailStatus")->property("text").toString(), "Image unavailable");
  }
}

TEST_F(TakeThumbnailTest, AnotherFileDropsThePictureAndTheEarlierDecodeNeverShows) {
  held.hold("a.png");
  auto view = thumbnail(folder.path() / "a.png", 210, fake.get());
  bool sawRed = false;
  // Looks at every change, so a red picture shown for a moment is caught even if blue has replaced
  // it by the end.
  QObject::connect(view.get(), &TakeThumbnail::pictureChanged, [&] {
    if (view->image() && view->image()->pixelColor(0, 0) == QColor(Qt::red)) sawRed = true;
  });
  ASSERT_TRUE(eventually([&] { return held.started().size() == 1; }));
  held.hold("b.png");
  view->setURL(folder.path() / "b.png");
  EXPECT_EQ(view->status(), "Loading keyframe\u2026");
  held.release("a.png");
  // The second decode starts only once the first has returned, so by now the result for a.png
  // exists. Running the pending events lets it reach the view, which has to ignore it, while b.png
  // is still held and cannot hide a mistake.
  ASSERT_TRUE(eventually([&] { return held.started().size() == 2; }));
  test::processPendingEvents();
  EXPECT_FALSE(view->image());
  EXPECT_FALSE(view->loaded());
  EXPECT_EQ(view->status(), "Loading keyframe\u2026");
  held.release("b.png");
  ASSERT_TRUE(eventually([&] { return view->loaded(); }));
  ASSERT_TRUE(view->image());
  EXPECT_EQ(view->image()->pixelColor(0, 0), QColor(Qt::blue));
  EXPECT_FALSE(sawRed);

  // A shown picture goes at once when the file changes, and the same file decodes nothing again.
  held.hold("a2.png");
  view->setURL(folder.path() / "a2.png");
  EXPECT_FALSE(view->image());
  EXPECT_EQ(view->status(), "Loading keyframe\u2026");
  // Asks for the same file while its decode is still held; the total of three below is a.png,
  // b.png and a2.png once each.
  view->setURL(folder.path() / "a2.png");
  held.release("a2.png");
  ASSERT_TRUE(eventually([&] { return view->loaded(); }));
  EXPECT_EQ(held.started().size(), 3u);
  view->setURL(std::nullopt);
  EXPECT_EQ(view->status(), "No keyframe yet.");
  EXPECT_FALSE(view->image());
}

TEST_F(TakeThumbnailTest, ManyThumbnailsDecodeOneAtATimeNewestFirst) {
  std::vector<std::unique_ptr<TakeThumbnail>> views;
  // All names are held before any view exists, so the first decode blocks and the other requests
  // have to queue behind it.
  for (int i = 0; i < 20; ++i) held.hold("t" + std::to_string(i) + ".png");
  for (int i = 0; i < 20; ++i) views.push_back(thumbnail(folder.path() / ("t" + std::to_string(i) + ".png"), 60, fake.get()));
  ASSERT_TRUE(eventually([&] { return held.started().size() == 1; }));
  // A thumbnail that goes away before its turn never has its file opened.
  const int gone = held.started().front() == "t10.png" ? 11 : 10;
  // The view removed must be one that is still waiting, so t11 is taken if t10 happens to be the
  // one decoding. That leaves 19 of the 20 files to decode.
  views[static_cast<std::size_t>(gone)].reset();
  // One decode through at a time; no second one may start while one runs.
  for (std::size_t k = 1; k <= 19; ++k) {
    // Round k waits until the k-th decode is inside and held, then releases that one, which lets
    // the next begin.
    ASSERT_TRUE(eventually([&] { return held.started().size() == k; })) << k;
    EXPECT_EQ(held.active(), 1);
    held.release(held.started().back());
  }
  for (const auto& view : views) {
    if (view) {
      ASSERT_TRUE(eventually([&] { return view->loaded(); }));
    }
  }
  const auto order = held.started();
  EXPECT_EQ(held.most(), 1);
  ASSERT_EQ(order.size(), 19u);
  EXPECT_EQ(std::count(order.begin(), order.end(), "t" + std::to_string(gone) + ".png"), 0);
  // After the first, the newest waiting request is served first.
  auto index = [](const std::string& name) { return std::stoi(name.substr(1)); };
  // The first decode was picked before the queue had filled, so the comparison starts with the
  // second and third. If t0 ran first and t10 went away, the order is t0, t19, t18 and so on down
  // to t11, then t9 to t1.
  for (std::size_t i = 2; i < order.size(); ++i) EXPECT_GT(index(order[i - 1]), index(order[i])) << i;
}

}  // namespace
}  // namespace vb
