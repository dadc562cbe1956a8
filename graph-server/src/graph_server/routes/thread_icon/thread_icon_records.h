#pragma once
// The body of POST "/api/graph/thread-icon": {"icon": any value}, or its
// array form [icon]. Only a JSON text can name an icon; any other value is
// read and names none. Unknown members are ignored.
#include <string>
#include <string_view>

#include "support/json/codec.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

// The proposed name; empty when the value was not a text.
struct ProposedIconName {
  std::string text;
};

struct ThreadIconProposalRequest {
  ProposedIconName icon;
};

struct ThreadIconProposalAnswer {
  bool valid = false;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Codec<graph_server::ProposedIconName> {
  static bool read(Reader& in, graph_server::ProposedIconName& out) {
    if (in.kind() == Kind::string) return in.read_string(out.text);
    out.text.clear();
    return in.skip();
  }
  static void write(Writer& out, const graph_server::ProposedIconName& value) { out.write_string(value.text); }
};

template <>
struct Shape<graph_server::ThreadIconProposalRequest> {
  using T = graph_server::ThreadIconProposalRequest;
  static constexpr std::string_view name = "ThreadIconProposalRequest";
  static constexpr auto members = json::members(json::required("icon", &T::icon));
};

template <>
struct Shape<graph_server::ThreadIconProposalAnswer> {
  using T = graph_server::ThreadIconProposalAnswer;
  static constexpr std::string_view name = "ThreadIconProposalAnswer";
  static constexpr auto members = json::members(json::required("valid", &T::valid));
};

}  // namespace vostrek::json
