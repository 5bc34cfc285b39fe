#pragma once
// The small panel a form puts beside a choice whose provider key, or the DezeZeriv sign-in, is
// missing: it names what is missing and the way to get it, and goes away once the credential is
// saved. It checks the keyring when it is first shown, whenever a window of the app takes the
// focus and on every keys-changed notice; changing the account alone does not check again, so a
// form that switches models does not read the keyring on every switch. Main thread only.
#include <string>

#include <QWidget>

#include "Vellumbright/DesktopSettings/DezeZerivSignIn.hpp"

class QLabel;

namespace vb {

class KeysChanged;

class MissingKeyNotice : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* view = "missing_key_notice";
  static constexpr const char* linkID = "c_4dacd1be472bf40c";
  static constexpr const char* settingsLinkText = "Open Settings \u2192 Connections";

  // `account`: a provider id of the key catalogue, or the DezeZeriv account; `feature`: the
  // feature's name as the user sees it, which starts the sentence. `signIn` runs the embedded
  // DezeZeriv sign-in.
  MissingKeyNotice(std::string account, std::string feature, DezeZerivSignIn::Services signIn = {},
                   QWidget* parent = nullptr);
  ~MissingKeyNotice() override;

  const std::string& account() const { return account_; }
  void setAccount(std::string account);
  void setFeature(std::string feature);
  // The keyring held the credential at the last check (true before the first).
  bool saved() const { return saved_; }
  // A panel is on screen.
  bool showing() const;

  // "Finding the dialog needs an OpenAI API key": "an" only before a capital vowel.
  static std::string keyLine(const std::string& feature, const std::string& providerName);

  // Reads the keyring again for the account.
  void refresh();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void redraw();
  void openLink(const QString& address);

  std::string account_;
  std::string feature_;
  bool saved_ = true;
  bool shownOnce_ = false;
  DezeZerivSignIn::Services signInServices_;

  KeysChanged* keysChanged_;
  QWidget* panel_;
  QLabel* symbol_;
  QLabel* line_;
  QWidget* keyRows_;
  QLabel* steps_;
  QLabel* link_;
  QLabel* settings_;
  DezeZerivSignIn* signIn_ = nullptr;
};

}  // namespace vb
