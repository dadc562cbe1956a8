/*
 * Checks the two questions asked about a thread and an import id: whether a thread already holds
 * graph rows, and whether an import with that id or thread is recorded. Rows are placed in chosen
 * threads and the answers compared with a small table of expected results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fixtures/store_tables.h"
#include "graph/storage/sqlite/import_stages.h"

namespace vostrek::graph::storage {
namespace storage_import_stages_test {

class ImportStagesTable : public testing::StoreTablesTest {};

TEST_F(ImportStagesTable, ARowOfAnyGraphTableOccupiesItsThread) {
  // These two interaction and node rows are what occupies thread 1; no layer, edge or action is
  // put there.
  const std::int64_t owner = interaction(std::nullopt, 1);
  const std::int64_t other = node(std::nullopt, 1, "accepted", owner, "other");
  // Each row stands alone in a thread of its own; the owner lives in thread 1.
  damaged("INSERT INTO layers(thread_id,state,owner_interaction_id,client_key) VALUES (3,'accepted'," +
          std::to_string(owner) + ",'l')");
  damaged("INSERT INTO edges(thread_id,left_id,right_id,state,owner_interaction_id,client_key) VALUES (4," +
          std::to_string(owner) + "," + std::to_string(other) + ",'accepted'," + std::to_string(owner) + ",'e')");
  damaged("INSERT INTO actions(thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key) VALUES (5," +
          std::to_string(other) + ",'navigate','Go','accepted'," + std::to_string(owner) + ",'a')");
  // Threads 3, 4 and 5 hold one layer, one edge and one action, so leaving any of these tables out
  // of the query breaks one case. Threads 2 and 6 stay empty.
  for (auto [thread, occupied] : {std::pair{1, true}, {2, false}, {3, true}, {4, true}, {5, true}, {6, false}}) {
    auto held = import_stages::thread_holds_graph_rows(*db, ThreadId::unchecked(thread));
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_EQ(*held, occupied) << "thread " << thread;
  }
}

TEST_F(ImportStagesTable, IdentityIsTakenByEitherTheImportIdOrTheThread) {
  sql("INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('a','s',10,'t')");
  // One match is enough: ("a", 11) matches by id and ("b", 10) by thread, while ("b", 11) matches
  // neither. " a" and "A" show that ids are compared without trimming or case folding.
  for (auto [import_id, thread, taken] :
       {std::tuple{"a", 11, true}, {"b", 10, true}, {"b", 11, false}, {" a", 11, false}, {"A", 11, false}}) {
    auto found = import_stages::identity_taken(*db, import_id, ThreadId::unchecked(thread));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, taken) << import_id << " " << thread;
  }
}

}  // namespace storage_import_stages_test
}  // namespace vostrek::graph::storage
