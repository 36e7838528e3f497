// The full-text table `emails_fts` and the start-up pass that completes an older archive's
// attachment and index rows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite.hpp"

namespace bh::search {

// Re-creates `emails_fts` (empty) when it is missing or unusable (it does not answer a one-row
// probe); otherwise changes nothing. Makes sure the word table below exists too.
// Outside a transaction the re-creation is committed at once; inside one it belongs to the
// caller's transaction. A busy or locked database is reported, not taken for a missing table.
void _ensure_fts_table(sql::Connection& db);

// The words of the index that can hold a compound's later part (six or more letters, no
// digits), each once and written backwards (by characters), in the table
// `search_words_reversed`: the words that end in a given text are then one range of its key.
// Words stay when their messages go (a word nobody writes any more only widens a query's
// expression by a term that finds nothing) until the index is rebuilt.
//
// Creates the table when it is missing and fills it from the full-text index's vocabulary (a
// scan of the whole index, once); inside a transaction it belongs to the caller's transaction.
void _ensure_words_table(sql::Connection& db);
// Empties the full-text table and the word table, inside the caller's transaction, for a
// rebuild that writes every index row anew.
void _empty_search_index(sql::Connection& db);

// Adds the words of indexed messages to the word table, as the index's own tokenizer cuts and
// folds them; keeps its tokenizer and statement for a run of messages, and the words it has
// written (up to MAX_KNOWN_WORDS, then it starts afresh), so that a word costs one insert per
// run. Words written inside a savepoint or transaction that rolls back are forgotten again.
// Must not outlive the connection.
class IndexWords {
  public:
    explicit IndexWords(sql::Connection& db);
    ~IndexWords();
    IndexWords(const IndexWords&) = delete;
    IndexWords& operator=(const IndexWords&) = delete;

    // The words of one message's index text.
    void add(const std::vector<std::string_view>& texts);

    static constexpr size_t MAX_KNOWN_WORDS = 200'000;

  private:
    class Tokenizer;
    struct Known;

    // Ties the words written from now on to the open transaction's outcome (once per
    // transaction).
    void watch_transaction();

    sql::Connection& db_;
    std::unique_ptr<Tokenizer> tokenizer_;
    std::optional<sql::Statement> insert_;
    std::shared_ptr<Known> known_;  // shared with the connection's rollback work
};
// The words of the index that end in `ending` (folded as the index folds) and have at least
// two characters before it, at most `limit` of them.
std::vector<std::string> _words_ending_with(sql::Connection& db, std::string_view ending,
                                            size_t limit);

// Checks the table, then stores the missing attachments and writes the missing index rows of
// the messages that need them (only those rows are read, raw bytes only where attachments are
// missing), and commits once. Opens and closes its own connection.
void prepare_search_index();
// The same on an open connection that has no transaction of its own running.
void prepare_search_index(sql::Connection& db);

}  // namespace bh::search
