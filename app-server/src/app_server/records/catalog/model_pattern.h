#pragma once
// Model id patterns of harness rules, compiled with RE2 (linear-time
// matching, so a pattern from a user cannot stall a request) under its
// default options: case-sensitive, unanchored, UTF-8. Compiled patterns are
// kept in a bounded process-wide cache keyed by the pattern text, so the
// route rules can evaluate the same stored pattern on every check without
// compiling it again.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vostrek::app_server::product {

// Longer patterns are never compiled (the rule validator refuses them
// before, as a malformed rule).
inline constexpr std::size_t max_model_pattern_bytes = 500;

// What the rule validator and the route rules put before the engine's text.
inline constexpr std::string_view invalid_model_regex_prefix = "Invalid model regex: ";
inline constexpr std::string_view invalid_stored_regex_prefix = "invalid stored harness regex: ";

// One compiled pattern; cheap to copy, safe to search from many threads.
class ModelPattern {
 public:
  struct Compiled;

  // The compiled pattern, from the cache when it was compiled before; the
  // error is the engine's description of the problem (or the cap's).
  static std::expected<ModelPattern, std::string> compile(std::string_view pattern);

  // True when the pattern matches any part of `model_id`.
  bool search(std::string_view model_id) const;

  const std::string& pattern() const noexcept;

 private:
  explicit ModelPattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

// Compiles (or takes from the cache) and searches: true when the pattern
// matches any part of the id; the error is the engine's text.
std::expected<bool, std::string> model_pattern_search(std::string_view pattern, std::string_view model_id);

// The stored-rule fault for a pattern that does not compile:
// "invalid stored harness regex: " followed by the engine's text.
std::string invalid_stored_regex(std::string_view engine_message);

// How many compiled patterns the cache keeps at most; when full it starts
// over, which costs only recompiling.
inline constexpr std::size_t model_pattern_cache_capacity = 1024;

}  // namespace vostrek::app_server::product
