// Image contents, the associations that reach them, and the plan digest
// recomputed from its bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "app_server/conversation_export/validator.h"
#include "app_server/runtime/harness/execution_digests.h"
#include "app_server/conversation_export/builder/shared_operations.h"
#include "conversation_export/validation/export_fixture.h"
#include "graph/model/image_icon.h"
#include "support/json/record.h"
#include "support/text/base64.h"
#include "support/text/digest.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime count of live heap bytes.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace asset_checks_test {

using namespace export_fixture;

// These are the eight bytes of the PNG signature. Eight bytes leave a remainder of two when split
// into threes, so their base64 text ends in a single '=', which the row without padding relies on.
const std::string png = "\x89PNG\r\n\x1a\n";

// One row of a table: `edit` spoils or extends a valid file, and `expected` is the whole text that
// `run` must return, either "ok" or the first error with its code, path and message.
struct Case {
  std::string name;
  std::function<void(File&)> edit;
  std::string expected;
};

// Inserts at the front because content records must come before every turn. Two calls therefore
// leave the later content first.
void push_content(File& f, json record) { f.records.insert(f.records.begin(), std::move(record)); }

// Looks the turn up anew on each call and by record type, so it finds the same node however many
// content records were put in front of it.
json& node1(File& f) { return f.turn(1)["acceptedView"]["layers"][0]["nodes"][0]; }

// The node shows the image as its icon, with the matching association.
void show_image(json& node) {
  // `image_icon` gives JSON text, while an exported node holds its icon as an object, hence the
  // parse.
  node["icon"] = json::parse(image_icon("asset-1", png));
  // The braces make a one-element array: an object inside them cannot be taken for a key and value
  // pair.
  node["authoredDetailAssets"] = {association("asset-1", png)};
}

// The content, the icon and the association all take their digest from `png`, so together they
// form a passing node. Later rows start here and break a single link of that chain.
void image_node(File& f) {
  push_content(f, content(png));
  show_image(node1(f));
}

// Each case on the one-turn file.
void expect_rows(const std::vector<Case>& cases) {
  // Each row gets its own file, so no edit reaches the next one. A mismatch does not stop the
  // loop, and the trace names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File file = File::accepted();
    c.edit(file);
    EXPECT_EQ(run(file), c.expected);
  }
}

