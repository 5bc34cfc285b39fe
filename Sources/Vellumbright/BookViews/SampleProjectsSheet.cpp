#include "Vellumbright/BookViews/SampleProjectsSheet.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stop_token>

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include "Platform/Uuid.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/BookViewControls.hpp"
#include "Vellumbright/BookViews/SampleDownload.hpp"
#include "Vellumbright/BookViews/SheetLabels.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/SessionController.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

namespace ids = sampleProjectsControls;

constexpr const char* canceledStatus = "Download canceled. You can try again.";
constexpr const char* failedStatus = "Import did not finish. You can try again.";
constexpr const char* engineDidNotStart = "The engine did not start. Check Settings and try again.";

// The sheet went away while the install waited: only the clean-up is left.
struct SheetGone {};

std::optional<std::filesystem::path> trustedAuthorities() {
  try {
    const auto file = platform::UserDefaults::standard().stringIfReadable(SampleChapter::authoritiesKey);
    if (file && !file->empty()) return std::filesystem::path(*file);
  } catch (...) {
  }
  return std::nullopt;
}

void setDefault(const char* key) {
  try {
    platform::UserDefaults::standard().setIfWritable(key, true);
  } catch (...) {
  }
}

QPushButton* linkButton(const QString& text, const char* id) {
  auto* link = new QPushButton(text);
  link->setObjectName(id);
  link->setFlat(true);
  link->setAutoDefault(false);
  link->setCursor(Qt::PointingHandCursor);
  QPalette palette = link->palette();
  palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
  link->setPalette(palette);
  return link;
}

}  // namespace

// One transfer's hand-over between the worker and the main thread. The worker writes the
// counts and, before its future finishes, the outcome; `sheet` is made and read on the main
// thread only. Progress is coalesced into one pending post.
struct SampleProjectsSheet::Transfer {
  std::stop_source stop;
  std::atomic<std::int64_t> received{0};
  std::atomic<std::int64_t> total{-1};
  std::atomic<bool> posted{false};
  QPointer<SampleProjectsSheet> sheet;
  std::optional<std::string> failure;
  bool cancelled = false;
};

