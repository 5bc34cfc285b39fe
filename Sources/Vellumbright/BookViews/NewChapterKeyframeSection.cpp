/*
 * Shows the form's two keyframe settings as a picker and a checkbox. A user's change goes to the
 * form's setter and is then recorded; the form answers with `changed()`, which runs `refresh` to
 * read both values back and choose the matching footer text. The widgets therefore only mirror the
 * form. `refreshing_` is set during that read-back so the handlers don't mistake it for a user's
 * choice.
 */
#include "Vellumbright/BookViews/NewChapterKeyframeSection.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/FormParts.hpp"
#include "Vellumbright/BookViews/NewChapterForm.hpp"

namespace vb {
namespace {

constexpr const char* view = "new_chapter_sheet";

}  // namespace

NewChapterKeyframeSection::NewChapterKeyframeSection(NewChapterForm& form, QWidget* parent)
    : QWidget(parent), form_(form) {
  setObjectName("keyframeSection");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* fields = new QFormLayout;
  fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  mode_ = formParts::valuePicker("c_6988d7a5a7124814",
                                 {{"Opening frame", "single"}, {"First and last frames", "firstLast"}});
  fields->addRow("Keyframes per take", mode_);
  column->addLayout(fields);
  chain_ = new QCheckBox("Chain takes within a scene");
  chain_->setObjectName("c_38147fec8c80d808");
  column->addWidget(chain_);
  // Left out of this column: the sheet fetches it through `footer()` and sets it below the
  // section's box.
  footer_ = formParts::caption("", "keyframesFooter");

  connect(mode_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (refreshing_ || index < 0) return;
    const std::string mode = formParts::chosenValue(mode_);
    form_.setFrameMode(mode);
    VellumbrightAnalytics::changed("change_rendering_approach", view, "c_6988d7a5a7124814", "picker", mode);
  });
  connect(chain_, &QCheckBox::toggled, this, [this](bool on) {
    if (refreshing_) return;
    form_.setChainFrames(on);
    VellumbrightAnalytics::changed("change_rendering_approach", view, "c_38147fec8c80d808", "toggle",
                                   on ? "true" : "false");
  });
  connect(&form_, &NewChapterForm::changed, this, &NewChapterKeyframeSection::refresh);
  // The form may have no change to announce yet, so the first values and the footer text are
  // filled in here.
  refresh();
}

void NewChapterKeyframeSection::refresh() {
  refreshing_ = true;
  const bool firstLast = form_.frameMode() == "firstLast";
  formParts::selectValue(mode_, form_.frameMode());
  {
    // Blocking the checkbox keeps `toggled` from being sent at all, to this section's handler or
    // to another listener.
    const QSignalBlocker quiet(chain_);
    chain_->setChecked(form_.chainFrames());
  }
  chain_->setEnabled(firstLast);
  footer_->setText(firstLast
                       ? "Each take gets an opening and a closing keyframe, and renderers that support it end the "
                         "video on the closing frame. Storyboards then hold up to 4 takes (8 frames). With chaining, "
                         "a take opens on the previous take\u2019s closing frame; chaining never crosses a scene "
                         "change. Any scene or take can switch modes later."
                       : "Each take gets one opening keyframe. Any scene or take can switch to first and last frames "
                         "later. Scenes are always detected so the timeline and takes show them.");
  refreshing_ = false;
}

}  // namespace vb
