// Approval resolutions, receipts and decision submissions: the first
// failing rule of validation, what the readers refuse, the writers' member
// order, equality.
#include "app_server/records/approval/approval_resolution.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_server/records/approval/approval_json.h"
#include "records/approval/read_cases.h"
#include "support/json/record.h"
#include "support/json/union.h"

namespace vostrek::app_server::approval {
namespace approval_resolution_test {

using read_cases::ReadCase;
using Outcome = ApprovalOutcome;
using Actor = ApprovalActor;
using Decision = ApprovalDecision;

// The writer tests paste this text into their expected output and compare byte for byte, so its
// member order and lack of spaces matter. Its values have to stay in step with the correlation
// that `sample()` builds.
const std::string correlation_text =
    R"({"threadId":7,"interactionId":9,"completeCallId":"call-1","harnessSessionId":"session-1"})";

// A user's approval, members in declared order.
const std::string resolution_text = R"({"requestId":"req-1","correlation":)" + correlation_text +
                                    R"(,"outcome":"approved","actor":"user","resolvedAt":"2026-12-19T10:01:00Z",)"
                                    R"("decision":"approve_always","rationale":"fine"})";

// The in-memory twin of `resolution_text`: reading that text must give a value equal to this one,
// and writing this one must give that text. A value changed here has to change there too.
// `source_request_id` stays unset, because a user's resolution that names a source fails
// validation.
ApprovalResolution sample() {
  ApprovalResolution resolution;
  resolution.request_id = "req-1";
  resolution.correlation = {7, 9, "call-1", "session-1"};
  resolution.outcome = Outcome::approved;
  resolution.actor = Actor::user;
  resolution.resolved_at = "2026-12-19T10:01:00Z";
  resolution.decision = Decision::approve_always;
  resolution.rationale = "fine";
  return resolution;
}

// Sets the four members that the outcome and actor rules look at and keeps the rest of `sample()`.
// The rationale therefore stays "fine", which is why it turns up in the expected text of the
// writer tests.
ApprovalResolution with(Outcome outcome, Actor actor, std::optional<Decision> decision,
                        std::optional<std::string> source = std::nullopt) {
  ApprovalResolution resolution = sample();
  resolution.outcome = outcome;
  resolution.actor = actor;
  resolution.decision = decision;
  resolution.source_request_id = std::move(source);
  return resolution;
}

// Many cases break two rules at once to pin the order of checks: blank or non-positive members
// come first, then the rules on outcome and decision, then the rules on the actor. For example,
// approved by the harness with no decision and a blank requestId breaks all three groups, and only
// the requestId is reported.
TEST(ApprovalResolutionValidation, ReportsOnlyTheFirstFailingRule) {
  const std::string approved = "approved resolution requires an approval decision";
  const std::string denied = "denied resolution requires the deny decision";
  const std::string terminated = "terminated resolution must not contain a decision";
  // An abort by the user shows where this rule stands: without a decision it satisfies the outcome
  // rule for terminated resolutions, then fails here because a user may only approve or deny.
  const std::string user = "user resolution must be a direct approval or denial";
  // This message also covers a grant with the wrong outcome. Denied with deny satisfies the
  // outcome rules, so a grant that denies gets as far as the actor rule and is refused with this
  // text.
  const std::string grant = "session_grant resolution requires an approve_once decision and sourceRequestId";
  // The host shares this rule and its wording with the harness. It also covers a source on a
  // terminated resolution, as when the host cancels but names "req-0".
  const std::string harness = "harness terminal resolution cannot grant or deny authority";
  struct Case {
    const char* name;
    ApprovalResolution resolution;
    std::string error;  // empty: passes
  };
  // Takes the resolution by value, so an edit touches one case's copy and not the others. It
  // serves for members that `with()` does not set.
  auto changed = [](ApprovalResolution resolution, const std::function<void(ApprovalResolution&)>& change) {
    change(resolution);
    return resolution;
  };
  // Blank means more than empty: a space, a tab and the ideographic space U+3000 are each refused.
  // The order among the member checks is not the declared order throughout, since a blank source
  // is reported ahead of a blank rationale although rationale is declared first.
  const std::vector<Case> cases = {
      {"a user's standing approval", with(Outcome::approved, Actor::user, Decision::approve_always), ""},
      {"approved with deny", with(Outcome::approved, Actor::user, Decision::deny), approved},
      {"approved without a decision by the user", with(Outcome::approved, Actor::user, std::nullopt), approved},
      {"approved without a decision by the host", with(Outcome::approved, Actor::host, std::nullopt), approved},
      {"approved without a decision by a grant", with(Outcome::approved, Actor::session_grant, std::nullopt, "req-0"),
       approved},
      {"denied with approve_once", with(Outcome::denied, Actor::user, Decision::approve_once), denied},
      {"denied without a decision", with(Outcome::denied, Actor::user, std::nullopt), denied},
      {"expired with a decision, before the actor", with(Outcome::expired, Actor::user, Decision::deny), terminated},
      {"cancelled with a decision by the host", with(Outcome::cancelled, Actor::host, Decision::approve_once),
       terminated},
      {"aborted by the user", with(Outcome::aborted, Actor::user, std::nullopt), user},
      {"a user's approval naming a source", with(Outcome::approved, Actor::user, Decision::approve_once, "req-0"),
       user},
      {"a grant approving always", with(Outcome::approved, Actor::session_grant, Decision::approve_always, "req-0"),
       grant},
      {"a grant without its source", with(Outcome::approved, Actor::session_grant, Decision::approve_once), grant},
      {"a grant denying", with(Outcome::denied, Actor::session_grant, Decision::deny, "req-0"), grant},
      {"a grant", with(Outcome::approved, Actor::session_grant, Decision::approve_once, "req-0"), ""},
      {"the harness approving", with(Outcome::approved, Actor::harness, Decision::approve_once), harness},
      {"the host denying", with(Outcome::denied, Actor::host, Decision::deny), harness},
      {"the host cancelling with a source", with(Outcome::cancelled, Actor::host, std::nullopt, "req-0"), harness},
      {"the host cancelling", with(Outcome::cancelled, Actor::host, std::nullopt), ""},
      {"the harness expiring", with(Outcome::expired, Actor::harness, std::nullopt), ""},
      {"a source of spaces before the outcome rules", with(Outcome::approved, Actor::user, std::nullopt, "   "),
       "sourceRequestId must be a non-empty string"},
      {"an empty rationale", changed(sample(), [](auto& r) { r.rationale = ""; }),
       "rationale must be a non-empty string"},
      {"a blank source before a blank rationale",
       changed(with(Outcome::approved, Actor::session_grant, Decision::approve_once, "\t"),
               [](auto& r) { r.rationale = " "; }),
       "sourceRequestId must be a non-empty string"},
      {"a blank requestId before failing outcome rules",
       changed(with(Outcome::approved, Actor::harness, std::nullopt), [](auto& r) { r.request_id = " "; }),
       "requestId must be a non-empty string"},
      {"both ids bad",
       changed(sample(),
               [](auto& r) {
                 // Zero is the boundary value, as ids must be positive, and -1 covers the negative
                 // side. With both ids bad, only threadId is named.
                 r.correlation.thread_id = 0;
                 r.correlation.interaction_id = -1;
               }),
       "correlation.threadId must be a positive integer"},
      {"a bad interactionId", changed(sample(), [](auto& r) { r.correlation.interaction_id = -1; }),
       "correlation.interactionId must be a positive integer"},
      {"a blank completeCallId", changed(sample(), [](auto& r) { r.correlation.complete_call_id = "\u3000"; }),
       "correlation.completeCallId must be a non-empty string"},
      {"a blank harnessSessionId", changed(sample(), [](auto& r) { r.correlation.harness_session_id = ""; }),
       "correlation.harnessSessionId must be a non-empty string"},
      {"a blank resolvedAt before a blank source",
       changed(sample(),
               [](auto& r) {
                 // Both members are blank, and the message names resolvedAt, so it is checked
                 // before the source.
                 r.resolved_at = " ";
                 r.source_request_id = " ";
               }),
       "resolvedAt must be a non-empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept to show after the call that validation only inspects the resolution, for example that
    // it does not trim blanks or clear a decision it refuses.
    const ApprovalResolution before = c.resolution;
    const auto result = c.resolution.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // This has to be an ASSERT, since the next line reads `error()`, which is meaningful only
      // when validation failed.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(c.resolution, before);
  }
}

// Every outcome, actor, decision and source: exactly the four rows of
// combinations pass.
TEST(ApprovalResolutionValidation, PassesExactlyTheAllowedCombinations) {
  // The loops cover 5 outcomes x 4 actors x 4 decision states x 2 source states, 160 resolutions
  // in all. A new enumerator must be added to these arrays by hand, or its combinations go
  // untested.
  const Outcome outcomes[] = {Outcome::approved, Outcome::denied, Outcome::cancelled, Outcome::expired,
                              Outcome::aborted};
  const Actor actors[] = {Actor::user, Actor::session_grant, Actor::harness, Actor::host};
  const std::optional<Decision> decisions[] = {std::nullopt, Decision::approve_once, Decision::approve_always,
                                               Decision::deny};
  int passing = 0;
  for (const Outcome outcome : outcomes) {
    for (const Actor actor : actors) {
      for (const auto& decision : decisions) {
        for (const bool source : {false, true}) {
          // Cancelled, expired and aborted end a request without an answer, so they are the
          // outcomes that must come without a decision.
          const bool terminal = outcome != Outcome::approved && outcome != Outcome::denied;
          bool allowed = false;
          // A user with a source matches none of the branches, so `allowed` keeps its initial
          // false.
          if (actor == Actor::user && !source) {
            allowed = (outcome == Outcome::approved &&
                       (decision == Decision::approve_once || decision == Decision::approve_always)) ||
                      (outcome == Outcome::denied && decision == Decision::deny);
          } else if (actor == Actor::session_grant) {
            // Comparing an empty optional with a value gives false, so a missing decision is
            // turned down here without a separate test.
            allowed = outcome == Outcome::approved && decision == Decision::approve_once && source;
          } else if (actor == Actor::harness || actor == Actor::host) {
            allowed = terminal && !decision && !source;
          }
          const auto resolution =
              with(outcome, actor, decision, source ? std::optional<std::string>("req-0") : std::nullopt);
          // Names the failing combination, since the loops have no case names: a user's
          // approve_once with a source shows as "approved user approve_once source", and a missing
          // decision shows as "none".
          SCOPED_TRACE(std::string(wire_name(outcome)) + " " + std::string(wire_name(actor)) + " " +
                       (decision ? std::string(wire_name(*decision)) : "none") + (source ? " source" : ""));
          EXPECT_EQ(resolution.validate().has_value(), allowed);
          // Counts what the expectation above allows, not what `validate()` returned. The total
          // checked after the loops thus guards the test's own rules: 2 + 1 for the user, 1 for
          // the grant and 2 x 3 for harness and host make 10.
          passing += allowed ? 1 : 0;
        }
      }
    }
  }
  // user approved x2, user denied, grant, harness and host x3 outcomes.
  EXPECT_EQ(passing, 10);
}

// The order matters: the reader of parsed values comes first, then the reader that starts at a
// token of a tape. The last slot is left empty.
const read_cases::Readers<ApprovalResolution> resolution_readers{read_resolution_value, read_resolution_at, {}};

// Values are checked as they are met, before missing members are looked for. The "Approved" case
// also lacks actor and resolvedAt, yet the unknown variant is what gets reported. When several
// members are missing, the first in declared order is named: outcome rather than actor.
TEST(ApprovalResolutionReading, AcceptsAndRefusesAsEachReaderAgrees) {
  const std::string names =
      "expected one of `requestId`, `correlation`, `outcome`, `actor`, `resolvedAt`, `decision`, `rationale`, "
      "`sourceRequestId`";
  const std::string outcome_names = "expected one of `approved`, `denied`, `cancelled`, `expired`, `aborted`";
  // An object left open on purpose: each case appends its remaining members and the closing brace.
  const std::string head = R"({"requestId":"req-1","correlation":)" + correlation_text;
  const std::string plain = head + R"(,"outcome":"cancelled","actor":"host","resolvedAt":"t"})";
  // Drops the closing brace of the sample, so that one more member can be appended to an otherwise
  // complete resolution.
  const std::string body = resolution_text.substr(0, resolution_text.size() - 1);
  // A repeated member can be noticed only while reading text, because a parsed `nlohmann::json`
  // object holds one value per key. In the array form position stands for the name, so optional
  // members need an explicit null: seven elements are refused even though the one left off is
  // optional.
  const std::vector<ReadCase> cases = {
      {"the sample", resolution_text, resolution_text},
      {"a grant with its source",
       head +
           R"(,"sourceRequestId":"req-0","outcome":"approved","actor":"session_grant","resolvedAt":"t","decision":"approve_once"})",
       head +
           R"(,"outcome":"approved","actor":"session_grant","resolvedAt":"t","decision":"approve_once","sourceRequestId":"req-0"})"},
      {"nulls are none and are left out",
       head +
           R"(,"outcome":"cancelled","actor":"host","resolvedAt":"t","decision":null,"rationale":null,"sourceRequestId":null})",
       plain},
      {"an extra member", body + R"(,"reason":"x"})", "unknown field `reason`, " + names},
      {"a member twice", R"({"outcome":"approved","outcome":"denied"})", "duplicate field `outcome`", std::nullopt,
       true},
      {"outcome and actor missing", head + R"(,"resolvedAt":"t"})", "missing field `outcome`"},
      {"resolvedAt missing", head + R"(,"outcome":"cancelled","actor":"host"})", "missing field `resolvedAt`"},
      {"a null resolvedAt", head + R"(,"outcome":"cancelled","actor":"host","resolvedAt":null})",
       "resolvedAt: invalid type: null, expected a string"},
      {"a capitalised outcome", head + R"(,"outcome":"Approved"})",
       "outcome: unknown variant `Approved`, " + outcome_names},
      {"canceled", head + R"(,"outcome":"canceled"})", "outcome: unknown variant `canceled`, " + outcome_names},
      {"an outcome that is a number", head + R"(,"outcome":1})",
       "outcome: invalid type: integer `1`, expected enum ApprovalOutcome"},
      {"an outcome as a map", head + R"(,"outcome":{"approved":null}})",
       "outcome: invalid type: map, expected enum ApprovalOutcome"},
      {"an unknown actor", head + R"(,"outcome":"cancelled","actor":"system"})",
       "actor: unknown variant `system`, expected one of `user`, `session_grant`, `harness`, `host`"},
      {"an unknown decision", head + R"(,"outcome":"approved","actor":"user","resolvedAt":"t","decision":"approve"})",
       "decision: unknown variant `approve`, expected one of `approve_once`, `approve_always`, `deny`"},
      {"a correlation its reader refuses", R"({"requestId":"req-1","correlation":{"threadId":7}})",
       "correlation: missing field `interactionId`"},
      {"the array form",
       R"(["req-1",[7,9,"call-1","session-1"],"approved","user","2026-12-19T10:01:00Z","approve_always","fine",null])",
       resolution_text},
      {"an array of seven", R"(["req-1",[7,9,"call-1","session-1"],"cancelled","host","t",null,null])",
       "invalid length 7, expected struct ApprovalResolution with 8 elements"},
      {"an array of nine", R"(["req-1",[7,9,"call-1","session-1"],"cancelled","host","t",null,null,null,null])",
       "trailing characters", "invalid length 9, expected fewer elements in array"},
  };
  read_cases::run_cases(cases, resolution_readers);
}

// Names are matched exactly, with no folding of case and no trimming, so "Expired" and " host" are
// both refused. The message quotes the name as it was given, with its leading space.
TEST(ApprovalEnumerationReading, TakesTheWireNamesOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the wire name read, or the error
  };
  // A generic lambda, because each enumeration has its own three reader functions with their own
  // result types. One expected text serves all three, so the readers must agree on the wording as
  // well as on the result.
  auto run = [](const std::vector<Case>& cases, auto value, auto at, auto text) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // `nlohmann::json::parse` throws on malformed text, so the cases passed to `run` must be
      // valid JSON. Malformed columns are tried separately below, through the text readers alone.
      EXPECT_EQ(read_cases::outcome(value(nlohmann::json::parse(c.text))), c.expected);
      EXPECT_EQ(read_cases::outcome(text(c.text)), c.expected);
      // The tape is made from the wrapped text and the reader is told which token to start at, as
      // happens when the value sits inside another record.
      EXPECT_EQ(read_cases::outcome(at(json::tokenize(read_cases::enclosed(c.text)), read_cases::enclosed_token)),
                c.expected);
    }
  };
  run(
      {
          {"each name", R"("aborted")", R"("aborted")"},
          {"expired", R"("expired")", R"("expired")"},
          {"a capital", R"("Expired")",
           "unknown variant `Expired`, expected one of `approved`, `denied`, `cancelled`, `expired`, `aborted`"},
          {"null", "null", "invalid type: null, expected enum ApprovalOutcome"},
      },
      read_outcome_value, read_outcome_at, read_outcome_text);
  run(
      {
          {"session_grant", R"("session_grant")", R"("session_grant")"},
          {"spaces around", R"(" host")",
           "unknown variant ` host`, expected one of `user`, `session_grant`, `harness`, `host`"},
      },
      read_actor_value, read_actor_at, read_actor_text);
  run(
      {
          {"approve_once", R"("approve_once")", R"("approve_once")"},
          {"a list", R"(["deny"])", "invalid type: sequence, expected enum ApprovalDecision"},
      },
      read_decision_value, read_decision_at, read_decision_text);

