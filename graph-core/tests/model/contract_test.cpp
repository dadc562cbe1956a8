/*
 * Checks how a completion contract is built, written as JSON, digested, sealed, validated and read
 * back. Two fixtures carry most of the work: a small contract made through build and a rich one
 * read from JSON text, both paired with hand-written canonical bytes and their SHA-256. A contract
 * fresh from build has an empty digest and does not validate, so tests that need a valid one pass
 * it through sealed() first. The reading tests then edit one spot of the written text, or supply a
 * literal, and compare the resulting record or the exact message and path.
 */
#include "graph/model/contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph {
namespace model_contract_test {

// Wraps the number with no result to unwrap. The JSON reader refuses 0 as a NodeId, so ids below
// that range are tried through JSON text further down, not through this helper.
NodeId node(std::int64_t id) { return NodeId::unchecked(id); }
ActionId action(std::int64_t id) { return ActionId::unchecked(id); }
InteractionPermission add(std::int64_t id) { return NavigateAdd{node(id)}; }
InteractionPermission resolve(std::int64_t id) { return InvokeResolve{action(id)}; }
// Counterpart of add(): build turns a navigate.add authority for node n into the requirement
// respond(n), and validation looks for that same pairing.
CompletionReturnRequirement respond(std::int64_t id) { return NavigateResponse{node(id)}; }

// Interaction 5, text hello, one context on node 3 without annotations, one
// "navigate.add" authority for node 7 and its requirement.
CompletionContract hello_contract() {
  // Members that are not set here stay as empty lists, and the digest input still spells them out
  // as "answers":[] and "invocationReferences":[].
  CompletionContractInput input;
  input.text = "hello";
  input.context.push_back({node(3), {}});
  // No requirement is passed in: build derives respond(7) from add(7), which is where
  // "returnRequirements" in kHelloBytes comes from. The digest stays empty until the contract is
  // sealed.
  return CompletionContract::build(node(5), std::move(input), {add(7)});
}

// Its digest input, exactly as given for this contract. Hash computed with
//   python3 -c 'import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest())' '<bytes>'
constexpr std::string_view kHelloBytes =
    R"({"authorities":[{"kind":"navigate.add","nodeId":7}],"input":{"answers":[],"context":[{"annotations":[],)"
    R"("nodeId":3}],"invocationReferences":[],"text":"hello"},"interactionNodeId":5,"returnRequirements":)"
    R"([{"kind":"navigate.response","nodeId":7}],"schemaVersion":1})";
// Bare lowercase hex. The digest member stores it behind the prefix "sha256:v1:", which the tests
// add themselves.
constexpr std::string_view kHelloHex = "bf091207d147248e7ac14d42f2aefad3cf10003f0cc3c6a9005c0590bf6d10bc";

// A contract that exercises every record, escapes, extra members, a nested
// snapshot with unsorted members and a fractional number; stored in member
// order with an empty digest.
constexpr std::string_view kRichText = R"json({"schemaVersion":1,"interactionNodeId":42,
  "input":{"text":"line1\nline2 \u001f é/\"q\"\\",
    "context":[{"nodeId":3,"annotations":["Look here","b"]},{"nodeId":9,"annotations":[]}],
    "answers":[
      {"sourceNodeId":11,"sourceActionId":12,
       "question":{"control":"single_select","prompt":"Pick","options":[{"key":"b","label":"Bee","zeta":1,"alpha":true}],"hint":"x"},
       "value":{"selected":[{"key":"b","label":"Bee"}]}},
      {"sourceNodeId":13,"sourceActionId":14,
       "question":{"control":"multi_select","prompt":"Which?","options":[{"key":"a","label":"A"},{"key":"c","label":"C"}],"minimumSelections":1},
       "value":{"text":"because"}}],
    "invocationReferences":[{"invocationId":-1,"sourceCompletionId":2,"sourceActionId":21,"parentNodeId":3,
      "actionSnapshot":{"z":[1,{"b":null,"a":0.5}],"A":"up","kind":"invoke"}}]},
  "authorities":[{"kind":"invoke.resolve","actionId":21},{"kind":"navigate.add","nodeId":7},{"kind":"navigate.add","nodeId":3}],
  "returnRequirements":[{"kind":"navigate.response","nodeId":7},{"kind":"navigate.response","nodeId":3}],
  "digest":""})json";

