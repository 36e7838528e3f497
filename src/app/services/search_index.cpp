#include "app/services/search_index.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "app/database.hpp"
#include "app/services/indexing.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::search {

namespace {

constexpr const char* CREATE_FTS_TABLE =
    "CREATE VIRTUAL TABLE IF NOT EXISTS emails_fts USING fts5("
    "subject_normalized, sender, recipients, body_text, attachments_filenames,"
    " tokenize = 'unicode61 remove_diacritics 2')";

// The full-text table's tokenizer and its arguments.
constexpr const char* TOKENIZER = "unicode61";
constexpr std::array<const char*, 2> TOKENIZER_ARGS = {"remove_diacritics", "2"};

constexpr const char* CREATE_WORDS_TABLE =
    "CREATE TABLE search_words_reversed (word TEXT PRIMARY KEY) WITHOUT ROWID";

// Shorter words hold no compound of a four-letter part; longer ones are codes, not words.
constexpr size_t MIN_WORD_CHARS = 6;
constexpr size_t MAX_WORD_BYTES = 60;
// Characters a word keeps before a compound part.
constexpr size_t MIN_HEAD_CHARS = 2;

std::string reversed(std::string_view word) {
    std::vector<char32_t> points;
    for (size_t pos = 0; pos < word.size();) points.push_back(text::next_code_point(word, pos));
    std::string out;
    out.reserve(word.size());
    for (auto it = points.rbegin(); it != points.rend(); ++it) str::append_utf8(out, *it);
    return out;
}

bool worth_keeping(std::string_view word) {
    if (word.size() > MAX_WORD_BYTES || text::length(word) < MIN_WORD_CHARS) return false;
    for (size_t pos = 0; pos < word.size();) {
        if (!u_isalpha(static_cast<UChar32>(text::next_code_point(word, pos)))) return false;
    }
    return true;
}

// Looked up by the tokenizer's views without making a string of each token.
struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view word) const { return std::hash<std::string_view>{}(word); }
};
using WordSet = std::unordered_set<std::string, WordHash, std::equal_to<>>;

// The schema's version: it changes when the word table is created anew.
std::int64_t words_table_version(sql::Connection& db) {
    return db.query_one("PRAGMA schema_version")->integer("schema_version");
}

}  // namespace

struct WrittenWords::Set {
    WordSet words;
    // The schema version under which `words` were written; nullopt before the first check.
    std::optional<std::int64_t> table_version;
};

WrittenWords::WrittenWords() : set_(std::make_shared<Set>()) {}

// The tokenizer of the full-text table, taken from SQLite's own FTS5 module, so that the words
// kept here are exactly the index's terms.
class IndexWords::Tokenizer {
  public:
    explicit Tokenizer(sql::Connection& db) {
        fts5_api* api = nullptr;
        {
            sql::Statement statement = db.prepare("SELECT fts5(?1)");
            sqlite3_bind_pointer(statement.handle(), 1, &api, "fts5_api_ptr", nullptr);
            statement.step();
        }
        void* context = nullptr;
        if (!api || api->xFindTokenizer(api, TOKENIZER, &context, &module_) != SQLITE_OK) {
            throw std::runtime_error("FTS5 tokenizer unicode61 is not available");
        }
        Fts5Tokenizer* created = nullptr;
        std::array<const char*, 2> args = TOKENIZER_ARGS;
        if (module_.xCreate(context, args.data(), static_cast<int>(args.size()), &created) !=
            SQLITE_OK) {
            throw std::runtime_error("FTS5 tokenizer unicode61 could not be created");
        }
        tokenizer_.reset(created);
        deleter_ = module_.xDelete;
    }
    ~Tokenizer() {
        if (tokenizer_) deleter_(tokenizer_.release());
    }
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Adds the tokens of `text` that are worth keeping and not `known` to `fresh`.
    void collect(std::string_view text, const WordSet& known, std::set<std::string>& fresh) {
        if (text.empty()) return;
        Collecting collecting{known, fresh};
        module_.xTokenize(tokenizer_.get(), &collecting, FTS5_TOKENIZE_DOCUMENT, text.data(),
                          static_cast<int>(text.size()), &Tokenizer::on_token);
    }

  private:
    struct Collecting {
        const WordSet& known;
        std::set<std::string>& fresh;
    };

