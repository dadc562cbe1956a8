/*
 * Compiles model id patterns with RE2 and searches ids with them. ModelPattern::compile checks the
 * length, then asks the one process-wide PatternCache, which keeps compiled regexes and error
 * texts alike under the pattern text. A ModelPattern shares ownership of its compiled regex, so it
 * stays usable after the cache drops the entry. model_pattern_search takes the same path for a
 * single search.
 */
#include "app_server/records/catalog/model_pattern.h"

#include <re2/re2.h>

#include <mutex>
#include <unordered_map>
#include <variant>

namespace vostrek::app_server::product {

struct ModelPattern::Compiled {
  explicit Compiled(std::string_view pattern, const RE2::Options& options)
      : regex(re2::StringPiece(pattern.data(), pattern.size()), options) {}
  RE2 regex;
};

namespace {

// RE2's defaults, except that a refused pattern is answered to the caller
// instead of written to the log.
RE2::Options engine_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

using Outcome = std::variant<std::shared_ptr<const ModelPattern::Compiled>, std::string>;

class PatternCache {
 public:
  Outcome get(std::string_view pattern) {
    {
      const std::lock_guard lock(mutex_);
      // A refused pattern is found here too, so asking for it again returns the kept error text
      // without another compile.
      if (const auto found = entries_.find(std::string(pattern)); found != entries_.end()) return found->second;
    }
    // Compiled outside the lock: two threads may both compile a new
    // pattern, and the second keeps the first's entry.
    Outcome outcome = compile(pattern);
    const std::lock_guard lock(mutex_);
    // Clearing before the insert keeps the map within its capacity: with 1024 entries present, it
    // is emptied and then holds one.
    if (entries_.size() >= model_pattern_cache_capacity) entries_.clear();
    // The result is copied out while the lock is still held, since another thread may clear the
    // map right after.
    return entries_.try_emplace(std::string(pattern), std::move(outcome)).first->second;
  }

 private:
  static Outcome compile(std::string_view pattern) {
    auto compiled = std::make_shared<const ModelPattern::Compiled>(pattern, engine_options());
    if (!compiled->regex.ok()) return compiled->regex.error();
    return compiled;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Outcome> entries_;
};

PatternCache& pattern_cache() {
  static PatternCache instance;
  return instance;
}

}  // namespace

std::expected<ModelPattern, std::string> ModelPattern::compile(std::string_view pattern) {
  // Checked before the cache, so an overlong pattern never becomes a key: 500 bytes pass, 501 are
  // refused.
  if (pattern.size() > max_model_pattern_bytes) {
    return std::unexpected("pattern longer than " + std::to_string(max_model_pattern_bytes) + " bytes");
  }
  Outcome outcome = pattern_cache().get(pattern);
  if (auto* message = std::get_if<std::string>(&outcome)) return std::unexpected(std::move(*message));
  return ModelPattern(std::get<0>(std::move(outcome)));
}

bool ModelPattern::search(std::string_view model_id) const {
  return RE2::PartialMatch(re2::StringPiece(model_id.data(), model_id.size()), compiled_->regex);
}

const std::string& ModelPattern::pattern() const noexcept { return compiled_->regex.pattern(); }

std::expected<bool, std::string> model_pattern_search(std::string_view pattern, std::string_view model_id) {
  const auto compiled = ModelPattern::compile(pattern);
  if (!compiled) return std::unexpected(compiled.error());
  return compiled->search(model_id);
}

std::string invalid_stored_regex(std::string_view engine_message) {
  std::string text(invalid_stored_regex_prefix);
  text += engine_message;
  return text;
}

}  // namespace vostrek::app_server::product