// Written by hand from kRichText: members sorted at every depth, no
// "digest", line feed as \n, U+001F as \u001f, é and the solidus raw.
// Cross-checked with python3 json.dumps(obj, sort_keys=True,
// separators=(',', ':'), ensure_ascii=False); hashed with hashlib.sha256.
constexpr std::string_view kRichBytes =
    R"json({"authorities":[{"actionId":21,"kind":"invoke.resolve"},{"kind":"navigate.add","nodeId":7},)json"
    R"json({"kind":"navigate.add","nodeId":3}],"input":{"answers":[{"question":{"control":"single_select",)json"
    R"json("hint":"x","options":[{"alpha":true,"key":"b","label":"Bee","zeta":1}],"prompt":"Pick"},)json"
    R"json("sourceActionId":12,"sourceNodeId":11,"value":{"selected":[{"key":"b","label":"Bee"}]}},)json"
    R"json({"question":{"control":"multi_select","minimumSelections":1,"options":[{"key":"a","label":"A"},)json"
    R"json({"key":"c","label":"C"}],"prompt":"Which?"},"sourceActionId":14,"sourceNodeId":13,)json"
    R"json("value":{"text":"because"}}],"context":[{"annotations":["Look here","b"],"nodeId":3},)json"
    R"json({"annotations":[],"nodeId":9}],"invocationReferences":[{"actionSnapshot":{"A":"up","kind":"invoke",)json"
    R"json("z":[1,{"a":0.5,"b":null}]},"invocationId":-1,"parentNodeId":3,"sourceActionId":21,)json"
    R"json("sourceCompletionId":2}],"text":"line1\nline2 \u001f é/\"q\"\\"},"interactionNodeId":42,)json"
    R"json("returnRequirements":[{"kind":"navigate.response","nodeId":7},{"kind":"navigate.response","nodeId":3}],)json"
    R"json("schemaVersion":1})json";
// Hash of kRichBytes, not of kRichText: the two describe the same contract, but the member order,
// the spacing and the digest member differ. Changing either fixture means redoing the other one
// and this hash.
constexpr std::string_view kRichHex = "35eadd02349d4747bdffc0b7892df23ebc390a07d8c7851f7935dc117eafd3da";

// Uses the plain record reader, which takes the empty "digest" of kRichText as an ordinary string.
// The result is therefore unsealed, and callers that need a valid contract wrap it in sealed().
CompletionContract rich_contract() {
  auto read = json::read_text<CompletionContract>(kRichText);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value. The same pattern is used throughout these tests.
  EXPECT_TRUE(read) << read.error().with_path();
  // ASSERT_TRUE cannot be used in a function that returns a value, because it expands to a plain
  // return. The failure is recorded above, and a default contract lets the calling test run on.
  return read ? *read : CompletionContract{};
}

// Takes the contract by value, so the caller's copy keeps its old digest. Sealing computes the
// digest over whatever the record holds and does not judge it: the validation cases seal schema
// versions 2 and 0 this way.
CompletionContract sealed(CompletionContract contract) {
  auto result = CompletionContract::seal(std::move(contract));
  EXPECT_TRUE(result) << result.error().display();
  return result ? *result : CompletionContract{};
}

// Recomputes the digest from the members instead of returning the stored one. After a failure it
// returns an empty string, which then fails the comparison with a real digest as well.
std::string digest_of(const CompletionContract& contract) {
  auto digest = contract.computed_digest();
  EXPECT_TRUE(digest) << digest.error().display();
  return digest ? *digest : std::string();
}

// Checks the chain in two links: the written-out bytes hash to the pasted hex, and the contract's
// digest equals that hex behind the prefix. If only the second link breaks, the canonical form has
// changed rather than the hash function.
TEST(CompletionContract, DigestEqualsHashOfCanonicalBytes) {
  struct Case {
    const char* label;
    CompletionContract contract;
    std::string_view bytes;
    std::string_view hex;
  };
  const Case cases[] = {
      {"hello", hello_contract(), kHelloBytes, kHelloHex},
      {"rich", rich_contract(), kRichBytes, kRichHex},
  };
  // The fixtures are unsealed here, so the expected digest cannot come from a value that was
  // already stored in them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Ties the hand-written bytes to the pasted hash.
    ASSERT_EQ(text::sha256_hex(c.bytes), c.hex);
    const std::string expected = "sha256:v1:" + std::string(c.hex);
    EXPECT_EQ(digest_of(c.contract), expected);
    EXPECT_EQ(sealed(c.contract).digest, expected);
    // 10 characters of prefix plus 64 hex digits for the 32 hash bytes.
    EXPECT_EQ(expected.size(), 74u);
  }
}

