#pragma once
// The thin sunken line that separates the parts of a view.
class QFrame;

namespace vb {

// A horizontal divider named `name` (for tests and the look of one place).
QFrame* horizontalDivider(const char* name = "");

}  // namespace vb
