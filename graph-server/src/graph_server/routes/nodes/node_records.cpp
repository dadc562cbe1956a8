/*
 * Decodes the submit-node body in two passes over the same text and writes the node answer. The
 * first pass walks the object once, decoding the two own members on the spot and only marking
 * where each draft member's value starts. After the object has closed, the second pass reports
 * repeated members, then missing ones, and then jumps back to each mark to decode the draft.
 */
#include "graph_server/routes/nodes/node_records.h"

#include <array>
#include <cstddef>
#include <string>

#include "graph/model/icon.h"
#include "support/json/compact.h"
#include "support/json/messages.h"
#include "support/json/value.h"

namespace vostrek::graph_server {

graph::AuthoredDetailChange SubmitNodeRequest::authored_detail_change() const {
  // value() is reached only after absent and null are ruled out, so the order of these tests
  // matters.
  if (authored_detail.absent()) return graph::AuthoredDetailChange::keep();
  if (authored_detail.is_null()) return graph::AuthoredDetailChange::clear();
  return graph::AuthoredDetailChange::replace(authored_detail.value());
}

std::string node_answer_text(const NodeAnswer& answer) { return json::write_value(json::to_value(answer)); }

}  // namespace vostrek::graph_server

namespace vostrek::json {

namespace {

// The draft's members in the order their absence is reported; "kind" is
// never missing, it defaults.
enum DraftMember : std::size_t {
  // The enumerators index draft_names, set_aside and repeated, so their order has to match the
  // names, and the count has to stay last.
  client_key_member,
  kind_member,
  icon_member,
  title_member,
  detail_member,
  draft_member_count
};
constexpr std::array<std::string_view, draft_member_count> draft_names = {"clientKey", "kind", "icon", "title",
                                                                          "detail"};

bool read_draft_member(Reader& in, std::size_t member, graph::NodeDraft& draft) {
  switch (member) {
    case client_key_member:
      return in.read_string(draft.client_key);
    case kind_member:
      return in.read_string(draft.kind);
    case icon_member:
      return graph::icon::read_wire(in, draft.icon);
    case title_member:
      return in.read_string(draft.title);
    // Stands for detail_member; a new draft member without its own case would be read into detail.
    default:
      return in.read_string(draft.detail);
  }
}

}  // namespace

bool Codec<graph_server::SubmitNodeRequest>::read(Reader& in, graph_server::SubmitNodeRequest& out) {
  if (in.kind() != Kind::object) return in.fail_invalid_type("struct SubmitNodeRequest");
  std::array<std::optional<Reader::Mark>, draft_member_count> set_aside;
  std::array<bool, draft_member_count> repeated{};
  bool seen_authored_detail = false;
  bool seen_artifact = false;
  const Reader::Scope scope = in.enter();
  while (in.more(scope)) {
    const std::string_view name = in.take_key();
    if (name == "authoredDetail" || name == "artifact") {
      bool& seen = name == "authoredDetail" ? seen_authored_detail : seen_artifact;
      // A repeat of an own member fails at once, while a repeated draft member is only noted until
      // the object has ended.
      if (seen) return in.fail(duplicate_field(name));
      seen = true;
      const bool read = name == "authoredDetail" ? Codec<Presence<nlohmann::json>>::read(in, out.authored_detail)
                                                 : Codec<std::optional<nlohmann::json>>::read(in, out.artifact);
      if (!read) return in.fail_in_member(name);
      continue;
    }
    // The count doubles as "no match": an unknown name keeps it and its value is merely skipped.
    std::size_t member = draft_member_count;
    for (std::size_t i = 0; i < draft_member_count; ++i) {
      if (draft_names[i] == name) member = i;
    }
    if (member != draft_member_count) {
      if (set_aside[member]) repeated[member] = true;
      // Marked before the skip, so the mark points at the start of the value.
      if (!set_aside[member]) set_aside[member] = in.mark();
    }
    if (!in.skip()) return false;
  }
  if (!in.leave(scope)) return false;
  // Remembered because the restores below move the reader back; returning here at the end lets the
  // caller go on behind the object.
  const Reader::Mark end = in.mark();

  // Repeats win over absences: a body with two titles and no icon is refused for the title.
  for (std::size_t i = 0; i < draft_member_count; ++i) {
    if (repeated[i]) return in.fail(duplicate_field(draft_names[i]));
  }
  for (const std::size_t i : {client_key_member, icon_member, title_member, detail_member}) {
    if (!set_aside[i]) return in.fail(missing_field(draft_names[i]));
  }
  // Set before the loop, so a "kind" in the body overwrites it.
  out.draft.kind = std::string(graph::default_kind());
  for (std::size_t i = 0; i < draft_member_count; ++i) {
    if (!set_aside[i]) continue;
    in.restore(*set_aside[i]);
    if (!read_draft_member(in, i, out.draft)) return false;
  }
  in.restore(end);
  return true;
}

}  // namespace vostrek::json
