#include "app/services/search.hpp"

#include <algorithm>

#include "app/database.hpp"
#include "app/services/search_index.hpp"
#include "app/services/search_text.hpp"
#include "platform/sqlite_like.hpp"
#include "platform/strings.hpp"
#include "platform/charset.hpp"
#include "platform/text.hpp"

namespace bh::search {

namespace {

// A maximal run of Unicode letters and numbers (no underscore, no combining marks).
const text::Regex _TOKEN_RE(R"([^\W_]+)");

constexpr size_t MIN_TOKEN_LENGTH = 2;
constexpr size_t SNIPPET_BEFORE = 70;
constexpr size_t SNIPPET_AFTER = 130;
constexpr size_t SNIPPET_CLIP = 220;
constexpr size_t FILENAMES_CLIP = 180;

// The substring condition of each field, in this fixed order; `placeholders` is the number of
// `?` in it.
struct LikeCondition {
    std::string_view field;
    std::string_view sql;
    int placeholders;
};
constexpr std::array<LikeCondition, 5> LIKE_CONDITIONS = {{
    {"subject", "COALESCE(emails.subject, '') LIKE ?", 1},
    {"sender", "COALESCE(emails.sender, '') LIKE ?", 1},
    {"recipients", "COALESCE(emails.recipients, '') LIKE ?", 1},
    {"body", "(COALESCE(emails.body_text, '') LIKE ? OR COALESCE(emails.body_html, '') LIKE ?)", 2},
    {"attachments",
     "COALESCE((SELECT group_concat(filename_original, ' | ') FROM (SELECT filename_original"
     " FROM attachments WHERE attachments.email_id = emails.id ORDER BY attachments.id)), '')"
     " LIKE ?",
     1},
}};

// The weights of the `emails_fts` columns, in the table's column order.
constexpr std::string_view RELEVANCE = "bm25(emails_fts, 6.0, 3.0, 2.0, 1.0, 2.8)";

constexpr std::string_view SUBJECT_HIT =
    "CASE WHEN instr(lower(COALESCE(emails.subject, '')), lower(?)) > 0 THEN 1 ELSE 0 END";

// The columns of a search row, for the few messages a search returns. The HTML body and the
// raw message are read only for a row whose plain text is empty (see `preferred_body`).
constexpr std::string_view ROW_COLUMNS =
    "emails.id, emails.subject, emails.sender, emails.recipients, emails.date_sent,"
    " emails.body_text, emails.has_attachments,"
    " accounts.display_name AS account_name,"
    " (SELECT group_concat(filename_original, ' | ') FROM (SELECT filename_original"
    " FROM attachments WHERE attachments.email_id = emails.id ORDER BY attachments.id))"
    " AS attachment_names";

// The filter conditions and their values, in statement order.
struct Conditions {
    std::vector<std::string> sql;
    std::vector<sql::Value> values;

    void add(std::string condition) { sql.push_back(std::move(condition)); }
    void add(std::string condition, sql::Value value) {
        sql.push_back(std::move(condition));
        values.push_back(std::move(value));
    }
};

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Account, attachment and date conditions; `match_expression` adds the full-text condition.
Conditions filter_conditions(const SearchFilters& filters,
                             std::optional<std::string> match_expression) {
    Conditions c;
    c.add("accounts.tenant_id = 1");
    if (match_expression) c.add("emails_fts MATCH ?", std::move(*match_expression));
    if (filters.account_id && *filters.account_id != 0) {
        c.add("emails.account_id = ?", *filters.account_id);
    }
    if (filters.attachments_only) c.add("emails.has_attachments = 1");
    if (!filters.date_from.empty()) c.add("date(emails.date_sent) >= date(?)", filters.date_from);
    if (!filters.date_to.empty()) c.add("date(emails.date_sent) <= date(?)", filters.date_to);
    return c;
}

// `_preferred_body_text` of the row's message, reading the larger columns only when needed.
std::string preferred_body(sql::Connection& db, const sql::Row& columns) {
    if (std::string text = _clean_body_text(columns.text("body_text")); !text.empty()) return text;
    const std::int64_t id = columns.integer("id");
    if (const auto html = db.query_one("SELECT body_html FROM emails WHERE id = ?", id)) {
        if (std::string text = _clean_html_to_text(html->text("body_html")); !text.empty()) {
            return text;
        }
    }
    const auto raw = db.query_one("SELECT raw_eml FROM emails WHERE id = ?", id);
    return raw ? _extract_body_from_raw_eml(raw->text("raw_eml")) : "";
}

// Runs a query that selects the ordered, limited hits (`id` and the ordering columns) as the
// common table `hits`, and then reads the row columns of those few messages only, so that
// bodies of messages beyond the limit are never read.
std::vector<SearchRow> run_search(sql::Connection& db, const std::string& hits_sql,
                                  std::string_view extra_columns, std::string_view order,
                                  const std::vector<sql::Value>& values) {
    const std::string statement = "WITH hits AS (" + hits_sql + ") SELECT " +
                                  std::string(ROW_COLUMNS) + std::string(extra_columns) +
                                  " FROM hits JOIN emails ON emails.id = hits.id"
                                  " JOIN accounts ON accounts.id = emails.account_id"
                                  " ORDER BY " +
                                  std::string(order);
    sql::Statement query = db.prepare(statement);
    for (size_t i = 0; i < values.size(); ++i) query.bind(static_cast<int>(i + 1), values[i]);
    std::vector<SearchRow> rows;
    while (query.step()) rows.push_back({query.row(), ""});
    for (SearchRow& row : rows) row.body = preferred_body(db, row.columns);
    return rows;
}

// The position of the first occurrence of `needle` in `haystack`, both lower-cased, counted in
// characters of the lower-cased text.
std::optional<size_t> find_ignoring_case(std::string_view haystack, std::string_view needle) {
    const std::string lowered = charset::to_lower(haystack);
    const size_t byte_pos = lowered.find(charset::to_lower(needle));
    if (byte_pos == std::string::npos) return std::nullopt;
    return text::length(std::string_view(lowered).substr(0, byte_pos));
}

}  // namespace

// --- records -------------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const SearchResult& r) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["subject"] = r.subject;
    j["sender"] = r.sender;
    j["date_sent"] = r.date_sent ? nlohmann::ordered_json(*r.date_sent) : nullptr;
    j["date_sent_display"] = r.date_sent_display;
    j["has_attachments"] = r.has_attachments;
    j["account_name"] = r.account_name;
    j["attachment_names"] = r.attachment_names;
    j["snippet"] = r.snippet;
    return j;
}

