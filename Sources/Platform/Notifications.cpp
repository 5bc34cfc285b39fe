#include "Platform/Notifications.hpp"

#include <algorithm>

namespace vb::platform {

NotificationCenter::Token& NotificationCenter::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    reset();
    center_ = other.center_;
    id_ = other.id_;
    other.center_ = nullptr;
  }
  return *this;
}

void NotificationCenter::Token::reset() {
  if (center_) center_->remove(id_);
  center_ = nullptr;
}

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::observe(std::string name, Observer observer) {
  std::lock_guard lock(mutex_);
  uint64_t id = nextId_++;
  entries_.push_back({id, std::move(name), std::make_shared<Observer>(std::move(observer))});
  return Token(this, id);
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.name == notification.name) matching.push_back(entry.observer);
    }
  }
  // Called without the lock, so an observer may post or add and remove observers.
  for (const auto& observer : matching) (*observer)(notification);
}

void NotificationCenter::remove(uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; }),
                 entries_.end());
}

}  // namespace vb::platform