  // A stored column that is not JSON text holding one string.
  const auto bare = read_outcome_text("approved");
  // The column holds the bare word without its JSON quotes. That is an error of syntax, not an
  // unknown variant, even though the word itself is a valid wire name.
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().kind, json::ReadError::Kind::syntax);
  const auto two = read_actor_text(R"("user" "host")");
  ASSERT_FALSE(two.has_value());
  // The first string fills columns 1 to 6 and the space is column 7, so the column given is where
  // the second string opens.
  EXPECT_EQ(two.error().message_with_position(), "trailing characters at line 1 column 8");

  // Bytes that are not UTF-8 are shown replaced.
  const auto invalid = read_outcome_value(nlohmann::json(std::string("appr\xFFoved")));
  // The byte 0xFF cannot occur in UTF-8, and parsing would reject it, so the JSON string is built
  // directly. The escape ends at FF only because the next letter, o, is not a hex digit.
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(
      invalid.error().message,
      "unknown variant `appr\uFFFDoved`, expected one of `approved`, `denied`, `cancelled`, `expired`, `aborted`");
}

// The column is that of the last character taken in when the error is found. In the case with
// `note`, the decision's value ends at column 18, the comma is 19 and the key fills 20 to 25,
// hence column 25. A missing member is known only at the closing brace, so its column is the end
// of the object.
TEST(ApprovalDecisionSubmissionReading, RefusesWithThePathOfTheFailingMember) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // the submission as a value, or "path: message at line L column C"
  };
  const std::vector<Case> cases = {
      {"a decision", R"({"decision":"deny"})", R"({"decision":"deny"})"},
      {"with a rationale", R"({"rationale":"looks safe","decision":"approve_once"})",
       R"({"decision":"approve_once","rationale":"looks safe"})"},
      {"a null rationale", R"({"decision":"deny","rationale":null})", R"({"decision":"deny"})"},
      {"the array form", R"(["approve_always","ok"])", R"({"decision":"approve_always","rationale":"ok"})"},
      {"an array of one", R"(["deny"])",
       "invalid length 1, expected struct ApprovalDecisionSubmission with 2 elements at line 1 column 8"},
      {"another member", R"({"decision":"deny","note":"x"})",
       "unknown field `note`, expected `decision` or `rationale` at line 1 column 25"},
      {"no decision", R"({"rationale":"x"})", "missing field `decision` at line 1 column 17"},
      {"a decision twice", R"({"decision":"deny","decision":"deny"})",
       "duplicate field `decision` at line 1 column 29"},
      {"an unknown decision", R"({"decision":"Deny"})",
       "decision: unknown variant `Deny`, expected one of `approve_once`, `approve_always`, `deny` at line 1 column "
       "18"},
      {"a null decision", R"({"decision":null})",
       "decision: invalid type: null, expected enum ApprovalDecision at line 1 column 16"},
      {"a rationale that is not text", "{\"decision\":\"deny\",\n\"rationale\":5}",
       "rationale: invalid type: integer `5`, expected a string at line 2 column 13"},
      {"not JSON", R"({"decision":)", "decision: EOF while parsing a value at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_decision_submission_body(c.body);
    // Success and failure are both turned into one string, so a case that reads when it should
    // fail shows the submission it got. Absent members are left out of the value, which is why a
    // null rationale comes back as the decision alone.
    EXPECT_EQ(read ? submission_value(*read).dump() : read.error().with_path(), c.expected);
  }
}

