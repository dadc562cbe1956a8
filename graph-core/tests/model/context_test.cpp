/*
 * Fixes the bytes behind interaction_input_digest and the JSON form of interaction contexts. A
 * shared table pairs texts and contexts with hand-written documents and their SHA-256 values; one
 * test compares the digests with it, and another checks that no two rows collide. A long text is
 * then compared with a document that the test escapes by itself. The remaining tests read and
 * write contexts as JSON, and one of them leads back to the table by expecting the digest of a
 * context without annotations. Member order and escaping are part of the hashed bytes, so a change
 * to either breaks these expectations.
 */
#include "graph/model/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph {
namespace model_context_test {

// The arguments follow the member order of the target, so context(3, 1, 2) has nodeId 3,
// sourceInteractionNodeId 1 and sourceLayerId 2. The first two have the same type, and the
// compiler does not notice if they are swapped.
InteractionContextDraft context(std::int64_t node, std::int64_t interaction, std::int64_t layer,
                                std::vector<std::string> annotations = {}) {
  return {{NodeId::unchecked(node), NodeId::unchecked(interaction), LayerId::unchecked(layer)}, std::move(annotations)};
}

struct DigestCase {
  const char* name;
  std::string text;
  std::vector<InteractionContextDraft> contexts;
  // The bytes the digest covers, written by hand from the member order and
  // escaping rules; `hex` is `python3 -c 'import hashlib,sys;
  // print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())'` over them.
  std::string document;
  // Without the sha256:v1: prefix, so that it can be compared with plain sha256_hex output as well
  // as with the finished digest.
  const char* hex;
};

const std::vector<DigestCase>& digest_cases() {
  // Built on the first call and shared by reference from then on. Several rows differ from
  // no_contexts or two_contexts in a single respect, such as a trailing space, the order of
  // contexts or annotations, or the case of one letter, to show that the digest takes it into
  // account.
  static const std::vector<DigestCase> cases = {
      {"no_contexts",
       "hello",
       {},
       R"({"schemaVersion":1,"text":"hello","contexts":[]})",
       "a76f7a16502fe2fcf3e213ed26cba1b79814058b8c65a923adec25bb5fcb4b5f"},
      {"trailing_space",
       "hello ",
       {},
       R"({"schemaVersion":1,"text":"hello ","contexts":[]})",
       "57b2d53ce787d0ef6c66796741d9b3a095dc482847ec90010cf1534300c5db62"},
      {"one_context_no_annotations",
       "hello",
       {context(3, 1, 2)},
       R"({"schemaVersion":1,"text":"hello","contexts":[{"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2},"annotations":[]}]})",
       "f3e493d95424815ef3693da36429765ff88cb51be2c68f9ef25e30b017d82ea2"},
      {"two_contexts",
       "Fix this",
       {context(7, 5, 9, {"too slow", "Why?"}), context(8, 5, 9)},
       R"({"schemaVersion":1,"text":"Fix this","contexts":[{"target":{"nodeId":7,"sourceInteractionNodeId":5,"sourceLayerId":9},"annotations":["too slow","Why?"]},{"target":{"nodeId":8,"sourceInteractionNodeId":5,"sourceLayerId":9},"annotations":[]}]})",
       "05691506d23c2e19280a1b9f728135beeb140346c1525555a0d217dfd1745f6d"},
      {"contexts_swapped",
       "Fix this",
       {context(8, 5, 9), context(7, 5, 9, {"too slow", "Why?"})},
       R"({"schemaVersion":1,"text":"Fix this","contexts":[{"target":{"nodeId":8,"sourceInteractionNodeId":5,"sourceLayerId":9},"annotations":[]},{"target":{"nodeId":7,"sourceInteractionNodeId":5,"sourceLayerId":9},"annotations":["too slow","Why?"]}]})",
       "268f8eb3051f2b16e72d7bca82efc80297fe656c4c575df1a8f49b52524c2ab0"},
      {"annotations_reordered",
       "Fix this",
       {context(7, 5, 9, {"Why?", "too slow"}), context(8, 5, 9)},
       R"({"schemaVersion":1,"text":"Fix this","contexts":[{"target":{"nodeId":7,"sourceInteractionNodeId":5,"sourceLayerId":9},"annotations":["Why?","too slow"]},{"target":{"nodeId":8,"sourceInteractionNodeId":5,"sourceLayerId":9},"annotations":[]}]})",
       "408aa19074d06a928ae7c138fe3c429b76a44e7c85479d9a8a5f0900e5399bf1"},
      {"annotation_case",
       "Fix this",
       {context(7, 5, 9, {"Too slow", "Why?"}), context(8, 5, 9)},
       R"({"schemaVersion":1,"text":"Fix this","contexts":[{"target":{"nodeId":7,"sourceInteractionNodeId":5,"sourceLayerId":9},"annotations":["Too slow","Why?"]},{"target":{"nodeId":8,"sourceInteractionNodeId":5,"sourceLayerId":9},"annotations":[]}]})",
       "8dc51fd559d253746d339d2467a780d372757b13b29d296b790789f8e0030cf2"},
      // Two-letter escapes, \u00xx for the other controls, everything else
      // (solidus, DEL, non-ASCII) raw; annotations untrimmed.
      {"escapes",
       "line1\nq\"b\\s/\t\r\b\f\x01\x1f\x7f\xc3\xa9",
       {context(9223372036854775807, 1, 1, {" padded ", "\xc3\xbc\n"})},
       "{\"schemaVersion\":1,\"text\":\"line1\\nq\\\"b\\\\s/\\t\\r\\b\\f\\u0001\\u001f\x7f\xc3\xa9\",\"contexts\":"
       "[{\"target\":{\"nodeId\":9223372036854775807,\"sourceInteractionNodeId\":1,\"sourceLayerId\":1},"
       "\"annotations\":[\" padded \",\"\xc3\xbc\\n\"]}]}",
       "bd23fb2d593fc38c96c618a3994aacbb60e03a4e78496887c1e953815a8ab1ea"},
  };
  return cases;
}