SampleProjectsSheet::SampleProjectsSheet(StudioModel& studio, std::function<void()> startEngine, QWidget* parent,
                                         std::optional<std::vector<SampleChapter>> samples)
    : QDialog(parent),
      studio_(studio),
      startEngine_(std::move(startEngine)),
      samples_(samples ? std::move(*samples) : SampleChapter::all()) {
  setObjectName("sampleProjectsSheet");
  setWindowTitle("Sample Projects");
  setFixedWidth(650);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);
  column->setAlignment(Qt::AlignTop);

  column->addWidget(sheetLabels::heading("Sample Projects", "sampleProjectsHeading", 1.5));
  column->addWidget(sheetLabels::note("Start with a sample, then let Show Walkthrough guide you through its takes, "
                                      "references, and tools. Importing will not start rendering jobs.",
                                      "sampleProjectsIntro", 1.0));

  if (const std::string address = SampleChapter::page(); !address.empty()) {
    auto* page = linkButton("Browse More Samples on the Website", ids::samplesPage);
    connect(page, &QPushButton::clicked, this, [address] {
      VellumbrightAnalytics::record("open_download_dialog", ids::view, ids::samplesPage, "link");
      QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
    });
    auto* pageRow = new QHBoxLayout;
    pageRow->addWidget(page);
    pageRow->addStretch(1);
    column->addLayout(pageRow);
  }

  for (const auto& sample : samples_) {
    auto* row = new QFrame;
    row->setObjectName("sampleRow");
    row->setStyleSheet("#sampleRow { background: palette(alternate-base); border-radius: 8px; }");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(10, 8, 10, 8);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(sheetLabels::heading(QString::fromStdString(sample.title), "sampleTitle", 1.05));
    text->addWidget(sheetLabels::note(QString::fromStdString(sample.detail), "sampleDetail", 0.85));
    line->addLayout(text, 1);
    auto* install = new QPushButton("Download & Import");
    install->setObjectName(ids::downloadAndImport);
    install->setAutoDefault(false);
    auto* zip = linkButton("Download ZIP", ids::downloadZIP);
    line->addWidget(install);
    line->addWidget(zip);
    column->addWidget(row);
    installButtons_.push_back(install);
    zipLinks_.push_back(zip);
    connect(install, &QPushButton::clicked, this, [this, sample] {
      VellumbrightAnalytics::record("open_import_chapter_dialog", ids::view, ids::downloadAndImport, "button");
      this->install(sample);
    });
    connect(zip, &QPushButton::clicked, this, [url = sample.url] {
      VellumbrightAnalytics::record("open_download_dialog", ids::view, ids::downloadZIP, "link");
      QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    });
  }

  startEngineButton_ = new QPushButton("Start Engine");
  startEngineButton_->setObjectName(ids::startEngine);
  startEngineButton_->setAutoDefault(false);
  ProminentButtonStyle::apply(startEngineButton_);
  connect(startEngineButton_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("start_engine", ids::view, ids::startEngine, "button");
    if (startEngine_) startEngine_();
  });
  auto* engineRow = new QHBoxLayout;
  engineRow->addWidget(startEngineButton_);
  engineRow->addStretch(1);
  column->addLayout(engineRow);

  engineNote_ = sheetLabels::text("Importing a sample needs the engine, so start it first. Download ZIP and the "
                                  "samples page work without it.",
                                  "sampleEngineNote", 0.92);
  column->addWidget(engineNote_);

  tourSwitch_ = new QCheckBox("Show Walkthrough after importing");
  tourSwitch_->setObjectName(ids::walkthrough);
  tourSwitch_->setChecked(tourAfterImport_);
  connect(tourSwitch_, &QCheckBox::toggled, this, [this](bool on) {
    tourAfterImport_ = on;
    VellumbrightAnalytics::record("use_walkthrough", ids::view, ids::walkthrough, "toggle", on ? "true" : "false");
  });
  column->addWidget(tourSwitch_);

  statusLine_ = sheetLabels::text("", "sampleStatus", 0.92);
  column->addWidget(statusLine_);

  bar_ = new QProgressBar;
  bar_->setObjectName("sampleProgress");
  bar_->setTextVisible(false);
  column->addWidget(bar_);

  errorLine_ = sheetLabels::error("sampleError", 0.92);
  errorLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(errorLine_);

  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  cancelDownload_ = new QPushButton("Cancel Download");
  cancelDownload_->setObjectName(ids::cancelDownload);
  cancelDownload_->setAutoDefault(false);
  done_ = new QPushButton("Done");
  done_->setObjectName(ids::done);
  done_->setAutoDefault(false);
  bottom->addWidget(cancelDownload_);
  bottom->addWidget(done_);
  column->addLayout(bottom);

  connect(cancelDownload_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("cancel", ids::view, ids::cancelDownload, "button");
    cancelTask();
  });
  connect(done_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("done", ids::view, ids::done, "button");
    accept();
  });
  connect(&studio_, &StudioModel::changed, this, &SampleProjectsSheet::refresh);
  refresh();
}

SampleProjectsSheet::~SampleProjectsSheet() { cancelTask(); }

void SampleProjectsSheet::cancelTask() {
  if (task_) task_->cancel();
  if (transfer_) transfer_->stop.request_stop();
}

void SampleProjectsSheet::done(int result) {
  // Escape and the close button are refused while an install runs; any other way out ends it.
  cancelTask();
  QDialog::done(result);
}

void SampleProjectsSheet::showEvent(QShowEvent* event) {
  setDefault(browsedKey);
  setDefault(onboardingOfferedKey);
  QDialog::showEvent(event);
}

