#include "app/services/browse.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "app/database.hpp"
#include "app/services/browse_internal.hpp"
#include "app/services/search_text.hpp"
#include "platform/text.hpp"

namespace bh::browse {

namespace {

// An order's sort key, as the folder indexes of the schema hold it (the same expression, or the
// index is not used), and its direction.
struct SortKey {
    std::string_view key;
    bool descending;
    bool nocase;  // the key compares ignoring the case of ASCII letters
};

SortKey sort_key_of(ListOrder order) {
    switch (order) {
        case ListOrder::newest:
            return {"COALESCE(emails.date_sent, '')", true, false};
        case ListOrder::oldest:
            return {"COALESCE(emails.date_sent, '')", false, false};
        case ListOrder::sender:
            return {"COALESCE(emails.sender, '') COLLATE NOCASE", false, true};
        case ListOrder::subject:
            return {"COALESCE(emails.subject_normalized, '')", false, false};
        case ListOrder::largest:
            return {"COALESCE(emails.size_bytes, length(emails.raw_eml), 0)", true, false};
    }
    return {"COALESCE(emails.date_sent, '')", true, false};
}

bool is_date_order(ListOrder order) {
    return order == ListOrder::newest || order == ListOrder::oldest;
}

// One folder of one account: the lists of the indexes.
struct Scope {
    std::int64_t account_id;
    std::optional<std::string> folder;  // absent: the messages stored without a folder
};

// The folders that the filters cover and that hold messages, from the kept folder totals.
std::vector<Scope> scopes(sql::Connection& db, const search::SearchFilters& filters) {
    std::string sql =
        "SELECT folder_totals.account_id, folder_totals.folder FROM folder_totals"
        " JOIN accounts ON accounts.id = folder_totals.account_id"
        " WHERE accounts.tenant_id = 1 AND folder_totals.email_count > 0";
    std::vector<sql::Value> values;
    if (filters.account_id && *filters.account_id != 0) {
        sql += " AND folder_totals.account_id = ?";
        values.emplace_back(*filters.account_id);
    }
    if (filters.folder) {
        sql += " AND folder_totals.account_id = ? AND folder_totals.folder = ?";
        values.emplace_back(filters.folder->account_id);
        values.emplace_back(filters.folder->folder);
    }
    sql::Statement statement = db.prepare(sql);
    for (size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 1), values[i]);
    std::vector<Scope> found;
    while (statement.step()) {
        const sql::Row row = statement.row();
        found.push_back({row.integer("account_id"), row.optional_text("folder")});
    }
    return found;
}

// A position in the list: a message's sort key and id.
struct Position {
    sql::Value key;
    std::int64_t id = 0;
};

int compare_text(const std::string& a, const std::string& b, bool nocase) {
    if (!nocase) return a.compare(b);
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // SQLite's NOCASE folds the ASCII letters only.
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The order of two positions as SQLite orders the keys ascending (integers before texts).
int compare(const Position& a, const Position& b, bool nocase) {
    const auto* ta = std::get_if<std::string>(&a.key);
    const auto* tb = std::get_if<std::string>(&b.key);
    int c = 0;
    if (ta && tb) {
        c = compare_text(*ta, *tb, nocase);
    } else if (!ta && !tb) {
        const auto* ia = std::get_if<std::int64_t>(&a.key);
        const auto* ib = std::get_if<std::int64_t>(&b.key);
        const std::int64_t x = ia ? *ia : 0;
        const std::int64_t y = ib ? *ib : 0;
        c = x == y ? 0 : (x < y ? -1 : 1);
    } else {
        c = ta ? 1 : -1;
    }
    if (c != 0) return c;
    return a.id == b.id ? 0 : (a.id < b.id ? -1 : 1);
}

// The position of a message in the order, or absent when it is not in the archive.
std::optional<Position> position_of(sql::Connection& db, const SortKey& sort,
                                    std::int64_t email_id) {
    const auto row = db.query_one(
        "SELECT " + std::string(sort.key) + " AS sort_key FROM emails WHERE emails.id = ?",
        email_id);
    if (!row) return std::nullopt;
    return Position{row->operator[]("sort_key"), email_id};
}

// The attachment and date conditions; with a date order, the date range also bounds the index
// range (a day wider on each side, which any time zone offset keeps inside).
std::string filter_sql(const search::SearchFilters& filters, ListOrder order,
                       std::vector<sql::Value>& values) {
    std::string sql;
    if (filters.attachments_only) sql += " AND emails.has_attachments = 1";
    const std::string key(sort_key_of(order).key);
    if (!filters.date_from.empty()) {
        sql += " AND date(emails.date_sent) >= date(?)";
        values.emplace_back(filters.date_from);
        if (is_date_order(order)) {
            sql += " AND " + key + " >= date(?, '-1 day')";
            values.emplace_back(filters.date_from);
        }
    }
    if (!filters.date_to.empty()) {
        sql += " AND date(emails.date_sent) <= date(?)";
        values.emplace_back(filters.date_to);
        if (is_date_order(order)) {
            sql += " AND " + key + " < date(?, '+2 days')";
            values.emplace_back(filters.date_to);
        }
    }
    return sql;
}

// Up to `limit` positions of one folder, following `from` in the direction given.
std::vector<Position> scope_positions(sql::Connection& db, const Scope& scope, bool descending,
                                      const std::optional<Position>& from,
                                      const search::SearchFilters& filters, ListOrder order,
                                      int limit) {
    std::vector<sql::Value> values;
    values.emplace_back(scope.account_id);
    values.emplace_back(scope.folder ? sql::Value(*scope.folder) : sql::Value(nullptr));
    if (from) {
        values.push_back(from->key);
        values.push_back(from->key);
        values.emplace_back(from->id);
    }
    const std::string sql = _scope_sql(order, descending, from.has_value(), filters, values);
    values.emplace_back(static_cast<std::int64_t>(limit));

    sql::Statement statement = db.prepare(sql);
    for (size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 1), values[i]);
    std::vector<Position> positions;
    while (statement.step()) {
        const sql::Row row = statement.row();
        positions.push_back({row["sort_key"], row.integer("id")});
    }
    return positions;
}

// Up to `limit` positions of the whole list after `from` in the walk's direction: the merge of
// its folders' lists.
std::vector<Position> walk(sql::Connection& db, const std::vector<Scope>& all, const SortKey& sort,
                           bool descending, const std::optional<Position>& from,
                           const search::SearchFilters& filters, ListOrder order, int limit) {
    std::vector<Position> merged;
    for (const Scope& scope : all) {
        std::vector<Position> part =
            scope_positions(db, scope, descending, from, filters, order, limit);
        merged.insert(merged.end(), std::make_move_iterator(part.begin()),
                      std::make_move_iterator(part.end()));
    }
    std::sort(merged.begin(), merged.end(), [&](const Position& a, const Position& b) {
        const int c = compare(a, b, sort.nocase);
        return descending ? c > 0 : c < 0;
    });
    if (merged.size() > static_cast<size_t>(limit)) merged.resize(static_cast<size_t>(limit));
    return merged;
}

ListEntry read_entry(const sql::Row& row) {
    ListEntry entry;
    entry.id = row.integer("id");
    entry.subject = search::_clean_subject(row.text("subject"));
    const std::string stored_sender = row.text("sender");
    const std::string_view sender = text::strip(stored_sender);
    entry.sender = std::string(sender.empty() ? search::UNKNOWN_SENDER : sender);
    entry.date_sent = row.optional_text("date_sent");
    entry.date_sent_display = search::_format_datetime(entry.date_sent.value_or(""));
    entry.size_bytes = row.integer("size_bytes");
    entry.has_attachments = row.integer("has_attachments") != 0;
    entry.account_name = row.text("account_name");
    entry.folder = search::_folder_label(row.text("account_source_type"), row.text("folder_path"));
    return entry;
}

// The rows of the page's messages, in the page's order.
std::vector<ListEntry> read_entries(sql::Connection& db, const std::vector<Position>& positions) {
    sql::Statement statement = db.prepare(
        "SELECT emails.id, emails.subject, emails.sender, emails.date_sent, emails.folder_path,"
        " emails.has_attachments, COALESCE(emails.size_bytes, length(emails.raw_eml), 0)"
        " AS size_bytes, accounts.display_name AS account_name,"
        " accounts.source_type AS account_source_type"
        " FROM emails JOIN accounts ON accounts.id = emails.account_id WHERE emails.id = ?");
    std::vector<ListEntry> entries;
    for (const Position& position : positions) {
        statement.reset();
        statement.bind(1, position.id);
        if (statement.step()) entries.push_back(read_entry(statement.row()));
    }
    return entries;
}

}  // namespace