TEST(InteractionInputDigest, MatchesIndependentlyComputedVectors) {
  for (const auto& c : digest_cases()) {
    SCOPED_TRACE(c.name);
    // Guards the table itself: the hand-written bytes are the hashed ones.
    ASSERT_EQ(text::sha256_hex(c.document), c.hex);
    const std::string digest = interaction_input_digest(c.text, c.contexts);
    EXPECT_EQ(digest, std::string("sha256:v1:") + c.hex);
    // The prefix has 10 characters and the hex digest 64.
    EXPECT_EQ(digest.size(), 74u);
  }
}

TEST(InteractionInputDigest, EveryCaseDiffersFromEveryOther) {
  const auto& cases = digest_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Starting after i compares each pair once and no row with itself.
    for (std::size_t j = i + 1; j < cases.size(); ++j) {
      EXPECT_NE(interaction_input_digest(cases[i].text, cases[i].contexts),
                interaction_input_digest(cases[j].text, cases[j].contexts))
          << cases[i].name << " vs " << cases[j].name;
    }
  }
}

TEST(InteractionInputDigest, LargeTextIsHashedWhole) {
  // Long texts are escaped in pieces: escapes on both sides of every likely
  // cut, and a two-byte letter straddling one.
  std::string text(70000, 'a');
  // The quotes land on 0, 1000 and so on up to 69000. None of these is a position written below,
  // so the later writes leave them in place.
  for (std::size_t i = 0; i < text.size(); i += 1000) text[i] = '"';
  for (std::size_t cut : {4096u, 8192u, 16384u, 32768u, 65536u}) {
    // For 4096 this puts a newline at 4095, a backslash at 4096 and a control character at 4097,
    // which grow to two, two and six bytes when escaped.
    text[cut - 1] = '\n';
    text[cut] = '\\';
    text[cut + 1] = '\x01';
  }
  // 24576 is three times 8192, so the first byte of the letter ends one block of that size and the
  // second starts the next. Two bytes replace two, which keeps the length at 70000.
  text.replace(24575, 2, "\xc3\xa9");
  std::string document = R"({"schemaVersion":1,"text":")";
  // Covers the four characters in this text that need an escape; another one added above would
  // need its own case here. The two UTF-8 bytes pass through default one at a time and stay raw.
  for (char c : text) {
    switch (c) {
      case '"':
        document += "\\\"";
        break;
      case '\\':
        document += "\\\\";
        break;
      case '\n':
        document += "\\n";
        break;
      case '\x01':
        document += "\\u0001";
        break;
      default:
        document += c;
    }
  }
  document += R"(","contexts":[{"target":{"nodeId":1,"sourceInteractionNodeId":2,"sourceLayerId":3},"annotations":[")";
  // The annotation is long as well, 9000 bytes, so a large string inside a context is covered and
  // not just the text.
  document += std::string(9000, 'b') + R"("]}]})";
  EXPECT_EQ(interaction_input_digest(text, std::vector{context(1, 2, 3, {std::string(9000, 'b')})}),
            "sha256:v1:" + text::sha256_hex(document));
}

