#pragma once
// The finished renders of one take, newest first: any of them can be played by the host, and
// the render the timeline uses can be pinned or left to follow the newest. The panel reloads
// when it is pointed at another take and after every stored choice (the studio's render choice
// revision). Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QWidget>

#include <QCoro/QCoroTask>

#include "VellumbrightCore/Library/NativeTimeline.hpp"

class QLabel;
class QVBoxLayout;

namespace vb {

class NativeEngine;
class StudioModel;

class TakeRendersPanel : public QWidget {
  Q_OBJECT
 public:
  using Play = std::function<void(const NativeTimelineVersion&)>;
  // Reads a take's renders on the engine's worker; tests hold it to make a load slow.
  using Read = std::function<NativeTakeRenders(NativeEngine&, const std::string& chapterID, const std::string& takeID)>;

  static constexpr const char* playID = "c_c773a094ef6a2227";
  static constexpr const char* makePrimaryID = "c_1c12cd79c1a9ff5a";
  static constexpr const char* useLatestID = "c_137de0cce16a53da";

  TakeRendersPanel(StudioModel& studio, std::string takeID, std::optional<std::string> playingID, Play play,
                   QWidget* parent = nullptr, Read read = {});

  // Points the panel at another take; its renders load anew.
  void setTakeID(std::string takeID);
  void setPlayingID(std::optional<std::string> playingID);

  const std::string& takeID() const { return takeID_; }
  const std::optional<NativeTakeRenders>& renders() const { return renders_; }
  const std::optional<std::string>& error() const { return error_; }
  bool working() const { return working_; }
  // The key the current load belongs to: the take id, a hyphen and the render choice revision.
  std::string loadKey() const;
  // How many loads have started, for tests that count reloads.
  int loads() const { return loads_; }

  QCoro::Task<> load();
  // Saves a choice: a render id pins it, none follows the newest.
  void choose(std::optional<std::string> renderID);

  // A row's date line: "YYYY-MM-DDTHH:MM:SS" with "Z" or "±hh:mm" in the abbreviated date and
  // short time of `locale` (empty: the user's); any other text verbatim.
  static std::string date(const std::string& text, const std::string& locale = {}, const std::string& timeZone = {});

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> runChoice(std::optional<std::string> renderID);
  void keyMayHaveChanged();
  void refresh();
  QWidget* row(const NativeTimelineVersion& render, std::size_t number, const NativeTakeRenders& renders);

  StudioModel& studio_;
  std::string takeID_;
  std::optional<std::string> playingID_;
  Play play_;
  Read read_;
  std::optional<NativeTakeRenders> renders_;
  std::optional<std::string> error_;
  bool working_ = false;
  // The key of the last load started; a load finishing under another key is dropped.
  std::optional<std::string> loadedKey_;
  int loads_ = 0;

  QVBoxLayout* content_ = nullptr;
  QLabel* errorLabel_ = nullptr;
};

}  // namespace vb
