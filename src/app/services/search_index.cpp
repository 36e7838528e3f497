#include "app/services/search_index.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/database.hpp"
#include "app/services/indexing.hpp"

namespace bh::search {

namespace {

constexpr const char* CREATE_FTS_TABLE =
    "CREATE VIRTUAL TABLE IF NOT EXISTS emails_fts USING fts5("
    "subject_normalized, sender, recipients, body_text, attachments_filenames,"
    " tokenize = 'unicode61 remove_diacritics 2')";

struct PendingRow {
    std::int64_t id;
    bool needs_attachments;
};

// The messages whose attachment rows or index row are missing: attachments are stored for a
// message flagged as having some but without rows, and a message is (re-)indexed unless it has
// its index row and either no attachment flag or attachment rows. Both facts are read once,
// here, and only for the rows that need work. The pass reads indexes only: the attachment flag
// from idx_emails_has_attachments, and whether a message has its index row from the table in
// which the full-text index keeps one row per indexed message (its `docsize` table, a plain
// table keyed by the row id; asking the full-text table itself opens a cursor per message).
std::vector<PendingRow> rows_needing_work(sql::Connection& db) {
    std::vector<PendingRow> pending;
    auto rows = db.query(
        "SELECT id, flagged AND NOT attached AS needs_attachments FROM ("
        "  SELECT e.id, e.has_attachments IS 1 AS flagged, e.has_attachments IS 0 AS unflagged,"
        "   EXISTS (SELECT 1 FROM attachments a WHERE a.email_id = e.id) AS attached,"
        "   EXISTS (SELECT 1 FROM emails_fts_docsize d WHERE d.id = e.id) AS indexed"
        "  FROM emails e)"
        " WHERE NOT (indexed AND (unflagged OR attached))");
    for (const auto& row : rows) {
        pending.push_back({row.integer("id"), row.integer("needs_attachments") != 0});
    }
    // Sorted here, not in SQL: ordering by id would make SQLite walk the message rows.
    std::sort(pending.begin(), pending.end(),
              [](const PendingRow& a, const PendingRow& b) { return a.id < b.id; });
    return pending;
}

std::optional<std::string> raw_message(sql::Connection& db, std::int64_t email_id) {
    auto row = db.query_one("SELECT raw_eml FROM emails WHERE id = ?", email_id);
    if (!row) return std::nullopt;
    return row->optional_text("raw_eml");
}

}  // namespace

void _ensure_fts_table(sql::Connection& db) {
    // A one-row probe tells a usable table from a missing or broken one as well as counting
    // every row would, at no cost on a large archive. The row-size table is probed too: the
    // index preparation reads it.
    try {
        db.query_one("SELECT rowid FROM emails_fts LIMIT 1");
        db.query_one("SELECT id FROM emails_fts_docsize LIMIT 1");
        return;
    } catch (const sql::Error& error) {
        // Only "no such table" and its kind mean the table is missing or unusable.
        if ((error.code() & 0xff) != SQLITE_ERROR) throw;
    }
    if (db.in_transaction()) {
        db.exec("DROP TABLE IF EXISTS emails_fts");
        db.exec(CREATE_FTS_TABLE);
        return;
    }
    sql::Transaction transaction(db);
    db.exec("DROP TABLE IF EXISTS emails_fts");
    db.exec(CREATE_FTS_TABLE);
    transaction.commit();
}

void prepare_search_index(sql::Connection& db) {
    _ensure_fts_table(db);
    auto pending = rows_needing_work(db);
    if (pending.empty()) return;

    sql::Transaction transaction(db);
    indexing::IndexWriter writer(db);
    for (const PendingRow& row : pending) {
        if (row.needs_attachments) writer.sync_attachments(row.id, raw_message(db, row.id));
        writer.update_search_index(row.id);
    }
    transaction.commit();
}

void prepare_search_index() {
    sql::Connection db = database::get_db();
    prepare_search_index(db);
}

}  // namespace bh::search
