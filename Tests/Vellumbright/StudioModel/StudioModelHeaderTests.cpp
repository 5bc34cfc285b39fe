// The studio model's header next to the core's records of the same subjects: it declares no
// stand-ins of its own that would collide with them, and brings no JSON parser with it.
#include "Vellumbright/StudioModel/StudioModel.hpp"

#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/ChapterAssets.hpp"

#include <type_traits>

#include <gtest/gtest.h>

namespace vb {
namespace {

TEST(StudioModelHeader, LivesBesideTheCoreRecordsItWillShow) {
  // Had the model kept `using NativeSceneMap = Document;` or `using NativeAsset = Document;`,
  // this file would not compile.
  static_assert(std::is_class_v<NativeSceneMap>);
  static_assert(std::is_class_v<NativeAsset>);
  static_assert(std::is_base_of_v<QObject, StudioModel>);
  static_assert(std::is_base_of_v<QObject, SessionController>);
#ifdef INCLUDE_NLOHMANN_JSON_HPP_
  ADD_FAILURE() << "a header included here brought in the whole JSON library";
#endif
  SUCCEED();
}

}  // namespace
}  // namespace vb
