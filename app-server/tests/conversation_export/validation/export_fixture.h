#pragma once
// A small export file that passes every check, held as JSON values so that
// each case breaks one rule by editing a member, and the run of the
// validator over it, reported as "ok" or the first error's text.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/validator.h"

namespace export_fixture {

using nlohmann::json;
namespace ce = vostrek::app_server::conversation_export;

// One node in one layer, reached by the root action of node:root<n>.
json layer(const std::string& layer_id, const std::string& node_id, const std::string& title = "Beds");
json view(int turn, const std::vector<json>& layers);
json turn(int number, bool accepted = true);

struct File {
  json header;
  std::vector<json> records;  // the later records, in file order

  // A version 4 header declaring `turns` accepted user turns, and the turns.
  static File accepted(int turns = 1);
  void add_turn(json turn_record);
  json& turn(int number);  // counted from 1 among the turn records
  std::vector<std::string> lines() const;
};

// Reads every line as the import would and runs the validator.
std::string run(const File& file, ce::ExportValidationPolicy policy = ce::ExportValidationPolicy::Export);
std::string run_records(const File& file);  // through validate_export_records

std::string text_of(const ce::ExportCheck& check);

// A content record for the bytes, with its digest and base64.
json content(const std::string& bytes, const std::string& media_type = "image/png");
std::string image_icon(const std::string& asset_id, const std::string& bytes,
                       const std::string& media_type = "image/png");
json association(const std::string& asset_id, const std::string& bytes, const std::string& media_type = "image/png");

}  // namespace export_fixture
