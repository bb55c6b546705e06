// The JSON codec of the helper's own state records, compiled once here
// (YORV_RECORD in each record's header says so).
#include "YorvJSON.hpp"

#include "backup/LibraryBackup.hpp"
#include "mcp/MCPStatusRecord.hpp"
#include "postgres/PgSizing.hpp"

YORV_RECORD_CODEC(helper::BackupLedger)
YORV_RECORD_CODEC(helper::LibraryBackup::JobRecord)
YORV_RECORD_CODEC(helper::MCPStatusRecord::Entry)
YORV_RECORD_CODEC(helper::PgSizing::PreloadDrop)
YORV_RECORD_CODEC(helper::PgSizing::PreloadRecord)
YORV_RECORD_CODEC(helper::PgSizing::Record)
