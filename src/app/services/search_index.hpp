// The full-text table `emails_fts` and the start-up pass that completes an older archive's
// attachment and index rows.
#pragma once

#include "platform/sqlite.hpp"

namespace bh::search {

// Re-creates `emails_fts` (empty) when it is missing or unusable (it does not answer a one-row
// probe); otherwise changes nothing.
// Outside a transaction the re-creation is committed at once; inside one it belongs to the
// caller's transaction. A busy or locked database is reported, not taken for a missing table.
void _ensure_fts_table(sql::Connection& db);

// Checks the table, then stores the missing attachments and writes the missing index rows of
// the messages that need them (only those rows are read, raw bytes only where attachments are
// missing), and commits once. Opens and closes its own connection.
void prepare_search_index();
// The same on an open connection that has no transaction of its own running.
void prepare_search_index(sql::Connection& db);

}  // namespace bh::search