// The table is built on the first call, which comes from a running test, so `png` and the other
// globals are already initialised by then.
const std::vector<Case>& cases() {
  const std::string b = "record.visualAssetContent";
  // The turn is record[1] in the expected paths both with and without content records in front of
  // it, so one prefix serves all the rows.
  const std::string n = "record[1].acceptedView.layers[0].nodes[0]";
  static const std::vector<Case> table = {
      {"a content record nothing reaches", [](File& f) { push_content(f, content(png)); },
       "visual_asset_content_unreachable at header.visualAssetContents: Visual asset content " +
           vostrek::text::sha256_hex(png) + " is not referenced by an exported node."},
      {"an image node with its association passes", image_node, "ok"},
      {"a content record in version 1",
       [](File& f) {
         // The fixture writes version 4, so the header has to be lowered before the record type
         // itself is refused.
         f.header["exportVersion"] = 1;
         push_content(f, content(png));
       },
       "record_type_not_supported at recordType: Visual asset content records require exportVersion 2."},
      {"a content record after a turn", [](File& f) { f.records.push_back(content(png)); },
       "visual_asset_content_order_invalid at records: Visual asset content records must precede every turn record."},
      {"empty content",
       [](File& f) {
         json c = content(png);
         // The declared byteLength stays 8, which is within range, yet the size error is expected:
         // the size is judged by the content and not by the declared number.
         c["contentBase64"] = "";
         push_content(f, c);
       },
       "visual_asset_content_size_invalid at " + b +
           ".byteLength: Visual asset content must be nonempty and at most "
           "8 MiB."},
      {"an uppercase digest, with a bad media type too",
       [](File& f) {
         // Two faults in one record fix the order of the checks: the digest is reported and the
         // media type is not.
         json c = content(png);
         std::string digest = c["digestSha256"];
         // The cast to unsigned char is needed because `toupper` is undefined for negative values
         // other than EOF.
         for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         c["digestSha256"] = digest;
         c["mediaType"] = "image/gif";
         push_content(f, c);
       },
       "visual_asset_digest_invalid at " + b +
           ".digestSha256: Visual asset digests must be 64 lowercase hexadecimal "
           "characters."},
      {"a media type in other letter case",
       [](File& f) {
         json c = content(png);
         // Only the letter case differs from an accepted type, so the comparison has to be exact.
         c["mediaType"] = "image/PNG";
         push_content(f, c);
       },
       "visual_asset_media_type_invalid at " + b +
           ".mediaType: Visual assets support JPEG, PNG, and sanitized SVG "
           "content."},
      {"base64 without padding",
       [](File& f) {
         json c = content(png);
         std::string text = c["contentBase64"];
         // The encoded text has 12 characters, the last being '='. Cutting there leaves 11, which
         // a lenient decoder would still turn into the same eight bytes.
         c["contentBase64"] = text.substr(0, text.find('='));
         push_content(f, c);
       },
       "visual_asset_base64_invalid at " + b + ".contentBase64: Visual asset content must use canonical base64."},
      {"base64 with nonzero trailing bits",
       [](File& f) {
         json c = content("a");
         // "a" encodes to "YQ==". 'R' differs from 'Q' only in the lowest of the four bits that
         // one byte leaves unused, so a lenient decoder would return "a" again and the digest and
         // length would both match. Only a check for the canonical form catches this.
         c["contentBase64"] = "YR==";
         push_content(f, c);
       },
       "visual_asset_base64_invalid at " + b + ".contentBase64: Visual asset content must use canonical base64."},
      {"base64 with a line break",
       [](File& f) {
         json c = content(png);
         std::string text = c["contentBase64"];
         // The break falls after the first group of four characters, where decoders that accept
         // wrapped lines would skip it.
         c["contentBase64"] = text.substr(0, 4) + "\n" + text.substr(4);
         push_content(f, c);
       },
       "visual_asset_base64_invalid at " + b + ".contentBase64: Visual asset content must use canonical base64."},
      {"a byte length one too large",
       [](File& f) {
         json c = content(png);
         // Declares 9 bytes for content that decodes to 8. The size is in range, so the error is
         // about the mismatch and not about the limit.
         c["byteLength"] = png.size() + 1;
         push_content(f, c);
       },
       "visual_asset_content_corrupt at " + b +
           ": Visual asset bytes must match the declared length and SHA-256 "
           "digest."},
      {"the same image twice",
       [](File& f) {
         // The second push must fail by itself: the duplicate is reported although neither record
         // is reached by a node.
         push_content(f, content(png));
         push_content(f, content(png));
       },
       "visual_asset_content_duplicate at record.visualAssetContent.digestSha256: Visual asset content must be "
       "globally deduplicated by digest."},
      {"an image icon and no associations",
       [](File& f) {
         image_node(f);
         // The icon still pins asset-1, so an empty list leaves that pin without its association.
         // The content is now unreached as well, but the node's error is the one reported.
         node1(f)["authoredDetailAssets"] = json::array();
       },
       "authored_detail_asset_inventory_mismatch at " + n +
           ".authoredDetailAssets: Portable authored detail assets "
           "must include every package pin or remain absent for a "
           "legacy export."},
      {"an image icon without digest gives no pin and still needs one",
       [](File& f) {
         // No content record is added, so the icon is the only thing changed in the file.
         node1(f)["icon"] = {{"kind", "image"}, {"assetId", "asset-1"}};
       },
       "authored_detail_asset_inventory_mismatch at " + n +
           ".authoredDetailAssets: Portable authored detail assets "
           "must include every package pin or remain absent for a "
           "legacy export."},
      {"a symbol node with one association and no detail",
       [](File& f) {
         push_content(f, content(png));
         // The node keeps the fixture's symbol icon "sprout" and has no detail, so nothing on it
         // pins the associated asset.
         node1(f)["authoredDetailAssets"] = {association("asset-1", png)};
       },
       "authored_detail_asset_without_detail at " + n +
           ": Visual asset associations require a retained Detail "
           "package or pinned image icon."},
      {"a detail with two pins and one association",
       [](File& f) {
         push_content(f, content(png));
         // Both contents are present and well formed, which leaves the missing association for
         // asset-2 as the fault to report.
         push_content(f, content("<svg/>", "image/svg+xml"));
         const json pin1 = {{"id", "asset-1"},
                            {"digestSha256", vostrek::text::sha256_hex(png)},
                            {"mediaType", "image/png"},
                            {"representation", "image"}};
         const json pin2 = {{"id", "asset-2"},
                            {"digestSha256", vostrek::text::sha256_hex("<svg/>")},
                            {"mediaType", "image/svg+xml"},
                            {"representation", "image"}};
         // The two pins are objects, so the inner braces give an array holding both.
         node1(f)["authoredDetail"] = {{"assets", {pin1, pin2}}};
         node1(f)["authoredDetailAssets"] = {association("asset-1", png)};
       },
       "authored_detail_asset_inventory_mismatch at " + n +
           ".authoredDetailAssets: Portable authored detail assets "
           "must include every package pin or remain absent for a "
           "legacy export."},
      {"a detail without its pins list",
       [](File& f) {
         push_content(f, content(png));
         // The detail has a body but no `assets` member. That is a different error from a list
         // that does not match the associations.
         node1(f)["authoredDetail"] = {{"body", "x"}};
         node1(f)["authoredDetailAssets"] = {association("asset-1", png)};
       },
       "authored_detail_assets_invalid at " + n + ": An authored detail must declare its asset pins."},
      {"a detail pin and the icon pin with one id and two digests",
       [](File& f) {
         image_node(f);
         // The digest of 64 'a' characters is well formed but is not that of `png`. With the id
         // shared with the icon, asset-1 would stand for two different images.
         node1(f)["authoredDetail"] = {{"assets",
                                        {{{"id", "asset-1"},
                                          {"digestSha256", std::string(64, 'a')},
                                          {"mediaType", "image/png"},
                                          {"representation", "image"}}}}};
       },
       "asset_pin_conflict at " + n + ": Icon and detail pins conflict."},
      {"a provenance source with a capital letter",
       [](File& f) {
         image_node(f);
         // The source is matched by letter case too: the fixture's "user" passes and "User" does
         // not.
         node1(f)["authoredDetailAssets"][0]["provenance"]["source"] = "User";
       },
       "visual_asset_provenance_invalid at " + n +
           ".authoredDetailAssets[0].provenance.source: Visual asset "
           "provenance must be user or system."},
      {"a blank file name",
       [](File& f) {
         image_node(f);
         // A single space counts as empty, so the check looks past whitespace and not just at the
         // length.
         node1(f)["authoredDetailAssets"][0]["provenance"]["fileName"] = " ";
       },
       "string_empty at " + n + ".authoredDetailAssets[0].provenance.fileName: Value must not be empty."},
      {"two associations with one asset id",
       [](File& f) {
         image_node(f);
         // The second association is an exact copy of the first. Agreement does not excuse it, and
         // the path names index 1, the repeat.
         node1(f)["authoredDetailAssets"].push_back(association("asset-1", png));
       },
       "authored_detail_asset_duplicate at " + n +
           ".authoredDetailAssets[1].assetId: A node may associate a logical "
           "visual asset only once."},
      {"an association whose digest is not in the table",
       [](File& f) {
         image_node(f);
         // `image_node` put the content at the front, so this removes just that record and leaves
         // the association pointing at a digest with no content.
         f.records.erase(f.records.begin());
       },
       "visual_asset_content_missing at " + n +
           ".authoredDetailAssets[0].digestSha256: Every exported asset "
           "association must resolve to header content."},
      {"an association whose length differs from the table's",
       [](File& f) {
         image_node(f);
         // The digest still resolves, so the lookup succeeds and the comparison of 99 with the
         // stored length of 8 is what fails.
         node1(f)["authoredDetailAssets"][0]["byteLength"] = 99;
       },
       "visual_asset_content_metadata_mismatch at " + n +
           ".authoredDetailAssets[0]: The exported asset association "
           "must match its header content metadata."},
      {"a root action with an image icon and no association",
       [](File& f) {
         push_content(f, content(png));
         // The action gets the icon but no `iconAsset`. Errors on the root action name the record
         // alone, without the deeper path that node errors carry.
         f.turn(1)["acceptedView"]["rootAction"]["icon"] = json::parse(image_icon("asset-1", png));
       },
       "icon_asset_inventory_mismatch at record[1]: Only an image root action carries exactly one icon asset "
       "association."},
      {"a root action with a symbol icon and an association",
       [](File& f) {
         push_content(f, content(png));
         // This is the reverse of the row above: an association on a root action whose icon pins
         // nothing.
         f.turn(1)["acceptedView"]["rootAction"]["iconAsset"] = association("asset-1", png);
       },
       "icon_asset_inventory_mismatch at record[1]: Only an image root action carries exactly one icon asset "
       "association."},
      {"a root association with a blank file name",
       [](File& f) {
         push_content(f, content(png));
         f.turn(1)["acceptedView"]["rootAction"]["icon"] = json::parse(image_icon("asset-1", png));
         json a = association("asset-1", png);
         // The same blank file name gives `string_empty` on a node's association, but on the root
         // action it is folded into the general pin mismatch.
         a["provenance"]["fileName"] = " ";
         f.turn(1)["acceptedView"]["rootAction"]["iconAsset"] = a;
       },
       "icon_asset_pin_mismatch at record[1]: Root image icon association must exactly match its pinned bytes."},
      {"a root image icon and its association pass",
       [](File& f) {
         push_content(f, content(png));
         f.turn(1)["acceptedView"]["rootAction"]["icon"] = json::parse(image_icon("asset-1", png));
         // Node n1 keeps its symbol icon, so the content is reached through the root action alone,
         // and that is enough for it to count as referenced.
         f.turn(1)["acceptedView"]["rootAction"]["iconAsset"] = association("asset-1", png);
       },
       "ok"},
      {"a layer action with an association",
       [](File& f) {
         f.add_turn(turn(2));
         // No content record is pushed here, so the refusal of `iconAsset` on a layer action must
         // come before any lookup of its digest.
         f.turn(1)["acceptedView"]["layers"][0]["actions"].push_back({{"id", "action:go"},
                                                                      {"sourceNodeId", "node:n1"},
                                                                      {"sourceLayerId", "layer:l1"},
                                                                      {"kind", "navigate"},
                                                                      {"relation", "reference"},
                                                                      {"label", "Go"},
                                                                      {"variant", "chip"},
                                                                      {"targetLayerId", "layer:l1"},
                                                                      {"iconAsset", association("asset-1", png)},
                                                                      {"state", "accepted"}});
       },
       "unexpected_icon_asset at record[1]: Layer action image bytes belong to the source node asset inventory."},
      {"a layer action's image icon is its source node's pin",
       [](File& f) {
         push_content(f, content(png));
         f.turn(1)["acceptedView"]["layers"][0]["actions"].push_back({{"id", "action:go"},
                                                                      {"sourceNodeId", "node:n1"},
                                                                      {"sourceLayerId", "layer:l1"},
                                                                      {"kind", "navigate"},
                                                                      {"relation", "reference"},
                                                                      {"label", "Go"},
                                                                      {"variant", "chip"},
                                                                      {"targetLayerId", "layer:l1"},
                                                                      {"icon", json::parse(image_icon("asset-1", png))},
                                                                      {"state", "accepted"}});
         // The node's own icon is still "sprout". The association is valid because the action
         // starting at n1 shows the image, and that pin counts as the node's. Without such an
         // action the same association is refused, as in the row for a symbol node.
         node1(f)["authoredDetailAssets"] = {association("asset-1", png)};
       },
       "ok"},
  };
  return table;
}

