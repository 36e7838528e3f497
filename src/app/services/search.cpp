#include "app/services/search.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "app/database.hpp"
#include "app/services/pst_folders.hpp"
#include "app/services/search_index.hpp"
#include "app/services/search_text.hpp"
#include "platform/charset.hpp"
#include "platform/imap.hpp"
#include "platform/sqlite_like.hpp"
#include "platform/strings.hpp"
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

// Query words this long may be the later part of a compound word.
constexpr size_t MIN_COMPOUND_PART = 4;
// The most compound words one query word expands to.
constexpr size_t MAX_COMPOUND_WORDS = 64;
// Endings a compound may add after its later part ("Stromrechnung-en").
constexpr std::array<std::string_view, 9> INFLECTION_ENDINGS = {"",  "e", "en",  "er", "es",
                                                                "n", "s", "ern", "ens"};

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
    " emails.body_text, emails.has_attachments, emails.folder_path,"
    " accounts.display_name AS account_name, accounts.source_type AS account_source_type,"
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

// Tenant, account, folder, attachment and date conditions.
Conditions filter_conditions(const SearchFilters& filters) {
    Conditions c;
    c.add("accounts.tenant_id = 1");
    if (filters.account_id && *filters.account_id != 0) {
        c.add("emails.account_id = ?", *filters.account_id);
    }
    if (filters.folder) {
        c.add("emails.account_id = ?", filters.folder->account_id);
        c.add("emails.folder_path = ?", filters.folder->folder);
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

// A statement assembled piece by piece, its values in the order of their placeholders.
struct Statement {
    std::string sql;
    std::vector<sql::Value> values;

    Statement& add(std::string_view text) {
        sql += text;
        return *this;
    }
    Statement& add(const Conditions& conditions, std::string_view separator = " AND ") {
        sql += str::join(conditions.sql, std::string(separator));
        values.insert(values.end(), conditions.values.begin(), conditions.values.end());
        return *this;
    }
    Statement& bind(sql::Value value) {
        values.push_back(std::move(value));
        return *this;
    }
    sql::Statement prepare(sql::Connection& db) const {
        sql::Statement statement = db.prepare(sql);
        for (size_t i = 0; i < values.size(); ++i) {
            statement.bind(static_cast<int>(i + 1), values[i]);
        }
        return statement;
    }
};

// Where one group of matches comes from: the substring search, or a match expression of the
// full-text table.
struct Tier {
    bool substring = false;
    std::string expression;
};

// The substring conditions of the active fields, in their fixed order, and their values.
Conditions substring_conditions(std::string_view query, const std::vector<std::string>& fields) {
    // Not escaped: "%" and "_" in the query act as wildcards.
    const std::string pattern = "%" + std::string(query) + "%";
    Conditions c;
    for (const LikeCondition& condition : LIKE_CONDITIONS) {
        if (!contains(fields, condition.field)) continue;
        c.sql.emplace_back(condition.sql);
        for (int i = 0; i < condition.placeholders; ++i) c.values.emplace_back(pattern);
    }
    return c;
}

// The query's matches in every tier, as a common table `matches` (id, tier, relevance; the
// tier's position in `tiers`), preceded by the substring hits when a tier asks for them. A
// message is in the first tier that finds it; filters are applied by the caller.
Statement matches_table(const std::vector<Tier>& tiers, std::string_view query,
                        const std::vector<std::string>& fields, const SearchFilters& filters,
                        bool with_relevance) {
    Statement s;
    s.add("WITH ");
    const bool substring =
        std::any_of(tiers.begin(), tiers.end(), [](const Tier& tier) { return tier.substring; });
    if (substring) {
        s.add(
             "substring_hits AS MATERIALIZED (SELECT emails.id AS id FROM emails"
             " JOIN accounts ON accounts.id = emails.account_id WHERE ")
            .add(filter_conditions(filters))
            .add(" AND (")
            .add(substring_conditions(query, fields), " OR ")
            .add(")), ");
    }
    s.add("matches AS (");
    for (size_t i = 0; i < tiers.size(); ++i) {
        const std::string tier = std::to_string(i);
        if (i > 0) s.add(" UNION ALL ");
        if (tiers[i].substring) {
            s.add("SELECT id, " + tier + " AS tier, NULL AS relevance FROM substring_hits");
            continue;
        }
        s.add("SELECT rowid AS id, " + tier + " AS tier, ")
            .add(with_relevance ? RELEVANCE : "NULL")
            .add(" AS relevance FROM emails_fts WHERE emails_fts MATCH ?")
            .bind(tiers[i].expression);
        if (substring) s.add(" AND rowid NOT IN (SELECT id FROM substring_hits)");
    }
    s.add(")");
    return s;
}

// The matches joined to their messages and filtered.
void add_filtered_matches(Statement& s, const SearchFilters& filters) {
    s.add(
         " FROM matches JOIN emails INDEXED BY idx_emails_search_columns"
         " ON emails.id = matches.id JOIN accounts ON accounts.id = emails.account_id WHERE ")
        .add(filter_conditions(filters));
}

// The number of matches, counting no further than `cap` + 1.
std::int64_t count_matches(sql::Connection& db, const std::vector<Tier>& tiers,
                           std::string_view query, const std::vector<std::string>& fields,
                           const SearchFilters& filters, std::int64_t cap) {
    Statement s = matches_table(tiers, query, fields, filters, false);
    s.add(" SELECT count(*) AS n FROM (SELECT 1");
    add_filtered_matches(s, filters);
    s.add(" LIMIT ?)").bind(cap + 1);
    sql::Statement statement = s.prepare(db);
    statement.step();
    return statement.row().integer("n");
}

// The rows of one page of matches: the ordered, limited hits (`id` and the ordering columns)
// are selected first, and the row columns are read for those few messages only, so that bodies
// of messages beyond the page are never read.
std::vector<SearchRow> page_rows(sql::Connection& db, const std::vector<Tier>& tiers,
                                 std::string_view query, const std::vector<std::string>& fields,
                                 const SearchFilters& filters, SortOrder order, std::int64_t offset,
                                 std::int64_t limit) {
    const bool best_first = order == SortOrder::best_first;
    Statement s = matches_table(tiers, query, fields, filters, best_first);
    s.add(", hits AS (SELECT matches.id AS id, matches.tier AS tier, ")
        .add(SUBJECT_HIT)
        .bind(std::string(query))
        .add(" AS subject_hit, matches.relevance AS relevance, emails.date_sent AS date_sent");
    add_filtered_matches(s, filters);
    s.add(best_first ? " ORDER BY matches.tier, subject_hit DESC, matches.relevance ASC,"
                       " emails.date_sent DESC, emails.id DESC"
                     : " ORDER BY emails.date_sent DESC, emails.id DESC");
    s.add(" LIMIT ? OFFSET ?").bind(limit).bind(offset);
    s.add(") SELECT ")
        .add(ROW_COLUMNS)
        .add(
            ", hits.tier, hits.subject_hit, hits.relevance FROM hits"
            " JOIN emails ON emails.id = hits.id JOIN accounts ON accounts.id = emails.account_id"
            " ORDER BY ")
        .add(best_first ? "hits.tier, hits.subject_hit DESC, hits.relevance ASC,"
                          " hits.date_sent DESC, hits.id DESC"
                        : "hits.date_sent DESC, hits.id DESC");

    if (std::any_of(tiers.begin(), tiers.end(), [](const Tier& t) { return t.substring; })) {
        sql::install_like(db);  // the same matches, found faster in long bodies
    }
    sql::Statement statement = s.prepare(db);
    std::vector<SearchRow> rows;
    while (statement.step()) rows.push_back({statement.row(), ""});
    for (SearchRow& row : rows) row.body = preferred_body(db, row.columns);
    return rows;
}

// The FTS columns of the active fields, in their order, duplicates kept.
std::vector<std::string_view> fts_columns(const std::vector<std::string>& fields) {
    std::vector<std::string_view> columns;
    for (const std::string& field : fields) {
        for (const auto& [name, column] : FIELD_TO_FTS_COLUMN) {
            if (name == field) columns.push_back(column);
        }
    }
    return columns;
}

// "(col:"a"* OR col:"a2"* ...) AND (...)": one group per query word, each of the word's forms as
// a prefix in every column. Forms hold letters and digits only; quoting them keeps any text out
// of the query syntax all the same (a quote inside would be doubled).
std::string match_expression(const std::vector<std::vector<std::string>>& words,
                             const std::vector<std::string_view>& columns) {
    if (words.empty() || columns.empty()) return "";
    std::vector<std::string> groups;
    for (const std::vector<std::string>& forms : words) {
        std::vector<std::string> terms;
        for (const std::string& form : forms) {
            std::string quoted = "\"";
            for (char c : form) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            quoted += "\"*";
            for (std::string_view column : columns) {
                terms.push_back(std::string(column) + ":" + quoted);
            }
        }
        groups.push_back("(" + str::join(terms, " OR ") + ")");
    }
    return str::join(groups, " AND ");
}

// A term of a widened expression: a word prefix, or a whole word of the index.
struct Term {
    std::string text;
    bool prefix;
};

std::string quoted(const Term& term) {
    std::string out = "\"";
    for (char c : term.text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + (term.prefix ? "\"*" : "\"");
}

// "{col ...}: (term OR ...) AND ...": one group per query word, any of its terms in any of the
// columns. One lookup per term, whatever the number of columns.
std::string widened_expression(const std::vector<std::vector<Term>>& words,
                               const std::vector<std::string_view>& columns) {
    if (words.empty() || columns.empty()) return "";
    std::vector<std::string_view> distinct;
    for (std::string_view column : columns) {
        if (std::find(distinct.begin(), distinct.end(), column) == distinct.end()) {
            distinct.push_back(column);
        }
    }
    std::string column_set = "{";
    for (std::string_view column : distinct) column_set += std::string(column) + " ";
    column_set.back() = '}';
    std::vector<std::string> groups;
    for (const std::vector<Term>& terms : words) {
        std::vector<std::string> alternatives;
        for (const Term& term : terms) alternatives.push_back(quoted(term));
        groups.push_back(column_set + ": (" + str::join(alternatives, " OR ") + ")");
    }
    return str::join(groups, " AND ");
}

// A query word that may be the later part of a compound: four or more letters.
bool compound_part(std::string_view token) {
    if (text::length(token) < MIN_COMPOUND_PART) return false;
    for (size_t pos = 0; pos < token.size();) {
        if (!u_isalpha(static_cast<UChar32>(text::next_code_point(token, pos)))) return false;
    }
    return true;
}

// The words of the index that end in one of the forms, as written or with an inflection
// ending ("Stromrechnungen"); the shortest first, at most MAX_COMPOUND_WORDS.
std::vector<std::string> compound_words(sql::Connection& db,
                                        const std::vector<std::string>& folded_forms) {
    std::set<std::string> found;
    for (const std::string& form : folded_forms) {
        for (std::string_view ending : INFLECTION_ENDINGS) {
            for (std::string& word :
                 _words_ending_with(db, form + std::string(ending), MAX_COMPOUND_WORDS)) {
                found.insert(std::move(word));
            }
        }
    }
    std::vector<std::string> words(found.begin(), found.end());
    std::stable_sort(words.begin(), words.end(), [](const std::string& a, const std::string& b) {
        return a.size() < b.size();
    });
    if (words.size() > MAX_COMPOUND_WORDS) words.resize(MAX_COMPOUND_WORDS);
    return words;
}

// The match expressions of a query, from the narrowest to the widest.
struct QueryPlan {
    std::string exact;      // the query's words as typed
    std::string respelled;  // and their other German spellings; "" when there are none
    std::string compound;   // and the compounds ending in them; "" when there are none
    MatchForms forms;
};

QueryPlan plan_query(sql::Connection& db, std::string_view query,
                     const std::vector<std::string>& fields) {
    QueryPlan plan;
    plan.exact = _build_fts_match_expression(query, fields);
    std::vector<std::vector<Term>> respelled;
    std::vector<std::vector<Term>> compounds;
    bool any_variant = false;
    bool any_compound = false;
    for (const std::string& token : _tokenize_query(query)) {
        std::vector<std::string> forms{token};
        for (std::string& variant : _spelling_variants(token)) forms.push_back(std::move(variant));
        any_variant = any_variant || forms.size() > 1;
        std::vector<std::string> folded;
        std::vector<Term> terms;
        for (const std::string& form : forms) {
            folded.push_back(_fold_for_search(form));
            terms.push_back({form, true});
        }
        plan.forms.prefixes.insert(plan.forms.prefixes.end(), folded.begin(), folded.end());
        respelled.push_back(terms);
        if (compound_part(token)) {
            plan.forms.parts.insert(plan.forms.parts.end(), folded.begin(), folded.end());
            for (std::string& word : compound_words(db, folded)) {
                terms.push_back({std::move(word), false});
                any_compound = true;
            }
        }
        compounds.push_back(std::move(terms));
    }
    const std::vector<std::string_view> columns = fts_columns(fields);
    if (any_variant) plan.respelled = widened_expression(respelled, columns);
    if (any_compound) plan.compound = widened_expression(compounds, columns);
    return plan;
}

// "(wider) NOT (narrower)": what the wider expression adds.
std::string added_by(const std::string& wider, const std::string& narrower) {
    return "(" + wider + ") NOT (" + narrower + ")";
}

// The groups of matches in their order: the exact words (or, when they find nothing, the
// substring search), then what the other spellings add, then what the compounds add.
std::vector<Tier> search_tiers(const QueryPlan& plan, bool words_found) {
    std::vector<Tier> tiers;
    tiers.push_back(words_found ? Tier{false, plan.exact} : Tier{true, ""});
    if (!plan.respelled.empty()) tiers.push_back({false, added_by(plan.respelled, plan.exact)});
    if (!plan.compound.empty()) {
        const std::string& narrower = plan.respelled.empty() ? plan.exact : plan.respelled;
        tiers.push_back({false, added_by(plan.compound, narrower)});
    }
    return tiers;
}

// The text around a found place: 70 characters before it, 130 after it.
std::string snippet_around(const std::string& text, FoundForm found) {
    const size_t length = text::length(text);
    const size_t start = found.position > SNIPPET_BEFORE ? found.position - SNIPPET_BEFORE : 0;
    const size_t end = std::min(length, found.position + found.length + SNIPPET_AFTER);
    std::string snippet(text::strip(text::slice(text, start, end)));
    if (start > 0) snippet = "..." + snippet;
    if (end < length) snippet += "...";
    return snippet;
}

// A widened match's snippet: around the first form the text holds.
std::string snippet_of_form(std::string_view body, const MatchForms& forms) {
    const std::string text(text::strip(text::collapse_space(body)));
    if (text.empty()) return std::string(NO_PREVIEW);
    const auto found = _find_form(text, forms);
    return found ? snippet_around(text, *found) : _clip(text, SNIPPET_CLIP);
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
    j["folder"] = r.folder;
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
    std::vector<std::vector<std::string>> words;
    for (std::string& token : _tokenize_query(query)) words.push_back({std::move(token)});
    return match_expression(words, fts_columns(fields));
}

// --- the searches
// -----------------------------------------------------------------------------------

std::vector<SearchRow> _search_emails_fts(sql::Connection& db, std::string_view query,
                                          const std::vector<std::string>& fields, int limit,
                                          const SearchFilters& filters) {
    std::string expression = _build_fts_match_expression(query, fields);
    if (expression.empty()) return {};
    return page_rows(db, {{false, std::move(expression)}}, query, fields, filters,
                     SortOrder::best_first, 0, limit);
}

std::vector<SearchRow> _search_emails_like(sql::Connection& db, std::string_view query,
                                           const std::vector<std::string>& fields, int limit,
                                           const SearchFilters& filters) {
    return page_rows(db, {{true, ""}}, query, fields, filters, SortOrder::best_first, 0, limit);
}

// --- results
// ---------------------------------------------------------------------------------------

std::string _build_snippet(std::string_view body, std::string_view query) {
    const std::string text(text::strip(text::collapse_space(body)));
    if (text.empty()) return std::string(NO_PREVIEW);
    const auto position = find_ignoring_case(text, query);
    if (!position) return _clip(text, SNIPPET_CLIP);
    return snippet_around(text, {*position, text::length(query)});
}

SearchResult _serialize_result(const SearchRow& row, std::string_view query,
                               const MatchForms& forms) {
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
    result.folder = _folder_label(c.text("account_source_type"), c.text("folder_path"));
    const bool widened = c.integer("tier") > 0;
    result.snippet = widened ? snippet_of_form(row.body, forms) : _build_snippet(row.body, query);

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

SearchPage search_page(std::string_view query, const std::vector<std::string>& fields,
                       const SearchFilters& filters, const PageRequest& request) {
    const std::string stripped(text::strip(query));
    SearchPage page;
    if (stripped.empty()) return page;
    const std::vector<std::string> active = _normalize_fields(fields);

    std::vector<SearchRow> rows;
    {
        sql::Connection db = database::get_db();
        _ensure_fts_table(db);
        const QueryPlan plan = plan_query(db, stripped, active);
        page.forms = plan.forms;
        // The exact words' matches, counted as far as this page and its count can need: they
        // decide between the words and the substring search, and on pages of the best hits
        // they come first, so when they fill the page the wider groups need no evaluation.
        const std::int64_t wanted = request.offset + request.limit + 1;
        const std::int64_t cap = request.offset + COUNT_LIMIT;
        const std::int64_t exact_matches =
            plan.exact.empty() ? 0
                               : count_matches(db, {{false, plan.exact}}, stripped, active, filters,
                                               request.count ? std::max(wanted, cap) : wanted);
        const std::vector<Tier> tiers = search_tiers(plan, exact_matches > 0);
        const bool exact_fill_page =
            request.order == SortOrder::best_first && exact_matches >= wanted;
        rows = page_rows(db, exact_fill_page ? std::vector<Tier>{tiers.front()} : tiers, stripped,
                         active, filters, request.order, request.offset, request.limit + 1);
        page.substring = tiers.front().substring;
        page.has_more = rows.size() > static_cast<size_t>(request.limit);
        if (page.has_more) rows.pop_back();
        if (request.offset == 0 && !page.has_more) {
            page.total = static_cast<std::int64_t>(rows.size());
        } else if (request.count) {
            page.total = exact_matches > cap
                             ? exact_matches
                             : count_matches(db, tiers, stripped, active, filters, cap);
            page.more_than_total = page.total > cap;
            page.total = std::min(page.total, cap);
        }
    }
    page.results.reserve(rows.size());
    for (const SearchRow& row : rows) {
        page.results.push_back(_serialize_result(row, stripped, page.forms));
    }
    return page;
}

std::vector<SearchResult> search_emails(std::string_view query,
                                        const std::vector<std::string>& fields,
                                        const SearchFilters& filters, int limit) {
    return search_page(query, fields, filters, {SortOrder::best_first, 0, limit, false}).results;
}

std::vector<AccountOption> get_search_accounts() {
    sql::Connection db = database::get_db();
    std::vector<AccountOption> accounts;
    for (const sql::Row& row : db.query(
             "SELECT accounts.id, accounts.display_name, accounts.email, accounts.source_type,"
             " " +
             std::string(database::ACCOUNT_EMAIL_COUNT) +
             " AS email_count"
             " FROM accounts WHERE accounts.tenant_id = 1"
             " ORDER BY accounts.display_name COLLATE NOCASE, accounts.email COLLATE NOCASE")) {
        accounts.push_back({row.integer("id"), row.text("display_name"), row.text("email"),
                            row.text("source_type"), row.integer("email_count")});
    }
    return accounts;
}

std::vector<FolderGroup> get_search_folders() {
    sql::Connection db = database::get_db();
    std::vector<FolderGroup> groups;
    std::vector<std::pair<std::string, std::string>> names;  // display name, address or path
    for (const sql::Row& row :
         db.query("SELECT accounts.id, accounts.display_name, accounts.email, accounts.source_type,"
                  " accounts.imap_host, folder_totals.folder, folder_totals.email_count"
                  " FROM folder_totals JOIN accounts ON accounts.id = folder_totals.account_id"
                  " WHERE accounts.tenant_id = 1 AND folder_totals.folder != ''"
                  " AND folder_totals.email_count > 0"
                  " ORDER BY accounts.display_name COLLATE NOCASE, accounts.email COLLATE NOCASE,"
                  " accounts.id, folder_totals.folder COLLATE NOCASE, folder_totals.folder")) {
        const std::int64_t account_id = row.integer("id");
        const std::string source_type = row.text("source_type");
        if (groups.empty() || groups.back().account_id != account_id) {
            groups.push_back({account_id, "", {}});
            names.emplace_back(row.text("display_name"),
                               row.text(source_type == "imap" ? "email" : "imap_host"));
        }
        std::string folder = row.text("folder");
        std::string label = _folder_label(source_type, folder);
        groups.back().folders.push_back(
            {{account_id, std::move(folder)}, std::move(label), row.integer("email_count")});
    }
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string& name = names[i].first;
        const std::string& place = names[i].second;
        const bool shared = std::count_if(names.begin(), names.end(), [&](const auto& other) {
                                return other.first == name;
                            }) > 1;
        groups[i].label = name.empty() ? place : shared ? name + " – " + place : name;
    }
    return groups;
}

std::string _folder_label(std::string_view source_type, std::string_view folder) {
    if (source_type == "imap") {
        if (auto decoded = imap::decode_mailbox_name(folder)) return std::move(*decoded);
    }
    if (source_type == "pst") return pst_folders::folder_label(folder);
    return std::string(folder);
}

}  // namespace bh::search