// Requirements follow the authorities in order: navigate.add yields one, invoke.resolve yields
// none, and duplicates are kept. So add(7), resolve(3), add(2), add(7) becomes respond(7),
// respond(2), respond(7).
TEST(CompletionContract, BuildDerivesRequirementsFromNavigateAuthorities) {
  const auto contract = CompletionContract::build(node(9), CompletionContractInput{"t", {}, {}, {}},
                                                  {add(7), resolve(3), add(2), add(7)});
  EXPECT_EQ(contract.schema_version, 1u);
  EXPECT_EQ(contract.interaction_node_id, node(9));
  EXPECT_EQ(contract.digest, "");
  // The authorities themselves are stored as given, neither sorted nor deduplicated. Their order
  // matters because it enters the digest.
  EXPECT_EQ(contract.authorities, (std::vector<InteractionPermission>{add(7), resolve(3), add(2), add(7)}));
  EXPECT_EQ(contract.return_requirements,
            (std::vector<CompletionReturnRequirement>{respond(7), respond(2), respond(7)}));
  // Unsealed it does not validate; sealed it does.
  EXPECT_FALSE(contract.validate());
  // Sealing works on a copy, so contract itself still has its empty digest afterwards.
  EXPECT_TRUE(sealed(contract).validate());
}

// The stored text uses a different member order from the digest input: schemaVersion comes first
// and digest last here, while the canonical bytes are sorted by name and leave the digest out.
TEST(CompletionContract, WrittenInMemberOrderAndReadBackUnchanged) {
  const auto hello = sealed(hello_contract());
  // Pins the complete text, so renaming, reordering or omitting a member shows up here even when
  // reading and writing still agree with each other.
  EXPECT_EQ(json::write_text(hello),
            R"({"schemaVersion":1,"interactionNodeId":5,"input":{"text":"hello","context":[{"nodeId":3,)"
            R"("annotations":[]}],"answers":[],"invocationReferences":[]},"authorities":[{"kind":"navigate.add",)"
            R"("nodeId":7}],"returnRequirements":[{"kind":"navigate.response","nodeId":7}],)"
            R"("digest":"sha256:v1:)" +
                std::string(kHelloHex) + R"("})");

  // Runs the full round trip for both fixtures: write, read, compare, validate, recompute, write
  // again.
  for (const auto& original : {hello, sealed(rich_contract())}) {
    const std::string text = json::write_text(original);
    auto read = parse_stored_contract(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, original);
    EXPECT_EQ(read->digest, original.digest);
    EXPECT_TRUE(read->validate()) << text;
    // Recomputed from the parsed members, which shows that nothing entering the digest was lost on
    // the way through the text, such as the extra question members or the fraction 0.5 in the
    // snapshot.
    EXPECT_EQ(digest_of(*read), original.digest);
    // Writing what was read must give identical text, so storing a contract again does not alter
    // it.
    EXPECT_EQ(json::write_text(*read), text);
  }
}

// The digest is taken over the canonical form of the parsed record, not over the stored text.
// Reformatted text with the same values therefore keeps its digest and still validates.
TEST(CompletionContract, StoredMemberOrderAndSpacingDoNotMatter) {
  const std::string digest = "sha256:v1:" + std::string(kHelloHex);
  // Puts the digest first and nodeId ahead of kind, so the reader has to cope with payload members
  // that arrive before the tag telling it which type they belong to.
  const std::string reordered = R"({ "digest" : ")" + digest +
                                R"(",
      "returnRequirements": [ { "nodeId": 7, "kind": "navigate.response" } ],
      "authorities": [ { "nodeId": 7, "kind": "navigate.add" } ],
      "input": { "invocationReferences": [], "answers": [], "context": [ { "annotations": [], "nodeId": 3 } ],
                 "text": "hello" },
      "interactionNodeId": 5, "schemaVersion": 1 })";
  auto read = parse_stored_contract(reordered);
  ASSERT_TRUE(read);
  // The expected value comes from build and seal, so this also ties the hand-written text to the
  // contract those two produce.
  EXPECT_EQ(*read, sealed(hello_contract()));
  EXPECT_TRUE(read->validate());
}

