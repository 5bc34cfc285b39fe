#include "VellumbrightCore/Storyboards/NativeStyleReference.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

std::vector<NativeStyleReference> NativeStyleReference::styles(const Document& references, const Resolve& resolve) {
  std::vector<NativeStyleReference> styles;
  if (!references.is_array()) return styles;
  for (const Document& entry : references) {
    const std::string* kind = fields::textRef(entry, "kind");
    const auto id = fields::text(entry, "id");
    if (!kind || *kind != "style" || !id) continue;
    NativeStyleReference style;
    style.id = *id;
    style.name = fields::text(entry, "name").value_or("Style");
    if (const auto name = fields::text(entry, "file"); name && resolve) style.file = resolve(*name);
    styles.push_back(std::move(style));
  }
  return styles;
}

}  // namespace vb