void SampleProjectsSheet::closeEvent(QCloseEvent* event) {
  if (task_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void SampleProjectsSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (done_->isEnabled()) done_->click();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void SampleProjectsSheet::install(const SampleChapter& sample) {
  if (task_) return;
  error_.reset();
  progress_ = 0;
  status_ = "Downloading " + sample.title + "\u2026";
  task_ = std::make_shared<TaskControl>();
  refresh();
  runInstall(sample, task_);
}

QCoro::Task<> SampleProjectsSheet::runInstall(SampleChapter sample, std::shared_ptr<TaskControl> control) {
  QPointer<SampleProjectsSheet> self(this);
  StudioModel& studio = studio_;
  std::optional<SampleDownload> download;
  std::optional<std::string> failure;
  bool cancelled = false;
  bool imported = false;
  try {
    if (!studio.isConnected()) {
      status_ = "Starting the engine for your sample\u2026";
      refresh();
      // An engine already on its way up is left to finish.
      if (!studio.isRunning() && startEngine_) startEngine_();
      auto timers = studio.session().sharedTimers();
      for (int attempt = 0; attempt < engineAttempts; ++attempt) {
        if (control->isCancelled()) throw SampleDownloadFailure(canceledStatus, true);
        if (studio.isConnected()) break;
        auto sleeping = timers->sleep(engineAttemptSeconds, control);
        co_await sleeping;
        if (!self) throw SheetGone{};
        if (!studio.isRunning()) break;
      }
      if (control->isCancelled()) throw SampleDownloadFailure(canceledStatus, true);
      if (!studio.isConnected()) throw SampleDownloadFailure(studio.error().value_or(engineDidNotStart));
    }
    status_ = "Downloading " + sample.title + "\u2026";
    refresh();

    download = SampleDownload::prepare(sample, std::filesystem::temp_directory_path(), platform::Uuid::make());
    auto transfer = std::make_shared<Transfer>();
    transfer->sheet = this;
    transfer_ = transfer;
    auto request = download->request(sample, trustedAuthorities());
    request.progress = [transfer](std::int64_t received, std::int64_t total) {
      transfer->received = received;
      transfer->total = total;
      if (transfer->posted.exchange(true)) return;
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [transfer] {
            transfer->posted = false;
            if (transfer->sheet) transfer->sheet->heard(transfer->received, transfer->total);
          },
          Qt::QueuedConnection);
    };
    std::function<void()> work = [transfer, request] {
      try {
        SampleDownload::fetch(request, transfer->stop.get_token());
      } catch (const SampleDownloadFailure& refused) {
        transfer->failure = refused.what();
        transfer->cancelled = refused.cancelled;
      } catch (const std::exception& refused) {
        transfer->failure = refused.what();
      } catch (...) {
        transfer->failure = SampleDownload::notDownloaded;
      }
    };
    auto future = QtConcurrent::run(QThreadPool::globalInstance(), std::move(work));
    co_await future;
    if (!self) throw SheetGone{};
    transfer_.reset();
    if (transfer->failure) throw SampleDownloadFailure(*transfer->failure, transfer->cancelled);
    if (control->isCancelled()) throw SampleDownloadFailure(canceledStatus, true);

    importing_ = true;
    status_ = "Importing " + sample.title + "\u2026";
    refresh();
    auto importing = studio.library().importChapter(download->file, std::nullopt, std::nullopt);
    co_await importing;
    imported = true;
  } catch (const SheetGone&) {
  } catch (const SampleDownloadFailure& refused) {
    failure = refused.what();
    cancelled = refused.cancelled;
  } catch (const std::exception& refused) {
    failure = refused.what();
  }
  if (download) download->remove();
  if (!self) co_return;
  transfer_.reset();
  if (task_ == control) task_.reset();
  importing_ = false;
  if (imported) {
    status_ = sample.title + " imported.";
    studio.setSampleWalkthroughPending(tourAfterImport_);
    refresh();
    accept();
    co_return;
  }
  if (cancelled || control->isCancelled()) {
    status_ = canceledStatus;
  } else if (failure) {
    error_ = failure;
    status_ = failedStatus;
  }
  refresh();
}

void SampleProjectsSheet::heard(std::int64_t received, std::int64_t total) {
  // Without an announced length the bar stays where it is.
  if (!task_ || importing_ || total < 1) return;
  progress_ = std::min(1.0, static_cast<double>(received) / static_cast<double>(total));
  refresh();
}

void SampleProjectsSheet::refresh() {
  const bool running = task_ != nullptr;
  const bool connected = studio_.isConnected();
  const bool canInstall = !running && !studio_.working() && (connected || startEngine_);
  for (auto* button : installButtons_) button->setEnabled(canInstall);

  startEngineButton_->setVisible(!connected && startEngine_);
  startEngineButton_->setText(studio_.isRunning() ? "Starting Engine\u2026" : "Start Engine");
  startEngineButton_->setEnabled(!studio_.isRunning());
  engineNote_->setVisible(!connected);

  tourSwitch_->setEnabled(!running);
  statusLine_->setText(QString::fromStdString(status_));
  statusLine_->setAccessibleName(QString::fromStdString("Sample project status: " + status_));

  bar_->setVisible(running);
  if (importing_) {
    bar_->setRange(0, 0);
  } else {
    bar_->setRange(0, 1000);
    bar_->setValue(static_cast<int>(progress_ * 1000.0 + 0.5));
  }
  errorLine_->setVisible(error_.has_value());
  errorLine_->setText(QString::fromStdString(error_.value_or("")));

  cancelDownload_->setVisible(running && !importing_);
  done_->setEnabled(!running);
}

}  // namespace vb
