#pragma once
// Waiting in tests for a state another thread brings about: poll with a
// deadline instead of sleeping a guessed time.
#include <chrono>
#include <thread>

namespace vostrek::testing {

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vostrek::testing
