#pragma once
// Values that travel with the current task (the retry base wait, the metering context): one
// immutable snapshot per thread, with one value per slot type. A `TaskContext::Scope` binds a
// copy with one slot replaced for as long as it lives; work handed to another thread goes
// through `vb::spawn` (or `TaskContext::carry` for pools and wrappers), which takes the snapshot
// along, so every thread sees the values of the task that started the work and a pool thread
// never keeps one task's values for the next.
//
// A slot type is any copyable type whose default-constructed value is the slot's default:
//   struct RetryDelay { double seconds = 5.0; };
//   vb::TaskContext::Scope scope(RetryDelay{0.5});
//   double d = vb::TaskContext::get<RetryDelay>().seconds;
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <utility>

namespace vb {

class TaskContext {
 public:
  // The empty snapshot: every slot reads as its default.
  TaskContext() = default;

  // The snapshot bound on the calling thread.
  static TaskContext current();

  // The calling thread's value of slot T, or T's default when unbound.
  template <class T>
  static T get() {
    return current().value<T>();
  }

  template <class T>
  T value() const {
    if (slots_) {
      auto found = slots_->find(std::type_index(typeid(T)));
      if (found != slots_->end()) return *static_cast<const T*>(found->second.get());
    }
    return T{};
  }

  template <class T>
  bool has() const {
    return slots_ && slots_->count(std::type_index(typeid(T))) > 0;
  }

  // A copy of this snapshot with slot T replaced.
  template <class T>
  TaskContext with(T value) const {
    auto replaced = slots_ ? std::make_shared<Slots>(*slots_) : std::make_shared<Slots>();
    (*replaced)[std::type_index(typeid(T))] = std::make_shared<const T>(std::move(value));
    TaskContext copy;
    copy.slots_ = std::move(replaced);
    return copy;
  }

  // Binds a snapshot on the calling thread until the scope ends, then restores the one before.
  // Scopes nest; they must end in the reverse order of their creation, on the same thread.
  class Scope {
   public:
    explicit Scope(TaskContext context);
    template <class T>
      requires(!std::same_as<std::decay_t<T>, TaskContext>)
    explicit Scope(T value) : Scope(current().with(std::move(value))) {}
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<const std::map<std::type_index, std::shared_ptr<const void>>> previous_;
  };

  // Wraps `work` so that it runs under this snapshot on whichever thread calls it. Pools and the
  // apps' QtConcurrent wrappers hand work over through this.
  template <class F>
  auto carry(F&& work) const {
    return Carried<std::decay_t<F>>{slots_, std::forward<F>(work)};
  }

 private:
  using Slots = std::map<std::type_index, std::shared_ptr<const void>>;
  std::shared_ptr<const Slots> slots_;

  explicit TaskContext(std::shared_ptr<const Slots> bound) : slots_(std::move(bound)) {}

  template <class F>
  struct Carried {
    std::shared_ptr<const Slots> bound;
    F work;
    template <class... A>
      requires std::invocable<F&, A...>
    decltype(auto) operator()(A&&... args) {
      Scope scope{TaskContext(bound)};
      return std::invoke(work, std::forward<A>(args)...);
    }
  };
};

// Starts a thread that runs `work` under the calling thread's current snapshot. `work` may take
// a std::stop_token first, as with std::jthread.
template <class F, class... A>
std::jthread spawn(F&& work, A&&... args) {
  return std::jthread(TaskContext::current().carry(std::forward<F>(work)), std::forward<A>(args)...);
}

}  // namespace vb