TEST(ExportAssetChecks, EachRowBreaksOneRule) { expect_rows(cases()); }

// An accepted action that leads from n1 to the layer `target`. It carries no icon, so a test can
// add one afterwards.
json go(const std::string& id, const std::string& target) {
  return json{{"id", id},      {"sourceNodeId", "node:n1"}, {"kind", "navigate"},      {"relation", "reference"},
              {"label", "Go"}, {"variant", "chip"},         {"targetLayerId", target}, {"state", "accepted"}};
}

// Node n1 stands in layers l1, l2 and l3 of turn 1, each layer referring on
// to the next; `edit` is applied to every copy, so that they stay one record.
void n1_in_three_layers(
    File& f, const std::function<void(json&)>& edit = [](json&) {}) {
  // This refers to the array inside the turn, so it stays good while layers are added. A reference
  // to a single layer might not, as the array may move its elements, so the layers are indexed
  // afresh below.
  json& layers = f.turn(1)["acceptedView"]["layers"];
  layers.push_back(layer("layer:l2", "node:n1"));
  layers.push_back(layer("layer:l3", "node:n1"));
  layers[0]["actions"].push_back(go("action:to2", "layer:l2"));
  layers[1]["actions"].push_back(go("action:to3", "layer:l3"));
  for (auto& resolved : layers) edit(resolved["nodes"][0]);
}

