/*
 * Pins the validation of authored detail packages: the canonical text that is hashed, the digest
 * expected over it, and the fault reported for a damaged package. JSON text goes through parse, a
 * change is applied to the package, seal usually rewrites integritySha256 to match, and the result
 * of validate_authored_detail is compared with an Expected record. Sealing has to come after the
 * change, because a package edited later fails on its digest and hides the rule being tested. The
 * canonical text itself is held to hand-written bytes, and further tests call the schema check and
 * the smaller helpers directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "graph/model/authored_detail.h"
#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph {
namespace model_authored_detail_test {

using Json = nlohmann::json;

// Values reach the validator through the project's JSON reader, which keeps
// 1 and 1.0 apart exactly as the HTTP bodies do.
Json parse(std::string_view text) {
  auto value = json::read_text<Json>(text);
  // ADD_FAILURE records the failure and carries on, which is needed here: the ASSERT macros return
  // without a value and do not compile in a function that returns one. The caller then goes on
  // with a JSON null.
  if (!value) ADD_FAILURE() << "test JSON does not parse: " << text;
  return value ? std::move(*value) : Json();
}

// One validation fault. The views point at string literals, so the constants below can be
// constexpr and can be copied into the case tables.
struct Expected {
  std::string_view code;
  std::string_view path;
  std::string_view message;
};

// Compares all three parts of a fault. The ASSERT lines return from this helper alone, so a loop
// in the caller goes on to its next case. They come first because error() needs a failed result
// and v is null when the error is of another kind than Validation.
void expect_failure(const GraphResult<void>& result, const Expected& expected, std::string_view label) {
  ASSERT_FALSE(result.has_value()) << label;
  const auto* v = result.error().get_if<GraphError::Validation>();
  ASSERT_NE(v, nullptr) << label;
  EXPECT_EQ(v->code, expected.code) << label;
  EXPECT_EQ(v->path, expected.path) << label;
  EXPECT_EQ(v->message, expected.message) << label;
}

// Digest of the package with no components, mounts or assets. The same digits stand inside the
// JSON of the next test, so the two have to change together. ValidationTable reuses it as a
// well-formed digest that belongs to a different package.
constexpr std::string_view minimal_integrity = "ee5967e6dd878c8f332ab2242fed72c207f44b67ca6df2a7dda49a82acb3bf99";

TEST(AuthoredDetail, MinimalPackageDigest) {
  const Json package = parse(R"({"version":1,"components":[],"mounts":[],"assets":[],
                                 "integritySha256":"ee5967e6dd878c8f332ab2242fed72c207f44b67ca6df2a7dda49a82acb3bf99"})");
  EXPECT_TRUE(validate_authored_detail(package).has_value());
  EXPECT_EQ(authored_detail_integrity(package), minimal_integrity);
  // The digest member is taken out before writing, since a digest cannot cover itself. The rest
  // comes out with sorted names and no spaces: version was submitted first and is written last.
  Json without = package;
  without.erase("integritySha256");
  EXPECT_EQ(canonical_json(without), R"({"assets":[],"components":[],"mounts":[],"version":1})");
}

// Canonical bytes written out by hand below; each digest is
// python3 -c 'import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest())' '<bytes>'
// and the bytes were checked against
// json.dumps(json.loads(bytes), sort_keys=True, separators=(",", ":"), ensure_ascii=False).
TEST(AuthoredDetail, IndependentDigestVectors) {
  // One package in three forms: as submitted, as the bytes to hash, and as the digest of those
  // bytes. The digest also stands inside submitted, so a new canonical text means changing it in
  // both places.
  struct Case {
    std::string_view submitted;  // members deliberately out of order, escapes in other spellings
    std::string_view canonical;
    std::string_view integrity;
  };
  const Case cases[] = {
      {R"({"version":1,"integritySha256":"839df69847d5ceaed36ccdf5bfd39e361f4dd2196feabf7e6b760ac4e198e6a2",
           "mounts":[{"kind":"asset","id":"logo","host":"slot","componentId":"hero","assetId":"logo-asset"},
                     {"kind":"capability","id":"go","host":"button","componentId":"ctl",
                      "capability":{"kind":"expand","action":{"sourceNode":{"id":7},"clientKey":"open-more"}}}],
           "components":[{"order":0,"id":"hero","html":"<div data-pv-mount=\"logo\"><\/div>","css":".a{color:red}"},
                         {"id":"ctl","order":1,"html":"<p>\u00e9 \u2713 \/ \u001B\u0009\\</p>","css":""}],
           "assets":[{"representation":"image","mediaType":"image/png","id":"logo-asset",
                      "digestSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]})",
       "{\"assets\":[{\"digestSha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"id\":"
       "\"logo-"
       "asset\",\"mediaType\":\"image/png\",\"representation\":\"image\"}],\"components\":[{\"css\":\".a{color:red}\","
       "\"html\":\"<div data-pv-mount=\\\"logo\\\"></div>\",\"id\":\"hero\",\"order\":0},{\"css\":\"\",\"html\":\"<p>"
       "\xc3\xa9 \xe2\x9c\x93 / \\u001b\\t\\\\</p>\",\"id\":\"ctl\",\"order\":1}],\"mounts\":[{\"assetId\":\"logo-"
       "asset\",\"componentId\":\"hero\",\"host\":\"slot\",\"id\":\"logo\",\"kind\":\"asset\"},{\"capability\":{"
       "\"action\":{\"clientKey\":\"open-more\",\"sourceNode\":{\"id\":7}},\"kind\":\"expand\"},\"componentId\":"
       "\"ctl\","
       "\"host\":\"button\",\"id\":\"go\",\"kind\":\"capability\"}],\"version\":1}",
       "839df69847d5ceaed36ccdf5bfd39e361f4dd2196feabf7e6b760ac4e198e6a2"},
      {R"({"mounts":[{"id":"m1","kind":"capability","componentId":"c","host":"h",
                      "capability":{"kind":"link","href":"https://example.com/"}},
                     {"id":"m2","kind":"capability","componentId":"c","host":"h",
                      "capability":{"action":{"sourceNode":{"clientKey":"n"},"sourceLayer":{"id":3,"clientKey":"layer-1"},
                                              "clientKey":"k"},"kind":"invoke"}}],
           "assets":[],"integritySha256":"1f3da98b15635fa2c08b128820b647b219819fd10fa712e6b23a3efb44c0f583",
           "components":[{"id":"c","css":"","html":"","order":0}],"version":1})",
       R"({"assets":[],"components":[{"css":"","html":"","id":"c","order":0}],"mounts":[{"capability":{"href":"https://example.com/","kind":"link"},"componentId":"c","host":"h","id":"m1","kind":"capability"},{"capability":{"action":{"clientKey":"k","sourceLayer":{"clientKey":"layer-1","id":3},"sourceNode":{"clientKey":"n"}},"kind":"invoke"},"componentId":"c","host":"h","id":"m2","kind":"capability"}],"version":1})",
       "1f3da98b15635fa2c08b128820b647b219819fd10fa712e6b23a3efb44c0f583"},
  };
  // The text is compared before the digest and the digest before the verdict, so the first line to
  // fail shows whether writing, hashing or validation went wrong.
  for (const auto& c : cases) {
    const Json package = parse(c.submitted);
    Json without = package;
    without.erase("integritySha256");
    EXPECT_EQ(canonical_json(without), c.canonical);
    EXPECT_EQ(authored_detail_integrity(package), c.integrity);
    EXPECT_TRUE(validate_authored_detail(package).has_value()) << c.submitted;
  }
}

TEST(AuthoredDetail, CanonicalJsonText) {
  struct Case {
    std::string_view value;
    std::string_view canonical;
  };
  const Case cases[] = {
      {"null", "null"},
      {" [true , false,null] ", "[true,false,null]"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      // Byte order of names: upper case first, non-ASCII after ASCII; nested objects too.
      {R"({"b":1,"\u00e9":{"z":0,"a":[]},"B":2,"a":{}})", "{\"B\":2,\"a\":{},\"b\":1,\"\xc3\xa9\":{\"a\":[],\"z\":0}}"},
      {R"("\b\f\n\r\t\u0000\u001F\u007f\"\\\/")", "\"\\b\\f\\n\\r\\t\\u0000\\u001f\x7f\\\"\\\\/\""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(parse(c.value)), c.canonical) << c.value;
}

// A valid package with one component, one asset and two mounts; each case
// changes it and, when it should still pass, seals it again.
Json base_package() {
  // The cases below count on these ids: both mounts refer to component c, and the first to asset
  // a. Mount n has no marker in the html and the sealed base still passes, so validation does not
  // ask for one.
  return parse(R"({"version":1,"integritySha256":"","assets":[
      {"id":"a","digestSha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "mediaType":"image/svg+xml","representation":"image"}],
    "components":[{"id":"c","order":0,"html":"<b data-pv-mount=\"m\"></b>","css":""}],
    "mounts":[{"id":"m","kind":"asset","componentId":"c","host":"h","assetId":"a"},
              {"id":"n","kind":"capability","componentId":"c","host":"h",
               "capability":{"kind":"input","action":{"clientKey":"k","sourceLayer":{"id":1},"sourceNode":{"id":2}}}}]})");
}

// Seals with the support writer and digest, not with the code under test;
// the vectors above pin that these give the canonical bytes.
void seal(Json& package) {
  // Works on a copy, so the digest member is left out of the hashed bytes while the caller's
  // package keeps everything else. The package must be an object, because erasing by name throws
  // on other JSON types.
  Json without = package;
  without.erase("integritySha256");
  package["integritySha256"] = text::sha256_hex(json::write_value(without));
}

// The order has to equal the position in the array: appended to the base package, order 1 passes
// and order 2 fails.
Json component(std::string id, int order) {
  return Json{{"id", std::move(id)}, {"order", order}, {"html", ""}, {"css", ""}};
}
// The digest is 64 lower-case hex digits, which is the form validation asks for. No image bytes
// are supplied that it could be compared with.
Json asset(std::string id) {
  return Json{{"id", std::move(id)},
              {"digestSha256", std::string(64, 'f')},
              {"mediaType", "image/png"},
              {"representation", "image"}};
}
// Refers to component c and asset a, so the mount resolves as long as the base package keeps those
// two.
Json asset_mount(std::string id) {
  return Json{{"id", std::move(id)}, {"kind", "asset"}, {"componentId", "c"}, {"host", "h"}, {"assetId", "a"}};
}

// Appends entries numbered from..to-1 to one collection of the package.
std::function<void(Json&)> fill(std::string key, int from, int to, std::function<Json(int)> make) {
  // The closure owns the key and the maker, because it is kept in the case table and runs after
  // fill has returned. Here from is the number of entries the base already has: components from 1
  // to 64 adds 63 to the one present, which gives 64, each with an order equal to its index.
  return [key = std::move(key), from, to, make = std::move(make)](Json& p) {
    for (int i = from; i < to; ++i) p[key].push_back(make(i));
  };
}

// The id cap differs from m and n in the base, so a rejection comes from the capability and not
// from a repeated id.
Json capability_mount(Json capability) {
  return Json{{"id", "cap"},
              {"kind", "capability"},
              {"componentId", "c"},
              {"host", "h"},
              {"capability", std::move(capability)}};
}
// The action stays text until here, so that a number in it gets the type the JSON reader gives it
// and not that of a C++ literal.
Json action_capability(std::string_view kind, std::string_view action) {
  return Json{{"kind", kind}, {"action", parse(action)}};
}

// The longer action names a source layer as well as a source node. The tables below show what that
// decides: input and invoke are refused without sourceLayer, while reference and expand pass
// without it.
constexpr std::string_view three_member = R"({"clientKey":"k","sourceLayer":{"id":1},"sourceNode":{"id":2}})";
constexpr std::string_view two_member = R"({"clientKey":"k","sourceNode":{"clientKey":"node-a"}})";

// The faults from here down to mount_rules share one code and one path, so the message alone tells
// them apart. That is why expect_failure compares the full text.
constexpr Expected not_object{"authored_detail_invalid", "authoredDetail",
                              "Authored Node Detail must be one canonical package object."};
constexpr Expected wrong_fields{"authored_detail_invalid", "authoredDetail",
                                "Authored Node Detail must use the exact canonical package fields."};
// The member names are right here but a value is not: version must be the integer 1, so 1.0, 2 and
// text fail, and an object in place of the assets array fails too.
constexpr Expected bad_envelope{"authored_detail_invalid", "authoredDetail",
                                "Authored Node Detail package collections and version are invalid."};
// The limits are 64 components, 128 mounts and 32 assets. A package exactly at one of them passes.
constexpr Expected counts{"authored_detail_invalid", "authoredDetail",
                          "Authored Node Detail package counts exceed V1 limits."};
constexpr Expected component_not_object{"authored_detail_invalid", "authoredDetail",
                                        "Authored Node Detail component is invalid."};
// Covers more than the message names: an extra member, a missing css and html that is not text are
// reported this way as well.
constexpr Expected component_rules{"authored_detail_invalid", "authoredDetail",
                                   "Authored Node Detail component identity or order is invalid."};
constexpr Expected asset_not_object{"authored_detail_invalid", "authoredDetail",
                                    "Authored Node Detail asset is invalid."};
constexpr Expected asset_rules{"authored_detail_invalid", "authoredDetail",
                               "Authored Node Detail asset schema is invalid or unsupported."};
constexpr Expected mount_not_object{"authored_detail_invalid", "authoredDetail",
                                    "Authored Node Detail mount is invalid."};
// Faults inside a capability are reported as the mount's own, down to a bad id in the action's
// source node.
constexpr Expected mount_rules{"authored_detail_invalid", "authoredDetail",
                               "Authored Node Detail mount schema or reference is invalid."};
// Form and content are separate faults: a wrong length, an upper-case digit or a value that is not
// text ends here, while a well-formed digest of other content is a mismatch.
constexpr Expected digest_form{"authored_detail_integrity_invalid", "authoredDetail.integritySha256",
                               "Authored Node Detail integrity must be one lowercase SHA-256 digest."};
// The limit applies to the canonical text without the digest member, so the path names the package
// as a whole.
constexpr Expected too_large{"authored_detail_too_large", "authoredDetail",
                             "Authored Node Detail exceeds the canonical package byte limit."};
constexpr Expected mismatch{"authored_detail_integrity_mismatch", "authoredDetail.integritySha256",
                            "Authored Node Detail canonical integrity does not match its package content."};

TEST(AuthoredDetail, ValidationTable) {
  struct Case {
    std::string_view label;
    std::function<void(Json&)> change;
    std::optional<Expected> expected;  // none: valid once sealed
    // True puts a matching digest on the changed package, so a reported fault is due to the
    // change. Cases that set the digest themselves turn this off, since seal would overwrite the
    // value being tested.
    bool reseal = true;
  };
  // In nlohmann::json 1 == 1.0 holds, so a validator that compared values alone would accept the
  // version 1.0 and order 0.0 cases. They pin a check of the number's type.
  const Case cases[] = {
      {"base package", [](Json&) {}, std::nullopt},
      // Envelope.
      {"array", [](Json& p) { p = Json::array(); }, not_object},
      {"sixth member", [](Json& p) { p["extra"] = 1; }, wrong_fields},
      {"without mounts", [](Json& p) { p.erase("mounts"); }, wrong_fields},
      {"version 1.0", [](Json& p) { p["version"] = 1.0; }, bad_envelope},
      {"version 2", [](Json& p) { p["version"] = 2; }, bad_envelope},
      {"version text", [](Json& p) { p["version"] = "1"; }, bad_envelope},
      {"assets object", [](Json& p) { p["assets"] = Json::object(); }, bad_envelope},
      {"integrity number", [](Json& p) { p["integritySha256"] = 7; }, digest_form, false},
      // Counts, each at and past its limit.
      {"64 components", fill("components", 1, 64, [](int i) { return component("c" + std::to_string(i), i); }),
       std::nullopt},
      {"65 components", fill("components", 1, 65, [](int i) { return component("c" + std::to_string(i), i); }), counts},
      {"128 mounts", fill("mounts", 2, 128, [](int i) { return asset_mount("m" + std::to_string(i)); }), std::nullopt},
      {"129 mounts", fill("mounts", 2, 129, [](int i) { return asset_mount("m" + std::to_string(i)); }), counts},
      {"32 assets", fill("assets", 1, 32, [](int i) { return asset("a" + std::to_string(i)); }), std::nullopt},
      {"33 assets", fill("assets", 1, 33, [](int i) { return asset("a" + std::to_string(i)); }), counts},
      {"counts before a bad component",
       [](Json& p) {
         // Two faults at once: a number among the components, and 33 assets on top of the base's
         // one, so 34 against a limit of 32. The counts fault has to win, which means the sizes
         // are settled before the entries are examined.
         p["components"].push_back(7);
         for (int i = 0; i < 33; ++i) p["assets"].push_back(asset("x" + std::to_string(i)));
       },
       counts},
      // Components.
      {"component not object", [](Json& p) { p["components"].push_back("c2"); }, component_not_object},
      {"order 0, 2", [](Json& p) { p["components"].push_back(component("d", 2)); }, component_rules},
      {"order 0, 1", [](Json& p) { p["components"].push_back(component("d", 1)); }, std::nullopt},
      {"order 0.0", [](Json& p) { p["components"][0]["order"] = 0.0; }, component_rules},
      {"id of 128 bytes",
       [](Json& p) {
         // 128 bytes is the longest id accepted. The mounts are renamed along with the component,
         // as they would otherwise refer to one that no longer exists. The 129-byte case leaves
         // them alone and still expects the component fault, so components are checked before
         // mounts.
         p["components"][0]["id"] = std::string(128, 'x');
         for (auto& m : p["mounts"]) m["componentId"] = std::string(128, 'x');
       },
       std::nullopt},
      {"id of 129 bytes", [](Json& p) { p["components"][0]["id"] = std::string(129, 'x'); }, component_rules},
      {"id with trailing space", [](Json& p) { p["components"][0]["id"] = "c "; }, component_rules},
      {"id with NUL", [](Json& p) { p["components"][0]["id"] = std::string("c\0d", 3); }, component_rules},
      {"id empty", [](Json& p) { p["components"][0]["id"] = ""; }, component_rules},
      {"repeated component id", [](Json& p) { p["components"].push_back(component("c", 1)); }, component_rules},
      {"component extra member", [](Json& p) { p["components"][0]["note"] = ""; }, component_rules},
      {"component without css", [](Json& p) { p["components"][0].erase("css"); }, component_rules},
      {"html not text", [](Json& p) { p["components"][0]["html"] = Json::array(); }, component_rules},
      // Assets.
      {"asset not object", [](Json& p) { p["assets"].push_back(Json::array()); }, asset_not_object},
      {"repeated asset id", [](Json& p) { p["assets"].push_back(asset("a")); }, asset_rules},
      {"image/gif", [](Json& p) { p["assets"][0]["mediaType"] = "image/gif"; }, asset_rules},
      {"image/jpeg", [](Json& p) { p["assets"][0]["mediaType"] = "image/jpeg"; }, std::nullopt},
      {"representation icon", [](Json& p) { p["assets"][0]["representation"] = "icon"; }, asset_rules},
      {"asset digest upper case", [](Json& p) { p["assets"][0]["digestSha256"] = std::string(63, 'a') + "A"; },
       asset_rules},
      {"asset digest 63 digits", [](Json& p) { p["assets"][0]["digestSha256"] = std::string(63, 'a'); }, asset_rules},
      {"unused asset and component",
       [](Json& p) {
         // With no mounts left, nothing refers to component c, asset a or the added spare, and the
         // package still passes: a mount must resolve, but an entry need not be used. The html
         // keeps its marker for m, which is not held against it either.
         p["mounts"] = Json::array();
         p["assets"].push_back(asset("spare"));
       },
       std::nullopt},
      // Mounts.
      {"mount not object", [](Json& p) { p["mounts"].push_back(nullptr); }, mount_not_object},
      {"unknown component", [](Json& p) { p["mounts"][0]["componentId"] = "nope"; }, mount_rules},
      {"unknown asset", [](Json& p) { p["mounts"][0]["assetId"] = "nope"; }, mount_rules},
      {"asset mount with capability", [](Json& p) { p["mounts"][0]["capability"] = Json::object(); }, mount_rules},
      {"capability mount with assetId", [](Json& p) { p["mounts"][1]["assetId"] = "a"; }, mount_rules},
      {"kind other", [](Json& p) { p["mounts"][0]["kind"] = "image"; }, mount_rules},
      {"host blank", [](Json& p) { p["mounts"][0]["host"] = " "; }, mount_rules},
      {"repeated mount id", [](Json& p) { p["mounts"][1]["id"] = "m"; }, mount_rules},
      {"mount id shared with component and asset",
       [](Json& p) {
         // Ids have to be unique within one collection, not across the package: a mount may be
         // called c like the component, or a like the asset.
         p["mounts"][0]["id"] = "c";
         p["mounts"][1]["id"] = "a";
       },
       std::nullopt},
      // Capabilities and action references.
      {"link with text href",
       [](Json& p) {
         // A string that is no URL passes. The href has to be text, as the next case shows, but it
         // is not parsed as an address.
         p["mounts"].push_back(capability_mount({{"kind", "link"}, {"href", "not examined"}}));
       },
       std::nullopt},
      {"link with number href",
       [](Json& p) {
         p["mounts"].push_back(capability_mount({{"kind", "link"}, {"href", 1}}));
       },
       mount_rules},
      {"link with extra member",
       [](Json& p) {
         // A link has the members kind and href and no others, so x makes it fail.
         p["mounts"].push_back(capability_mount({{"kind", "link"}, {"href", ""}, {"x", ""}}));
       },
       mount_rules},
      {"reference, two members",
       [](Json& p) { p["mounts"].push_back(capability_mount(action_capability("reference", two_member))); },
       std::nullopt},
      {"expand, two members",
       [](Json& p) { p["mounts"].push_back(capability_mount(action_capability("expand", two_member))); }, std::nullopt},
      {"input, two members",
       [](Json& p) { p["mounts"].push_back(capability_mount(action_capability("input", two_member))); }, mount_rules},
      {"invoke, three members",
       [](Json& p) { p["mounts"].push_back(capability_mount(action_capability("invoke", three_member))); },
       std::nullopt},
      {"unknown capability kind",
       [](Json& p) { p["mounts"].push_back(capability_mount(action_capability("open", three_member))); }, mount_rules},
      {"empty capability", [](Json& p) { p["mounts"].push_back(capability_mount(Json::object())); }, mount_rules},
      {"action not object",
       [](Json& p) {
         p["mounts"].push_back(capability_mount({{"kind", "invoke"}, {"action", "k"}}));
       },
       mount_rules},
      {"source node id 0",
       [](Json& p) {
         // The assignment replaces the whole reference, so nothing of the base's id 2 remains. Ids
         // start at 1, which makes 0 the nearest value refused.
         p["mounts"][1]["capability"]["action"]["sourceNode"] = {{"id", 0}};
       },
       mount_rules},
      {"source layer empty", [](Json& p) { p["mounts"][1]["capability"]["action"]["sourceLayer"] = Json::object(); },
       mount_rules},
      {"source node with other member",
       [](Json& p) {
         // The id is valid. The member called key is what fails, because a reference may hold id
         // and clientKey and nothing else.
         p["mounts"][1]["capability"]["action"]["sourceNode"] = {{"id", 2}, {"key", "x"}};
       },
       mount_rules},
      {"source node only clientKey",
       [](Json& p) {
         // A clientKey can stand in for the id. A reference needs at least one of the two, which
         // is why the empty source layer above is refused.
         p["mounts"][1]["capability"]["action"]["sourceNode"] = {{"clientKey", "n"}};
       },
       std::nullopt},
      {"action clientKey too long",
       [](Json& p) { p["mounts"][1]["capability"]["action"]["clientKey"] = std::string(129, 'k'); }, mount_rules},
      // Integrity.
      {"digest with one upper-case letter",
       [](Json& p) { p["integritySha256"] = std::string(minimal_integrity.substr(0, 63)) + "F"; }, digest_form, false},
      {"digest of 63 digits", [](Json& p) { p["integritySha256"] = std::string(63, '0'); }, digest_form, false},
      {"wrong digest", [](Json& p) { p["integritySha256"] = std::string(minimal_integrity); }, mismatch, false},
      {"schema fault with wrong digest",
       [](Json& p) {
         // The digest has the right form but does not match, and the asset is at fault too. The
         // asset fault is the one expected, so the schema is settled before the digests are
         // compared.
         p["integritySha256"] = std::string(64, '0');
         p["assets"][0]["representation"] = "icon";
       },
       asset_rules, false},
      {"member changed after sealing",
       [](Json& p) {
         // Sealed by hand before the edit and not resealed afterwards, so the stored digest
         // belongs to the package with its old css.
         seal(p);
         p["components"][0]["css"] = "b{}";
       },
       mismatch, false},
  };
  // Each case gets a base package of its own, so no change carries over to the next one.
  for (const auto& c : cases) {
    Json package = base_package();
    c.change(package);
    // Looking up a name throws on an array, and on an object without that name it would add a null
    // member, so the checks stand before the lookup. A digest member that is not text is left as
    // the case made it.
    if (c.reseal && package.is_object() && package.contains("integritySha256") &&
        package["integritySha256"].is_string()) {
      seal(package);
    }
    // The copy shows that validation leaves the package as it found it, on success and on failure
    // alike.
    const Json before = package;
    const auto result = validate_authored_detail(package);
    EXPECT_EQ(package, before) << c.label;
    if (c.expected) {
      expect_failure(result, *c.expected, c.label);
    } else {
      // error() may be called on a failed result only, hence the choice inside the message.
      EXPECT_TRUE(result.has_value()) << c.label << ": " << (result ? "" : result.error().display());
    }
  }
}

TEST(AuthoredDetail, CanonicalSizeLimit) {
  // The canonical text of a package whose only content is one component's css.
  constexpr std::string_view head = R"({"assets":[],"components":[{"css":")";
  constexpr std::string_view tail = R"(","html":"","id":"c","order":0}],"mounts":[],"version":1})";
  // The css takes up what head and tail leave free. They are 35 and 57 bytes long, so 524288 bytes
  // in all need 524196 x's, and an x is written without an escape and adds one byte.
  // canonical_bytes must be at least 92, since the subtraction is unsigned and would wrap below
  // that.
  const auto package_of = [&](std::size_t canonical_bytes, bool right_digest) {
    const std::string css(canonical_bytes - head.size() - tail.size(), 'x');
    const std::string canonical = std::string(head) + css + std::string(tail);
    EXPECT_EQ(canonical.size(), canonical_bytes);
    // Built apart from the hand-written text and in another member order, so the right digest
    // matches only if validation arrives at the same bytes.
    Json package = {{"version", 1},
                    {"components", Json::array({component("c", 0)})},
                    {"mounts", Json::array()},
                    {"assets", Json::array()}};
    package["components"][0]["css"] = css;
    package["integritySha256"] = right_digest ? text::sha256_hex(canonical) : std::string(64, 'e');
    return package;
  };
  // 524288 is the last size accepted. One byte more is reported as too large whether or not the
  // digest is right, so size is judged before the digests are compared. At the limit a wrong
  // digest gets its own fault again.
  EXPECT_TRUE(validate_authored_detail(package_of(524'288, true)).has_value());
  expect_failure(validate_authored_detail(package_of(524'289, true)), too_large, "one byte over");
  expect_failure(validate_authored_detail(package_of(524'289, false)), too_large, "over, wrong digest");
  expect_failure(validate_authored_detail(package_of(524'288, false)), mismatch, "at limit, wrong digest");
}

TEST(AuthoredDetail, SchemaOnItsOwn) {
  // The package is not sealed in this test: the schema check does not ask for a matching digest.
  Json package = base_package();
  EXPECT_TRUE(validate_authored_detail_schema(package).has_value());
  package["components"].push_back(component("c", 1));
  // The added component has the right order, 1, so the repeated id c is what fails.
  expect_failure(validate_authored_detail_schema(package), component_rules, "repeated id");
}

TEST(AuthoredDetail, SharedChecks) {
  struct IdentityCase {
    // An owning string, because several texts are put together at run time. The one with a NUL
    // also needs its explicit length of 3, or it would end after the a.
    std::string text;
    bool ok;
  };
  // The limit is 128 bytes, not letters: 127 a's and one two-byte letter are 128 letters but 129
  // bytes, and are refused. White space is refused at either end and allowed in the middle, while
  // a NUL in the middle is refused.
  const IdentityCase identities[] = {
      {"a", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {std::string(42, 'a') + "\xc3\xa9", true},  // counted in bytes
      {std::string(127, 'a') + "\xc3\xa9", false},
      {"", false},
      {" a", false},
      {"a\t", false},
      {"a\xc2\xa0", false},  // U+00A0 is white space
      {"a b", true},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : identities) EXPECT_EQ(is_bounded_identity(c.text), c.ok) << c.text;

  // The order of names does not matter but the set does: one name too many fails, as does the
  // right count with a wrong name, and an array that holds the names as values.
  EXPECT_TRUE(has_exact_keys(parse(R"({"b":1,"a":2})"), {"a", "b"}));
  EXPECT_FALSE(has_exact_keys(parse(R"({"b":1,"a":2,"c":3})"), {"a", "b"}));
  EXPECT_FALSE(has_exact_keys(parse(R"({"b":1,"x":2})"), {"a", "b"}));
  EXPECT_FALSE(has_exact_keys(parse(R"(["a","b"])"), {"a", "b"}));

  struct ReferenceCase {
    std::string_view value;
    bool ok;
  };
  // An id is a positive integer, accepted up to 2^63-1, which is 9223372036854775807. 1.0 and 1e0
  // equal 1 in value but are read as floating point, so they fail just as the text "1" does.
  const ReferenceCase references[] = {
      {R"({"id":1})", true},
      {R"({"clientKey":"k"})", true},
      {R"({"id":9223372036854775807,"clientKey":"k"})", true},
      {R"({"id":0})", false},
      {R"({"id":-1})", false},
      {R"({"id":1.0})", false},
      {R"({"id":1e0})", false},
      {R"({"id":"1"})", false},
      {R"({"clientKey":""})", false},
      {R"({"id":1,"kind":"node"})", false},
      {R"({})", false},
      {R"([{"id":1}])", false},
  };
  for (const auto& c : references) EXPECT_EQ(valid_stable_reference(parse(c.value)), c.ok) << c.value;

  struct CapabilityCase {
    std::string_view kind;
    std::string_view action;
    bool ok;
  };
  // Two rows are refused for want of a source layer. The four after them spoil one part each: no
  // sourceNode, an extra member, a clientKey with a leading space, and a layer id of 0.
  const CapabilityCase capabilities[] = {
      {"input", three_member, true},
      {"reference", three_member, true},
      {"reference", two_member, true},
      {"expand", two_member, true},
      {"input", two_member, false},
      {"invoke", two_member, false},
      {"reference", R"({"clientKey":"k","sourceLayer":{"id":1}})", false},
      {"reference", R"({"clientKey":"k","sourceNode":{"id":1},"extra":1})", false},
      {"invoke", R"({"clientKey":" k","sourceLayer":{"id":1},"sourceNode":{"id":2}})", false},
      {"invoke", R"({"clientKey":"k","sourceLayer":{"id":0},"sourceNode":{"id":2}})", false},
  };
  for (const auto& c : capabilities) {
    // The action is passed as the second argument. The action member inside the first one is null
    // in every row and some rows still pass, so the verdict rests on the argument, and the first
    // object supplies the kind.
    EXPECT_EQ(valid_capability(Json{{"kind", c.kind}, {"action", nullptr}}, parse(c.action)), c.ok)
        << c.kind << " " << c.action;
  }
}

}  // namespace model_authored_detail_test
}  // namespace vostrek::graph
