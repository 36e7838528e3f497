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
// Empties the full-text table and creates the word table anew (so that every run's written
// words are dropped), inside the caller's transaction, for a rebuild that writes every index
// row anew.
void _empty_search_index(sql::Connection& db);

// The words a run of stores has written to the word table. A run that stores its batches on
// several connections, one after another, hands the same set to each batch's writer, so that a
// word costs one insert per run rather than one per batch. Copies share one set; one writer at a
// time. It holds at most MAX_WORDS (then it starts afresh), forgets the words of a savepoint or
// transaction that rolls back, and starts afresh when the word table was created anew since it
// was filled (the index rebuild does that).
class WrittenWords {
  public:
    WrittenWords();

    static constexpr size_t MAX_WORDS = 200'000;

  private:
    friend class IndexWords;
    struct Set;
    std::shared_ptr<Set> set_;
};

// Adds the words of indexed messages to the word table, as the index's own tokenizer cuts and
// folds them; keeps its tokenizer and statement for a run of messages on one connection, and
// writes only the words that `written` does not hold yet. Must not outlive the connection.
class IndexWords {
  public:
    explicit IndexWords(sql::Connection& db, WrittenWords written = {});
    ~IndexWords();
    IndexWords(const IndexWords&) = delete;
    IndexWords& operator=(const IndexWords&) = delete;

    // The words of one message's index text.
    void add(const std::vector<std::string_view>& texts);

  private:
    class Tokenizer;

    // Ties the words written from now on to the open transaction's outcome, after dropping
    // the written words of a word table that was created anew (once per transaction).
    void watch_transaction();

    sql::Connection& db_;
    std::unique_ptr<Tokenizer> tokenizer_;
    std::optional<sql::Statement> insert_;
    WrittenWords written_;
    std::shared_ptr<bool> watching_transaction_;  // shared with the connection's end work
};
// The words of the index that end in `ending` (folded as the index folds) and have at least
// two characters before it, at most `limit` of them.
std::vector<std::string> _words_ending_with(sql::Connection& db, std::string_view ending,
                                            size_t limit);

// Checks the table, then stores the missing attachments and writes the missing index rows of
// the messages that need them (only those rows are read, raw bytes only where attachments are
// missing), and commits once. Only messages stored since the last preparation are looked at:
// a mark in the database remembers how far it came, and emptying or re-creating the index
// clears it. Opens and closes its own connection.
void prepare_search_index();
// The same on an open connection that has no transaction of its own running.
void prepare_search_index(sql::Connection& db);

// Records every message present as prepared, inside the caller's write transaction: for a
// rebuild that has just indexed them all.
void _mark_index_prepared(sql::Connection& db);

}  // namespace bh::search
