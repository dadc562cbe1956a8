// The contact sheet places each preview's content inside its markup, so a
// preview must carry an accepted media type and canonical Base64 (images
// come from the visual-assets service, which is not trusted with markup).
#include "graph_server/visual_assets/icon_previews.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text/base64.h"

namespace vostrek::graph_server {
namespace visual_assets_icon_previews_test {

nlohmann::json image(nlohmann::json media_type, nlohmann::json content) {
  return nlohmann::json::object({{"name", "logo"}, {"mediaType", media_type}, {"contentBase64", content}});
}

TEST(ContactSheet, RefusesPreviewsThatCouldCarryMarkup) {
  struct Case {
    std::string name;
    nlohmann::json preview;
    bool placed;
  };
  const Case cases[] = {
      {"a PNG", image("image/png", "iVBORw0KGgo="), true},
      {"a JPEG", image("image/jpeg", "/9j/4A=="), true},
      {"an SVG", image("image/svg+xml", text::base64_encode("<svg/>")), true},
      {"an empty content", image("image/png", ""), true},
      {"a GIF", image("image/gif", "R0lGOA=="), false},
      {"a media type in capitals", image("IMAGE/PNG", "iVBORw0KGgo="), false},
      {"no media type", nlohmann::json::object({{"contentBase64", "iVBORw0KGgo="}}), false},
      {"a content that is no text", image("image/png", 5), false},
      {"no content", nlohmann::json::object({{"mediaType", "image/png"}}), false},
      {"markup in the content", image("image/png", R"(AA=="/><script>alert(1)</script><x y=")"), false},
      {"a quote alone", image("image/png", "AA\"="), false},
      {"missing padding", image("image/png", "iVBORw0KGgo"), false},
      {"bits that padding drops", image("image/png", "AB=="), false},
      {"white space", image("image/png", "iVBO Rw0KGgo="), false},
      {"null, as a service may send", nlohmann::json(nullptr), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Second in the sheet, after a sound one, so that a refusal is the
    // whole sheet's and not only its first cell's.
    const std::vector<nlohmann::json> previews{image("image/png", "iVBORw0KGgo="), c.preview};
    const auto sheet = contact_sheet(previews);
    if (c.placed) {
      ASSERT_TRUE(sheet.has_value()) << sheet.error().message;
      const auto svg = text::base64_decode((*sheet)["contentBase64"].get<std::string>());
      ASSERT_TRUE(svg.has_value());
      EXPECT_NE(svg->find("href=\"data:" + c.preview["mediaType"].get<std::string>() + ";base64," +
                          c.preview["contentBase64"].get<std::string>() + "\"/>"),
                std::string::npos);
    } else {
      ASSERT_FALSE(sheet.has_value());
      EXPECT_EQ(sheet.error(), ApiError::visual_assets_unavailable());
    }
  }
}

}  // namespace visual_assets_icon_previews_test
}  // namespace vostrek::graph_server