struct ReadCase {
  const char* name;
  const char* json;
  // Empty when the read succeeds.
  const char* error;
};

TEST(InteractionContextDraftJson, Reading) {
  // A column names the last byte of the refused value or the closing brace of the object that
  // lacks a member: the 0 is byte 21, and byte 68 closes the target with the misspelled id.
  // Unknown names are ignored, so nodeID shows up as a missing nodeId. A null list is an error,
  // unlike an absent one.
  const ReadCase cases[] = {
      {"full", R"({"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2},"annotations":["a"]})", ""},
      {"extra members ignored",
       R"({"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2,"x":1},"annotations":["a"],"y":2})", ""},
      {"positional", R"([[3,1,2],["a"]])", ""},
      {"null annotations",
       R"({"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2},"annotations":null})",
       "annotations: invalid type: null, expected a sequence at line 1 column 87"},
      {"no target", R"({"annotations":[]})", "missing field `target` at line 1 column 18"},
      {"misspelled id", R"({"target":{"nodeID":3,"sourceInteractionNodeId":1,"sourceLayerId":2}})",
       "target: missing field `nodeId` at line 1 column 68"},
      {"zero node", R"({"target":{"nodeId":0,"sourceInteractionNodeId":1,"sourceLayerId":2}})",
       "target.nodeId: NodeId must be a positive integer at line 1 column 21"},
      {"negative layer", R"({"target":{"nodeId":1,"sourceInteractionNodeId":1,"sourceLayerId":-4}})",
       "target.sourceLayerId: LayerId must be a positive integer at line 1 column 68"},
  };
  // The three readable forms describe the same draft, so one expected value serves them all.
  const InteractionContextDraft expected = context(3, 1, 2, {"a"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = json::read_text<InteractionContextDraft>(c.json);
    if (std::string_view(c.error).empty()) {
      // Has to be an ASSERT, because after a failed read there is no value for the next line to
      // compare.
      ASSERT_TRUE(read.has_value()) << read.error().with_path();
      EXPECT_EQ(*read, expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().with_path(), c.error);
    }
  }
}

TEST(InteractionContextDraftJson, MissingAnnotationsReadAndDigestLikeAnEmptyList) {
  // The list is left out once in the object form and once in the positional form, where the second
  // element is simply absent. The last form puts a target object, with its members out of order,
  // inside a positional array.
  const char* forms[] = {
      R"({"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2}})",
      R"({"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2},"annotations":[]})",
      R"([[3,1,2]])",
      R"([{"sourceLayerId":2,"nodeId":3,"sourceInteractionNodeId":1},[]])",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    const auto read = json::read_text<InteractionContextDraft>(form);
    ASSERT_TRUE(read.has_value()) << read.error().with_path();
    EXPECT_EQ(*read, context(3, 1, 2));
    const std::vector<InteractionContextDraft> contexts{*read};
    // This is the digest listed for one_context_no_annotations, so leaving the list out does not
    // alter the hashed bytes.
    EXPECT_EQ(interaction_input_digest("hello", contexts),
              "sha256:v1:f3e493d95424815ef3693da36429765ff88cb51be2c68f9ef25e30b017d82ea2");
  }
}

TEST(InteractionContextJson, WritingKeepsDeclarationOrder) {
  // With b before a, the expected text shows that annotations are written in their given order and
  // are not sorted.
  EXPECT_EQ(json::write_text(context(3, 1, 2, {"b", "a"})),
            R"({"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2},"annotations":["b","a"]})");
  // An empty list is still written.
  EXPECT_EQ(json::write_text(context(3, 1, 2)),
            R"({"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2},"annotations":[]})");

  // The ids 40, 12, 3, 1 and 2 all differ, so a value written under the wrong name shows in the
  // text.
  const InteractionContextAction action{
      ActionId::unchecked(40), "interaction.context", NodeId::unchecked(12), context(3, 1, 2).target, {"z"},
      RecordState::accepted};
  const std::string written = json::write_text(action);
  EXPECT_EQ(
      written,
      R"({"id":40,"type":"interaction.context","sourceNodeId":12,)"
      R"("target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2},"annotations":["z"],"state":"accepted"})");
  // Reading the text back has to give an equal action. That covers the state too, which is written
  // as the word accepted and has to return as the same RecordState.
  const auto back = json::read_text<InteractionContextAction>(written);
  ASSERT_TRUE(back.has_value()) << back.error().with_path();
  EXPECT_EQ(*back, action);
}

}  // namespace model_context_test
}  // namespace vostrek::graph