// It is an image reference by kind and asset id, but without a digest or media type it cannot name
// any bytes.
json pinless_image_icon() { return {{"kind", "image"}, {"assetId", "asset-1"}}; }

// A node's checks report from the first place it stands, and a node checked
// once still leaves the others beside it to their own checks.
TEST(ExportAssetChecks, ANodeInSeveralLayersReportsWhereItFirstStands) {
  // The prefix stops before the layer index, because where the node is reported is what these rows
  // test.
  const std::string v = "record[1].acceptedView";
  const std::string inventory =
      ".authoredDetailAssets: Portable authored detail assets must include every package pin or remain absent for a "
      "legacy export.";
  const std::vector<Case> cases = {
      {"an image node in three layers passes",
       [](File& f) {
         // One content record serves all three copies of the node. Pushing it once per layer would
         // be refused as a duplicate.
         push_content(f, content(png));
         n1_in_three_layers(f, show_image);
       },
       "ok"},
      {"an image icon that gives no pin, in three layers",
       [](File& f) { n1_in_three_layers(f, [](json& node) { node["icon"] = pinless_image_icon(); }); },
       "authored_detail_asset_inventory_mismatch at " + v + ".layers[0].nodes[0]" + inventory},
      {"an association whose content is missing, in three layers", [](File& f) { n1_in_three_layers(f, show_image); },
       "visual_asset_content_missing at " + v +
           ".layers[0].nodes[0].authoredDetailAssets[0].digestSha256: Every exported asset association must resolve "
           "to header content."},
      {"an image icon on n1's action in the last layer",
       [](File& f) {
         push_content(f, content(png));
         n1_in_three_layers(f);
         json action = go("action:back", "layer:l1");
         action["icon"] = json::parse(image_icon("asset-1", png));
         // The icon stands in layers[2], yet the error is expected at layers[0].nodes[0]. The pins
         // from a node's actions in all its layers must therefore be gathered before the node is
         // judged at its first place.
         f.turn(1)["acceptedView"]["layers"][2]["actions"].push_back(action);
       },
       "authored_detail_asset_inventory_mismatch at " + v + ".layers[0].nodes[0]" + inventory},
      {"n1 passes where it stands, and n2 beside it in the second layer does not",
       [](File& f) {
         n1_in_three_layers(f);
         json& second = f.turn(1)["acceptedView"]["layers"][1];
         // A whole layer is built just to take its node. The id layer:l9 is dropped with the rest
         // of it.
         json n2 = layer("layer:l9", "node:n2")["nodes"][0];
         n2["icon"] = pinless_image_icon();
         second["nodes"].push_back(n2);
         // A node is held twice in a layer, as an id in the layer's own list and as a resolved
         // record, and the edge likewise. All four places are filled so that the missing
         // association is the fault that shows.
         second["layer"]["nodes"].push_back("node:n2");
         second["layer"]["edges"].push_back("edge:e1");
         second["edges"].push_back({{"id", "edge:e1"}, {"endpoints", {"node:n1", "node:n2"}}, {"state", "accepted"}});
       },
       "authored_detail_asset_inventory_mismatch at " + v + ".layers[1].nodes[1]" + inventory},
  };
  expect_rows(cases);
}

