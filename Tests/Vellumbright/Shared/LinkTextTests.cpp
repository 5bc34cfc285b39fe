#include "Vellumbright/Shared/LinkText.hpp"

#include <QDesktopServices>
#include <QLabel>
#include <QTextBlock>
#include <QTextDocument>
#include <QUrl>

#include <gtest/gtest.h>

#include "../StudioTestSupport.hpp"

namespace vb {
namespace {

// What the desktop's opener was handed; installed as the handler of web addresses.
class Opener : public QObject {
  Q_OBJECT
 public:
  Opener() {
    QDesktopServices::setUrlHandler("http", this, "open");
    QDesktopServices::setUrlHandler("https", this, "open");
    QDesktopServices::setUrlHandler("file", this, "open");
  }
  ~Opener() override {
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("file");
  }
  std::vector<QString> opened;
 public slots:
  void open(const QUrl& url) { opened.push_back(url.toString()); }
};

// The text a reader sees, and each linked run with its address.
struct Shown {
  QString text;
  std::vector<std::pair<QString, QString>> links;  // (shown text, address)
};

Shown shown(const QLabel& label) {
  Shown result;
  QTextDocument document;
  if (label.textFormat() == Qt::RichText) {
    document.setHtml(label.text());
  } else {
    document.setPlainText(label.text());
  }
  result.text = document.toPlainText();
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto run = block.begin(); !run.atEnd(); ++run) {
      const QTextFragment fragment = run.fragment();
      if (fragment.charFormat().isAnchor()) result.links.emplace_back(fragment.text(), fragment.charFormat().anchorHref());
    }
  }
  return result;
}

TEST(LinkText, AMessageWithoutAddressesShowsUnchanged) {
  QLabel label;
  for (const std::string message : {"Choose an empty folder so existing files cannot be overwritten.",
                                    "Start the engine before removing servers so unfinished jobs can be checked.",
                                    "<b>x</b> & <i>y</i>", "Call ftp://files.example.org or www.example.org", ""}) {
    SCOPED_TRACE(message);
    linkText(&label, message);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_EQ(label.text().toStdString(), message);
    EXPECT_FALSE(linkedHtml(message));
  }
}

TEST(LinkText, EveryWebAddressIsALinkAndNothingElse) {
  struct Case {
    std::string message;
    QString text;
    std::vector<std::pair<QString, QString>> links;
  };
  const std::vector<Case> cases{
      {"Get a key at https://platform.example.com/keys and paste it, or read http://docs.example.org/a?b=1&c=2 first.",
       "Get a key at https://platform.example.com/keys and paste it, or read http://docs.example.org/a?b=1&c=2 first.",
       {{"https://platform.example.com/keys", "https://platform.example.com/keys"},
        {"http://docs.example.org/a?b=1&c=2", "http://docs.example.org/a?b=1&c=2"}}},
      // The sentence's full stop and a closing bracket are not part of the address.
      {"See https://example.org/x.", "See https://example.org/x.", {{"https://example.org/x", "https://example.org/x"}}},
      {"(details: https://example.org/wiki/Foo_(bar))", "(details: https://example.org/wiki/Foo_(bar))",
       {{"https://example.org/wiki/Foo_(bar)", "https://example.org/wiki/Foo_(bar)"}}},
      // Markup in the message stays text, also next to a link.
      {"<b>x</b> at HTTPS://Example.org/<script>", "<b>x</b> at HTTPS://Example.org/<script>",
       {{"HTTPS://Example.org/", "HTTPS://Example.org/"}}},
      {"Two lines:\nhttps://a.example  and  spaces", "Two lines:\nhttps://a.example  and  spaces",
       {{"https://a.example", "https://a.example"}}},
      {"Übersicht: https://例え.jp/パス", "Übersicht: https://例え.jp/パス", {{"https://例え.jp/パス", "https://例え.jp/パス"}}},
  };
  QLabel label;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.message);
    linkText(&label, item.message);
    EXPECT_EQ(label.textFormat(), Qt::RichText);
    EXPECT_FALSE(label.openExternalLinks());
    const Shown seen = shown(label);
    EXPECT_EQ(seen.text, item.text);
    EXPECT_EQ(seen.links, item.links);
  }
  // A message without addresses after one with them shows as plain text again.
  linkText(&label, "<b>x</b>");
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  EXPECT_EQ(label.text(), "<b>x</b>");
  EXPECT_FALSE(label.textInteractionFlags() & Qt::LinksAccessibleByMouse);
}

TEST(LinkText, AClickOpensTheAddressThroughTheDesktopOnlyOnce) {
  Opener opener;
  QLabel label;
  label.setTextInteractionFlags(Qt::TextSelectableByMouse);
  linkText(&label, "Open https://example.org/x now.");
  linkText(&label, "Open https://example.org/x now.");  // set again: still one handler
  EXPECT_TRUE(label.textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(label.textInteractionFlags() & Qt::LinksAccessibleByMouse);
  emit label.linkActivated("https://example.org/x");
  EXPECT_EQ(opener.opened, std::vector<QString>{"https://example.org/x"});
  // Only web addresses are ever handed on.
  emit label.linkActivated("file:///etc/passwd");
  EXPECT_EQ(opener.opened.size(), 1u);
}

}  // namespace
}  // namespace vb

#include "LinkTextTests.moc"
