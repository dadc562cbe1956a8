#pragma once
// A stand-in HTTP server for client tests, on its own thread: it reads each
// request in full, records it, and writes the raw bytes that its behaviour
// returns, then closes the connection or holds it open.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vostrek::testing {

struct ClientRecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct ClientReply {
  std::string bytes;
  bool hold = false;  // keep the connection open after the bytes, until the server stops
};

class ClientStandInServer {
 public:
  using Behaviour = std::function<ClientReply(const ClientRecordedRequest&)>;

  explicit ClientStandInServer(Behaviour behaviour);
  ~ClientStandInServer();
  ClientStandInServer(const ClientStandInServer&) = delete;
  ClientStandInServer& operator=(const ClientStandInServer&) = delete;

  std::uint16_t port() const;
  std::string url(std::string_view target) const;
  std::vector<ClientRecordedRequest> requests() const;

  // Never answers.
  static ClientReply silence() { return {"", true}; }
  // A complete answer with Content-Length.
  static std::string answer(unsigned status, std::string_view reason, std::string_view body,
                            std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A loopback port on which nothing listens (bound, then closed).
std::uint16_t client_unused_port();

}  // namespace vostrek::testing
