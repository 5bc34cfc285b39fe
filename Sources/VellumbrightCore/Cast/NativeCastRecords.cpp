#include "VellumbrightCore/Cast/NativeCastRecords.hpp"

namespace vb {

const std::vector<NativeSheetLayout>& NativeSheetLayout::allCases() {
  static const std::vector<NativeSheetLayout> cases{eightViews, threeViews};
  return cases;
}

std::optional<NativeSheetLayout> NativeSheetLayout::from(std::string_view rawValue) {
  if (rawValue == "4x2") return NativeSheetLayout(eightViews);
  if (rawValue == "3x1") return NativeSheetLayout(threeViews);
  return std::nullopt;
}

std::string_view NativeSheetLayout::title() const {
  return value == threeViews ? "3 Views (3 \u00D7 1)" : "8 Views (4 \u00D7 2)";
}

std::string_view NativeSheetLayout::detail() const {
  return value == threeViews
             ? "The face, the outfit from the front and the outfit from the back."
             : "Full body from the front, side, back and three-quarter, three face portraits and an action pose.";
}

std::string_view rawValue(NativeCharacterLikeness likeness) {
  switch (likeness) {
    case NativeCharacterLikeness::same:
      return "same";
    case NativeCharacterLikeness::related:
      return "related";
    case NativeCharacterLikeness::new_:
      break;
  }
  return "new";
}

std::optional<NativeCharacterLikeness> likenessFrom(std::string_view rawValue) {
  if (rawValue == "same") return NativeCharacterLikeness::same;
  if (rawValue == "related") return NativeCharacterLikeness::related;
  if (rawValue == "new") return NativeCharacterLikeness::new_;
  return std::nullopt;
}

const std::vector<NativeCharacterLikeness>& likenessCases() {
  static const std::vector<NativeCharacterLikeness> cases = {NativeCharacterLikeness::same,
                                                             NativeCharacterLikeness::related,
                                                             NativeCharacterLikeness::new_};
  return cases;
}

std::string_view title(NativeCharacterLikeness likeness) {
  switch (likeness) {
    case NativeCharacterLikeness::same:
      return "Same face";
    case NativeCharacterLikeness::related:
      return "Related face";
    case NativeCharacterLikeness::new_:
      break;
  }
  return "Not related";
}

std::string_view likenessDetail(NativeCharacterLikeness likeness) {
  switch (likeness) {
    case NativeCharacterLikeness::same:
      return "The same person changed, such as a new outfit or a scar. Their sheet is edited, keeping the face.";
    case NativeCharacterLikeness::related:
      return "A resemblance, such as an older self or a sibling. Their sheet is edited, and the face changes only as "
             "described.";
    case NativeCharacterLikeness::new_:
      break;
  }
  return "A different look altogether. Their pictures are not used; only the description is.";
}

std::string NativeSheetCounter::label(const std::string& name) const {
  const std::int64_t remaining = total - position;
  std::string text = title + " " + std::to_string(position) + " of " + std::to_string(total);
  text += remaining >= 1 ? " \u00B7 " + std::to_string(remaining) + " more to go" : std::string(" \u00B7 last one");
  return text + ": " + name;
}

std::string NativeSheetCounter::done(const std::string& name) const {
  const std::int64_t remaining = total - finished;
  if (remaining <= 0) return name + " done \u00B7 all " + std::to_string(total) + " finished.";
  return name + " done \u00B7 " + std::to_string(remaining) + " more to go\u2026";
}

std::optional<std::string> NativeSheetCounter::notStarted() const {
  const std::int64_t remaining = total - finished;
  if (remaining <= 0) return std::nullopt;
  return std::to_string(remaining) + " not rendered (stopped).";
}

}  // namespace vb
