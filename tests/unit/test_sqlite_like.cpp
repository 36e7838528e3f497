// The faster LIKE must answer exactly as SQLite's own: checked against it on a table of cases and
// on many generated pairs.
#include <gtest/gtest.h>

#include <random>

#include "platform/sqlite_like.hpp"

using namespace bh;

namespace {

// Runs the connection's own LIKE with bound values. In "? LIKE ?" the text comes first, so the
// arguments are passed in the reverse of this function's order.
bool sqlite_like(sql::Connection& db, const std::string& pattern, const std::string& text) {
    return db.query_one("SELECT ? LIKE ? AS m", text, pattern)->integer("m") == 1;
}

}  // namespace

TEST(SqliteLike, AnswersAsSqliteOnATableOfCases) {
    sql::Connection db(":memory:");
    // No answers are written down: each row must give whatever SQLite's LIKE gives. The rows
    // include non-ASCII case, "_" against a two-byte character, and incomplete UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%rechnung%", "Ihre RECHNUNG vom Mai"},
        {"%rechnung%", "Vorrechnung"},
        {"%echnung%", "Rechnungen"},
        {"%xylophon%", "Rechnung"},
        {"%müller%", "Herr Müller"},
        {"%müller%", "Herr MÜLLER"},
        {"%Ä%", "ä"},
        {"%straße%", "STRASSE"},
        {"", ""},
        {"", "a"},
        {"%", ""},
        {"%%", "egal"},
        {"a", "A"},
        {"a", "ab"},
        {"_", "ä"},
        {"__", "ä"},
        {"%_ü%", "Grüße"},
        {"Gr_ße", "Grüße"},
        {"%e_n%", "Rechnung"},
        {"%ung", "Rechnung"},
        {"%ung", "Rechnungen"},
        {"R%g", "Rechnung"},
        {"R%g", "Rechnungen"},
        {"%a%b%c%", "xAyBzC"},
        {"%a%b%c%", "cba"},
        {"%aa", "aaa"},
        {"a%a", "a"},
        {"%[x]%", "[X]"},
        {"%\xc3%", "\xc3\xa4"},
        {"%a\xa4%", "a\xa4"},
    };
    // The streamed message shows the pair in SQL order when the two answers differ.
    for (const auto& [pattern, text] : cases) {
        EXPECT_EQ(sql::like(pattern, text), sqlite_like(db, pattern, text))
            << "'" << text << "' LIKE '" << pattern << "'";
    }
}

TEST(SqliteLike, AnswersAsSqliteOnGeneratedPairs) {
    sql::Connection db(":memory:");
    // Letters in both cases, umlauts, wildcards, and bytes that are not UTF-8 as it should be: a
    // stray continuation byte, an overlong "A", U+FFFE and a NUL.
    const std::vector<std::string> alphabet = {"a",
                                               "A",
                                               "b",
                                               "ä",
                                               "Ä",
                                               "ß",
                                               " ",
                                               "%",
                                               "_",
                                               "\xa4",
                                               "\xc3",
                                               "\xc1\x81",
                                               "\xef\xbf\xbe",
                                               std::string(1, '\0')};
    // A fixed seed makes the 50000 pairs the same on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    // Draws 0 to max_length pieces, each from the alphabet, so the byte length can exceed
    // max_length.
    auto draw = [&](size_t max_length) {
        std::string s;
        for (size_t n = random() % (max_length + 1); n > 0; --n)
            s += alphabet[random() % alphabet.size()];
        return s;
    };
    for (int i = 0; i < 50000; ++i) {
        const std::string pattern = draw(5), text = draw(8);
        // ASSERT ends the test at the first mismatch instead of reporting thousands.
        ASSERT_EQ(sql::like(pattern, text), sqlite_like(db, pattern, text))
            << "'" << text << "' LIKE '" << pattern << "'";
    }
}

TEST(SqliteLike, ReplacesTheOperatorOfAConnection) {
    sql::Connection db(":memory:");
    // After this call, LIKE in SQL text on this connection uses the replacement.
    sql::install_like(db);
    // "RÜ" does not match "rü" in "Grüße": the Ü is not folded to ü here.
    EXPECT_EQ(db.query_one("SELECT 'Grüße' LIKE '%RÜ%' AS m")->integer("m"), 0);
    EXPECT_EQ(db.query_one("SELECT 'Grüße' LIKE '%rü%' AS m")->integer("m"), 1);
    // A NULL operand gives NULL, not 0.
    EXPECT_TRUE(db.query_one("SELECT NULL LIKE '%' AS m")->is_null("m"));
}
