#include "Vellumbright/Shared/LinkText.hpp"

#include <algorithm>

#include <QDesktopServices>
#include <QLabel>
#include <QUrl>

#include "Platform/Text.hpp"

namespace vb {
namespace {

const char* const handledProperty = "vbLinkTextHandled";

// An address starts with its scheme, not inside a word, and runs to the next space or markup
// character; closing punctuation is trimmed off afterwards, as a reader would.
const platform::Regex& addresses() {
  static const platform::Regex pattern(R"((?<![\p{L}\p{N}_])https?://[^\s<>"'`]+)", platform::Regex::caseInsensitive);
  return pattern;
}

// The address without the sentence's punctuation after it; a closing bracket stays when the
// address opened one (as in a wiki page name).
std::string trimmed(std::string address) {
  while (!address.empty()) {
    const char last = address.back();
    if (last == '.' || last == ',' || last == ';' || last == ':' || last == '!' || last == '?') {
      address.pop_back();
      continue;
    }
    const auto closes = [&](char open) {
      return std::count(address.begin(), address.end(), open) < std::count(address.begin(), address.end(), last);
    };
    if ((last == ')' && closes('(')) || (last == ']' && closes('['))) {
      address.pop_back();
      continue;
    }
    break;
  }
  return address;
}

QString escaped(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())).toHtmlEscaped(); }

}  // namespace

std::optional<QString> linkedHtml(const std::string& message) {
  QString html;
  std::size_t written = 0;
  bool linked = false;
  for (const auto& match : addresses().matches(message)) {
    const std::string address = trimmed(match.text);
    const auto colon = address.find("://");
    if (colon == std::string::npos || colon + 3 >= address.size()) continue;
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) continue;
    html += escaped(std::string_view(message).substr(written, match.start - written));
    html += "<a href=\"" + escaped(address) + "\">" + escaped(address) + "</a>";
    written = match.start + address.size();
    linked = true;
  }
  if (!linked) return std::nullopt;
  html += escaped(std::string_view(message).substr(written));
  // Line breaks and runs of spaces show as they were written.
  return "<span style=\"white-space: pre-wrap\">" + html + "</span>";
}

void linkText(QLabel* label, const std::string& message) {
  // Links open only through the desktop's opener, and only web addresses.
  label->setOpenExternalLinks(false);
  if (!label->property(handledProperty).toBool()) {
    label->setProperty(handledProperty, true);
    QObject::connect(label, &QLabel::linkActivated, label, [](const QString& link) {
      const QUrl url(link, QUrl::StrictMode);
      const QString scheme = url.scheme().toLower();
      if (url.isValid() && (scheme == "http" || scheme == "https")) QDesktopServices::openUrl(url);
    });
  }
  Qt::TextInteractionFlags flags = label->textInteractionFlags();
  const Qt::TextInteractionFlags linkFlags = Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard;
  if (const auto html = linkedHtml(message)) {
    label->setTextFormat(Qt::RichText);
    label->setText(*html);
    flags |= linkFlags;
  } else {
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(message));
    flags &= ~linkFlags;
  }
  label->setTextInteractionFlags(flags);
}

}  // namespace vb
