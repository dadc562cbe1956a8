#pragma once
// An error that ends the program: its message and the chain of causes
// under it, written once on standard error by the entry point.
#include <string>
#include <string_view>
#include <vector>

namespace vostrek::process {

class [[nodiscard]] StartupError {
 public:
  explicit StartupError(std::string message) { chain_.push_back(std::move(message)); }

  // This error becomes the cause of a new outer message.
  StartupError context(std::string_view outer) && {
    chain_.insert(chain_.begin(), std::string(outer));
    return std::move(*this);
  }

  const std::string& message() const noexcept { return chain_.front(); }
  const std::vector<std::string>& chain() const noexcept { return chain_; }

  // The outer message; then, after a blank line, "Caused by:" and each cause
  // indented by four spaces, numbered when there is more than one.
  std::string describe() const;
  // Writes "Error: " and the description on standard error; the exit status 1.
  int report() const;

 private:
  std::vector<std::string> chain_;
};

}  // namespace vostrek::process
