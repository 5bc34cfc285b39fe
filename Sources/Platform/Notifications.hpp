#pragma once
// An in-process notification centre: features post named notifications, the apps observe them
// (the app hops to its main thread itself). Observers run on the posting thread, in the order
// they were added.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vb::platform {

struct Notification {
  std::string name;
  std::string object;  // for example the message a sign-in prompt shows
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;

  // Removes its observer when destroyed (or on reset()).
  class Token {
   public:
    Token() = default;
    Token(Token&&) noexcept = default;
    Token& operator=(Token&&) noexcept;
    ~Token() { reset(); }
    void reset();

   private:
    friend class NotificationCenter;
    Token(NotificationCenter* center, uint64_t id) : center_(center), id_(id) {}
    NotificationCenter* center_ = nullptr;
    uint64_t id_ = 0;
  };

  // The process-wide centre.
  static NotificationCenter& defaultCenter();

  [[nodiscard]] Token observe(std::string name, Observer observer);
  void post(const Notification& notification);

 private:
  struct Entry {
    uint64_t id;
    std::string name;
    std::shared_ptr<Observer> observer;
  };
  void remove(uint64_t id);
  std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace vb::platform
