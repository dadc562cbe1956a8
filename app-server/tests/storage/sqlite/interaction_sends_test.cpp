// The reads a send makes of its thread besides its insert, on a freshly
// migrated product file.
#include "app_server/storage/sqlite/interaction_sends.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app_server/storage/sqlite/interactions.h"
#include "storage/sqlite/product_rows.h"

namespace interaction_sends_test {

namespace sends = vostrek::app_server::storage::sqlite::interaction_sends;
namespace interactions = vostrek::app_server::storage::sqlite::interactions;
using vostrek::app_server::storage::StorageError;

// The three selection columns of one message, as SQL values.
struct Stored {
  std::string family, provider, model;
};
const Stored none{"NULL", "NULL", "NULL"};
const Stored full{"7", "'openai'", "'m1'"};

class SendRows : public app_server_product_rows::ProductRowsTest {
 protected:
  std::int64_t thread_of(const std::vector<Stored>& messages) {
    const auto made = thread();
    for (std::size_t at = 0; at < messages.size(); ++at) {
      const auto& m = messages[at];
      interaction(made, static_cast<std::int64_t>(at), "accepted",
                  "model_family_id,model_provider_id,provider_model_id", m.family + "," + m.provider + "," + m.model);
    }
    return made;
  }
};

// The send asked whether any message has a selection by reading every
// message of the thread with its JSON parsed; one EXISTS answers the same.
TEST_F(SendRows, TheSelectionStatementAnswersAsReadingEveryMessageDid) {
  struct Case {
    std::string name;
    std::vector<Stored> messages;
    bool selected;
    // False where reading every message failed: a partly stored selection
    // is then no selection.
    bool every_message_reads = true;
  };
  const std::vector<Case> cases = {
      {"only the first message, without", {none}, false},
      {"only the first message, with", {full}, true},
      {"the first of many", {full, none, none, none}, true},
      {"the latest of many", {none, none, none, full}, true},
      {"one in the middle", {none, full, none}, true},
      {"none of many", {none, none, none}, false},
      {"a selection of family 0", {none, {"0", "'openai'", "'m1'"}}, false, false},
      {"a selection without family", {none, {"NULL", "'openai'", "'m1'"}}, false, false},
      {"only a family", {none, {"7", "NULL", "NULL"}}, false, false},
      {"a partial one beside a whole one", {full, {"7", "NULL", "'m1'"}}, true, false},
  };
  // Another thread's selection never counts.
  thread_of({full, full});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = thread_of(c.messages);
    auto asked = sends::thread_has_model_selection_on(*connection, t);
    ASSERT_TRUE(asked) << asked.error().display();
    EXPECT_EQ(*asked, c.selected);
    auto every = interactions::fetch_interactions(*connection, t);
    EXPECT_EQ(every.has_value(), c.every_message_reads);
    if (every) {
      EXPECT_EQ(std::ranges::any_of(*every, [](const auto& message) { return message.model_selection.has_value(); }),
                *asked);
    } else {
      EXPECT_EQ(every.error().kind(), StorageError::Kind::incompatible_schema);
    }
    // Rows that break the selection rule do not stay for the schema check.
    exec(
        "UPDATE interactions SET model_family_id=NULL,model_provider_id=NULL,provider_model_id=NULL "
        "WHERE thread_id=" +
        std::to_string(t));
  }
}

}  // namespace interaction_sends_test