    static int on_token(void* context, int, const char* token, int size, int, int) {
        // A word has at least as many bytes as characters: most tokens end here.
        if (size < static_cast<int>(MIN_WORD_CHARS)) return SQLITE_OK;
        auto& collecting = *static_cast<Collecting*>(context);
        const std::string_view word(token, static_cast<size_t>(size));
        if (!collecting.known.contains(word) && worth_keeping(word)) {
            collecting.fresh.emplace(word);
        }
        return SQLITE_OK;
    }

    // Deleted through the module's own function, never by delete.
    struct NoDelete {
        void operator()(Fts5Tokenizer*) const {}
    };
    fts5_tokenizer module_{};
    std::unique_ptr<Fts5Tokenizer, NoDelete> tokenizer_;
    void (*deleter_)(Fts5Tokenizer*) = nullptr;
};

namespace {

constexpr const char* INSERT_WORD = "INSERT OR IGNORE INTO search_words_reversed (word) VALUES (?)";

void insert_words(sql::Statement& insert, const std::set<std::string>& words) {
    for (const std::string& word : words) {
        insert.bind(1, reversed(word));
        while (insert.step()) {
        }
        insert.reset();
    }
}

bool words_table_exists(sql::Connection& db) {
    return db.query_one(
                 "SELECT count(*) AS n FROM sqlite_master WHERE type = 'table'"
                 " AND name = 'search_words_reversed'")
               ->integer("n") > 0;
}

// The whole vocabulary of the full-text index, read through an fts5vocab table that lives only
// as long as this connection.
std::set<std::string> index_vocabulary(sql::Connection& db) {
    db.exec(
        "CREATE VIRTUAL TABLE IF NOT EXISTS temp.emails_fts_vocabulary"
        " USING fts5vocab(main, emails_fts, row)");
    std::set<std::string> words;
    sql::Statement terms = db.prepare("SELECT term FROM temp.emails_fts_vocabulary");
    while (terms.step()) {
        std::string term = terms.row().text("term");
        if (worth_keeping(term)) words.insert(std::move(term));
    }
    return words;
}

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
// The messages above `after` that lack their index row or their attachment rows.
std::vector<PendingRow> rows_needing_work(sql::Connection& db, std::int64_t after) {
    std::vector<PendingRow> pending;
    auto rows = db.query(
        "SELECT id, flagged AND NOT attached AS needs_attachments FROM ("
        "  SELECT e.id, e.has_attachments IS 1 AS flagged, e.has_attachments IS 0 AS unflagged,"
        "   EXISTS (SELECT 1 FROM attachments a WHERE a.email_id = e.id) AS attached,"
        "   EXISTS (SELECT 1 FROM emails_fts_docsize d WHERE d.id = e.id) AS indexed"
        "  FROM emails e WHERE e.id > ?)"
        " WHERE NOT (indexed AND (unflagged OR attached))",
        after);
    for (const auto& row : rows) {
        pending.push_back({row.integer("id"), row.integer("needs_attachments") != 0});
    }
    // Sorted here, not in SQL: ordering by id would make SQLite walk the message rows.
    std::sort(pending.begin(), pending.end(),
              [](const PendingRow& a, const PendingRow& b) { return a.id < b.id; });
    return pending;
}

std::int64_t prepared_through(sql::Connection& db) {
    auto row = db.query_one("SELECT through_id FROM search_index_prepared WHERE id = 1");
    return row ? row->integer("through_id") : 0;
}

std::int64_t last_email_id(sql::Connection& db) {
    return db.query_one("SELECT COALESCE(MAX(id), 0) AS id FROM emails")->integer("id");
}

void forget_prepared_rows(sql::Connection& db) {
    db.exec("DELETE FROM search_index_prepared");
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
        _ensure_words_table(db);
        return;
    } catch (const sql::Error& error) {
        // Only "no such table" and its kind mean the table is missing or unusable.
        if ((error.code() & 0xff) != SQLITE_ERROR) throw;
    }
    std::optional<sql::Transaction> transaction;
    if (!db.in_transaction()) transaction.emplace(db);
    db.exec("DROP TABLE IF EXISTS emails_fts");
    db.exec(CREATE_FTS_TABLE);
    forget_prepared_rows(db);
    _ensure_words_table(db);
    if (transaction) transaction->commit();
}

