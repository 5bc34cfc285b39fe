// Tries the timeline by hand, on a desktop with sound (the tests never play media): a library of
// five takes in a temporary folder, played as one programme through the app's own player in a
// small window. Every take is 2 s long. Takes 1, 2, 4 and 5 have a rendered video of 3 s (a
// test picture and a tone of their own pitch), so each must stop at 2 s; take 3 has no media and
// is shown as a 2 s still. The program prints each take as it starts and every notice, and when
// the chapter has ended whether every take played once, in order.
//
//   build/Tests/TimelineTryout
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/QtTimelinePlayer.hpp"
#include "Vellumbright/NativeTimeline/TimelinePlayer.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

int main(int argc, char** argv) {
  setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
  QApplication app(argc, argv);

  const std::string chapterID = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";
  vb::test::TempDir folder;
  auto engine = std::make_shared<vb::NativeEngine>("vellumbright_desktop", folder.path());
  engine->connect();

  const auto media = folder.path() / chapterID / "media";
  std::filesystem::create_directories(media);
  nlohmann::json shots = nlohmann::json::array();
  nlohmann::json renders = nlohmann::json::array();
  const int tones[] = {330, 440, 0, 550, 660};
  for (int i = 0; i < 5; ++i) {
    const std::string id = "take-" + std::to_string(i + 1);
    shots.push_back({{"id", id}, {"number", i + 1}, {"title", "Take " + std::to_string(i + 1)}, {"role", "NARRATOR"},
                     {"mode", "NARRATION"}, {"start", i * 2.0}, {"end", i * 2.0 + 2.0}, {"text", "Line."}});
    if (tones[i] == 0) continue;
    const std::string name = "render-" + std::to_string(i + 1) + ".mp4";
    vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                          "testsrc=duration=3:size=320x180:rate=25", "-f", "lavfi", "-i",
                          "sine=frequency=" + std::to_string(tones[i]) + ":duration=3", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", (media / name).string()});
    renders.push_back({{"id", "render-" + std::to_string(i + 1)}, {"shotId", id}, {"status", "completed"}, {"file", name}});
  }
  vb::save(*engine,
           {{"_id", chapterID}, {"title", "Tryout"}, {"chapter", "Chapter 1"}, {"shots", shots},
            {"keyframes", nlohmann::json::array()}, {"renderJobs", renders}},
           0);

  QThreadPool pool;
  vb::TimelineEnvironment environment;
  environment.player = std::make_unique<vb::QtTimelinePlayer>();
  environment.timers = std::make_shared<vb::RealSessionTimers>();
  environment.pool = &pool;
  auto model = std::make_unique<vb::NativeTimelineModel>(engine, chapterID, "Tryout · Chapter 1", std::move(environment));

  QWidget window;
  window.setWindowTitle("Timeline tryout");
  auto* layout = new QVBoxLayout(&window);
  auto* picture = new vb::TimelinePlayer(model.get());
  picture->setMinimumSize(480, 270);
  layout->addWidget(picture);
  auto* status = new QLabel;
  layout->addWidget(status);
  window.show();

  QElapsedTimer clock;
  clock.start();
  std::vector<std::int64_t> played;
  bool started = false;
  QUuid shown;
  std::optional<std::string> noticed;
  QObject::connect(model.get(), &vb::NativeTimelineModel::changed, [&] {
    const auto* take = model->selected();
    status->setText(QString("Take %1  %2 s  %3")
                        .arg(take ? take->take.number : 0)
                        .arg(model->localTime(), 0, 'f', 2)
                        .arg(QString::fromStdString(model->message().value_or(""))));
    if (!started && model->mediaReady()) {
      started = true;
      model->togglePlayback();
    }
    if (take && model->playing() && model->request() != shown) {
      shown = model->request();
      played.push_back(take->take.number);
      // Each take should start about 2 s after the one before: a video runs 3 s but stops at its take's end.
      std::cout << "Take " << take->take.number << " starts at " << clock.elapsed() / 1000.0 << " s"
                << (model->holding() ? " (still)" : "") << std::endl;
    }
    if (model->message() == noticed) return;
    noticed = model->message();
    if (noticed && *noticed != "End of chapter.") std::cout << "Notice: " << *noticed << std::endl;
    if (noticed == std::optional<std::string>("End of chapter.")) {
      const bool inOrder = played == std::vector<std::int64_t>{1, 2, 3, 4, 5};
      std::cout << "End of chapter. Every take played once, in order: " << (inOrder ? "yes" : "no") << std::endl;
      QTimer::singleShot(1000, &app, [&app, inOrder] { app.exit(inOrder ? 0 : 1); });
    }
  });
  model->load(0, std::nullopt);
  const int status_ = app.exec();
  model->close();
  delete picture;
  pool.waitForDone();
  model.reset();
  engine->close();
  return status_;
}
