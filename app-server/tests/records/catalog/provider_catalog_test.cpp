/*
 * Reads provider catalog records from JSON and checks the values, the refusal messages and the
 * text written back. Valid input is read and compared member by member, while tables of short
 * texts pin the exact wording of each refusal through two small helpers. The same record can come
 * as an object or as an array of its members in order, and the tables cover both. The last part
 * reads a body that holds two records in one flat object, using a small test record whose members
 * are described to the JSON reader by a Shape specialization.
 */
#include "app_server/records/catalog/provider_catalog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json/record.h"

namespace product_provider_catalog_test {

using vostrek::app_server::product::CatalogModelSnapshot;
using vostrek::app_server::product::ModelMetadata;
using vostrek::app_server::product::ProviderCatalogSnapshot;
using vostrek::app_server::product::ProviderDefinition;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::product::SystemFamilySnapshot;
using vostrek::app_server::product::UnavailableReason;
using vostrek::app_server::product::WithCatalogSnapshot;
using vostrek::app_server::product::write_provider_definitions;
namespace json = vostrek::json;

// "ok", or the reader's refusal with its path.
template <class T>
std::string refusal(std::string_view text) {
  const auto read = json::read_text<T>(text);
  if (read) return "ok";
  return read.error().with_path();
}

// The refusal without its position, which tells nothing about the rule.
template <class T>
std::string refusal_message(std::string_view text) {
  // Leaves the position out, so a table text can be reformatted without changing the expected
  // message.
  const auto read = json::read_text<T>(text);
  if (read) return "ok";
  const auto& error = read.error();
  // A fault at the top level has an empty path, and then no ": " is put in front. So a missing
  // member reads "missing field `label`", and the same fault in a list element reads "models[0]:
  // missing field `label`".
  return error.path.empty() ? error.message : error.path + ": " + error.message;
}

// Holds all nine members in the order the writer uses and without spaces, so the same constant
// serves as the input and as the expected output. A new member has to be put at its written place
// for the round trip to hold.
const std::string full_definition =
    R"({"id":"openai","adapterId":"openai-api","label":"OpenAI","endpoint":"https://api.example",)"
    R"("accessContract":"secret@1","credentialReference":"cred-1","lifecycleState":"active",)"
    R"("removedAt":null,"connectionGeneration":4})";

TEST(ProviderDefinitionRecord, ReadsEveryMemberAndWritesAllNineBack) {
  const auto read = json::read_text<ProviderDefinition>(full_definition);
  ASSERT_TRUE(read) << read.error().with_path();
  EXPECT_EQ(read->id, ProviderId("openai"));
  EXPECT_EQ(read->adapter_id, "openai-api");
  EXPECT_EQ(read->endpoint, "https://api.example");
  EXPECT_EQ(read->credential_reference, "cred-1");
  EXPECT_EQ(read->removed_at, std::nullopt);
  EXPECT_EQ(read->connection_generation, 4);
  EXPECT_EQ(json::write_text(*read), full_definition);
}

// Reading accepts fewer keys than writing produces: five are enough to read, and nine come back
// out. Text that is read and written again therefore need not equal its source.
TEST(ProviderDefinitionRecord, LeftOutOptionalsReadAsNoneAndAreWrittenAsNull) {
  const auto read = json::read_text<ProviderDefinition>(
      R"({"id":"p","adapterId":"a","label":"L","accessContract":"secret@1","lifecycleState":"active"})");
  ASSERT_TRUE(read) << read.error().with_path();
  EXPECT_EQ(read->endpoint, std::nullopt);
  EXPECT_EQ(read->credential_reference, std::nullopt);
  EXPECT_EQ(read->removed_at, std::nullopt);
  // The generation starts at 1, not 0, when the member is left out. The array form with eight
  // values gets the same default further down.
  EXPECT_EQ(read->connection_generation, 1);
  // Two equal entries are enough to show the comma between elements; the empty call after them
  // shows that no definitions still give a valid list.
  const std::vector<ProviderDefinition> definitions{*read, *read};
  const std::string one =
      R"({"id":"p","adapterId":"a","label":"L","endpoint":null,"accessContract":"secret@1",)"
      R"("credentialReference":null,"lifecycleState":"active","removedAt":null,"connectionGeneration":1})";
  EXPECT_EQ(write_provider_definitions(definitions), "[" + one + "," + one + "]");
  EXPECT_EQ(write_provider_definitions({}), "[]");
}

// The rules for a flat record in one table: unknown members are skipped whatever their value, a
// repeated one is refused, and text members reject null. The lifecycle state is read as free text,
// and the generation may be negative but not a fraction.
TEST(ProviderDefinitionRecord, ReadingRulesTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Array cases depend on which members have a default. With eight values only
  // connectionGeneration is missing, and it falls back to 1. With seven, removedAt has no value
  // either; it may be left out of an object but not of an array, so the text is refused with
  // length 7.
  const std::vector<Case> cases{
      {"any lifecycle text", R"({"id":"p","adapterId":"a","label":"L","accessContract":"c","lifecycleState":"gone"})",
       "ok"},
      {"first missing in declaration order", R"({"id":"p","adapterId":"a","label":"L"})",
       "missing field `accessContract`"},
      {"unknown members of every kind skipped",
       R"({"x":1,"id":"p","y":{"a":[1]},"adapterId":"a","z":[null],"label":"L","accessContract":"c",)"
       R"("lifecycleState":"active"})",
       "ok"},
      {"repeated member",
       R"({"id":"p","id":"q","adapterId":"a","label":"L","accessContract":"c","lifecycleState":"x"})",
       "duplicate field `id`"},
      {"required text as null", R"({"id":"p","adapterId":null,"label":"L","accessContract":"c","lifecycleState":"x"})",
       "adapterId: invalid type: null, expected a string"},
      {"generation as fraction",
       R"({"id":"p","adapterId":"a","label":"L","accessContract":"c","lifecycleState":"x","connectionGeneration":1.5})",
       "connectionGeneration: invalid type: floating point `1.5`, expected i64"},
      {"negative generation read as any integer",
       R"({"id":"p","adapterId":"a","label":"L","accessContract":"c","lifecycleState":"x","connectionGeneration":-3})",
       "ok"},
      {"nine values", R"(["p","a","L",null,"c",null,"active",null,7])", "ok"},
      {"eight values", R"(["p","a","L",null,"c",null,"active",null])", "ok"},
      {"seven values", R"(["p","a","L",null,"c",null,"active"])",
       "invalid length 7, expected struct ProviderDefinition with 9 elements"},
      {"a string", R"("p")", "invalid type: string \"p\", expected struct ProviderDefinition"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_message<ProviderDefinition>(c.text), c.expected) << c.name;
  }
  // The table only tells that eight values are accepted. This reads them again to see that the
  // missing ninth became 1.
  const auto eight = json::read_text<ProviderDefinition>(R"(["p","a","L",null,"c",null,"active",null])");
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->connection_generation, 1);
  // The generation of 7 differs from the default, so the comparison fails if the array form lost
  // its last value. The optionals left out of the object equal the explicit nulls of the array.
  const auto object = json::read_text<ProviderDefinition>(
      R"({"id":"p","adapterId":"a","label":"L","accessContract":"c","lifecycleState":"active","connectionGeneration":7})");
  const auto nine = json::read_text<ProviderDefinition>(R"(["p","a","L",null,"c",null,"active",null,7])");
  ASSERT_TRUE(object);
  ASSERT_TRUE(nine);
  EXPECT_EQ(*nine, *object);
}