nlohmann::ordered_json to_json(const AccountOption& a) {
    nlohmann::ordered_json j;
    j["id"] = a.id;
    j["display_name"] = a.display_name;
    j["email"] = a.email;
    j["source_type"] = a.source_type;
    j["email_count"] = a.email_count;
    return j;
}

// --- query analysis
// --------------------------------------------------------------------------------

std::vector<std::string> _normalize_fields(const std::vector<std::string>& fields) {
    std::vector<std::string> active;
    for (const std::string& field : fields) {
        const bool known = std::any_of(FIELD_LABELS.begin(), FIELD_LABELS.end(),
                                       [&](const auto& entry) { return entry.first == field; });
        if (known) active.push_back(field);
    }
    if (active.empty()) active.assign(DEFAULT_FIELDS.begin(), DEFAULT_FIELDS.end());
    return active;
}

std::vector<std::string> _tokenize_query(std::string_view query) {
    const std::string lowered = charset::to_lower(query);
    std::vector<std::string> tokens;
    for (const text::Match& run : _TOKEN_RE.find_all(lowered)) {
        if (text::length(run.group()) >= MIN_TOKEN_LENGTH) tokens.emplace_back(run.group());
    }
    return tokens;
}

std::string _build_fts_match_expression(std::string_view query,
                                        const std::vector<std::string>& fields) {
    const std::vector<std::string> tokens = _tokenize_query(query);
    std::vector<std::string_view> columns;
    for (const std::string& field : fields) {
        for (const auto& [name, column] : FIELD_TO_FTS_COLUMN) {
            if (name == field) columns.push_back(column);
        }
    }
    if (tokens.empty() || columns.empty()) return "";
    std::vector<std::string> groups;
    for (const std::string& token : tokens) {
        // Tokens hold letters and digits only; quoting them keeps any text out of the query
        // syntax all the same (a quote inside would be doubled).
        std::string quoted = "\"";
        for (char c : token) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += "\"*";
        std::vector<std::string> terms;
        for (std::string_view column : columns) terms.push_back(std::string(column) + ":" + quoted);
        groups.push_back("(" + str::join(terms, " OR ") + ")");
    }
    return str::join(groups, " AND ");
}

// --- the two searches
// ------------------------------------------------------------------------------

std::vector<SearchRow> _search_emails_fts(sql::Connection& db, std::string_view query,
                                          const std::vector<std::string>& fields, int limit,
                                          const SearchFilters& filters) {
    std::string expression = _build_fts_match_expression(query, fields);
    if (expression.empty()) return {};
    Conditions conditions = filter_conditions(filters, std::move(expression));

    const std::string hits = "SELECT emails.id AS id, " + std::string(SUBJECT_HIT) +
                             " AS subject_hit, " + std::string(RELEVANCE) +
                             " AS relevance, emails.date_sent AS date_sent"
                             " FROM emails_fts JOIN emails INDEXED BY idx_emails_search_columns"
                             " ON emails.id = emails_fts.rowid"
                             " JOIN accounts ON accounts.id = emails.account_id"
                             " WHERE " +
                             str::join(conditions.sql, " AND ") +
                             " ORDER BY subject_hit DESC, relevance ASC,"
                             " emails.date_sent DESC, emails.id DESC LIMIT ?";
    std::vector<sql::Value> values{std::string(query)};
    values.insert(values.end(), conditions.values.begin(), conditions.values.end());
    values.emplace_back(static_cast<std::int64_t>(limit));
    return run_search(db, hits, ", hits.subject_hit, hits.relevance",
                      "hits.subject_hit DESC, hits.relevance ASC, hits.date_sent DESC,"
                      " hits.id DESC",
                      values);
}

