/*
 * Collects the pictures of an export as a state machine that does no reading itself: a driver asks
 * for the next node and its pins, fetches each answer and hands it back. Metadata is checked
 * against the pin, content against the metadata, and contents are held once per digest across
 * nodes. Associations and digests gather per node and join the result when that node's visit ends,
 * so a skipped node leaves nothing behind. For each pin the calls run pin_read, accept_metadata,
 * needs_content, accept_content if wanted, then add. Helpers merge content lists and build small
 * closures for standalone input icons.
 */
#include "app_server/conversation_export/builder/visual_asset_collection.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/accepted_closures.h"
#include "app_server/conversation_export/builder/json_redaction.h"
#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/conversation_export/builder/shared_operations.h"
#include "app_server/conversation_export/record_stream.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/action.h"
#include "graph/model/image_icon.h"
#include "graph/model/node.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::conversation_export_service {

namespace {

using Json = nlohmann::json;
using conversation_export::ExportVisualAssetAssociation;
using conversation_export::ExportVisualAssetContent;

// Compared with the byte size of the redacted name, and a name of exactly this size still passes.
constexpr std::size_t portable_filename_limit = 4'194'304;

std::unexpected<InvalidExportState> asset_refused(std::string message) {
  return std::unexpected(InvalidExportState{std::move(message)});
}

// Compares a with max - b, which cannot wrap, instead of adding first. With a = max - 1 and b = 3,
// a exceeds max - 3 and the result is max, where a plain sum would wrap round to 1.
std::uint64_t asset_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Null means the value is not an object or lacks the name; a member that holds JSON null still
// gives a pointer. The pointer reaches into `object` and is good just as long as that value lives
// unchanged.
const Json* asset_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Absent and of another type look alike to the caller: both give null. The text is borrowed from
// `object`, not copied.
const std::string* asset_text_member(const Json& object, const char* name) {
  const Json* found = asset_member(object, name);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// A pin whose id is not a text counts under the empty text.
std::string asset_pin_id_text(const Json& pin) {
  const std::string* id = asset_text_member(pin, "id");
  return id == nullptr ? std::string() : *id;
}

// The JSON library keeps signed and unsigned integers apart, so a non-negative length may arrive
// as either kind and both are taken. A negative number, a fraction, or a float such as 12.0 gives
// none.
std::optional<std::uint64_t> asset_unsigned_member(const Json& object, const char* name) {
  const Json* found = asset_member(object, name);
  if (found == nullptr) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

// Indexes the target by digest, then appends what it lacks. Appended contents enter the index too,
// so two incoming contents under one digest are also compared with each other. A refusal leaves
// the target with whatever was appended before it, not yet sorted, so a caller must not go on with
// the target after a failure.
template <class Message>
ExportStateResult<void> merge_asset_contents(std::vector<ExportVisualAssetContent>& target,
                                             std::vector<ExportVisualAssetContent> incoming, Message conflict) {
  std::unordered_map<std::string, std::size_t> held;
  held.reserve(target.size() + incoming.size());
  for (std::size_t i = 0; i < target.size(); ++i) held.emplace(target[i].digest_sha256, i);
  for (auto& content : incoming) {
    const auto found = held.find(content.digest_sha256);
    if (found == held.end()) {
      // The index is taken before the append, so it names the slot about to be filled: with two
      // contents held, the new one is recorded at 2.
      held.emplace(content.digest_sha256, target.size());
      target.push_back(std::move(content));
      continue;
    }
    const auto& known = target[found->second];
    if (known.media_type != content.media_type || known.byte_length != content.byte_length ||
        known.content_base64 != content.content_base64) {
      return asset_refused(conflict);
    }
  }
  // Sorts even when nothing was added, so the target leaves in digest order whatever order it came
  // in.
  std::ranges::stable_sort(target, {}, &ExportVisualAssetContent::digest_sha256);
  return {};
}

}  // namespace

std::string portable_asset_filename(std::string_view name, const ProjectPathRedactor& redactor) {
  // Redaction comes first because it can change both length and content; the blank and size checks
  // must see the text that will really be written.
  std::string redacted = redactor.text(name);
  if (!text::is_blank(redacted) && redacted.size() <= portable_filename_limit) return redacted;
  return "asset";
}

std::uint64_t content_line_estimate(const std::string& digest, const std::string& media_type,
                                    std::uint64_t byte_length) {
  const conversation_export::ConversationExportRecord record =
      conversation_export::Boxed<ExportVisualAssetContent>(ExportVisualAssetContent{
          .digest_sha256 = digest, .media_type = media_type, .byte_length = byte_length, .content_base64 = {}});
  // Base64 writes four characters for each started group of three bytes: 10 bytes make 3 + 1 = 4
  // groups and 16 characters. Dividing before rounding up avoids the wrap that adding 2 first
  // would risk near the maximum.
  const std::uint64_t groups = byte_length / 3 + (byte_length % 3 == 0 ? 0 : 1);
  const std::uint64_t base64 =
      groups > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : groups * 4;
  return asset_saturating_add(asset_saturating_add(conversation_export::write_export_line(record).size(), base64), 1);
}

ExportStateResult<void> merge_visual_contents(std::vector<ExportVisualAssetContent>& target,
                                              std::vector<ExportVisualAssetContent> incoming) {
  return merge_asset_contents(target, std::move(incoming), "Portable asset content definitions conflict");
}

ExportStateResult<void> merge_imported_asset_contents(std::vector<ExportVisualAssetContent>& contents,
                                                      std::span<const ExportVisualAssetContent> stored) {
  // The stored contents are only lent, so they are copied here; the merge moves from its own list.
  return merge_asset_contents(contents, std::vector<ExportVisualAssetContent>(stored.begin(), stored.end()),
                              "Imported Invocation asset content conflicts with the accepted snapshot");
}

// Runs in three passes: revisions, then icon pins of the closures and context nodes, then the
// visiting order. Icon pins must be complete before the first visit, because a node id that occurs
// in several closures is visited once and has to show the icons of all its occurrences.
ExportStateResult<VisualAssetCollector> VisualAssetCollector::start(
    std::span<const graph::AcceptedGraphClosure* const> closures, std::span<const graph::GraphNode> context_image_nodes,
    const ProjectPathRedactor& redactor, bool pins_required) {
  VisualAssetCollector collector(redactor);
  // One closure that needs the current snapshot makes pins required for the whole collection,
  // including nodes that come from other closures.
  collector.pins_required_ = pins_required || std::ranges::any_of(closures, [](const auto* closure) {
                               return needs_current_snapshot(*closure);
                             });

  for (const auto* closure : closures) {
    if (!closure->detail_asset_revisions) continue;
    for (const auto& [node, revision] : *closure->detail_asset_revisions) {
      // emplace leaves an existing entry alone. Two closures that both pin a node at revision 4
      // agree, while 4 in one and 5 in the other is refused, since a single read cannot satisfy
      // both.
      const auto [held, inserted] = collector.revisions_.emplace(node, revision);
      if (!inserted && held->second != revision) return asset_refused("conflicting snapshot asset revisions");
    }
  }

  auto pin_icon = [&collector](graph::NodeId node, std::string_view icon) {
    if (auto pin = icon_asset_pin(icon)) collector.icon_pins_[node].push_back(std::move(*pin));
  };
  for (const auto* closure : closures) {
    // The root action's icon is filed under the interaction node, not under the action's source
    // node; bound_input_closure relies on this.
    if (closure->root_action.icon) pin_icon(closure->interaction.id, *closure->root_action.icon);
    for (const auto& layer : closure->layers) {
      for (const auto& node : layer.nodes) pin_icon(node.id, node.icon);
      for (const auto& action : layer.actions) {
        if (action.icon) pin_icon(action.source_node_id, *action.icon);
      }
    }
  }
  for (const auto& node : context_image_nodes) pin_icon(node.id, node.icon);

  for (const auto* closure : closures) {
    collector.nodes_.push_back(&closure->interaction);
    for (const auto& layer : closure->layers) {
      for (const auto& node : layer.nodes) collector.nodes_.push_back(&node);
    }
  }
  // Context nodes come last, so when one also occurs in a closure, the closure's copy is the one
  // visited.
  for (const auto& node : context_image_nodes) {
    collector.nodes_.push_back(&node);
    collector.context_nodes_.insert(node.id);
  }
  return collector;
}

// Resets the per-node state and gathers the node's pins, passing over nodes without any; those get
// no entry in the result. After false the position lies past the end, so node() may be asked only
// after a true answer.
ExportStateResult<bool> VisualAssetCollector::next_node() {
  position_ = started_ ? position_ + 1 : 0;
  started_ = true;
  for (; position_ < nodes_.size(); ++position_) {
    const graph::GraphNode& node = *nodes_[position_];
    // Ids decide, not pointers: the first occurrence in the visiting order supplies the authored
    // detail, and later ones are passed over.
    if (!visited_.insert(node.id).second) continue;
    pins_.clear();
    digests_.clear();
    associations_.clear();
    skipped_ = false;

    std::vector<json::SharedValue> pins;
    if (auto entry = icon_pins_.extract(node.id)) pins = std::move(entry.mapped());
    // Must be noted before the package's assets join the same list, because metadata_unavailable
    // treats a node with icon pins differently from one with package assets alone.
    had_icon_pins_ = !pins.empty();
    // A package that the export leaves out brings no assets along, so its pins are not looked at,
    // not even for their form.
    if (node.authored_detail && !authored_detail_omission(*redactor_, *node.authored_detail)) {
      const Json* assets = asset_member(*node.authored_detail, "assets");
      if (assets == nullptr || !assets->is_array()) return asset_refused("authored detail asset pins are invalid");
      for (const auto& entry : *assets) pins.emplace_back(entry);
    }

    // By id, in byte order; a repeated id must be the same pin.
    std::map<std::string, json::SharedValue> by_id;
    for (auto& pin : pins) {
      // The pin is copied rather than moved, as the comparison below still needs it. Pins without
      // a text id meet under the empty text: two different ones are refused here, while a single
      // one gets through and is refused by pin_read.
      auto [held, inserted] = by_id.emplace(asset_pin_id_text(pin.value()), pin);
      if (!inserted && !(held->second == pin)) return asset_refused("conflicting icon and detail asset pins");
    }
    if (by_id.empty()) continue;
    for (auto& held : by_id) pins_.push_back(std::move(held.second));
    return true;
  }
  return false;
}

ExportStateResult<AssetPinRead> VisualAssetCollector::pin_read(std::size_t pin) const {
  const std::string* id = asset_text_member(pins_.at(pin).value(), "id");
  if (id == nullptr) return asset_refused("authored detail asset id is invalid");
  AssetPinRead read{.asset_id = *id, .expected_revision = std::nullopt};
  const graph::NodeId owner = node();
  // A captured revision wins even for a context image node. Without one the read goes out with no
  // expected revision, provided that pins are not required or the node is a context node.
  if (const auto revision = revisions_.find(owner); revision != revisions_.end()) {
    read.expected_revision = revision->second;
  } else if (pins_required_ && !context_nodes_.contains(owner)) {
    // A context image node is read as it is now; every other node at the
    // revision its snapshot captured.
    return asset_refused("runtime lacks coherent asset revision pins");
  }
  return read;
}

// The order of checks matters: share mode refuses whatever the node shows, and otherwise required
// pins or an icon make the loss a failure. On success the whole node is dropped, including pins
// already accepted: if the second of three is unavailable, the first goes too.
ExportStateResult<void> VisualAssetCollector::metadata_unavailable() {
  if (redactor_->share_mode()) return asset_refused("public visual asset metadata is unavailable");
  if (pins_required_ || had_icon_pins_) return asset_refused("snapshot visual asset metadata is unavailable");
  // A package whose pictures the graph server no longer has: the node goes
  // without them, and so do contents only it named.
  skipped_ = true;
  digests_.clear();
  associations_.clear();
  return {};
}

graph::NodeId VisualAssetCollector::node() const noexcept { return nodes_[position_]->id; }

// Checks the answer and builds the association without storing it; add does that once the bytes
// are held.
ExportStateResult<ExportVisualAssetAssociation> VisualAssetCollector::accept_metadata(
    std::size_t pin, const json::SharedValue& answer_value) {
  const Json& answer = answer_value.value();
  const std::string* digest = asset_text_member(answer, "digestSha256");
  if (digest == nullptr) return asset_refused("accepted visual asset digest is invalid");
  const std::string* media_type = asset_text_member(answer, "mediaType");
  if (media_type == nullptr) return asset_refused("accepted visual asset media type is invalid");
  const auto byte_length = asset_unsigned_member(answer, "byteLength");
  if (!byte_length) return asset_refused("accepted visual asset length is invalid");
  // The pin fixes digest and media type, and both must match exactly. The length comes from the
  // answer alone, and accept_content later holds the content to it.
  const Json& held = pins_.at(pin).value();
  const std::string* pinned_digest = asset_text_member(held, "digestSha256");
  const std::string* pinned_media_type = asset_text_member(held, "mediaType");
  if (pinned_digest == nullptr || pinned_media_type == nullptr || *pinned_digest != *digest ||
      *pinned_media_type != *media_type) {
    return asset_refused("accepted visual asset does not match its package pin");
  }
  const Json* provenance = asset_member(answer, "provenance");
  if (provenance == nullptr || !provenance->is_object())
    return asset_refused("accepted visual asset provenance is invalid");

  // Provenance itself must be an object, but its members may be missing or not text; "user" and
  // "asset" then stand in.
  const std::string* source = asset_text_member(*provenance, "source");
  const std::string* file_name = asset_text_member(*provenance, "fileName");
  return ExportVisualAssetAssociation{
      .asset_id = asset_pin_id_text(held),
      .digest_sha256 = *digest,
      .media_type = *media_type,
      .byte_length = *byte_length,
      .provenance = {.source = source == nullptr ? std::string("user") : *source,
                     .file_name = portable_asset_filename(file_name == nullptr ? "asset" : *file_name, *redactor_)}};
}

std::expected<bool, AssetCollectionError> VisualAssetCollector::needs_content(
    const ExportVisualAssetAssociation& association) {
  // A digest already held costs neither a read nor a second count in the estimate. Media type and
  // length are not compared here; add does that.
  if (contents_.contains(association.digest_sha256)) return false;
  if (redactor_->share_mode()) {
    // Counted before the bytes are asked for, so an oversized share ends
    // before its largest read.
    estimate_ = asset_saturating_add(
        estimate_, content_line_estimate(association.digest_sha256, association.media_type, association.byte_length));
    // An estimate of exactly 16,777,216 goes on and one byte more ends the collection. What was
    // counted stays counted, which fits because share mode refuses where a node could otherwise be
    // skipped.
    if (estimate_ > share_estimate_limit) return std::unexpected(ShareEstimateExceeded{estimate_});
  }
  return true;
}

ExportStateResult<void> VisualAssetCollector::accept_content(const ExportVisualAssetAssociation& association,
                                                             const json::SharedValue& answer_value) {
  const Json& answer = answer_value.value();
  const std::string* digest = asset_text_member(answer, "digestSha256");
  const std::string* media_type = asset_text_member(answer, "mediaType");
  const Json* byte_length = asset_member(answer, "byteLength");
  // The sign is tested before the cast, since -1 cast to unsigned would become the largest 64-bit
  // value and compare as a length.
  const bool same_length =
      byte_length != nullptr && byte_length->is_number_integer() &&
      (byte_length->is_number_unsigned()
           ? byte_length->get<std::uint64_t>() == association.byte_length
           : byte_length->get<std::int64_t>() >= 0 &&
                 static_cast<std::uint64_t>(byte_length->get<std::int64_t>()) == association.byte_length);
  if (digest == nullptr || *digest != association.digest_sha256 || media_type == nullptr ||
      *media_type != association.media_type || !same_length) {
    return asset_refused("accepted visual asset content does not match its metadata");
  }
  const std::string* base64 = asset_text_member(answer, "contentBase64");
  if (base64 == nullptr) return asset_refused("accepted visual asset content is invalid");
  // Kept as the graph server wrote it; the export's validator reads it.
  contents_.emplace(association.digest_sha256, ExportVisualAssetContent{.digest_sha256 = association.digest_sha256,
                                                                        .media_type = association.media_type,
                                                                        .byte_length = association.byte_length,
                                                                        .content_base64 = *base64});
  return {};
}

// Needs the digest's content to be held already, so it follows accept_content or a false from
// needs_content. This is where a second node that names a known digest with another media type or
// length is refused.
ExportStateResult<void> VisualAssetCollector::add(ExportVisualAssetAssociation association) {
  const auto held = contents_.find(association.digest_sha256);
  if (held == contents_.end() || held->second.media_type != association.media_type ||
      held->second.byte_length != association.byte_length) {
    return asset_refused("accepted visual asset digest has conflicting metadata");
  }
  // The digest is copied out before the next line moves the association away.
  digests_.push_back(association.digest_sha256);
  associations_.push_back(std::move(association));
  return {};
}

// Digests count as referenced from here on, so a node whose visit is not finished keeps no content
// in the export. A skipped node returns at once and gets no entry.
void VisualAssetCollector::finish_node() {
  if (skipped_) return;
  for (auto& digest : digests_) referenced_.insert(std::move(digest));
  digests_.clear();
  std::ranges::stable_sort(associations_, {}, &ExportVisualAssetAssociation::asset_id);
  by_node_[node()] = std::move(associations_);
  associations_.clear();
}

VisualAssets VisualAssetCollector::finish() && {
  VisualAssets result;
  result.by_node = std::move(by_node_);
  result.contents.reserve(contents_.size());
  // The map iterates in digest order, so the result needs no sort. Contents fetched just for a
  // node that was later skipped are held but not referenced, and are left out.
  for (auto& [digest, content] : contents_) {
    if (referenced_.contains(digest)) result.contents.push_back(std::move(content));
  }
  return result;
}

// Searches the closures in the order given and takes the first node that matches the action's
// source. An action without an image icon gives none before any search, so a source outside the
// graph is refused only when there is a picture to collect.
ExportStateResult<std::optional<graph::AcceptedGraphClosure>> bound_input_closure(
    const graph::GraphAction& action, std::span<const graph::AcceptedGraphClosure* const> closures) {
  if (!action.icon || !graph::image_icon(*action.icon)) return std::nullopt;
  for (const auto* closure : closures) {
    for (const auto& layer : closure->layers) {
      for (const auto& node : layer.nodes) {
        if (node.id != action.source_node_id) continue;
        graph::AcceptedGraphClosure single;
        single.interaction = node;
        // Without its package the node brings no detail assets, so the collection reads the icon
        // alone.
        single.interaction.authored_detail.reset();
        single.interaction.icon = *action.icon;
        // The collector takes the icon from the root action and files it under the interaction,
        // which here is the source node; this assignment is what makes the picture appear under
        // that node's id.
        single.root_action = action;
        // Carried over so that pin_read finds the source node's captured revision; without it a
        // collection that requires pins would refuse the icon.
        single.detail_asset_revisions = closure->detail_asset_revisions;
        single.node_id = closure->node_id;
        single.root_layer_id = closure->root_layer_id;
        return single;
      }
    }
  }
  return asset_refused("Standalone input source Node is outside the captured graph");
}

ExportStateResult<ExportVisualAssetAssociation> bound_input_association(const graph::GraphAction& action,
                                                                        const VisualAssets& collected) {
  const auto associations = collected.by_node.find(action.source_node_id);
  // Two levels of absence: the outer is empty when the action has no icon, the inner when its icon
  // is not an image. Both are tested before the asset id is read.
  const auto icon = action.icon ? std::optional(graph::image_icon(*action.icon)) : std::nullopt;
  if (icon && *icon && associations != collected.by_node.end()) {
    for (const auto& association : associations->second) {
      if (association.asset_id == (*icon)->asset_id) return association;
    }
  }
  return asset_refused("Standalone input image pin has no captured bytes");
}

// Gives pointers into the two spans, which must outlive the result. Turns A, none, B with other C
// yield A, B, C. The order has effect: the first closure that holds a node supplies the copy that
// is visited or bound.
std::vector<const graph::AcceptedGraphClosure*> closure_order(
    std::span<const std::optional<graph::AcceptedGraphClosure>> turns,
    std::span<const graph::AcceptedGraphClosure> others) {
  std::vector<const graph::AcceptedGraphClosure*> order;
  order.reserve(turns.size() + others.size());
  for (const auto& closure : turns) {
    if (closure) order.push_back(&*closure);
  }
  for (const auto& closure : others) order.push_back(&closure);
  return order;
}

std::vector<const graph::AcceptedGraphClosure*> closure_order(std::span<const graph::AcceptedGraphClosure> closures) {
  return closure_order(std::span<const std::optional<graph::AcceptedGraphClosure>>{}, closures);
}

}  // namespace vostrek::app_server::conversation_export_service