// The pin of an icon already read as an image reference is the pin of its
// text, whatever the text's spacing, escapes or null members.
TEST(ExportAssetChecks, ThePinOfAReadImageReferenceIsThePinOfItsText) {
  namespace service = vostrek::app_server::conversation_export_service;
  const std::vector<std::string> icons = {
      "sprout",
      R"({"kind":"image","assetId":"a","digestSha256":"d","mediaType":"image/png"})",
      R"( { "mediaType" : "image/png", "kind" : "\u0069mage", "assetId" : "a\"b\u00e9", "digestSha256" : "d" } )",
      R"({"kind":"image","assetId":"a","fit":"cover","framing":"tight","digestSha256":"d","mediaType":"m"})",
      R"({"kind":"Image","assetId":"a","digestSha256":"d","mediaType":"m"})",
      R"({"kind":"image","assetId":"a","digestSha256":null,"mediaType":"m"})",
      R"({"kind":"image","assetId":"a","mediaType":"m"})",
      R"({"kind":"image","assetId":"a","digestSha256":"d","mediaType":"m","fit":null})",
      R"({"kind":"image","assetId":"a","digestSha256":"d","mediaType":"m","extra":1})",
      R"({"kind":"image","kind":"image","assetId":"a","digestSha256":"d","mediaType":"m"})",
      R"({"kind":"image","assetId":7,"digestSha256":"d","mediaType":"m"})",
      R"(["image","a"])",
      "\xEF\xBB\xBF"
      R"({"kind":"image","assetId":"a","digestSha256":"d","mediaType":"m"})",
  };
  for (const auto& icon : icons) {
    SCOPED_TRACE(icon);
    const auto image = vostrek::graph::image_icon(icon);
    // The two-argument form is given the reference already read from the text. A text that yields
    // no reference goes through the one-argument form.
    const auto pin = image ? service::icon_asset_pin(icon, *image) : service::icon_asset_pin(icon);
    EXPECT_EQ(pin, service::icon_asset_pin(icon));
  }
}

