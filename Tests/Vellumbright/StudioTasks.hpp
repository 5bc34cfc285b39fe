#pragma once
// Runs a studio action (a QCoro task) to its end, handling events meanwhile, and keeps its value
// or the sentence of its failure.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <QCoro/QCoroTask>

#include "StudioTestSupport.hpp"

// In a namespace of its own: the cost tests' support has a `finish` of another shape.

namespace vb::test::tasks {

template <class T>
using Kept = std::conditional_t<std::is_void_v<T>, bool, T>;

template <class T>
struct Outcome {
  std::optional<Kept<T>> value;
  std::optional<std::string> failure;
  bool done = false;
};

template <class T>
QCoro::Task<> collect(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value = true;
    } else {
      auto value = co_await std::move(task);
      out->value = std::move(value);
    }
  } catch (const std::exception& error) {
    out->failure = error.what();
  }
  out->done = true;
}

template <class T>
Outcome<T> finish(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  collect(std::move(task), out);
  EXPECT_TRUE(eventually([&] { return out->done; }));
  return *out;
}

}  // namespace vb::test::tasks
