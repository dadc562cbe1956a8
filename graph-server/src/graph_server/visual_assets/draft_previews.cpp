/*
 * Produces the preview record for one draft node or layer. A preview gathers the target's
 * snapshot, hashes it into a cache key, and answers from the cache when the stored image has that
 * key. Otherwise it takes one render from the interaction's budget, posts the snapshot to the
 * registered renderer, checks the answer and stores the image. The whole path races a timer. The
 * bridge and the cache with its counts have separate mutexes, neither held across an await, while
 * an async lock lets renders through one by one.
 */
#include "graph_server/visual_assets/draft_previews.h"

#include <array>
#include <limits>
#include <utility>
#include <variant>

#include "support/async/first_of.h"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "support/json/compact.h"
#include "support/text/base64.h"

namespace vostrek::graph_server {

namespace {

// The array's size is also the lower size bound in rendered_image, so a shorter or longer
// signature moves that bound with it.
constexpr std::array<unsigned char, 8> png_signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The image members stay empty, and the record's JSON shape omits empty optionals, so the answer
// shows nothing but "status".
PreviewRecord status_only(std::string_view status) {
  return PreviewRecord{
      .fingerprint = std::nullopt, .height = std::nullopt, .png_base64 = std::nullopt, .status = std::string(status)};
}

// A non-negative integer that fits in 32 bits; 10.0 is a float, not one.
std::optional<std::uint32_t> dimension(const nlohmann::json& result, const char* name) {
  // Missing, negative, fractional and oversized values all give none, which the caller turns into
  // one error. Zero passes: 4294967295 is accepted, 4294967296 is not.
  const auto found = result.find(name);
  if (found == result.end()) return std::nullopt;
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // reading a huge unsigned number as int64 could turn it negative.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

// The render request: a free JSON value, so every object in it, the
// snapshot's records included, has its members in ascending name order.
std::string render_body(graph::NodeId interaction, const DraftSnapshot& snapshot, const std::string& fingerprint) {
  nlohmann::json body = nlohmann::json::object();
  body["version"] = 1;
  body["interactionNodeId"] = interaction.value();
  body["fingerprint"] = fingerprint;
  // Parsed back from the very text that the fingerprint covers, so both describe the same records.
  // The member order differs, though: the fingerprint covers the declared order starting with
  // "version", while the body sent is sorted by name.
  body["snapshot"] = nlohmann::json::parse(snapshot_text(snapshot));
  return json::write_value(body);
}

}  // namespace

// Copies the image, so the caller may still move the original into the cache afterwards.
PreviewRecord image_response(std::string_view status, const RenderedImage& image) {
  return PreviewRecord{.fingerprint = image.fingerprint,
                       .height = image.height,
                       .png_base64 = image.png_base64,
                       .status = std::string(status),
                       .width = image.width};
}

// Checks run from the outside in, and each relies on the one before: status, JSON, "result",
// Base64, size, signature, dimensions. The first failure ends it with its own reason.
std::expected<RenderedImage, RenderError> rendered_image(const http::ClientResponse& answer, std::string fingerprint) {
  if (answer.status < 200 || answer.status > 299) {
    return std::unexpected(RenderError{fmt::format("renderer answered status {}", answer.status)});
  }
  // With exceptions off, a malformed body comes back as a discarded value instead of throwing
  // through the coroutine.
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  if (body.is_discarded()) return std::unexpected(RenderError{"renderer answer is not JSON"});
  // A body that is not an object yields end(), so an array or a bare string falls into the same
  // "no result" refusal.
  const auto result = body.is_object() ? body.find("result") : body.end();
  if (result == body.end() || !result->is_object())
    return std::unexpected(RenderError{"renderer answer has no result"});
  const auto png = result->find("pngBase64");
  if (png == result->end() || !png->is_string()) return std::unexpected(RenderError{"result has no pngBase64"});
  const auto& text = png->get_ref<const std::string&>();
  const auto bytes = text::base64_decode(text);
  if (!bytes) return std::unexpected(RenderError{"pngBase64 is not canonical Base64"});
  // Must precede the loop below, which reads the first eight bytes without a bounds check. The
  // limit counts decoded bytes, not the Base64 text, which is about a third longer.
  if (bytes->size() < png_signature.size() || bytes->size() > DraftPreviews::image_limit) {
    return std::unexpected(RenderError{fmt::format("image of {} bytes", bytes->size())});
  }
  for (std::size_t i = 0; i < png_signature.size(); ++i) {
    // The cast lets bytes above 0x7F compare equal even where the decoded buffer holds signed
    // chars.
    if (static_cast<unsigned char>((*bytes)[i]) != png_signature[i]) {
      return std::unexpected(RenderError{"image is not a PNG"});
    }
  }
  const auto width = dimension(*result, "width");
  const auto height = dimension(*result, "height");
  if (!width || !height) return std::unexpected(RenderError{"width or height is not a 32-bit size"});
  return RenderedImage{.fingerprint = std::move(fingerprint), .png_base64 = text, .width = *width, .height = *height};
}

void DraftPreviews::register_bridge(RenderBridge bridge) {
  std::lock_guard lock(bridge_mutex_);
  bridge_ = std::move(bridge);
}

// Returns a copy, so a caller can await with it while another registration replaces the stored
// bridge.
std::optional<RenderBridge> DraftPreviews::bridge() const {
  std::lock_guard lock(bridge_mutex_);
  return bridge_;
}

void DraftPreviews::forget(graph::NodeId interaction) {
  std::lock_guard lock(state_mutex_);
  interactions_.erase(interaction.value());
}

boost::asio::awaitable<std::optional<PreviewRecord>> DraftPreviews::preview(PreviewTarget target,
                                                                            const graph::GraphWriter& writer,
                                                                            bool preview_enabled) const {
  if (!preview_enabled) co_return std::nullopt;
  // Copied once: a registration that arrives meanwhile serves later previews.
  const auto renderer = bridge();
  if (!renderer) co_return std::nullopt;

  // Started before the snapshot is read, so reading, queueing for the render lock and rendering
  // all share one allowance. The inner coroutine holds the renderer by reference, so that copy has
  // to stay in this frame until the race ends.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  // Named before awaiting: g++ 12 mishandles temporaries of co_await.
  auto within = preview_within_deadline(target, writer, *renderer);
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto race = async::first_of(std::move(within), std::move(expiry));
  // Index 0 is the preview and index 1 the timer. The preview's own value may still be none.
  auto outcome = co_await std::move(race);
  // Abandoned where it stood: a count already taken stays taken.
  if (outcome.index() == 1) co_return status_only("failed");
  co_return std::move(std::get<0>(outcome));
}

boost::asio::awaitable<std::optional<PreviewRecord>> DraftPreviews::preview_within_deadline(
    PreviewTarget target, const graph::GraphWriter& writer, const RenderBridge& bridge) const {
  auto snapshot = co_await draft_snapshot(target, writer);
  // Two levels of absence: an error means the snapshot could not be gathered and is reported as
  // failed, while an empty value means there is nothing to draw and gives no record.
  if (!snapshot) co_return status_only("failed");
  if (!*snapshot) co_return std::nullopt;
  std::string key = fingerprint(**snapshot);
  const graph::NodeId interaction = writer.scope().root;

  {
    std::lock_guard lock(state_mutex_);
    // Creates the entry on the first preview, so the lookup after the render finds it unless
    // forget has run.
    auto& entry = interactions_[interaction.value()];
    if (const auto cached = entry.images.find(target);
        cached != entry.images.end() && cached->second.fingerprint == key) {
      co_return image_response("cached", cached->second);
    }
    // Attempts count, failed ones too; cache hits never do.
    if (entry.renders >= limit_) co_return status_only("limit_reached");
    ++entry.renders;
  }

  // Declared outside the block so that the render lock is released before the result is examined
  // and cached.
  std::expected<RenderedImage, RenderError> image = std::unexpected(RenderError{});
  {
    auto held = co_await render_lock_.lock();
    image = co_await render(bridge, interaction, **snapshot, std::move(key));
  }
  // Nothing is stored on failure, so an older image of the target stays cached under its old
  // fingerprint.
  if (!image) co_return status_only("failed");

  // Built before the image is moved into the cache below.
  PreviewRecord answer = image_response("rendered", *image);
  std::lock_guard lock(state_mutex_);
  // An interaction forgotten meanwhile is not brought back.
  if (auto entry = interactions_.find(interaction.value()); entry != interactions_.end()) {
    entry->second.images.insert_or_assign(target, std::move(*image));
  }
  co_return answer;
}

boost::asio::awaitable<std::expected<RenderedImage, RenderError>> DraftPreviews::render(const RenderBridge& bridge,
                                                                                        graph::NodeId interaction,
                                                                                        const DraftSnapshot& snapshot,
                                                                                        std::string fingerprint) const {
  // The path is simply appended, which is why the bridge's url must not end in a slash.
  auto request = http::ClientRequest::to("POST", bridge.url + "/draft-previews/render");
  if (!request) co_return std::unexpected(RenderError{request.error().message});
  request->headers.emplace_back("Authorization", "Bearer " + bridge.token);
  request->headers.emplace_back("Content-Type", "application/json");
  // The body needs the fingerprint before the last line moves it into the image.
  request->body = render_body(interaction, snapshot, fingerprint);
  request->timeout = deadline;
  auto answer = co_await client_.send(std::move(*request));
  if (!answer) co_return std::unexpected(RenderError{answer.error().message});
  co_return rendered_image(*answer, std::move(fingerprint));
}

}  // namespace vostrek::graph_server