// The base64 text of 8 MiB is about a third longer than the bytes, so a limit applied to the
// encoded length would refuse the first file here.
TEST(ExportAssetChecks, ContentIsBoundedByItsDecodedSize) {
  // This is 8 * 1024 * 1024, the largest size allowed. The file must get past the size check and
  // fail only because no node refers to the image.
  const std::string limit(8388608, 'x');
  File file = File::accepted();
  file.records.insert(file.records.begin(), content(limit));
  EXPECT_EQ(run(file), "visual_asset_content_unreachable at header.visualAssetContents: Visual asset content " +
                           vostrek::text::sha256_hex(limit) + " is not referenced by an exported node.");
  // One byte more encodes to the same 11184812 characters as the limit does, only without the '='
  // at the end. The padding has to be counted to tell the two sizes apart.
  json over = content(limit + "x");
  // A small declared length must not hide the real one: the size error is still expected and not
  // the mismatch.
  over["byteLength"] = 1;
  file.records.front() = over;
  EXPECT_EQ(run(file),
            "visual_asset_content_size_invalid at record.visualAssetContent.byteLength: Visual asset content must be "
            "nonempty and at most 8 MiB.");
}

// Recomputes the digest independently of the code under test. The domain, one zero byte and the
// body are hashed in that order, and the zero byte marks where the domain ends.
std::string hex_digest(std::string_view domain, const std::string& body) {
  std::string input(domain);
  // The zero is pushed as a character, since appending the literal "\0" would stop at once and add
  // nothing.
  input.push_back('\0');
  input += body;
  return "sha256:" + vostrek::text::sha256_hex(input);
}

