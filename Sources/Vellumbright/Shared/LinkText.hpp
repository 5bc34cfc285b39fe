#pragma once
// Error and status lines whose web addresses can be clicked. A message is shown as text, never
// as markup; only its http and https addresses become links, and a click hands the address to
// the desktop's opener. The caller sets the line's size and colour.
#include <optional>
#include <string>

#include <QString>

class QLabel;

namespace vb {

// The message as escaped rich text with each http or https address as a link; none when the
// message holds no such address (it then shows unchanged, as plain text).
std::optional<QString> linkedHtml(const std::string& message);

// Shows `message` in `label` with its addresses as links. Can be called again for every new
// message; the label keeps its font, palette and size.
void linkText(QLabel* label, const std::string& message);

}  // namespace vb
