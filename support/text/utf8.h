#pragma once
// UTF-8 checks, decoding and scalar-boundary truncation. Decoding is strict
// (no overlongs, no surrogates, nothing above U+10FFFF); an ill-formed
// sequence is consumed one maximal subpart at a time, as Unicode recommends
// for substitution.
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace vostrek::text {

inline constexpr char32_t replacement_character = U'\uFFFD';

// One decoding step: the scalar (empty when the bytes are ill-formed) and
// the number of bytes it took (at least 1 on non-empty input).
struct Utf8Step {
  std::optional<char32_t> scalar;
  std::size_t length = 0;
};

// Decodes the scalar at the start of `text`; `text` must not be empty.
Utf8Step decode_front(std::string_view text) noexcept;
// Decodes the scalar that ends `text`; `text` must not be empty.
Utf8Step decode_back(std::string_view text) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// Unicode scalar values in `text`; each ill-formed subpart counts as one.
std::size_t count_scalars(std::string_view text) noexcept;

// Longest prefix of at most `max_bytes` bytes that does not cut a scalar.
std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes) noexcept;
// Prefix holding at most `max_scalars` scalars.
std::string_view truncate_to_scalars(std::string_view text, std::size_t max_scalars) noexcept;

// The text with each ill-formed subpart replaced by U+FFFD (well-formed
// text comes back unchanged), for bytes from outside shown as text.
std::string to_utf8_lossy(std::string_view text);

// Appends the UTF-8 form of `scalar`; a surrogate or a value above
// U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

// Iterates the scalars of a text; ill-formed subparts read as U+FFFD.
class Utf8Scalars {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = char32_t;

    iterator() = default;
    char32_t operator*() const noexcept { return step_.scalar.value_or(replacement_character); }
    iterator& operator++() noexcept {
      offset_ += step_.length;
      load();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const noexcept { return offset_ == other.offset_; }
    // Byte offset of the current scalar and whether its bytes were well formed.
    std::size_t offset() const noexcept { return offset_; }
    std::size_t length() const noexcept { return step_.length; }
    bool well_formed() const noexcept { return step_.scalar.has_value(); }

   private:
    friend class Utf8Scalars;
    iterator(std::string_view text, std::size_t offset) noexcept : text_(text), offset_(offset) { load(); }
    void load() noexcept { step_ = offset_ < text_.size() ? decode_front(text_.substr(offset_)) : Utf8Step{}; }
    std::string_view text_;
    std::size_t offset_ = 0;
    Utf8Step step_;
  };

  explicit Utf8Scalars(std::string_view text) noexcept : text_(text) {}
  iterator begin() const noexcept { return iterator(text_, 0); }
  iterator end() const noexcept { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

}  // namespace vostrek::text
