/*
 * Keeps the map from a toolbar sheet to the factory that makes it, and announces changes so that
 * menus can enable or disable their items. The shared registry is filled on first use, before
 * anyone can see it.
 */
#include "Vellumbright/RenderViews/TakeToolbarSheets.hpp"

#include <QDialog>

#include "Vellumbright/RenderViews/CastFilterSheet.hpp"
#include "Vellumbright/RenderViews/TakeToolSheet.hpp"
#include "Vellumbright/RenderViews/TakeTrashSheet.hpp"

namespace vb {

TakeSheetRegistry& TakeSheetRegistry::shared() {
  // Allocated once and never deleted, so it stays usable until the process ends, whatever the
  // order of static destruction.
  static TakeSheetRegistry* const registry = [] {
    auto* made = new TakeSheetRegistry;
    TakeTrashSheet::registerIn(*made);
    TakeToolSheet::registerIn(*made);
    CastFilterSheet::registerIn(*made);
    return made;
  }();
  return *registry;
}

void TakeSheetRegistry::add(TakeToolbarSheet sheet, TakeSheetFactory factory) {
  // An empty factory counts as a removal, so has() never reports a sheet that make() could not
  // call.
  if (!factory) {
    remove(sheet);
    return;
  }
  factories_[sheet] = std::move(factory);
  emit changed();
}

void TakeSheetRegistry::remove(TakeToolbarSheet sheet) {
  if (factories_.erase(sheet) > 0) emit changed();
}

QDialog* TakeSheetRegistry::make(TakeToolbarSheet sheet, const TakeSheetInput& input, QWidget* parent) const {
  const auto found = factories_.find(sheet);
  if (found == factories_.end()) return nullptr;
  return found->second(input, parent);
}

}  // namespace vb
