#pragma once
// The labels the small book sheets share: every one shows library or typed text, so all are plain text.
#include <QString>

class QLabel;

namespace vb::sheetLabels {

// Wrapped plain text at `scale` times the standard size.
QLabel* text(const QString& text, const char* name, double scale);
// The sheet's title, semibold.
QLabel* heading(const QString& text, const char* name, double scale);
// A line in the secondary colour.
QLabel* note(const QString& text, const char* name, double scale);
// The red line that shows a refusal; empty until one comes.
QLabel* error(const char* name, double scale);

}  // namespace vb::sheetLabels
