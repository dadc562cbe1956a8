#pragma once
// The two desktop tokens the host wrote on standard input: the write token,
// which grants everything, and the optional read-only token, which grants
// reads only. Copies share the texts; nothing here ever writes them out.
#include <memory>
#include <optional>
#include <string>

namespace vostrek::app_server::state {

class DesktopSessionAuthenticator {
 public:
  DesktopSessionAuthenticator(std::string write_token, std::optional<std::string> read_only_token)
      : tokens_(std::make_shared<const Tokens>(Tokens{std::move(write_token), std::move(read_only_token)})) {}

  const std::string& write_token() const noexcept { return tokens_->write; }
  const std::optional<std::string>& read_only_token() const noexcept { return tokens_->read_only; }

 private:
  struct Tokens {
    std::string write;
    std::optional<std::string> read_only;
  };
  std::shared_ptr<const Tokens> tokens_;
};

}  // namespace vostrek::app_server::state
