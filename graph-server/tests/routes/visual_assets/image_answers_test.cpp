// Image bytes that the server hands out or takes in under a media type.
// Every answer that carries image bytes forbids content sniffing, and one
// that carries an SVG forbids the SVG to load or run anything; bytes that
// the visual-assets service prepares must begin as their media type says.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/asset_service.h"
#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"
#include "fixtures/store_file.h"
#include "graph/model/image_bytes.h"
#include "graph_server/visual_assets/image_bytes.h"
#include "support/text/base64.h"
#include "support/text/digest.h"

namespace vostrek::graph_server {
namespace routes_visual_assets_image_answers_test {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Json = nlohmann::json;

// The eight signature bytes are followed by filler. The checks look at how the bytes begin, so no
// decodable picture is needed.
const std::string png = std::string("\x89PNG\r\n\x1a\n") + "pixels";
// The script element makes this a drawing that could run something if a browser opened it as a
// document.
const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";

// Calls the matching function directly, without a server. Near misses matter as much as hits: a
// signature cut short, another format's signature, and no bytes at all.
TEST(ImageBytes, EachFormatIsKnownByItsSignature) {
  struct Case {
    const char* media_type;
    std::string bytes;
    bool matches;
  };
  // WebP is known by two marks, RIFF at the start and WEBP at offset 8, so a WAVE file with the
  // same first four bytes fails. The s suffix keeps the zero bytes of the size field, where a
  // plain literal would end at the first one.
  const Case cases[] = {
      {"image/png", png, true},
      {"image/png", "\x89PNG\r\n", false},
      {"image/png", std::string("\xff\xd8\xff\xe0", 4), false},
      {"image/png", "", false},
      {"image/jpeg", std::string("\xff\xd8\xff\xe0rest", 8), true},
      {"image/jpeg", png, false},
      {"image/gif", "GIF89a...", true},
      {"image/gif", "GIF87a...", true},
      {"image/gif", "GIF88a...", false},
      {"image/webp", "RIFF\x10\0\0\0WEBPVP8 "s, true},
      {"image/webp", "RIFF\x10\0\0\0WAVEfmt "s, false},
      {"image/webp", "RIFF", false},
      // Not judged by signature: SVG is text.
      {"image/svg+xml", svg, true},
  };
  for (const auto& c : cases) {
    // Base64 keeps the trace readable, since the samples hold control and zero bytes.
    SCOPED_TRACE(fmt::format("{} {}", c.media_type, text::base64_encode(std::string_view(c.bytes))));
    EXPECT_EQ(graph::image_bytes_match(c.media_type, c.bytes), c.matches);
  }
}

// Digest and length are computed from the bytes given, so the asset is consistent with itself
// whatever content a test chooses.
graph::PreparedDetailAsset asset(std::string id, std::string media_type, const std::string& bytes) {
  return {.asset_id = std::move(id),
          .digest_sha256 = text::sha256_hex(bytes),
          .media_type = std::move(media_type),
          .byte_length = bytes.size(),
          .provenance_source = "user",
          .provenance_file_name = "file",
          .content = std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

Json preview(std::string_view media_type, const std::string& bytes) {
  return {{"name", "x"}, {"mediaType", media_type}, {"contentBase64", text::base64_encode(std::string_view(bytes))}};
}

// Gives each test its own server with interaction 1, a token "agent" for it, and a registered
// asset service whose answers the test sets by operation kind.
class ImageAnswers : public ::testing::Test {
 protected:
  // A failed ASSERT in here makes GoogleTest skip the test body, so the tests can rely on the
  // server, the interaction and the registration.
  void SetUp() override {
    ASSERT_NE(at_.server.port, 0) << at_.server.process->read_stderr_to_end(1s);
    ASSERT_EQ(at_.interaction(5), 1);
    // The mint comes before the registration, so it has no service to activate the interaction at.
    epoch_ = at_.mint(1, "agent");
    const auto answer =
        testing::control_call(at_.server, "PUT", "/api/control/visual-assets/bridge", service_.registration(7));
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
  }

  testing::AuthoringServer at_;
  testing::AssetService service_;
  // Epoch returned by the mint; the helper that writes an illustrated node takes it along with the
  // interaction.
  std::uint64_t epoch_ = 0;
};

// One table covers stored assets, symbol previews, relayed service answers and import validation.
// Both headers are checked on each row, so a PNG answer with the SVG policy fails as well.
TEST_F(ImageAnswers, EveryAnswerCarryingImageBytesForbidsSniffingAndAnSvgForbidsEverythingElse) {
  const auto node = at_.illustrated_node(1, epoch_, "pictures",
                                         {asset("photo", "image/png", png), asset("drawing", "image/svg+xml", svg)});
  // The state is written straight into the database, which spares the test the transitions that
  // would lead there.
  testing::write_sql(at_.database(), fmt::format("UPDATE nodes SET state='accepted' WHERE id={}", node));
  // The three answers hold their picture at different places: in a single member, in a list of
  // items, and under accepted. The headers must follow from the media type wherever it sits.
  service_.succeed("inspect", {{"preview", preview("image/png", png)}});
  service_.succeed("find", {{"items", Json::array({preview("image/svg+xml", svg)})}});
  service_.succeed("validate-import-content", {{"accepted", {preview("image/png", png)}}});

  const std::string control(testing::test_control_token);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string token;
    std::string body;
    // Whether the answer holds SVG bytes and so must carry the content security policy.
    bool svg;
  };
  const Case cases[] = {
      {"a detail asset's PNG bytes", "GET", fmt::format("/api/control/nodes/{}/detail-assets/photo", node), control, "",
       false},
      {"a detail asset's SVG bytes", "GET", fmt::format("/api/control/nodes/{}/detail-assets/drawing", node), control,
       "", true},
      {"a symbol's preview", "POST", "/api/graph/icons/inspect", "agent", R"({"icons":["box"]})", true},
      {"a service answer with a PNG", "POST", "/api/graph/visual-assets/operations", "agent",
       R"({"operation":{"kind":"inspect","assetId":"photo","scope":{"kind":"thread","threadId":5}}})", false},
      {"a service answer with an SVG", "POST", "/api/graph/visual-assets/operations", "agent",
       R"({"operation":{"kind":"find","scope":{"kind":"thread","threadId":5}}})", true},
      {"an import's validated contents", "POST", "/api/control/visual-assets/imports/validate", control,
       R"({"threadId":5,"content":{"files":[]}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = at_.call(c.method, c.target, c.token, c.body);
    ASSERT_TRUE(answer.has_value());
    // Stops on an error status before the headers are looked at, since an error answer carries no
    // image bytes to mark.
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->header("x-content-type-options"), "nosniff");
    if (c.svg) {
      // This policy lets the document load nothing and run no script, such as the one in the
      // sample drawing.
      EXPECT_EQ(answer->header("content-security-policy"), "default-src 'none'");
    } else {
      // An absent header reads as nullopt, so this demands that the policy is missing and not
      // merely different.
      EXPECT_EQ(answer->header("content-security-policy"), std::nullopt);
    }
  }

  // Only bytes are marked: the metadata alone is a plain answer.
  const auto metadata = testing::control_call(
      at_.server, "GET", fmt::format("/api/control/nodes/{}/detail-assets/photo?metadataOnly=true", node), "");
  ASSERT_TRUE(metadata.has_value());
  ASSERT_EQ(metadata->status, 200) << metadata->body;
  // The same photo asset had the header when its bytes were fetched above.
  EXPECT_EQ(metadata->header("x-content-type-options"), std::nullopt);
}

// The service's answer to prepare-icon is made to contradict its own media type while a node is
// being created; the whole creation must fail.
TEST_F(ImageAnswers, PreparedBytesThatAreNotTheirMediaTypeAreNeverStored) {
  const std::string not_png = "<html><script>alert(1)</script></html>";
  // Digest and length are true for these bytes. The media type is the one thing that does not fit,
  // so nothing else can cause the refusal.
  Json icon{{"assetId", "logo"},
            {"digestSha256", text::sha256_hex(not_png)},
            {"mediaType", "image/png"},
            {"byteLength", not_png.size()},
            {"provenanceSource", "user"},
            {"provenanceFileName", "logo.png"},
            {"content", text::base64_encode(std::string_view(not_png))}};
  service_.succeed("prepare-icon", icon);
  const auto answer = at_.call(
      "POST", "/api/graph/nodes", "agent",
      R"({"clientKey":"logo","icon":{"kind":"image","assetId":"logo","fit":"cover"},"title":"T","detail":"D"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 503) << answer->body;
  // The agent gets the same answer as when the service cannot be reached; the request itself was
  // in order, so it is no 422.
  EXPECT_EQ(answer->body, testing::refusal("visual_assets_unavailable", "Visual assets are temporarily unavailable."));
  // Neither the icon nor the node that asked for it may remain, or the node would stand without
  // its picture.
  EXPECT_EQ(testing::read_integer(at_.database(), "SELECT count(*) FROM graph_icon_assets"), 0);
  EXPECT_EQ(testing::read_integer(at_.database(), "SELECT count(*) FROM nodes WHERE client_key='logo'"), 0);
}

}  // namespace routes_visual_assets_image_answers_test
}  // namespace vostrek::graph_server