// These comparisons are on raw text, because parsing into `nlohmann::json` would sort the keys and
// hide a change in the order written.
TEST(ApprovalWriting, FollowsTheDeclaredOrder) {
  ApprovalResolution grant = with(Outcome::approved, Actor::session_grant, Decision::approve_once, "req-0");
  std::string out;
  append_json(out, grant);
  EXPECT_EQ(out, R"({"requestId":"req-1","correlation":)" + correlation_text +
                     R"(,"outcome":"approved","actor":"session_grant","resolvedAt":"2026-12-19T10:01:00Z",)"
                     R"("decision":"approve_once","rationale":"fine","sourceRequestId":"req-0"})");

  // resolvedAt stands fifth, before the optional members.
  std::string plain;
  // An absent decision and source leave no key behind, not even a null, so rationale follows
  // resolvedAt directly.
  append_json(plain, with(Outcome::aborted, Actor::harness, std::nullopt));
  EXPECT_EQ(plain,
            R"({"requestId":"req-1","correlation":)" + correlation_text +
                R"(,"outcome":"aborted","actor":"harness","resolvedAt":"2026-12-19T10:01:00Z","rationale":"fine"})");

  std::string names;
  // `append_json` adds to the end of the string and neither clears it nor writes a separator. The
  // three names therefore run together, and a caller has to supply its own commas.
  append_json(names, Outcome::expired);
  append_json(names, Actor::session_grant);
  append_json(names, Decision::approve_always);
  EXPECT_EQ(names, R"("expired""session_grant""approve_always")");
}

