#pragma once
// Previous and next take navigation that a host hands to a take editor (the keyframe editor,
// the take audio editor): the editor shows `position` beside its two take buttons, enables them
// by `hasPrevious` and `hasNext`, and runs `previous` or `next` when they are pressed. The host
// owns the moving; the editor only asks.
#include <functional>
#include <string>

namespace vb {

struct KeyframeTakeNavigation {
  std::string position;  // "Take 12 of 60"; empty when the host cannot place the take
  bool hasPrevious = false;
  bool hasNext = false;
  std::function<void()> previous;
  std::function<void()> next;

  // Whether an editor would show anything different: the actions are the host's and stay put.
  bool sameShownAs(const KeyframeTakeNavigation& other) const {
    return position == other.position && hasPrevious == other.hasPrevious && hasNext == other.hasNext;
  }
};

}  // namespace vb