void _ensure_words_table(sql::Connection& db) {
    if (words_table_exists(db)) return;
    std::optional<sql::Transaction> transaction;
    if (!db.in_transaction()) transaction.emplace(db);
    db.exec(CREATE_WORDS_TABLE);
    sql::Statement insert = db.prepare(INSERT_WORD);
    insert_words(insert, index_vocabulary(db));
    if (transaction) transaction->commit();
}

void _empty_search_index(sql::Connection& db) {
    db.exec("DELETE FROM emails_fts");
    forget_prepared_rows(db);
    // Created anew, not emptied: a run that is storing messages meanwhile sees the new schema
    // version and forgets the words it wrote into the old table.
    db.exec("DROP TABLE IF EXISTS search_words_reversed");
    db.exec(CREATE_WORDS_TABLE);
}

IndexWords::IndexWords(sql::Connection& db, WrittenWords written)
    : db_(db), written_(std::move(written)), watching_transaction_(std::make_shared<bool>(false)) {}

IndexWords::~IndexWords() = default;

void IndexWords::watch_transaction() {
    if (*watching_transaction_) return;
    *watching_transaction_ = true;
    auto& set = *written_.set_;
    const std::int64_t version = words_table_version(db_);
    if (set.table_version != version) {
        set.words.clear();
        set.table_version = version;
    }
    db_.at_transaction_end([watching = watching_transaction_] { *watching = false; },
                           [watching = watching_transaction_, set = written_.set_] {
                               set->words.clear();
                               *watching = false;
                           });
}

void IndexWords::add(const std::vector<std::string_view>& texts) {
    if (!tokenizer_) tokenizer_ = std::make_unique<Tokenizer>(db_);
    watch_transaction();
    auto& known = written_.set_->words;
    std::set<std::string> words;
    for (std::string_view text : texts) tokenizer_->collect(text, known, words);
    if (words.empty()) return;

    if (!insert_) {
        _ensure_words_table(db_);
        insert_.emplace(db_.prepare(INSERT_WORD));
    }
    if (known.size() + words.size() > WrittenWords::MAX_WORDS) known.clear();
    insert_words(*insert_, words);
    known.insert(words.begin(), words.end());
    db_.at_savepoint_rollback([set = written_.set_, written = std::move(words)] {
        for (const std::string& word : written) set->words.erase(word);
    });
}

std::vector<std::string> _words_ending_with(sql::Connection& db, std::string_view ending,
                                            size_t limit) {
    const std::string key = reversed(ending);
    // Every key that starts with `key`: UTF-8 text never holds the byte 0xFF.
    sql::Statement range = db.prepare(
        "SELECT word FROM search_words_reversed WHERE word > ? AND word < ? ORDER BY word"
        " LIMIT ?");
    range.bind(1, key);
    range.bind(2, key + "\xff");
    range.bind(3, static_cast<std::int64_t>(limit));
    std::vector<std::string> words;
    const size_t ending_chars = text::length(ending);
    while (range.step()) {
        const std::string word = range.row().text("word");
        if (text::length(word) >= ending_chars + MIN_HEAD_CHARS) words.push_back(reversed(word));
    }
    return words;
}

void _mark_index_prepared(sql::Connection& db) {
    db.execute("INSERT OR REPLACE INTO search_index_prepared (id, through_id) VALUES (1, ?)",
               last_email_id(db));
}

void prepare_search_index(sql::Connection& db) {
    _ensure_fts_table(db);
    if (last_email_id(db) <= prepared_through(db)) return;

    // The rows are read and the mark is set in one transaction, so that the mark covers
    // exactly the messages that were read.
    const bool read_only = db.read_only();
    sql::Transaction transaction(db, read_only ? "BEGIN" : "BEGIN IMMEDIATE");
    auto pending = rows_needing_work(db, prepared_through(db));
    // An archive on a read-only disk opens as long as nothing needs writing.
    if (read_only && pending.empty()) return;
    indexing::IndexWriter writer(db);
    for (const PendingRow& row : pending) {
        if (row.needs_attachments) writer.sync_attachments(row.id, raw_message(db, row.id));
        writer.update_search_index(row.id);
    }
    _mark_index_prepared(db);
    transaction.commit();
}

void prepare_search_index() {
    sql::Connection db = database::get_db();
    prepare_search_index(db);
}

}  // namespace bh::search
