#pragma once
// The producer record written into conversation exports, from the four
// producer options of the command line; the export file's own record, so
// its JSON form comes with it.
#include "app_server/conversation_export/producer.h"

namespace vostrek::app_server::state {

using ExportProducer = conversation_export::ExportProducer;

}  // namespace vostrek::app_server::state
