#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Notifications.hpp"

using vb::platform::Notification;
using vb::platform::NotificationCenter;

TEST(NotificationCenter, DeliversByNameInOrderUntilTheTokenEnds) {
  NotificationCenter center;
  std::vector<std::string> heard;
  auto first = center.observe("a", [&](const Notification& n) { heard.push_back("1:" + n.object); });
  NotificationCenter::Token second = center.observe("a", [&](const Notification& n) {
    heard.push_back("2:" + n.object);
    // An observer may post and change observers without deadlocking.
    center.post({"b", "nested"});
  });
  auto other = center.observe("b", [&](const Notification& n) { heard.push_back("b:" + n.object); });
  center.post({"a", "x"});
  EXPECT_EQ(heard, (std::vector<std::string>{"1:x", "2:x", "b:nested"}));

  heard.clear();
  second.reset();
  NotificationCenter::Token moved = std::move(first);
  center.post({"a", "y"});
  EXPECT_EQ(heard, (std::vector<std::string>{"1:y"}));
  moved = NotificationCenter::Token();
  center.post({"a", "z"});
  EXPECT_EQ(heard.size(), 1u);
}