std::vector<SearchRow> _search_emails_like(sql::Connection& db, std::string_view query,
                                           const std::vector<std::string>& fields, int limit,
                                           const SearchFilters& filters) {
    // Not escaped: "%" and "_" in the query act as wildcards.
    const std::string pattern = "%" + std::string(query) + "%";
    sql::install_like(db);  // the same matches, found faster in long bodies
    Conditions conditions = filter_conditions(filters, std::nullopt);

    std::vector<std::string> field_sql;
    std::vector<sql::Value> values{std::string(query)};
    values.insert(values.end(), conditions.values.begin(), conditions.values.end());
    for (const LikeCondition& condition : LIKE_CONDITIONS) {
        if (!contains(fields, condition.field)) continue;
        field_sql.emplace_back(condition.sql);
        for (int i = 0; i < condition.placeholders; ++i) values.emplace_back(pattern);
    }
    values.emplace_back(static_cast<std::int64_t>(limit));

    const std::string hits = "SELECT emails.id AS id, " + std::string(SUBJECT_HIT) +
                             " AS subject_hit, emails.date_sent AS date_sent"
                             " FROM emails JOIN accounts ON accounts.id = emails.account_id"
                             " WHERE " +
                             str::join(conditions.sql, " AND ") + " AND (" + str::join(field_sql, " OR ") +
                             ") ORDER BY subject_hit DESC, emails.date_sent DESC, emails.id DESC"
                             " LIMIT ?";
    return run_search(db, hits, ", hits.subject_hit",
                      "hits.subject_hit DESC, hits.date_sent DESC, hits.id DESC", values);
}

// --- results
// ---------------------------------------------------------------------------------------

std::string _build_snippet(std::string_view body, std::string_view query) {
    const std::string text(text::strip(text::collapse_space(body)));
    if (text.empty()) return std::string(NO_PREVIEW);
    const auto position = find_ignoring_case(text, query);
    if (!position) return _clip(text, SNIPPET_CLIP);

    const size_t length = text::length(text);
    const size_t start = *position > SNIPPET_BEFORE ? *position - SNIPPET_BEFORE : 0;
    const size_t end = std::min(length, *position + text::length(query) + SNIPPET_AFTER);
    std::string snippet(text::strip(text::slice(text, start, end)));
    if (start > 0) snippet = "..." + snippet;
    if (end < length) snippet += "...";
    return snippet;
}

SearchResult _serialize_result(const SearchRow& row, std::string_view query) {
    const sql::Row& c = row.columns;
    SearchResult result;
    result.id = c.integer("id");
    result.subject = _clean_subject(c.text("subject"));
    const std::string stored_sender = c.text("sender");
    const std::string_view sender = text::strip(stored_sender);
    result.sender = std::string(sender.empty() ? UNKNOWN_SENDER : sender);
    result.date_sent = c.optional_text("date_sent");
    result.date_sent_display = _format_datetime(result.date_sent.value_or(""));
    result.has_attachments = c.integer("has_attachments") != 0;
    result.account_name = c.text("account_name");
    const std::string names = c.text("attachment_names");
    result.attachment_names = std::string(text::strip(names));
    result.snippet = _build_snippet(row.body, query);

    const bool names_hold_query =
        !result.attachment_names.empty() &&
        charset::to_lower(result.attachment_names).find(charset::to_lower(query)) !=
            std::string::npos;
    if (names_hold_query && result.snippet.find("Kein Vorschautext") != std::string::npos) {
        result.snippet =
            std::string(FILENAMES_PREFIX) + _clip(result.attachment_names, FILENAMES_CLIP);
    }
    return result;
}

std::vector<SearchResult> search_emails(std::string_view query,
                                        const std::vector<std::string>& fields,
                                        const SearchFilters& filters, int limit) {
    const std::string stripped(text::strip(query));
    if (stripped.empty()) return {};
    const std::vector<std::string> active = _normalize_fields(fields);

    std::vector<SearchRow> rows;
    {
        sql::Connection db = database::get_db();
        _ensure_fts_table(db);
        rows = _search_emails_fts(db, stripped, active, limit, filters);
        if (rows.empty()) rows = _search_emails_like(db, stripped, active, limit, filters);
    }
    std::vector<SearchResult> results;
    results.reserve(rows.size());
    for (const SearchRow& row : rows) results.push_back(_serialize_result(row, stripped));
    return results;
}

std::vector<AccountOption> get_search_accounts() {
    sql::Connection db = database::get_db();
    std::vector<AccountOption> accounts;
    for (const sql::Row& row : db.query(
             "SELECT accounts.id, accounts.display_name, accounts.email, accounts.source_type,"
             " (SELECT count(*) FROM emails WHERE emails.account_id = accounts.id) AS email_count"
             " FROM accounts WHERE accounts.tenant_id = 1"
             " ORDER BY accounts.display_name COLLATE NOCASE, accounts.email COLLATE NOCASE")) {
        accounts.push_back({row.integer("id"), row.text("display_name"), row.text("email"),
                            row.text("source_type"), row.integer("email_count")});
    }
    return accounts;
}

}  // namespace bh::search