// The same receipt is written twice, before and after its resolution is set, so the only
// difference allowed between the two texts is the added member.
TEST(ApprovalReceiptWriting, LeavesOutAMissingResolution) {
  ApprovalReceipt receipt;
  receipt.request.request_id = "req-1";
  receipt.request.correlation = {7, 9, "call-1", "session-1"};
  receipt.request.title = "t";
  receipt.request.reason = "r";
  // The second member of `Other` is empty, and the action is written with only its kind and its
  // name.
  receipt.request.action.value = ApprovalAction::Other{"think", std::nullopt};
  receipt.request.scope_keys = {"k"};
  receipt.request.scope_description = "d";
  receipt.request.created_at = "c";
  const std::string request = R"({"requestId":"req-1","correlation":)" + correlation_text +
                              R"(,"title":"t","reason":"r","action":{"kind":"other","action":"think"},)"
                              R"("scopeKeys":["k"],"scopeDescription":"d","createdAt":"c"})";
  std::string pending;
  append_json(pending, receipt);
  EXPECT_EQ(pending, R"({"request":)" + request + "}");

  // The nested resolution must come out exactly as it does on its own, so `resolution_text` serves
  // here unchanged.
  receipt.resolution = sample();
  std::string resolved;
  append_json(resolved, receipt);
  EXPECT_EQ(resolved, R"({"request":)" + request + R"(,"resolution":)" + resolution_text + "}");
}