TEST(ExportPlanDigest, IsTheCatalogDigestOverTheNamedBytes) {
  // The bytes are hashed as written, so the order of members and the lack of spaces in these
  // literals matter.
  const std::string route =
      R"({"providerId":"local","adapterId":"openai","accessContract":"chat","modelId":"m-1","adapterImplementationVersion":"1.0"})";
  const std::string v2_route =
      R"({"roles":[{"name":"orchestrator"}],"providerId":"local","adapterId":"openai","accessContract":"chat","modelId":"m-1","adapterImplementationVersion":"1.0"})";
  const std::string v1_body = R"({"familyId":1,"familyRevision":2,"orchestrator":)" + route + R"(,"roster":[)" + route +
                              R"(],"harnessPolicyDigest":"sha256:cc"})";
  // Version 2 differs in two ways: `schemaVersion` comes first, and each route starts with its
  // `roles`.
  const std::string v2_body = R"({"schemaVersion":2,"familyId":1,"familyRevision":2,"orchestrator":)" + v2_route +
                              R"(,"roster":[)" + v2_route + R"(],"harnessPolicyDigest":"sha256:cc"})";
  for (const auto& [domain, body] :
       {std::pair{"vostrek.harness-model-plan.v1", v1_body}, std::pair{"vostrek.harness-model-plan.v2", v2_body}}) {
    SCOPED_TRACE(domain);
    std::string text = body;
    // Adds a digest member just before the closing brace. The expected value is taken over `body`
    // without it, and the value given is not the true digest, so the function has to compute and
    // not copy.
    text.insert(text.size() - 1, R"(,"digest":"sha256:00")");
    auto plan = vostrek::json::read_text<ce::ExportAdmittedExecutionModelPlan>(text, vostrek::json::Profile::app);
    ASSERT_TRUE(plan) << plan.error().message;
    const auto digest = ce::admitted_model_plan_digest(*plan);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, hex_digest(domain, body));
    // The same plan converted to its runtime form must give the same digest, which ties the two
    // implementations together.
    const auto runtime_digest = vostrek::app_server::runtime::admitted_model_plan_digest(
        vostrek::app_server::conversation_export_service::catalog_plan(*plan));
    ASSERT_TRUE(runtime_digest);
    EXPECT_EQ(*runtime_digest, *digest);
    // Any member but the digest changes it; the digest does not.
    auto changed = *plan;
    changed.digest = "sha256:11";
    EXPECT_EQ(*ce::admitted_model_plan_digest(changed), *digest);
    for (const auto& edit : std::vector<std::function<void(ce::ExportAdmittedExecutionModelPlan&)>>{
             [](auto& p) { p.family_id = 7; }, [](auto& p) { p.family_revision = 7; },
             [](auto& p) { p.harness_policy_digest = "sha256:dd"; },
             [](auto& p) { p.orchestrator.adapter_implementation_version = "2"; },
             [](auto& p) { p.roster[0].access_contract = "x"; }, [](auto& p) { p.roster.push_back(p.roster[0]); }}) {
      // Each edit works on a fresh copy, so a changed digest can be put down to that one edit.
      auto other = *plan;
      edit(other);
      EXPECT_NE(*ce::admitted_model_plan_digest(other), *digest);
    }
  }
}