std::string _scope_sql(ListOrder order, bool descending, bool after_position,
                       const search::SearchFilters& filters, std::vector<sql::Value>& values) {
    const std::string key(sort_key_of(order).key);
    std::string sql = "SELECT emails.id AS id, " + key +
                      " AS sort_key FROM emails"
                      " WHERE emails.account_id = ? AND emails.folder_path IS ?";
    if (after_position) {
        // After the position in the walk's direction, written so that the key bounds the index
        // range: key <= k AND (key < k OR id < i), or the same upwards.
        const char* weak = descending ? "<=" : ">=";
        const char* strict = descending ? "<" : ">";
        sql += " AND " + key + " " + weak + " ? AND (" + key + " " + strict + " ? OR emails.id " +
               strict + " ?)";
    }
    sql += filter_sql(filters, order, values);
    const char* direction = descending ? " DESC" : " ASC";
    sql += " ORDER BY " + key + direction + ", emails.id" + direction + " LIMIT ?";
    return sql;
}

nlohmann::ordered_json to_json(const ListEntry& e) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["subject"] = e.subject;
    j["sender"] = e.sender;
    j["date_sent"] = e.date_sent ? nlohmann::ordered_json(*e.date_sent) : nullptr;
    j["date_sent_display"] = e.date_sent_display;
    j["size_bytes"] = e.size_bytes;
    j["has_attachments"] = e.has_attachments;
    j["account_name"] = e.account_name;
    j["folder"] = e.folder;
    return j;
}

ListPage list_page(const search::SearchFilters& filters, ListOrder order,
                   const std::optional<ListCursor>& cursor, int limit) {
    sql::Connection db = database::get_db();
    const SortKey sort = sort_key_of(order);
    const std::vector<Scope> all = scopes(db, filters);
    const std::optional<Position> from =
        cursor ? position_of(db, sort, cursor->email_id) : std::nullopt;

    ListPage page;
    std::vector<Position> positions;
    if (from && cursor->before) {
        positions = walk(db, all, sort, !sort.descending, from, filters, order, limit + 1);
        if (positions.size() > static_cast<size_t>(limit)) {
            positions.pop_back();
            std::reverse(positions.begin(), positions.end());
            page.has_previous = true;
            page.has_next = true;
        } else {
            positions.clear();  // a short page before the cursor: the first page instead
        }
    }
    if (positions.empty()) {
        const bool after = from && !cursor->before;
        positions = walk(db, all, sort, sort.descending, after ? from : std::nullopt, filters,
                         order, limit + 1);
        page.has_previous = after;
        page.has_next = positions.size() > static_cast<size_t>(limit);
        if (page.has_next) positions.pop_back();
    }
    page.entries = read_entries(db, positions);
    return page;
}

}  // namespace bh::browse