TEST(ApprovalDecisionSubmissionWriting, WritesTheDecisionFirst) {
  const nlohmann::json plain = submission_value({Decision::deny, std::nullopt});
  EXPECT_EQ(plain.dump(), R"({"decision":"deny"})");
  const nlohmann::json reasoned = submission_value({Decision::approve_once, "ok"});
  // `nlohmann::json` keeps object keys sorted, and `decision` sorts before `rationale`, so
  // alphabetical and declared order agree here. A new member that sorts earlier would change what
  // `begin()` returns.
  EXPECT_EQ(reasoned.begin().key(), "decision");
  EXPECT_EQ(reasoned.dump(), R"({"decision":"approve_once","rationale":"ok"})");
  EXPECT_EQ(decision_value(Decision::approve_always), nlohmann::json("approve_always"));
}

// Each edit must really move a member away from its value in `sample()`; setting the outcome to
// approved, for instance, would leave the two equal and fail. The decision is both replaced and
// reset, so a different value and an absent one each count as a difference.
TEST(ApprovalResolutionEquality, ComparesEveryMember) {
  const std::vector<std::function<void(ApprovalResolution&)>> changes = {
      [](ApprovalResolution& r) { r.request_id = "req-2"; },
      [](ApprovalResolution& r) { r.correlation.thread_id = 8; },
      [](ApprovalResolution& r) { r.correlation.harness_session_id = "session-2"; },
      [](ApprovalResolution& r) { r.outcome = Outcome::denied; },
      [](ApprovalResolution& r) { r.actor = Actor::host; },
      [](ApprovalResolution& r) { r.resolved_at += "."; },
      [](ApprovalResolution& r) { r.decision = Decision::approve_once; },
      [](ApprovalResolution& r) { r.decision.reset(); },
      [](ApprovalResolution& r) { r.rationale.reset(); },
      [](ApprovalResolution& r) { r.source_request_id = "req-0"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh sample on each pass keeps the edits from piling up, so an inequality is due to one
    // edit alone.
    ApprovalResolution changed = sample();
    changes[i](changed);
    EXPECT_NE(changed, sample());
  }

  // The same members in another order read as an equal resolution.
  const auto a = read_resolution_value(nlohmann::json::parse(resolution_text));
  // This side goes through the tape reader and gives the correlation as an array, while the other
  // is read from a parsed value with named members. Equality must depend on the values read and
  // not on the form they arrived in.
  const auto b = read_resolution_at(
      json::tokenize(read_cases::enclosed(
          R"({"rationale":"fine","decision":"approve_always","resolvedAt":"2026-12-19T10:01:00Z","actor":"user",)"
          R"("outcome":"approved","correlation":[7,9,"call-1","session-1"],"requestId":"req-1"})")),
      read_cases::enclosed_token);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  // Checked against the hand-built value too, since two readers making the same mistake would
  // still agree with each other.
  EXPECT_EQ(*a, sample());
}

// A harness event that carries a resolution, its tag standing last.
struct Resolved {
  // Its member precedes the resolution in the event text, so the resolution starts partway through
  // the enclosing record.
  std::uint64_t sequence = 0;
  ApprovalResolution resolution;
};
using Event = std::variant<Resolved>;

}  // namespace approval_resolution_test
}  // namespace vostrek::app_server::approval