TEST(ExportPlanDigest, AbsentRolesAndEmptyRolesDiffer) {
  ce::ExportAdmittedExecutionModelPlan plan;
  plan.schema_version = 2;
  plan.family_id = 1;
  plan.family_revision = 1;
  plan.orchestrator.provider_id = "p";
  // The roster entry is copied while `roles` is still absent, so both routes start out alike.
  plan.roster = {plan.orchestrator};
  const auto absent = ce::admitted_model_plan_digest(plan);
  // Makes the optional present but empty. The hashed text must keep that apart from a member that
  // was never there.
  plan.roster[0].roles.emplace();
  EXPECT_NE(*ce::admitted_model_plan_digest(plan), *absent);
}

// Resident memory from /proc/self/status; under the address sanitizer,
// whose quarantine keeps freed blocks resident, the allocator's live bytes.
std::size_t resident_kib() {
#if defined(__SANITIZE_ADDRESS__)
  // Converts bytes to KiB, the unit the other branch returns, so the caller can compare either
  // with one bound.
  return __sanitizer_get_current_allocated_bytes() / 1024;
#endif
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:   51200 kB". Dropping the six characters of the label leaves the
    // number, and `stoul` skips the blanks before it and stops at the unit, giving 51200.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  // Reached when the file cannot be opened or has no such line.
  return 0;
}

TEST(ExportAssetChecks, ImagesArePushedOneAtATimeAndNotKept) {
  // The fixture file lives only inside this lambda, so its 24 turns are freed before memory is
  // first measured.
  const ce::ConversationExportHeader header = [] {
    File file = File::accepted(24);
    auto record = ce::read_export_line(file.header.dump(), 1);
    return *std::get<0>(*record);
  }();
  auto validator = ce::ConversationExportValidator::with_policy(header, ce::ExportValidationPolicy::Export);
  ASSERT_TRUE(validator);
  const std::size_t before = resident_kib();
  std::vector<std::string> digests;
  for (int i = 0; i < 24; ++i) {
    // The fill runs from 'a' to 'x', so every image has its own digest. Equal images would be
    // refused as duplicates.
    std::string bytes(8 * 1024 * 1024, static_cast<char>('a' + i));
    ce::ExportVisualAssetContent content{vostrek::text::sha256_hex(bytes), "image/png", bytes.size(),
                                         vostrek::text::base64_encode(bytes)};
    // `clear` alone keeps the capacity, so `shrink_to_fit` follows to ask for the 8 MiB back
    // before the push.
    bytes.clear();
    bytes.shrink_to_fit();
    ASSERT_TRUE(validator->push_visual_asset_content(content));
    // The short digest is all the test itself keeps of an image once the iteration ends.
    digests.push_back(content.digest_sha256);
  }
  for (int i = 1; i <= 24; ++i) {
    json record = turn(i);
    json& node = record["acceptedView"]["layers"][0]["nodes"][0];
    // Every turn uses the same asset id with a different digest. That is no conflict, because each
    // pin belongs to the node of its own turn.
    const json pin = {
        {"id", "asset"}, {"digestSha256", digests[i - 1]}, {"mediaType", "image/png"}, {"representation", "image"}};
    node["authoredDetail"] = {{"assets", {pin}}};
    json a = {{"assetId", "asset"},
              {"digestSha256", digests[i - 1]},
              {"mediaType", "image/png"},
              {"byteLength", 8 * 1024 * 1024},
              {"provenance", {{"source", "user"}, {"fileName", "a.png"}}}};
    node["authoredDetailAssets"] = {a};
    // The turn goes through the line reader, so the validator receives the same typed record as it
    // would from a file.
    auto line = ce::read_export_line(record.dump(), 1);
    ASSERT_TRUE(line) << line.error().text();
    ASSERT_TRUE(validator->push_turn(*std::get<2>(*line)));
  }
  // Passing here also shows that all 24 images were reached, since an unreferenced one is an
  // error.
  EXPECT_TRUE(validator->finish());
  // The validator is still alive, so whatever it holds is counted. The images come to 192 MiB
  // decoded and more as base64, far above the 48 MiB of growth allowed here.
  EXPECT_LT(resident_kib(), before + 48 * 1024);
}

}  // namespace asset_checks_test