// Changes one thing at a time in the rich contract and recomputes the digest. Order inside lists
// counts, as do letter case, trailing spaces and extra members kept from the question JSON; the
// digest member alone leaves the result unchanged.
TEST(CompletionContract, EveryMemberButDigestEntersTheDigest) {
  struct Case {
    const char* label;
    // Edits the copy in place. The indexes used by the cases rely on the list sizes in kRichText,
    // for instance two context entries, two answers and three authorities, so shrinking that
    // fixture would put some of them out of range.
    std::function<void(CompletionContract&)> change;
    bool changes_digest;
  };
  const Case cases[] = {
      {"digest member", [](auto& c) { c.digest = "sha256:v1:" + std::string(64, 'a'); }, false},
      {"schema version", [](auto& c) { c.schema_version = 2; }, true},
      {"interaction node", [](auto& c) { c.interaction_node_id = node(43); }, true},
      {"text", [](auto& c) { c.input.text += " "; }, true},
      {"context node", [](auto& c) { c.input.context[1].node_id = node(10); }, true},
      {"context order", [](auto& c) { std::swap(c.input.context[0], c.input.context[1]); }, true},
      {"annotation case", [](auto& c) { c.input.context[0].annotations[0] = "look here"; }, true},
      {"annotation order",
       [](auto& c) { std::swap(c.input.context[0].annotations[0], c.input.context[0].annotations[1]); }, true},
      {"annotation added", [](auto& c) { c.input.context[1].annotations.push_back(""); }, true},
      {"answer order", [](auto& c) { std::swap(c.input.answers[0], c.input.answers[1]); }, true},
      {"answer source node", [](auto& c) { c.input.answers[0].source_node_id = node(99); }, true},
      {"answer source action", [](auto& c) { c.input.answers[0].source_action_id = action(99); }, true},
      {"question prompt", [](auto& c) { c.input.answers[0].question.prompt = "Pick!"; }, true},
      {"question extra member", [](auto& c) { c.input.answers[0].question.extra.erase("hint"); }, true},
      {"option extra member", [](auto& c) { c.input.answers[0].question.options[0].extra["zeta"] = 2; }, true},
      {"question minimum", [](auto& c) { c.input.answers[1].question.minimum_selections = 2; }, true},
      {"answer value", [](auto& c) { c.input.answers[1].value = SubmittedInputValue::text("because "); }, true},
      {"invocation id", [](auto& c) { c.input.invocation_references[0].invocation_id = 1; }, true},
      {"invocation source completion", [](auto& c) { c.input.invocation_references[0].source_completion_id = node(5); },
       true},
      {"invocation source action", [](auto& c) { c.input.invocation_references[0].source_action_id = action(5); },
       true},
      {"invocation parent", [](auto& c) { c.input.invocation_references[0].parent_node_id = node(5); }, true},
      {"snapshot value", [](auto& c) { c.input.invocation_references[0].action_snapshot["z"][1]["a"] = 0.25; }, true},
      {"snapshot null", [](auto& c) { c.input.invocation_references[0].action_snapshot = nullptr; }, true},
      {"authority order", [](auto& c) { std::swap(c.authorities[1], c.authorities[2]); }, true},
      {"authority kind", [](auto& c) { c.authorities[0] = add(21); }, true},
      {"requirement order", [](auto& c) { std::swap(c.return_requirements[0], c.return_requirements[1]); }, true},
      {"requirement dropped", [](auto& c) { c.return_requirements.pop_back(); }, true},
  };
  // Sealed, so that base.digest is the reference for the unchanged content.
  const CompletionContract base = sealed(rich_contract());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy for each case keeps the edits from piling up.
    CompletionContract changed = base;
    c.change(changed);
    // Guards against an edit that changes nothing, for example setting a value the fixture already
    // has. It also shows that equality covers the digest, since the first case alters only that
    // member.
    ASSERT_NE(changed, base);
    if (c.changes_digest) {
      EXPECT_NE(digest_of(changed), base.digest);
    } else {
      // The digest member now holds 64 times the letter a, yet the recomputed value is still the
      // original one, because the stored digest is not part of its own input.
      EXPECT_EQ(digest_of(changed), base.digest);
    }
    // The computation reads the record and never touches its digest.
    const std::string stored = changed.digest;
    // Only the absence of a side effect matters here, so the returned digest is discarded
    // explicitly.
    static_cast<void>(changed.computed_digest());
    EXPECT_EQ(changed.digest, stored);
  }
}

