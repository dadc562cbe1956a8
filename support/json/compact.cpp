/*
 * Turns a JSON value into text by appending to one string that the caller owns. append_value walks
 * the value recursively and sends strings and member names through append_string, which looks up
 * each byte in a constant table to choose its escape. An unsupported value throws, and text
 * appended before it stays in the string.
 */
#include "support/json/compact.h"

#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/json/number.h"

namespace vostrek::json {

namespace {

// 0 = copied as is; otherwise the letter after the backslash, or 'u' for \u00xx.
constexpr std::array<char, 256> escape_table = [] {
  std::array<char, 256> table{};
  // Every control character gets 'u' first; the five with a short escape are overwritten below, so
  // this loop has to come first.
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

}  // namespace

// Copies unescaped bytes in runs instead of one by one. For a"b the quote at index 1 flushes a,
// appends \" and moves run_start to 2; the append after the loop then flushes b.
void append_string(std::string& out, std::string_view text) {
  constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a non-ASCII byte is negative and without the cast would index outside
    // the table.
    const auto byte = static_cast<unsigned char>(text[i]);
    const char escape = escape_table[byte];
    if (escape == 0) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    if (escape == 'u') {
      const char sequence[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
      out.append(sequence, sizeof sequence);
    } else {
      const char sequence[] = {'\\', escape};
      out.append(sequence, sizeof sequence);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

void append_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return;
    case Type::boolean:
      out += value.get_ref<const nlohmann::json::boolean_t&>() ? "true" : "false";
      return;
    case Type::number_integer:
      append_i64(out, value.get_ref<const nlohmann::json::number_integer_t&>());
      return;
    // Kept apart from signed integers, since values above the int64_t maximum fit only here.
    case Type::number_unsigned:
      append_u64(out, value.get_ref<const nlohmann::json::number_unsigned_t&>());
      return;
    case Type::number_float:
      append_f64(out, value.get_ref<const nlohmann::json::number_float_t&>());
      return;
    case Type::string:
      append_string(out, value.get_ref<const nlohmann::json::string_t&>());
      return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case Type::object: {
      // The object is a std::map keyed by std::string, so iteration is
      // already in ascending byte order of the names.
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_string(out, name);
        out += ':';
        append_value(out, member);
      }
      out += '}';
      return;
    }
    case Type::binary:
      throw std::logic_error("binary values have no compact JSON text");
    case Type::discarded:
      throw std::logic_error("a discarded value has no compact JSON text");
  }
  throw std::logic_error("unknown JSON value type");
}

std::string write_value(const nlohmann::json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace vostrek::json
