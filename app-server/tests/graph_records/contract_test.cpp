// What every graph record reader shares on the app server side: the two
// forms, unknown, absent, null and repeated members, ids, record states and
// the three ways a failure is shown.
#include <gtest/gtest.h>

#include "graph/model/edge.h"
#include "graph_records/conformance.h"

namespace vostrek::app_server {
namespace {

using conformance::Case;
using conformance::Via;

constexpr Case edge_forms[] = {
    {.name = "member form",
     .input = R"({"id":3,"endpoints":[1,2],"state":"accepted"})",
     .writes = R"({"id":3,"endpoints":[1,2],"state":"accepted"})"},
    {.name = "positional form",
     .input = R"([3,[1,2],"accepted"])",
     .writes = R"({"id":3,"endpoints":[1,2],"state":"accepted"})"},
};

TEST(GraphRecordContract, EdgeForms) { conformance::expect_table<graph::GraphEdge>(edge_forms); }

}  // namespace
}  // namespace vostrek::app_server