namespace vostrek::json {
// These specialisations have to stand in the namespace of the primary templates, which is why the
// test's namespaces are closed above and reopened below. They must also come before the first read
// of `Event`, since a template cannot be specialised after it has been instantiated.
template <>
struct Shape<app_server::approval::approval_resolution_test::Resolved> {
  using T = app_server::approval::approval_resolution_test::Resolved;
  static constexpr std::string_view name = "Resolved";
  // Ties each wire name to the member it fills. The tag `type` is not listed, because it belongs
  // to the union and is declared in `Tagged`.
  static constexpr auto members =
      json::members(json::required("sequence", &T::sequence), json::required("resolution", &T::resolution));
};
template <>
struct Tagged<app_server::approval::approval_resolution_test::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr std::string_view tag = "type";
  // One name for the variant's single alternative. An alternative added to `Event` needs a name
  // here as well.
  static constexpr std::string_view variants[] = {"resolved"};
};
}  // namespace vostrek::json

namespace vostrek::app_server::approval {
namespace approval_resolution_test {

TEST(ApprovalResolutionBuffered, ReadsFromTheEnclosingRecordsTape) {
  // With the tag last, the reader passes over the whole resolution before it can tell which
  // alternative the event holds. The resolution therefore has to be read correctly from tokens
  // already gathered for the event.
  const std::string event = R"({"sequence":4,"resolution":)" + resolution_text + R"(,"type":"resolved"})";
  const auto read = json::read_text<Event>(event);
  ASSERT_TRUE(read.has_value()) << read.error().with_path();
  EXPECT_EQ(std::get<Resolved>(*read).resolution, sample());

  // The same event by way of a parsed value, so both routes into a tagged record must give the
  // same resolution.
  const auto parsed = json::read_value<Event>(nlohmann::json::parse(event));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().with_path();
  EXPECT_EQ(std::get<Resolved>(*parsed).resolution, sample());

  // The inner object also lacks its correlation and other members, but the bad outcome is met
  // first and is what gets reported.
  const std::string bad = R"({"sequence":4,"resolution":{"requestId":"r","outcome":"canceled"},"type":"resolved"})";
  const auto refused = json::read_text<Event>(bad);
  ASSERT_FALSE(refused.has_value());
  // The path joins the event's member and the resolution's with a dot. For the column, `find`
  // gives the zero-based offset of the opening quote, 54, and adding the 10 characters of the
  // quoted word gives 64, the one-based column of its closing quote.
  EXPECT_EQ(refused.error().with_path(),
            "resolution.outcome: unknown variant `canceled`, expected one of `approved`, `denied`, `cancelled`, "
            "`expired`, `aborted` at line 1 column " +
                std::to_string(bad.find(R"("canceled")") + std::string_view(R"("canceled")").size()));
}

}  // namespace approval_resolution_test
}  // namespace vostrek::app_server::approval
