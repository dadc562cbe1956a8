#pragma once
// Typed JSON reading and writing: the entry points. Declare a record's
// member table in shape.h's style, an enum's names in enum.h's, variant
// records in union.h's, and other leaf types by specialising `Codec`
// (codec.h); then:
//
//   auto draft = json::read_text<EdgeDraft>(body);     // from JSON text
//   auto edge = json::read_value<GraphEdge>(answer);   // from a parsed value
//   std::string text = json::write_text(edge);         // compact, table order
//
// Reading from text takes members in document order, refuses a repeated
// member name and gives the error a position; reading from a parsed value
// takes members in byte order of their names (one per name) and gives no
// position. Each entry point reads under the graph profile unless told
// otherwise; the app server passes `Profile::app` for the graph records it
// reads:
//
//   auto layer = json::read_value<ResolvedLayer>(answer, json::Profile::app);
#include <cstddef>
#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/json/codec.h"
#include "support/json/enum.h"
#include "support/json/read_error.h"
#include "support/json/shape.h"
#include "support/json/tape.h"
#include "support/json/union.h"

namespace vostrek::json {

// Reads one T from a whole tape; T must be default-constructible.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_tape(const Tape& tape, Profile profile = Profile::graph) {
  Reader reader(tape, profile);
  T out{};
  if (!Codec<T>::read(reader, out) || !reader.finish()) return std::unexpected(reader.error());
  return out;
}

// Reads one T from the value that starts at `token` of an existing tape
// (buffered content: a member that an enclosing reader set aside), without
// copying it; what follows that value is not looked at. A token outside the
// tape is a programming fault (std::out_of_range).
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_tape_at(const Tape& tape, std::size_t token,
                                                       Profile profile = Profile::graph) {
  if (token >= tape.tokens.size()) throw std::out_of_range("token outside the tape");
  Reader reader(tape, static_cast<std::uint32_t>(token), profile);
  T out{};
  if (!Codec<T>::read(reader, out)) return std::unexpected(reader.error());
  return out;
}

// The text must hold exactly one value, white space around it allowed.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_text(std::string_view text, Profile profile = Profile::graph) {
  const ScratchTape tape(text);
  return read_tape<T>(tape.tape(), profile);
}

template <class T>
[[nodiscard]] std::expected<T, ReadError> read_value(const nlohmann::json& value, Profile profile = Profile::graph) {
  const ScratchTape tape(value);
  return read_tape<T>(tape.tape(), profile);
}

template <class T>
void append(std::string& out, const T& value) {
  Writer writer(out);
  Codec<T>::write(writer, value);
}

template <class T>
std::string write_text(const T& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace vostrek::json
