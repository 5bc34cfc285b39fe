#pragma once
// The settings window's "Connections" tab: the API keys of the outside services, kept in the
// credential vault. The user chooses a service, pastes its key, saves or removes it, and sees
// whether one is saved and how to get one; DezeZeriv shows its sign-in rows instead of a key.
// Saving writes the vault and nothing else: no provider is called. Main thread only (the vault
// answers from memory once it is loaded).
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

#include "Vellumbright/DesktopSettings/DezeZerivSignIn.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vb {

class KeysChanged;

class NativeConnections : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* view = "native_connections";
  static constexpr const char* serviceID = "c_19707a00a53c077d";
  static constexpr const char* keyID = "c_3576f078eae3a90f";
  static constexpr const char* saveID = "c_432f7f187f2c09cc";
  static constexpr const char* removeID = "c_5dcb6c3c72f5089c";
  static constexpr const char* linkID = "c_7ffda7ca47161a0";
  static constexpr const char* exportID = "c_b4eafab6fa7ff6ce";
  static constexpr const char* importID = "c_a978d22be200993";

  static constexpr const char* savedLine = "Saved securely.";
  static constexpr const char* removedLine = "Credential removed.";
  static constexpr const char* dezeZerivHeading = "API sign-in \u00b7 Seedance 2.5 (API) and other API models";

  struct Service {
    const char* label;
    const char* id;  // also the vault account of its key
  };
  // The "Service" picker's entries, in order.
  static const std::vector<Service>& services();
  // "How to get a(n) <name> key": "an" only before a capital vowel.
  static std::string heading(const std::string& name);

  // Makes this tab the settings window's "Connections" tab.
  static void install();

  // `signIn`: where the DezeZeriv sign-in row runs its requests.
  explicit NativeConnections(DezeZerivSignIn::Services signIn = {}, QWidget* parent = nullptr);

  const std::string& provider() const { return provider_; }
  bool hasSavedCredential() const { return hasSavedCredential_; }
  const std::string& message() const { return message_; }

  // Reads whether the vault holds a key for the chosen service; a vault that cannot be read
  // counts as none, and its error becomes the message.
  void refreshCredentialStatus();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void chooseService(int index);
  void save();
  void remove();
  void openLink(const QString& address);
  void update();

  std::string provider_ = "xai";
  std::string message_;
  bool hasSavedCredential_ = false;

  KeysChanged* keysChanged_;
  QComboBox* service_;
  QWidget* keyRows_;
  QWidget* dezeZerivRows_;
  DezeZerivSignIn* dezeZerivSignIn_;
  QLineEdit* key_;
  QPushButton* save_;
  QPushButton* remove_;
  QLabel* messageLine_;
  QWidget* instructions_;
  QLabel* statusIcon_;
  QLabel* statusText_;
  QLabel* heading_;
  QLabel* steps_;
  QLabel* link_;
};

}  // namespace vb
