#pragma once
// How a take is framed. Kept in a header of its own so that plain records (take framing,
// timeline values) can name it without pulling in the scene map and its JSON reading.

namespace vb {

// Stored as its raw value text: "single" (an opening keyframe only) or "firstLast"
// (opening and closing keyframes). The order of the cases is the order of all cases.
enum class NativeFrameMode { single, firstLast };

}  // namespace vb
