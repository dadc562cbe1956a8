#pragma once
// A stand-in for the desktop host's report endpoint, on its own thread: it
// records every request it receives byte for byte and answers it, or holds
// the connection open without a word.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vostrek::telemetry::testing {

class EndpointStandIn {
 public:
  enum class Mode { answer, silent };

  explicit EndpointStandIn(Mode mode = Mode::answer);
  ~EndpointStandIn();
  EndpointStandIn(const EndpointStandIn&) = delete;
  EndpointStandIn& operator=(const EndpointStandIn&) = delete;

  std::uint16_t port() const;
  // Whole requests (head and Content-Length body) received so far.
  std::vector<std::string> requests() const;
  // Waits up to `limit` for `count` requests.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vostrek::telemetry::testing
