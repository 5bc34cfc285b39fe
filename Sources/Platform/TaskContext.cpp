/*
 * Keeps one snapshot per thread; a scope moves its own in and, when it ends, puts the earlier one
 * back.
 */
#include "Platform/TaskContext.hpp"

namespace vb {

namespace {
thread_local TaskContext boundContext;
}

TaskContext TaskContext::current() { return boundContext; }

TaskContext::Scope::Scope(TaskContext context) : previous_(std::move(boundContext.slots_)) {
  boundContext = std::move(context);
}

TaskContext::Scope::~Scope() { boundContext = TaskContext(std::move(previous_)); }

}  // namespace vb
