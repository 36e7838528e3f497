// The search engine: free-text queries over the archive through the full-text table
// `emails_fts`, with a substring search as fallback, shaped into result records for the search
// page; and the accounts and folders for its filters.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/search_text.hpp"
#include "platform/sqlite.hpp"

namespace bh::search {

// The most rows that one search returns.
inline constexpr int SEARCH_LIMIT = 100;

// Matches are counted up to this many beyond a page's offset; beyond, a page says "mehr als".
inline constexpr std::int64_t COUNT_LIMIT = 1000;

inline constexpr std::array<std::string_view, 5> DEFAULT_FIELDS = {
    "subject", "sender", "recipients", "body", "attachments"};

// Field name -> label of the search form; its keys are the valid field names.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FIELD_LABELS = {{
    {"subject", "Betreff"},
    {"sender", "Absender"},
    {"recipients", "Empfänger"},
    {"body", "Nachrichtentext"},
    {"attachments", "Dateinamen"},
}};

// Field name -> column of `emails_fts`, in the table's column order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FIELD_TO_FTS_COLUMN =
    {{
        {"subject", "subject_normalized"},
        {"sender", "sender"},
        {"recipients", "recipients"},
        {"body", "body_text"},
        {"attachments", "attachments_filenames"},
    }};

inline constexpr std::string_view UNKNOWN_SENDER = "Unbekannter Absender";
inline constexpr std::string_view NO_PREVIEW = "Kein Vorschautext verfügbar.";
inline constexpr std::string_view FILENAMES_PREFIX = "Dateinamen: ";

// One folder of one account, as messages are stored with it (`folder_path`).
struct FolderRef {
    std::int64_t account_id = 0;
    std::string folder;
    bool operator==(const FolderRef&) const = default;
};

// Conditions every search applies besides the query.
struct SearchFilters {
    std::optional<std::int64_t> account_id = std::nullopt;  // absent or 0: every account
    std::optional<FolderRef> folder = std::nullopt;         // absent: every folder
    bool attachments_only = false;
    std::string date_from = {};  // a date SQLite's date() reads, e.g. "2024-03-01"; "" for none
    std::string date_to = {};
};

// One search hit, as the search page shows it.
struct SearchResult {
    std::int64_t id = 0;
    std::string subject;  // display subject
    std::string sender;   // stripped, or "Unbekannter Absender"
    std::optional<std::string> date_sent;
    std::string date_sent_display;
    bool has_attachments = false;
    std::string account_name;
    std::string attachment_names;  // "a.pdf | b.txt", or ""
    std::string snippet;           // preview text around the first occurrence of the query
    std::string folder;            // the folder's name as shown, or "" when it has none
};
// Keys in the order id, subject, sender, date_sent, date_sent_display, has_attachments,
// account_name, attachment_names, snippet, folder.
nlohmann::ordered_json to_json(const SearchResult& result);

// One account or PST source for the account filter.
struct AccountOption {
    std::int64_t id = 0;
    std::string display_name;
    std::string email;
    std::string source_type;  // "imap" or "pst"
    std::int64_t email_count = 0;
};
nlohmann::ordered_json to_json(const AccountOption& account);

// One folder for the folder filter.
struct FolderOption {
    FolderRef ref;
    std::string label;  // the name as shown: an IMAP name decoded from modified UTF-7
    std::int64_t email_count = 0;
};

// The folders of one account or source that hold messages, by name.
struct FolderGroup {
    std::int64_t account_id = 0;
    // The display name; where two accounts share it (or it is empty), with the address of an
    // IMAP account or the path of an imported file: "Privat – /home/a/Takeout/Mail.mbox".
    std::string label;
    std::vector<FolderOption> folders;
};

// Messages matching `query` in the given fields (none or only unknown names: all five), best
// first, at most `limit`: the first page of `search_page`.
std::vector<SearchResult> search_emails(std::string_view query,
                                        const std::vector<std::string>& fields = {},
                                        const SearchFilters& filters = {},
                                        int limit = SEARCH_LIMIT);

enum class SortOrder {
    best_first,    // subject hits, then relevance, then date
    newest_first,  // by date alone, messages without a date last
};

struct PageRequest {
    SortOrder order = SortOrder::best_first;
    std::int64_t offset = 0;  // matches to skip
    int limit = SEARCH_LIMIT;
    bool count = true;  // count the matches when they go beyond this page
};

// One page of a search's matches.
struct SearchPage {
    std::vector<SearchResult> results;
    std::int64_t total = 0;        // the number of matches, at most offset + COUNT_LIMIT
    bool more_than_total = false;  // more than that match
    bool has_more = false;         // matches follow this page
    MatchForms forms;              // what the query matches, for marking it in the snippets
    bool substring = false;        // no word begins with the query: the whole text was searched
};

// A page of the messages matching `query` in the given fields (none or only unknown names: all
// five). Every word of the query (two or more letters or digits) must begin a word in one of
// the fields; diacritics and case do not matter. Messages whose subject holds the whole query
// come first. When the word search finds nothing, the query is looked for as a substring.
// After these come the messages that match only in another German spelling of a query word
// (ß/ss, ä/ae, ö/oe, ü/ue), and after those the messages where a query word of four or more
// letters is the later part of a longer word ("rechnung" in "Stromrechnungen"); each group keeps
// that order, unless the request asks for the newest first. An empty query gives an empty page
// without opening the database. Database errors reach the caller.
SearchPage search_page(std::string_view query, const std::vector<std::string>& fields,
                       const SearchFilters& filters, const PageRequest& request);

// Every account of the archive with its message count, by display name, then address.
std::vector<AccountOption> get_search_accounts();

// The folders that hold messages, grouped by account in the order of `get_search_accounts`.
// Read from the kept folder totals, never from the messages.
std::vector<FolderGroup> get_search_folders();

// How a stored folder name is shown: IMAP names are sent in modified UTF-7 and decoded where
// valid; PST paths lose the file's top folder (see pst_folders); other sources store their names
// as they are.
std::string _folder_label(std::string_view source_type, std::string_view folder);

// --- the steps of a search -----------------------------------------------------------------

// One hit of either search: the columns id, subject, sender, recipients, date_sent, body_text,
// body_html, has_attachments, account_name, attachment_names, subject_hit (and relevance for
// the full-text search), and the message's preferred plain text. The raw message is read only
// for the hits whose stored bodies give no text.
struct SearchRow {
    sql::Row columns;
    std::string body;
};

std::vector<std::string> _normalize_fields(const std::vector<std::string>& fields);
// The lower-cased runs of letters and digits of at least two characters.
std::vector<std::string> _tokenize_query(std::string_view query);
// "(col:"token"* OR ...) AND (...)", one group per token; "" when there is nothing to match.
std::string _build_fts_match_expression(std::string_view query,
                                        const std::vector<std::string>& fields);
std::vector<SearchRow> _search_emails_fts(sql::Connection& db, std::string_view query,
                                          const std::vector<std::string>& fields, int limit,
                                          const SearchFilters& filters);
std::vector<SearchRow> _search_emails_like(sql::Connection& db, std::string_view query,
                                           const std::vector<std::string>& fields, int limit,
                                           const SearchFilters& filters);
// A row of a widened match (its `tier` column above 0) gets its snippet around the first of the
// forms, which its text may hold where the query itself is not.
SearchResult _serialize_result(const SearchRow& row, std::string_view query,
                               const MatchForms& forms = {});
std::string _build_snippet(std::string_view body, std::string_view query);

}  // namespace bh::search