// Neither part has a default, so an object lacking one and an array of one value are both refused.
// A bare number is refused by its type before any member is looked for.
TEST(UnavailableReasonRecord, BothPartsAlwaysAndWrittenCodeThenMessage) {
  EXPECT_EQ(refusal_message<UnavailableReason>(R"({"code":"provider_disconnected"})"), "missing field `message`");
  EXPECT_EQ(refusal_message<UnavailableReason>(R"(["c"])"),
            "invalid length 1, expected struct UnavailableReason with 2 elements");
  EXPECT_EQ(refusal_message<UnavailableReason>(R"(5)"), "invalid type: integer `5`, expected struct UnavailableReason");
  // The input has the message first and an unknown object in the middle. The output is back in
  // declared order without the extra member, so unknown members do not survive a round trip.
  const auto read = json::read_text<UnavailableReason>(R"({"message":"M","extra":{"n":1},"code":"c"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(json::write_text(*read), R"({"code":"c","message":"M"})");
}

TEST(CatalogModelSnapshotRecord, DefaultsAndMetadata) {
  // Leaves out providerDefault, replacementModelId and metadata, and gives the reason as an
  // explicit null. Both ways of saying "none" end in the same empty optional, while the flag
  // becomes false and the metadata null.
  const auto bare = json::read_text<CatalogModelSnapshot>(
      R"({"id":"m","label":"M","order":0,"visible":true,"available":false,"unavailableReason":null})");
  ASSERT_TRUE(bare) << bare.error().with_path();
  EXPECT_FALSE(bare->provider_default);
  EXPECT_TRUE(bare->metadata.is_null());
  EXPECT_EQ(bare->unavailable_reason, std::nullopt);
  EXPECT_EQ(bare->replacement_model_id, std::nullopt);

  // An object of nested values keeps an equal object, whatever its spacing
  // and member order.
  const auto nested = json::read_text<CatalogModelSnapshot>(
      R"({"id":"m","label":"M","order":18446744073709551615,"visible":true,"available":true,)"
      R"("metadata":{ "z" : [1, {"b":null,"a":"x"}], "a": {"n": -2} }})");
  ASSERT_TRUE(nested) << nested.error().with_path();
  // The largest unsigned 64-bit value must arrive exactly. A reader that went through a double
  // would round it to 2^64, which does not fit the type.
  EXPECT_EQ(nested->order, UINT64_MAX);
  // The compact form drops the spaces and orders keys at each level, so "z" before "a" in the
  // input comes out as "a" before "z". Array elements keep their order, since it carries meaning.
  EXPECT_EQ(nested->metadata.compact(), R"({"a":{"n":-2},"z":[1,{"a":"x","b":null}]})");
  // Built from a text with another key order and spacing, yet equal to the metadata read above.
  // Comparison is thus by content and not by source text.
  const auto same = ModelMetadata::from_text(R"({"z":[1,{"a":"x","b":null}],"a":{"n":-2}})");
  ASSERT_TRUE(same);
  EXPECT_EQ(nested->metadata, *same);
  // Broken text gives a result that tests false, so a caller has to check it before using the
  // value, as the assertions around this line do.
  EXPECT_FALSE(ModelMetadata::from_text("{not json"));
  // An empty object is a value of its own and must not be treated as null. Only null, whether
  // given or left out, makes is_null true.
  const auto empty_object = ModelMetadata::from_text("{}");
  ASSERT_TRUE(empty_object);
  EXPECT_EQ(empty_object->compact(), "{}");
  EXPECT_FALSE(empty_object->is_null());
  const auto explicit_null = json::read_text<CatalogModelSnapshot>(
      R"({"id":"m","label":"M","order":1,"visible":true,"available":true,"metadata":null})");
  ASSERT_TRUE(explicit_null);
  EXPECT_TRUE(explicit_null->metadata.is_null());

  // All optional members were left out of the input and are written here with null or false, and
  // the metadata appears in its compact form. Reading this text again must give an equal record,
  // so nothing is lost by the changed layout.
  const std::string written = json::write_text(*nested);
  EXPECT_EQ(written, R"({"id":"m","label":"M","order":18446744073709551615,"visible":true,"available":true,)"
                     R"("unavailableReason":null,"providerDefault":false,"replacementModelId":null,)"
                     R"("metadata":{"a":{"n":-2},"z":[1,{"a":"x","b":null}]}})");
  const auto again = json::read_text<CatalogModelSnapshot>(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *nested);
}

// Shows where null is allowed: the flags refuse it even when they have a default, because a
// default covers a left-out member and not a null one. Faults inside the nested reason carry the
// path of the outer member.
TEST(CatalogModelSnapshotRecord, ReadingRulesTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The number in a length refusal is the index of the first place that cannot be filled, not the
  // count of values. With six values, index 6 is providerDefault and takes its default, and index
  // 7, the replacement id, has none, so the message says 7. With eight values only the metadata is
  // missing, and it has a default.
  const std::vector<Case> cases{
      {"negative order", R"({"id":"m","label":"M","order":-1,"visible":true,"available":true})",
       "order: invalid value: integer `-1`, expected u64"},
      {"fractional order", R"({"id":"m","label":"M","order":1.5,"visible":true,"available":true})",
       "order: invalid type: floating point `1.5`, expected u64"},
      {"null flag", R"({"id":"m","label":"M","order":1,"visible":null,"available":true})",
       "visible: invalid type: null, expected a boolean"},
      {"null provider default",
       R"({"id":"m","label":"M","order":1,"visible":true,"available":true,"providerDefault":null})",
       "providerDefault: invalid type: null, expected a boolean"},
      {"reason missing its message",
       R"({"id":"m","label":"M","order":1,"visible":true,"available":false,"unavailableReason":{"code":"c"}})",
       "unavailableReason: missing field `message`"},
      {"unknown members skipped", R"({"id":"m","q":[1],"label":"M","order":1,"visible":true,"available":true,"r":{}})",
       "ok"},
      {"six values", R"(["m","M",1,true,true,null])",
       "invalid length 7, expected struct CatalogModelSnapshot with 9 elements"},
      {"eight values", R"(["m","M",1,true,true,null,true,null])", "ok"},
      {"five values", R"(["m","M",1,true,true])",
       "invalid length 5, expected struct CatalogModelSnapshot with 9 elements"},
      {"a list", R"(true)", "invalid type: boolean `true`, expected struct CatalogModelSnapshot"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_message<CatalogModelSnapshot>(c.text), c.expected) << c.name;
  }
}

// Unknown members are skipped both at the top level and inside systemFamily. The models list has
// to be present but may be empty, and a fault in one of its elements is reported with its index.
TEST(ProviderCatalogSnapshotRecord, ReadsModelsAndFamilyAndRefusesWhatIsMissing) {
  const auto read = json::read_text<ProviderCatalogSnapshot>(
      R"({"providerId":"openai","other":[1,{"a":2}],"label":"OpenAI","connected":true,"unavailableReason":null,)"
      R"("models":[{"id":"a","label":"A","order":2,"visible":true,"available":true,"providerDefault":true}],)"
      R"("systemFamily":{"key":"k","name":"N","modelIds":["a"],"extra":0}})");
  ASSERT_TRUE(read) << read.error().with_path();
  ASSERT_EQ(read->models.size(), 1U);
  EXPECT_TRUE(read->models[0].provider_default);
  // The extra parentheses keep the commas inside the braces from being read by the preprocessor as
  // more macro arguments.
  EXPECT_EQ(read->system_family, (SystemFamilySnapshot{"k", "N", {"a"}}));

  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"empty models", R"({"providerId":"p","label":"L","connected":false,"models":[]})", "ok"},
      {"no models", R"({"providerId":"p","label":"L","connected":false})", "missing field `models`"},
      {"bad model inside", R"({"providerId":"p","label":"L","connected":false,"models":[{"id":"a"}]})",
       "models[0]: missing field `label`"},
      {"family too short", R"({"providerId":"p","label":"L","connected":false,"models":[],"systemFamily":["k","n"]})",
       "systemFamily: invalid length 2, expected struct SystemFamilySnapshot with 3 elements"},
      {"family of wrong type", R"({"providerId":"p","label":"L","connected":false,"models":[],"systemFamily":1})",
       "systemFamily: invalid type: integer `1`, expected struct SystemFamilySnapshot"},
      {"six values", R"(["p","L",true,null,[],null])", "ok"},
      // A family of none is no default: an array that stops before it is short.
      {"five values", R"(["p","L",true,null,[]])",
       "invalid length 5, expected struct ProviderCatalogSnapshot with 6 elements"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_message<ProviderCatalogSnapshot>(c.text), c.expected) << c.name;
  }
}

