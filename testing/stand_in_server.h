#pragma once
// A stand-in for an outside HTTP service, on its own thread and a loopback
// port: it reads each request in full, records it (raw bytes and parsed),
// and writes the raw bytes its script returns, then closes the connection
// or holds it open without a word. Replies are bytes, not records, so a
// test can answer anything a broken service might.
//
//   testing::StandInServer service([](const testing::RecordedRequest& request) {
//     return testing::ScriptedReply::answer(200, "OK", R"({"ok":true})", {{"Content-Type", "application/json"}});
//   });
//   ... call service.url("/v1/things") ...
//   auto seen = service.wait_for(1, std::chrono::seconds(2));
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrek::testing {

struct RecordedRequest {
  using Clock = std::chrono::steady_clock;

  std::string raw;  // head and Content-Length body, byte for byte
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Clock::time_point arrived;                  // when the whole request was read
  std::optional<Clock::time_point> answered;  // when the reply was written; none while it waits or holds

  // The first header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  std::string bytes;
  bool hold = false;  // keep the connection open after the bytes, until the server stops
  // Waited out before the bytes are written, without holding up other
  // connections: requests are served concurrently.
  std::chrono::milliseconds delay{0};

  ScriptedReply after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }

  // Never answers.
  static ScriptedReply silence() { return {"", true}; }
  // A complete answer with Content-Length, closing the connection.
  static ScriptedReply answer(unsigned status, std::string_view reason, std::string_view body,
                              std::vector<std::pair<std::string, std::string>> headers = {});
};

class StandInServer {
 public:
  using Script = std::function<ScriptedReply(const RecordedRequest&)>;

  // The script runs on the server's thread, once per request, in order of
  // arrival; a reply's delay does not hold up the requests after it.
  explicit StandInServer(Script script);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  std::uint16_t port() const;
  std::string url(std::string_view target) const;
  std::vector<RecordedRequest> requests() const;
  // Waits up to `limit` for `count` requests; answers those recorded by then.
  std::vector<RecordedRequest> wait_for(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A loopback port on which nothing listens (bound, then closed).
std::uint16_t unused_port();

}  // namespace vostrek::testing