TEST(CompletionContract, Validation) {
  struct Case {
    const char* label;
    std::function<CompletionContract()> make;
    std::string_view forbidden;  // empty: valid
  };
  // Sets authorities and requirements independently, which build would not do because it derives
  // one from the other. That makes unmatched pairs possible. The schema version keeps its member
  // default and the digest is not computed, so the cases seal the result where they need a digest
  // that fits.
  auto with = [](std::int64_t interaction, std::vector<InteractionPermission> authorities,
                 std::vector<CompletionReturnRequirement> requirements) {
    CompletionContract contract;
    contract.interaction_node_id = node(interaction);
    contract.input.text = "x";
    contract.authorities = std::move(authorities);
    contract.return_requirements = std::move(requirements);
    return contract;
  };
  const Case cases[] = {
      {"empty authorities and requirements", [&] { return sealed(with(1, {}, {})); }, ""},
      {"built and sealed", [] { return sealed(hello_contract()); }, ""},
      {"rich", [] { return sealed(rich_contract()); }, ""},
      {"authority listed twice",
       [&] {
         // Two authorities for node 4 answer to a single requirement, so the lists are not matched
         // one to one.
         return sealed(with(1, {add(4), add(4)}, {respond(4)}));
       },
       ""},
      {"authority after its requirement's position",
       [&] {
         // respond(4) stands at index 0 while add(4) stands at index 2. The lookup goes by node,
         // not by position.
         return sealed(with(1, {resolve(1), add(2), add(4)}, {respond(4), respond(2)}));
       },
       ""},
      {"authority without requirement",
       [&] {
         // add(4) has no requirement. The rule runs one way only: requirements need authorities,
         // not the reverse.
         return sealed(with(1, {add(4), add(5)}, {respond(5)}));
       },
       ""},
      {"unsealed", [] { return hello_contract(); }, contract_mismatch_text},
      {"schema 2 with its own digest",
       [] {
         // Sealed after the version is changed, so the digest fits the content and the refusal can
         // only come from the version itself.
         auto contract = hello_contract();
         contract.schema_version = 2;
         return sealed(contract);
       },
       contract_mismatch_text},
      {"schema 0 with its own digest",
       [] {
         // Same arrangement at the low end: 0 is not treated as a missing version that falls back
         // to 1.
         auto contract = hello_contract();
         contract.schema_version = 0;
         return sealed(contract);
       },
       contract_mismatch_text},
      {"digest in upper case",
       [] {
         auto contract = sealed(hello_contract());
         // Upper-cases the prefix as well as the hex letters, and the comparison is exact. The
         // cast to unsigned char is needed because std::toupper is undefined for negative values
         // other than EOF.
         for (auto& ch : contract.digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return contract;
       },
       contract_mismatch_text},
      {"digest without prefix",
       [] {
         auto contract = sealed(hello_contract());
         // The hex digits are right, but without "sha256:v1:" in front the string is not equal to
         // the computed digest.
         contract.digest = std::string(kHelloHex);
         return contract;
       },
       contract_mismatch_text},
      {"digest with a trailing byte",
       [] {
         auto contract = sealed(hello_contract());
         // 75 characters instead of 74. The first 74 are correct, so a comparison limited to the
         // expected length would wrongly accept it.
         contract.digest += "0";
         return contract;
       },
       contract_mismatch_text},
      {"member changed after sealing",
       [] {
         auto contract = sealed(hello_contract());
         // The digest was computed over "hello", so after this change the stored value no longer
         // matches the recomputed one.
         contract.input.text = "Hello";
         return contract;
       },
       contract_mismatch_text},
      {"requirement without authority",
       [&] {
         // respond(3) is covered by add(3) and respond(8) by nothing; one uncovered requirement is
         // enough. The next case uses resolve(8), where the number agrees but names an action, not
         // a node.
         return sealed(with(1, {add(3)}, {respond(3), respond(8)}));
       },
       contract_requirement_text},
      {"invoke authority with the same number", [&] { return sealed(with(1, {resolve(8)}, {respond(8)})); },
       contract_requirement_text},
      {"wrong digest before missing authority", [&] { return with(1, {resolve(8)}, {respond(8)}); },
       contract_mismatch_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CompletionContract contract = c.make();
    // Validation must leave the contract as it was, including a wrong digest, which it reports but
    // does not repair.
    const CompletionContract before = contract;
    const auto result = contract.validate();
    EXPECT_EQ(contract, before);
    if (c.forbidden.empty()) {
      EXPECT_TRUE(result) << result.error().display();
      continue;
    }
    ASSERT_FALSE(result);
    // Both refusal texts arrive under the same kind, so only the displayed text tells a digest or
    // version mismatch from a missing authority.
    ASSERT_EQ(result.error().kind(), GraphError::Kind::forbidden);
    EXPECT_EQ(result.error().display(), "access denied: " + std::string(c.forbidden));
  }
}

// The byte 0xFF cannot occur in UTF-8, so this text has no JSON form and therefore no canonical
// bytes to hash. That is reported as an internal error, not as a refused contract.
TEST(CompletionContract, TextWithoutJsonFormIsInternal) {
  auto contract = hello_contract();
  contract.input.text = "\xff";
  const auto digest = contract.computed_digest();
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().kind(), GraphError::Kind::internal);
  EXPECT_TRUE(digest.error().display().starts_with("graph engine failed: ")) << digest.error().display();
  // Requires some detail after the prefix without fixing its wording.
  EXPECT_GT(digest.error().display().size(), std::string_view("graph engine failed: ").size());

  const auto seal = CompletionContract::seal(contract);
  ASSERT_FALSE(seal);
  EXPECT_EQ(seal.error().display(), digest.error().display());
  // The contract is unsealed too, but validation cannot get as far as comparing digests: the
  // failed computation is passed on unchanged instead of being turned into a mismatch.
  const auto validation = contract.validate();
  ASSERT_FALSE(validation);
  EXPECT_EQ(validation.error().display(), digest.error().display());
}

// A valid stored contract with one spot replaced, to read.
std::string stored_with(std::string_view from, std::string_view to) {
  // The digest is computed before the edit, so the returned text usually carries one that no
  // longer fits. That does no harm to the reading tests, because reading does not compare it with
  // the content.
  std::string text = json::write_text(sealed(rich_contract()));
  // Only the first occurrence is replaced, so a pattern has to be long enough to hit the intended
  // spot. `"text":"line1`, for instance, names the input text and not the answer value that also
  // has a text member.
  const auto at = text.find(from);
  // A pattern that is not found is reported here, and the text is returned unedited. Patterns must
  // follow the written form, not the layout of kRichText.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// These texts read although some of them could not pass validation: the reader looks at shape and
// ranges and leaves the digest to validate().
TEST(CompletionContract, ReadingAcceptsTheseForms) {
  struct Case {
    const char* label;
    std::string text;
    std::function<void(const CompletionContract&)> check;
  };
  // The snapshot pattern lists A, kind, z, and a before b, while kRichText has z first and b
  // before a: snapshot members are written sorted. The smallest 64-bit integer is included to show
  // that invocation ids, unlike node ids, may be zero or negative.
  const Case cases[] = {
      {"zero invocation id", stored_with(R"("invocationId":-1)", R"("invocationId":0)"),
       [](const auto& c) { EXPECT_EQ(c.input.invocation_references[0].invocation_id, 0); }},
      {"negative invocation id", stored_with(R"("invocationId":-1)", R"("invocationId":-9223372036854775808)"),
       [](const auto& c) { EXPECT_EQ(c.input.invocation_references[0].invocation_id, INT64_MIN); }},
      {"null snapshot",
       stored_with(R"("actionSnapshot":{"A":"up","kind":"invoke","z":[1,{"a":0.5,"b":null}]})",
                   R"("actionSnapshot":null)"),
       [](const auto& c) { EXPECT_TRUE(c.input.invocation_references[0].action_snapshot.is_null()); }},
      {"requirement with kind last",
       stored_with(R"({"kind":"navigate.response","nodeId":3})", R"({"nodeId":3,"kind":"navigate.response"})"),
       [](const auto& c) { EXPECT_EQ(c.return_requirements[1], respond(3)); }},
      {"digest that is no digest", stored_with(R"("digest":"sha256:v1:)", R"("digest":"x)"),
       [](const auto& c) { EXPECT_FALSE(c.validate()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = json::read_text<CompletionContract>(c.text);
    ASSERT_TRUE(read) << read.error().with_path();
    c.check(*read);
  }
}

// Pins both the message and the path. A missing or unknown member is reported at the object around
// it, such as input.context[1], while a bad value is reported at the member itself, such as
// input.invocationReferences[0].parentNodeId.
TEST(CompletionContract, ReadingRefusesTheseForms) {
  struct Case {
    const char* label;
    std::string text;
    std::string_view message;
    // Empty when the problem lies in the outermost object.
    std::string_view path;
  };
  // Unlike the question and option records, which keep extra members, the contract, its input and
  // its requirements refuse them by name.
  const Case cases[] = {
      {"extra member in input", stored_with(R"("text":"line1)", R"("extra":1,"text":"line1)"),
       "unknown field `extra`, expected one of `text`, `context`, `answers`, `invocationReferences`", "input"},
      {"extra member at the top", stored_with(R"("schemaVersion":1,)", R"("schemaVersion":1,"note":null,)"),
       "unknown field `note`, expected one of `schemaVersion`, `interactionNodeId`, `input`, `authorities`, "
       "`returnRequirements`, `digest`",
       ""},
      {"null digest",
       R"({"schemaVersion":1,"interactionNodeId":5,"input":{"text":"","context":[],"answers":[],)"
       R"("invocationReferences":[]},"authorities":[],"returnRequirements":[],"digest":null})",
       "invalid type: null, expected a string", "digest"},
      {"digest left out",
       R"({"schemaVersion":1,"interactionNodeId":5,"input":{"text":"","context":[],"answers":[],)"
       R"("invocationReferences":[]},"authorities":[],"returnRequirements":[]})",
       "missing field `digest`", ""},
      {"duplicate member", stored_with(R"("schemaVersion":1,)", R"("schemaVersion":1,"schemaVersion":1,)"),
       "duplicate field `schemaVersion`", ""},
      {"negative schema version", stored_with(R"("schemaVersion":1,)", R"("schemaVersion":-1,)"),
       "invalid value: integer `-1`, expected u32", "schemaVersion"},
      {"interaction node 0", stored_with(R"("interactionNodeId":42)", R"("interactionNodeId":0)"),
       "NodeId must be a positive integer", "interactionNodeId"},
      {"context without annotations", stored_with(R"({"nodeId":9,"annotations":[]})", R"({"nodeId":9})"),
       "missing field `annotations`", "input.context[1]"},
      {"parent node 0", stored_with(R"("parentNodeId":3)", R"("parentNodeId":0)"), "NodeId must be a positive integer",
       "input.invocationReferences[0].parentNodeId"},
      {"snapshot left out",
       stored_with(R"(,"actionSnapshot":{"A":"up","kind":"invoke","z":[1,{"a":0.5,"b":null}]})", ""),
       "missing field `actionSnapshot`", "input.invocationReferences[0]"},
      {"source action 0", stored_with(R"("sourceActionId":14)", R"("sourceActionId":0)"),
       "ActionId must be a positive integer", "input.answers[1].sourceActionId"},
      {"answer value of neither shape", stored_with(R"({"text":"because"})", R"({"text":"because","selected":[]})"),
       "data did not match any variant of untagged enum SubmittedInputValue", "input.answers[1].value"},
      {"requirement without kind", stored_with(R"({"kind":"navigate.response","nodeId":3})", R"({"nodeId":3})"),
       "missing field `kind`", "returnRequirements[1]"},
      {"requirement of unknown kind",
       stored_with(R"({"kind":"navigate.response","nodeId":3})", R"({"kind":"navigate.add","nodeId":3})"),
       "unknown variant `navigate.add`, expected `navigate.response`", "returnRequirements[1]"},
      {"requirement with extra member",
       stored_with(R"({"kind":"navigate.response","nodeId":3})", R"({"kind":"navigate.response","nodeId":3,"x":1})"),
       "unknown field `x`, expected `nodeId`", "returnRequirements[1]"},
      {"authority node 0",
       stored_with(R"({"kind":"navigate.add","nodeId":3})", R"({"kind":"navigate.add","nodeId":0})"),
       "NodeId must be a positive integer", "authorities[2].nodeId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = json::read_text<CompletionContract>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().path, c.path);
    // The store's read drops the reader's message.
    auto stored = parse_stored_contract(c.text);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), GraphError::Kind::forbidden);
    EXPECT_EQ(stored.error().display(), "access denied: Unsupported CompletionContract description.");
  }
  // Text that is not JSON, or is empty, is refused as well instead of yielding a default contract.
  EXPECT_FALSE(parse_stored_contract("not json"));
  EXPECT_FALSE(parse_stored_contract(""));
}

}  // namespace model_contract_test
}  // namespace vostrek::graph
