#pragma once
// An approval request as the harness service raises it: which run it
// belongs to, what the agent wants to do, and the words the user sees.
// Plain values that own their texts; reading, writing and the JSON forms
// live in approval_json.h.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vostrek::app_server::approval {

// The run, harness completion call and harness session of an approval.
// Reading takes any 64-bit ids and any texts; validation holds them to
// positive ids and non-blank texts.
struct ApprovalCorrelation {
  std::int64_t thread_id = 0;
  std::int64_t interaction_id = 0;
  std::string complete_call_id;
  std::string harness_session_id;

  friend bool operator==(const ApprovalCorrelation&, const ApprovalCorrelation&) = default;
};

// What is to be approved; in JSON a record tagged by "kind".
struct ApprovalAction {
  struct Command {  // "command"
    std::string command;
    std::string working_directory;
    friend bool operator==(const Command&, const Command&) = default;
  };
  struct FileChange {  // "file_change"
    std::string action;
    std::string working_directory;
    std::vector<std::string> affected_files;
    friend bool operator==(const FileChange&, const FileChange&) = default;
  };
  struct Network {  // "network"
    std::string action;
    std::string network_destination;
    std::optional<std::string> working_directory;
    friend bool operator==(const Network&, const Network&) = default;
  };
  struct Other {  // "other"
    std::string action;
    std::optional<std::string> working_directory;
    friend bool operator==(const Other&, const Other&) = default;
  };
  using Variant = std::variant<Command, FileChange, Network, Other>;

  Variant value;

  friend bool operator==(const ApprovalAction&, const ApprovalAction&) = default;
};

struct ApprovalRequest {
  std::string request_id;
  ApprovalCorrelation correlation;
  std::string title;
  std::string reason;
  ApprovalAction action;
  std::vector<std::string> scope_keys;
  std::string scope_description;
  std::string created_at;                 // as the harness gives it; never parsed
  std::optional<std::string> expires_at;  // likewise

  // Success, or the message of the first rule that fails. The action is
  // not looked at.
  std::expected<void, std::string> validate() const;

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

// The non-blank rule of every approval record: `value` must keep a
// character once leading and trailing Unicode White_Space is removed, else
// "<member> must be a non-empty string".
std::expected<void, std::string> required(std::string_view value, std::string_view member);

// The correlation's ids must be 1 or more and its texts non-blank; the
// first failing member is named with its path ("correlation.threadId").
std::expected<void, std::string> validate_correlation(const ApprovalCorrelation& correlation);

}  // namespace vostrek::app_server::approval
