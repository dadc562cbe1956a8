/*
 * Pins the JSON forms of the model's ids and of RecordState, with the exact error texts. Numeric
 * ids are read as signed 64-bit integers and then required to be positive; the interaction input
 * child id is a string with a namespace before its number. Accepted values are also written back,
 * which shows where the written form is stricter than what is read.
 */
#include "graph/model/ids.h"
#include "graph/model/record_state.h"
#include "support/json/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vostrek::graph {
namespace model_ids_json_test {

TEST(IdsJson, NodeIdReading) {
  struct Case {
    std::string_view text;
    std::int64_t value;  // 0 when refused
    std::string_view message;
  };
  // The accepted range is 1 to 9223372036854775807. One more no longer fits the integer type and
  // fails before the positive check, as does 1.0, since a fraction part makes it a floating point
  // number whatever its value. The reported column is that of the token's last character: 2 for
  // -1, 4 for null.
  const Case cases[] = {
      {"1", 1, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"0", 0, "NodeId must be a positive integer at line 1 column 1"},
      {"-1", 0, "NodeId must be a positive integer at line 1 column 2"},
      {"1.5", 0, "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {"1.0", 0, "invalid type: floating point `1.0`, expected i64 at line 1 column 3"},
      {"9223372036854775808", 0, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"\"7\"", 0, "invalid type: string \"7\", expected i64 at line 1 column 3"},
      {"null", 0, "invalid type: null, expected i64 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto id = json::read_text<NodeId>(c.text);
    // Zero can mark refusal because no accepted id is zero.
    if (c.value) {
      ASSERT_TRUE(id) << c.text << ": " << id.error().message_with_position();
      EXPECT_EQ(id->value(), c.value);
      EXPECT_EQ(json::write_text(*id), c.text);
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error().message_with_position(), c.message) << c.text;
    }
  }
}

TEST(IdsJson, EachIdNamesItsOwnType) {
  EXPECT_EQ(json::read_text<LayerId>("0").error().message, "LayerId must be a positive integer");
  EXPECT_EQ(json::read_text<ActionId>("0").error().message, "ActionId must be a positive integer");
  EXPECT_EQ(json::read_text<EdgeId>("0").error().message, "EdgeId must be a positive integer");
  EXPECT_EQ(json::read_text<ProjectId>("0").error().message, "ProjectId must be a positive integer");
  EXPECT_EQ(json::read_text<ThreadId>("-5").error().message, "ThreadId must be a positive integer");
  // From a parsed value there is no position.
  auto from_value = json::read_value<NodeId>(nlohmann::json(0));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().message_with_position(), "NodeId must be a positive integer");
}

// A plus sign is accepted but not kept: "+1" is read as 1 and written without the sign, so texts
// that differ can name the same id. The namespace is matched by case and checked apart from the
// digits.
TEST(IdsJson, InteractionInputChildIdReading) {
  auto ok = json::read_text<InteractionInputChildId>("\"interaction-input-child:+1\"");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value(), 1);
  EXPECT_EQ(json::write_text(*ok), "\"interaction-input-child:1\"");

  EXPECT_EQ(json::read_text<InteractionInputChildId>("\"interaction-input-child:0\"").error().message,
            "InteractionInputChildId must be a positive integer");
  EXPECT_EQ(json::read_text<InteractionInputChildId>("\"Interaction-Input-Child:1\"").error().message,
            "InteractionInputChildId has an invalid namespace");
  EXPECT_EQ(json::read_text<InteractionInputChildId>("\"interaction-input-child:1a\"").error().message,
            "invalid digit found in string");
  EXPECT_EQ(json::read_text<InteractionInputChildId>("1").error().message,
            "invalid type: integer `1`, expected a string");
}

// A state is read from its name or from an object with that name and a null value, but is written
// as the plain name. Names are matched by case, and a value other than null inside the object is
// refused.
TEST(IdsJson, RecordStateForms) {
  EXPECT_EQ(json::read_text<RecordState>("\"accepted\"").value(), RecordState::accepted);
  EXPECT_EQ(json::read_text<RecordState>("{\"draft\":null}").value(), RecordState::draft);
  EXPECT_EQ(json::write_text(RecordState::stopped), "\"stopped\"");
  EXPECT_EQ(json::read_text<RecordState>("\"Draft\"").error().message,
            "unknown variant `Draft`, expected one of `draft`, `accepted`, `stopped`");
  EXPECT_EQ(json::read_text<RecordState>("{\"draft\":true}").error().message,
            "invalid type: boolean `true`, expected unit");
  EXPECT_EQ(json::read_text<RecordState>("5").error().message, "invalid type: integer `5`, expected string or map");
}

}  // namespace model_ids_json_test
}  // namespace vostrek::graph