// The publication body's own members, as the catalog route declares them.
struct Publication {
  // The generation is required by the Shape below, so this initial value is not used as a fallback
  // when the member is missing; the read is refused instead.
  std::int64_t connection_generation = 0;
  std::optional<std::string> connection_event;
};

}  // namespace product_provider_catalog_test

// A specialization must be declared in a namespace enclosing its template, so the test namespace
// is closed before it and opened again afterwards. It also has to come before the first read of
// Publication or of the body built on it.
template <>
struct vostrek::json::Shape<product_provider_catalog_test::Publication> {
  using T = product_provider_catalog_test::Publication;
  static constexpr std::string_view name = "Publication";
  // Gives the JSON keys and whether each must be present. Since connectionEvent is optional, a
  // body without it still reads, as the list of two bodies in the next test shows.
  static constexpr auto members = json::members(json::required("connectionGeneration", &T::connection_generation),
                                                json::optional("connectionEvent", &T::connection_event));
};

namespace product_provider_catalog_test {

using Body = WithCatalogSnapshot<Publication>;

// Members of the publication and of the snapshot alternate here, so neither record can be read as
// one closed run. The "label" inside the unknown member x belongs to that nested object and must
// not be taken for the snapshot's label or counted as a repeat.
TEST(SetAsideSnapshotBody, ReadsBothRecordsFromOneObjectInAnyInterleaving) {
  const auto read =
      json::read_text<Body>(R"({"label":"L","connectionGeneration":3,"models":[],"x":{"label":1},"providerId":"p",)"
                            R"("connectionEvent":"ev","connected":true})");
  ASSERT_TRUE(read) << read.error().with_path();
  EXPECT_EQ(read->own.connection_generation, 3);
  EXPECT_EQ(read->own.connection_event, "ev");
  EXPECT_EQ(read->snapshot.provider_id, ProviderId("p"));
  EXPECT_EQ(read->snapshot.label, "L");
  EXPECT_TRUE(read->snapshot.connected);
  // The cursor is left after the body: a list of two bodies reads whole.
  const auto two = json::read_text<std::vector<Body>>(
      R"([{"connectionGeneration":1,"providerId":"a","label":"A","connected":false,"models":[]},)"
      R"({"connectionGeneration":2,"providerId":"b","label":"B","connected":true,"models":[]}])");
  ASSERT_TRUE(two) << two.error().with_path();
  ASSERT_EQ(two->size(), 2U);
  EXPECT_EQ((*two)[1].snapshot.label, "B");
  EXPECT_EQ((*two)[1].own.connection_generation, 2);
}

// Uses the helper that keeps positions, because snapshot members are held back and read after the
// publication's own. A fault found late must still point to the place in the original text.
TEST(SetAsideSnapshotBody, RefusalsTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // In the first case column 62 is the closing quote of the second "label" key, so the repeat is
  // noticed at the key. Missing members are reported at the closing brace, with the publication's
  // own first: {"label":"L"} lacks members of both records, and connectionGeneration is named. For
  // the same reason a wrong label at the start yields to a wrong connectionGeneration after it. A
  // body given as an array is refused outright, under the name of the publication record.
  const std::vector<Case> cases{
      {"snapshot member repeated",
       R"({"connectionGeneration":1,"label":"A","providerId":"p","label":"B",)"
       R"("connected":true,"models":[]})",
       "duplicate field `label` at line 1 column 62"},
      {"own member repeated",
       R"({"connectionGeneration":1,"connectionGeneration":2,"providerId":"p","label":"L",)"
       R"("connected":true,"models":[]})",
       "duplicate field `connectionGeneration` at line 1 column 48"},
      {"own member missing before snapshot's", R"({"label":"L"})",
       "missing field `connectionGeneration` at line 1 column 13"},
      {"snapshot member missing", R"({"connectionGeneration":1,"providerId":"p","label":"L","models":[]})",
       "missing field `connected` at line 1 column 67"},
      {"own member faults before an earlier snapshot member",
       R"({"label":5,"connectionGeneration":"x","providerId":"p","connected":true,"models":[]})",
       "connectionGeneration: invalid type: string \"x\", expected i64 at line 1 column 37"},
      {"set-aside value faults at its own place",
       R"({"connectionGeneration":1,"providerId":"p","label":"L","connected":true,"models":[{"id":1}]})",
       "models[0].id: invalid type: integer `1`, expected a string at line 1 column 89"},
      {"not an object", R"([1,"p","L",true,[]])",
       "invalid type: sequence, expected struct Publication at line 1 column 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal<Body>(c.text), c.expected) << c.name;
  }
}

}  // namespace product_provider_catalog_test
