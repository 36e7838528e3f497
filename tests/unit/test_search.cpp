// The search engine: match expressions, ordering, filters, the substring fallback, result
// records and snippets, on rows written here and on the real-world test messages.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "app/config.hpp"
#include "app/services/imap_import.hpp"
#include "app/services/indexing.hpp"
#include "app/services/search.hpp"
#include "app/services/search_index.hpp"
#include "platform/charset.hpp"
#include "platform/fs.hpp"
#include "unit/archive_fixture.hpp"

namespace bh::search {
namespace {

using Strings = std::vector<std::string>;

// --- query analysis --------------------------------------------------------------------------

TEST(SearchQuery, MatchExpressionQuotesEveryTokenAndGroupsColumns) {
    struct Case {
        const char* query;
        Strings fields;
        const char* expected;
    };
    // Each token becomes a quoted prefix term for every chosen column. The columns are ORed inside
    // parentheses and the tokens are ANDed. Field names map to columns: subject to
    // subject_normalized, body to body_text, attachments to attachments_filenames. Tokens of one
    // character are dropped, and hyphens and commas split words. When no token or no field is
    // left, the expression is empty.
    const Case cases[] = {
        {"Rechnung 2023",
         {"subject", "body"},
         R"((subject_normalized:"rechnung"* OR body_text:"rechnung"*) AND )"
         R"((subject_normalized:"2023"* OR body_text:"2023"*))"},
        {"Müller-Lüdenscheidt, a",
         {"sender"},
         R"((sender:"müller"*) AND (sender:"lüdenscheidt"*))"},
        {"a", {"sender"}, ""},
        {"% _ x", {"sender"}, ""},
        // Operators, quotes, column filters and stars are plain words or separators.
        {R"(AND "or" NOT* NEAR(x) subject_normalized:y -- ÄRGER)",
         {"attachments"},
         R"((attachments_filenames:"and"*) AND (attachments_filenames:"or"*) AND )"
         R"((attachments_filenames:"not"*) AND (attachments_filenames:"near"*) AND )"
         R"((attachments_filenames:"subject"*) AND (attachments_filenames:"normalized"*) AND )"
         R"((attachments_filenames:"ärger"*))"},
        // Duplicates stay, in the given order.
        {"x1 x1",
         {"body", "body"},
         R"((body_text:"x1"* OR body_text:"x1"*) AND (body_text:"x1"* OR body_text:"x1"*))"},
        {"ok", {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_build_fts_match_expression(c.query, c.fields), c.expected) << c.query;
    }
}

TEST(SearchQuery, TokensAreLowerCasedLetterAndDigitRuns) {
    // Underscore and punctuation split words. Single characters such as "½" and "Σ" are dropped.
    // Non-ASCII letters are lower-cased along with ASCII ones.
    EXPECT_EQ(_tokenize_query("Grüße_aus KÖLN, 2024! ½ Σ ΟΔΟΣ"),
              (Strings{"grüße", "aus", "köln", "2024", "οδος"}));
    EXPECT_EQ(_tokenize_query("a b c"), Strings{});
    EXPECT_EQ(_tokenize_query(""), Strings{});
}

// Unknown names are dropped and the known ones keep their order and duplicates. Only when nothing
// known remains do all DEFAULT_FIELDS apply.
TEST(SearchQuery, UnknownFieldsFallBackToAllFive) {
    const Strings all(DEFAULT_FIELDS.begin(), DEFAULT_FIELDS.end());
    EXPECT_EQ(_normalize_fields({}), all);
    EXPECT_EQ(_normalize_fields({"foo"}), all);
    EXPECT_EQ(_normalize_fields({"body", "foo", "subject", "body"}),
              (Strings{"body", "subject", "body"}));
}

TEST(SearchQuery, GermanSpellingVariants) {
    // "ss" and "ß" swap both ways, and "ue", "oe", "ae" swap with the umlauts. Each place changes
    // on its own. "grüße" has two places, so it yields three variants: either place alone, then
    // both.
    EXPECT_EQ(_spelling_variants("strasse"), Strings{"straße"});
    EXPECT_EQ(_spelling_variants("straße"), Strings{"strasse"});
    EXPECT_EQ(_spelling_variants("muenchen"), Strings{"münchen"});
    EXPECT_EQ(_spelling_variants("grüße"), (Strings{"grueße", "grüsse", "gruesse"}));
    EXPECT_EQ(_spelling_variants("köln"), Strings{"koeln"});
    EXPECT_EQ(_spelling_variants("ärger"), Strings{"aerger"});
    // "ue" after a, e and q is no umlaut.
    EXPECT_EQ(_spelling_variants("neue"), Strings{});
    EXPECT_EQ(_spelling_variants("blaue"), Strings{});
    EXPECT_EQ(_spelling_variants("quelle"), Strings{});
    EXPECT_EQ(_spelling_variants("rechnung"), Strings{});
    // Many places: the fewest changes first, capped.
    const Strings many = _spelling_variants("aeoeuessaeoeuess");
    EXPECT_EQ(many.size(), MAX_SPELLING_VARIANTS);
    EXPECT_EQ(many.front(), "äoeuessaeoeuess");
}

TEST(SearchQuery, FoldingAndHighlighting) {
    // Folding lower-cases and drops diacritics but keeps "ß", which is why "strasse" and "straße"
    // are both listed among the forms.
    EXPECT_EQ(_fold_for_search("Ärger ÉCOLE Straße"), "arger ecole straße");
    // The first list matches at the start of a word ("Rechnung" in "Rechnungsnummer"). The second
    // also matches inside a word ("Stromrechnung"). "Hauptstrasse" stays unmarked because
    // "strasse" is only in the first list.
    const MatchForms forms{{"arger", "rechnung", "strasse", "straße"}, {"rechnung"}};
    struct Case {
        const char* text;
        const char* markup;
    };
    const Case cases[] = {
        {"Ärger mit <b> & Co", "<mark>Ärger</mark> mit &lt;b&gt; &amp; Co"},
        {"Rechnungsnummer und Stromrechnung",
         "<mark>Rechnung</mark>snummer und Strom<mark>rechnung</mark>"},
        {"Hauptstrasse, Strasse, STRASSE, Straße",
         "Hauptstrasse, <mark>Strasse</mark>, <mark>STRASSE</mark>, <mark>Straße</mark>"},
        // A part needs two characters of the word before it.
        {"xrechnung Abrechnungen", "xrechnung Ab<mark>rechnung</mark>en"},
        {"nichts", "nichts"},
    };
    for (const auto& c : cases) EXPECT_EQ(_highlight(c.text, forms), c.markup) << c.text;
    const auto found = _find_form("Die neue Stromrechnung", forms);
    ASSERT_TRUE(found);
    // "Die neue " is 9 characters and "Strom" 5, so "rechnung" starts at character 14 and is 8
    // long.
    EXPECT_EQ(found->position, 14u);
    EXPECT_EQ(found->length, 8u);
}

TEST(SearchSnippet, WindowAroundTheFirstOccurrence) {
    EXPECT_EQ(_build_snippet("kurz und gut", "GUT"), "kurz und gut");
    std::string words;
    for (int i = 0; i < 100; ++i) {
        char word[8];
        std::snprintf(word, sizeof word, "w%03d", i);
        words += (i ? " " : "") + std::string(word);
    }
    // 100 words of four characters plus 99 spaces give 499 characters.
    ASSERT_EQ(words.size(), 499u);
    std::string expected;
    for (int i = 22; i <= 62; ++i) {
        char word[8];
        std::snprintf(word, sizeof word, "w%03d", i);
        expected += (i > 22 ? " " : "") + std::string(word);
    }
    // w036 starts at character 180 (36 words of five characters each). The expected window runs
    // from w022 at character 110, 70 before the match, to the end of w062 at 314. Dots mark both
    // cut ends.
    EXPECT_EQ(_build_snippet(words, "w036"), "..." + expected + "...");
    // Not found: the start of the text, clipped to 220 characters.
    EXPECT_EQ(_build_snippet(words, "zzz"), words.substr(0, 217) + "...");
    // Text that is only white space gets the placeholder, as if it were empty.
    EXPECT_EQ(_build_snippet(" \n\t", "x"), "Kein Vorschautext verfuegbar.");
    // Positions count characters, and case is folded beyond ASCII.
    const std::string umlauts = std::string(100, 'x') + " ÄRGER " + std::string(200, 'y');
    EXPECT_EQ(_build_snippet(umlauts, "ärger"),
              "..." + std::string(69, 'x') + " ÄRGER " + std::string(129, 'y') + "...");
}

// --- searches on rows written by the test ---------------------------------------------------

struct Mail {
    std::string subject = {};
    std::string body_text = {};
    std::string sender = "Anna Beispiel <anna@example.org>";
    // nullopt is stored as NULL and makes the message undated.
    std::optional<std::string> date_sent = "2024-01-15T10:00:00";
    std::string recipients = R"(["Bob <bob@example.org>"])";
    std::string body_html = {};
    Strings attachments = {};
    // Non-zero picks an account made with add_account.
    std::int64_t account = 0;  // 0: the fixture's account
    // Stored as a blob; SnippetsComeFromTheBestBodyAvailable uses it as the last source for a
    // preview.
    std::string raw_eml = {};
    // Written to both folder_original and folder_path.
    std::optional<std::string> folder = std::nullopt;
};

class SearchTest : public test::ArchiveTest {
  protected:
    // Accounts are made for tenant 1, and the new row id is returned for Mail::account and the
    // filters.
    std::int64_t add_account(const std::string& name, const std::string& email,
                             const std::string& source_type = "imap") {
        db->execute(
            "INSERT INTO accounts (tenant_id, email, display_name, source_type) VALUES (1, ?, ?, "
            "?)",
            email, name, source_type);
        return db->last_insert_rowid();
    }

    // The running counter makes each dedupe_hash distinct, so identical mails are never merged.
    // subject_normalized is the lower-cased subject, and has_attachments is derived from the
    // names.
    std::int64_t add(const Mail& m) {
        db->execute(
            "INSERT INTO emails (account_id, dedupe_hash, subject, subject_normalized, sender,"
            " recipients, date_sent, body_text, body_html, has_attachments, raw_eml,"
            " folder_original, folder_path)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            m.account ? m.account : account_id, std::to_string(++messages_), m.subject,
            charset::to_lower(m.subject), m.sender, m.recipients, m.date_sent, m.body_text,
            m.body_html, m.attachments.empty() ? 0 : 1, sql::Blob{m.raw_eml}, m.folder, m.folder);
        const std::int64_t id = db->last_insert_rowid();
        // The file name doubles as the blob's sha256. ON CONFLICT DO NOTHING lets two mails share
        // one blob row, and the attachment row finds that blob by its hash.
        for (const std::string& name : m.attachments) {
            db->execute(
                "INSERT INTO blobs (sha256, storage_path, size_bytes) VALUES (?, '/x', 1)"
                " ON CONFLICT(sha256) DO NOTHING",
                name);
            db->execute(
                "INSERT INTO attachments (email_id, blob_id, filename_original)"
                " SELECT ?, id, ? FROM blobs WHERE sha256 = ?",
                id, name, name);
        }
        // Indexes each message as it is added, so the searches below see it immediately.
        indexing::update_email_search_index(*db, id);
        return id;
    }

    static std::vector<std::int64_t> ids(const std::vector<SearchResult>& results) {
        std::vector<std::int64_t> out;
        for (const auto& r : results) out.push_back(r.id);
        return out;
    }

    std::vector<std::int64_t> find(const std::string& query, const Strings& fields = {},
                                   const SearchFilters& filters = {}) {
        return ids(search_emails(query, fields, filters));
    }

    // Only counts messages for their dedupe hashes.
    int messages_ = 0;
};

using Ids = std::vector<std::int64_t>;

TEST_F(SearchTest, EmptyQueryFindsNothing) {
    add({.subject = "Hallo"});
    // A query of ASCII and ideographic spaces has no tokens and returns no rows, even with mail
    // present.
    EXPECT_TRUE(search_emails("  \u3000", {}).empty());
}

TEST_F(SearchTest, WordPrefixesInAnyChosenFieldIgnoringCaseAndDiacritics) {
    const auto a = add({.subject = "Ärger mit der Rechnung", .body_text = "Bitte zahlen."});
    const auto b = add({.subject = "Termin",
                        .body_text = "Die Rechnungsnummer folgt.",
                        .sender = "Jürgen Müller <jm@example.org>"});
    const auto c =
        add({.subject = "Fotos", .body_text = "anbei", .attachments = {"Rechnung_2023.pdf"}});
    // a has "Rechnung" in its subject, so it comes first. c (attachment name) and b (body) follow
    // by score.
    EXPECT_EQ(find("rechnung"), (Ids{a, c, b}));  // subject hit, then bm25
    // Case and diacritics are both ignored: "ARGER" finds "Ärger".
    EXPECT_EQ(find("ARGER"), Ids{a});
    EXPECT_EQ(find("muller jurg"), Ids{b});
    EXPECT_EQ(find("rechnung", {"body"}), Ids{b});
    EXPECT_EQ(find("rechnung", {"attachments", "sender"}), Ids{c});
    // "zahlen" is only in a's body and "rechnung" only in its subject: each token must match, but
    // not in the same field.
    EXPECT_EQ(find("rechnung zahlen"), Ids{a});  // every token, each in some field
    // Recipients are searched by default, and all three mails share the default recipient.
    auto everyone = find("bob@example");         // recipients
    std::sort(everyone.begin(), everyone.end());
    EXPECT_EQ(everyone, (Ids{a, b, c}));
    // Syntax of the index's query language is just text here.
    EXPECT_NO_THROW(find(R"(" OR * NEAR( subject_normalized:x -y ^z)"));
}

TEST_F(SearchTest, SubjectHitsComeFirstWhateverTheirScore) {
    std::string filler;
    // 300 filler words lower the long message's score, so only its subject hit can put it first.
    for (int i = 0; i < 300; ++i) filler += "wort" + std::to_string(i) + " ";
    const auto hit = add({.subject = "Rechnung 2023", .body_text = filler});
    const auto strong =
        add({.subject = "2023 Rechnung Rechnung", .body_text = "Rechnung 2023 Rechnung"});
    sql::Connection conn = database::get_db();
    // The raw rows show the subject_hit and relevance columns used for ordering.
    const auto rows = _search_emails_fts(conn, "Rechnung 2023", _normalize_fields({}), 100, {});
    ASSERT_EQ(rows.size(), 2u);
    // The whole query "Rechnung 2023" appears in hit's subject. strong's subject holds both words,
    // but not in that order.
    EXPECT_EQ(rows[0].columns.integer("id"), hit);
    EXPECT_EQ(rows[0].columns.integer("subject_hit"), 1);
    EXPECT_EQ(rows[1].columns.integer("id"), strong);
    // The other message scores better: only the subject hit puts it behind.
    EXPECT_LT(std::get<double>(rows[1].columns["relevance"]),
              std::get<double>(rows[0].columns["relevance"]));
}

TEST_F(SearchTest, SubjectHitsIgnoreOnlyTheCaseOfAsciiLetters) {
    const auto same_case =
        add({.subject = "ärger mit dem Büro", .date_sent = "2020-01-01T00:00:00"});
    const auto other_case =
        add({.subject = "ÄRGER MIT DEM BÜRO", .date_sent = "2024-01-01T00:00:00"});
    const auto ascii_case =
        add({.subject = "ÄRGER MIT dem Büro", .date_sent = "2022-01-01T00:00:00"});
    // All three subjects hold the words. Only those where the typed text appears up to ASCII case
    // count as subject hits; "ä" against "Ä" breaks the match for same_case.
    sql::Connection conn = database::get_db();
    std::map<std::int64_t, std::int64_t> hits;
    for (const auto& row :
         _search_emails_fts(conn, "ÄRGER mit DEM", _normalize_fields({}), 100, {})) {
        hits[row.columns.integer("id")] = row.columns.integer("subject_hit");
    }
    // The word search finds all three, but "ä" is not "Ä" for the subject test.
    EXPECT_EQ(hits, (std::map<std::int64_t, std::int64_t>{
                        {same_case, 0}, {other_case, 1}, {ascii_case, 1}}));
    // Both subject hits come before the other match.
    EXPECT_EQ(find("ÄRGER mit DEM"), (Ids{other_case, ascii_case, same_case}));
}

TEST_F(SearchTest, ASearchReturnsAtMostOneHundredRows) {
    // 105 matches, five more than the limit.
    for (int i = 0; i < 105; ++i) add({.subject = "Rundbrief " + std::to_string(i)});
    EXPECT_EQ(SEARCH_LIMIT, 100);
    EXPECT_EQ(find("rundbrief").size(), 100u);
    EXPECT_EQ(find("undbrie").size(), 100u);  // the substring search as well
}

TEST_F(SearchTest, ALockedDatabaseIsAnErrorAndTheIndexStays) {
    add({.subject = "Hallo"});
    // Drops the fixture's connection so that only the holder below has the archive open.
    db.reset();
    {
        // Another program holds the archive exclusively; even reading has to wait.
        sql::Connection holder(config::paths().DB_PATH);
        // Exclusive locking mode makes even readers wait.
        holder.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;");
        sql::Connection conn(config::paths().DB_PATH);
        // Keeps the wait short, so the busy error comes after 100 ms rather than after a long
        // timeout.
        conn.set_busy_timeout(std::chrono::milliseconds(100));
        try {
            _ensure_fts_table(conn);
            ADD_FAILURE() << "a locked database was taken for a usable index";
        } catch (const sql::Error& e) {
            EXPECT_TRUE(e.is_busy()) << e.what();
        }
    }
    // After the lock is gone, the message is still found, so a busy database did not lead to the
    // index being rebuilt empty.
    EXPECT_EQ(find("hallo").size(), 1u);  // not dropped and made again empty
}

TEST_F(SearchTest, EqualScoresOrderByDateThenId) {
    const auto undated = add({.subject = "Gleich", .date_sent = std::nullopt});
    const auto old = add({.subject = "Gleich", .date_sent = "2020-01-01T00:00:00"});
    const auto newer = add({.subject = "Gleich", .date_sent = "2024-01-01T00:00:00"});
    const auto newer_twin = add({.subject = "Gleich", .date_sent = "2024-01-01T00:00:00"});
    // Equal scores: newest date first, NULL dates last, and among equal dates the higher id first.
    EXPECT_EQ(find("gleich"), (Ids{newer_twin, newer, old, undated}));
    // The substring search orders the same way.
    EXPECT_EQ(find("leic"), (Ids{newer_twin, newer, old, undated}));
}

TEST_F(SearchTest, FiltersApplyToBothSearches) {
    const auto second = add_account("Zweitkonto", "zwei@example.org");
    const auto jan = add({.subject = "Bericht Januar", .date_sent = "2024-01-31T23:59:59"});
    const auto feb = add({.subject = "Bericht Februar",
                          .date_sent = "2024-02-01T00:00:00",
                          .attachments = {"bericht.pdf"},
                          .account = second});
    const auto undated = add({.subject = "Bericht ohne Datum", .date_sent = std::nullopt});
    // "erich" begins no word, so the second pass exercises the substring search with the same
    // filters.
    for (const std::string query : {"bericht", "erich"}) {  // full text, then substring
        SCOPED_TRACE(query);
        EXPECT_EQ(find(query, {}, {.account_id = second}), Ids{feb});
        // account_id 0 applies no account filter.
        EXPECT_EQ(find(query, {}, {.account_id = 0}), (Ids{feb, jan, undated}));
        EXPECT_EQ(find(query, {}, {.attachments_only = true}), Ids{feb});
        // An undated message fails any date bound.
        EXPECT_EQ(find(query, {}, {.date_from = "2024-02-01"}), Ids{feb});
        // A bare date as the upper bound takes in that whole day: jan at 23:59:59 passes.
        EXPECT_EQ(find(query, {}, {.date_to = "2024-01-31"}), Ids{jan});
        // A bound with a time is compared as given: feb at midnight lies before 12:00.
        EXPECT_EQ(find(query, {}, {.date_from = "2024-01-31", .date_to = "2024-02-01T12:00"}),
                  (Ids{feb, jan}));
        // A date that SQLite cannot read lets nothing pass.
        EXPECT_EQ(find(query, {}, {.date_from = "gestern"}), Ids{});
    }
}

// Two accounts with folders of the same names, and folder names that are SQL or query syntax.
class FolderSearchTest : public SearchTest {
  protected:
    // Two accounts get folders of the same names. One is an mbox source whose imap_host holds its
    // path, which get_search_folders shows in the group label. The quoted and SQL-like folder
    // names check that a name is matched as a value, never as SQL or match syntax.
    void SetUp() override {
        SearchTest::SetUp();
        db->execute("UPDATE accounts SET display_name = 'Privat' WHERE id = ?", account_id);
        takeout = add_account("Takeout", "mbox:0123456789abcdef", "mbox");
        db->execute("UPDATE accounts SET imap_host = '/home/a/Takeout' WHERE id = ?", takeout);
        const struct {
            std::int64_t account;
            const char* folder;
            const char* subject;
            const char* body;
        } mails[] = {
            {account_id, "INBOX", "Rechnung Januar", "Anbei die Rechnung."},
            {account_id, "INBOX", "Umzug", "Neue Adresse: Hauptstraße 5"},
            {account_id, "Entw&APw-rfe", "Rechnung Entwurf", "noch nicht fertig"},
            {account_id, "x' OR 1=1 --", "Stromrechnung Mai", "Ihre Stromrechnung ist da."},
            {takeout, "INBOX", "Vorrechnung", "Abschlag"},
            {takeout, "INBOX", "Hauptstrasse 7", "Wir sind umgezogen."},
            {takeout, "Gesendet", "AW: Rechnung Januar", "Danke für die Rechnung."},
            {takeout, "\"*\" OR subject:x", "Zypernsonne", "Urlaub"},
        };
        for (const auto& m : mails) {
            add({.subject = m.subject,
                 .body_text = m.body,
                 .account = m.account,
                 .folder = m.folder});
        }
        add({.subject = "Rechnung ohne Ordner", .body_text = "alt"});  // folder NULL
    }

    // Subjects in result order, for the expected lists.
    Strings subjects(const std::string& query, const SearchFilters& filters) {
        Strings out;
        for (const auto& r : search_emails(query, {}, filters)) out.push_back(r.subject);
        return out;
    }

    // The id of the mbox account made in SetUp.
    std::int64_t takeout = 0;
};

TEST_F(FolderSearchTest, AFolderLimitsEveryKindOfMatch) {
    // A folder is identified by account and name together.
    const FolderRef inbox{account_id, "INBOX"}, takeout_inbox{takeout, "INBOX"};
    struct Case {
        const char* query;
        std::optional<FolderRef> folder;
        Strings expected;
    };
    const Case cases[] = {
        // Words as typed, in one account's folder, or in the other's of the same name.
        {"rechnung", inbox, {"Rechnung Januar"}},
        {"rechnung", FolderRef{takeout, "Gesendet"}, {"AW: Rechnung Januar"}},
        {"rechnung", FolderRef{account_id, "Gesendet"}, {}},
        // Another spelling, and the later part of a compound.
        {"hauptstrasse", inbox, {"Umzug"}},
        {"hauptstrasse", takeout_inbox, {"Hauptstrasse 7"}},
        {"rechnung", FolderRef{account_id, "x' OR 1=1 --"}, {"Stromrechnung Mai"}},
        // No word in the folder begins so: its text is searched for the letters, although
        // words elsewhere begin with them.
        {"rechn", takeout_inbox, {"Vorrechnung"}},
        {"ypernsonn", FolderRef{takeout, "\"*\" OR subject:x"}, {"Zypernsonne"}},
        {"ypernsonn", takeout_inbox, {}},
        // Names are compared as stored: no case folding, no pattern, no decoding.
        {"rechnung", FolderRef{account_id, "inbox"}, {}},
        {"rechnung", FolderRef{account_id, "IN%"}, {}},
        {"rechnung", FolderRef{account_id, "Entwürfe"}, {}},
        {"rechnung", FolderRef{account_id, "Entw&APw-rfe"}, {"Rechnung Entwurf"}},
        {"rechnung", FolderRef{account_id, ""}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " in " + (c.folder ? c.folder->folder : "-"));
        EXPECT_EQ(subjects(c.query, {.folder = c.folder}), c.expected);
        // The same folder chosen together with another account finds nothing.
        if (c.folder) {
            EXPECT_EQ(subjects(c.query, {.account_id =
                                             c.folder->account_id == takeout ? account_id : takeout,
                                         .folder = c.folder}),
                      Strings{});
        }
    }
}

// The folder filter must not reorder or reshape results. The expected list is the unfiltered
// result, with only the rows whose account and folder_path match kept.
TEST_F(FolderSearchTest, AFolderKeepsTheOrderAndPagesOfTheWholeSearch) {
    // Three more dated invoices in the takeout's "Gesendet" folder, so a page there has something
    // to skip.
    for (const char* month : {"01", "02", "03"}) {
        add({.subject = std::string("Rechnung ") + month,
             .date_sent = std::string("2023-") + month + "-01T00:00:00",
             .account = takeout,
             .folder = "Gesendet"});
    }
    // A word search, a substring search and another spelling.
    for (const std::string query : {"rechnung", "echnun", "hauptstraße"}) {
        SCOPED_TRACE(query);
        const auto all = search_emails(query, {});
        for (const FolderRef& folder : {FolderRef{takeout, "Gesendet"}, FolderRef{takeout, "INBOX"},
                                        FolderRef{account_id, "INBOX"}}) {
            Strings expected;
            for (const auto& r : all) {
                const auto row =
                    db->query_one("SELECT account_id, folder_path FROM emails WHERE id = ?", r.id);
                if (row->integer("account_id") == folder.account_id &&
                    row->optional_text("folder_path") == folder.folder) {
                    expected.push_back(r.subject);
                }
            }
            EXPECT_EQ(subjects(query, {.folder = folder}), expected);
        }
    }
    // Pages and counts of a folder.
    const auto page = search_page("rechnung", {}, {.folder = FolderRef{takeout, "Gesendet"}},
                                  {SortOrder::newest_first, 1, 2, true});
    EXPECT_EQ(page.total, 4);
    ASSERT_EQ(page.results.size(), 2u);
    EXPECT_EQ(page.results[0].subject, "Rechnung 03");
    EXPECT_TRUE(page.has_more);
}

TEST_F(FolderSearchTest, ResultsAndChoicesShowTheFolder) {
    const auto results = search_emails("entwurf", {});
    ASSERT_EQ(results.size(), 1u);
    // An IMAP account's folder name is decoded for display, while the filter uses the stored name.
    EXPECT_EQ(results[0].folder, "Entwürfe");  // IMAP's modified UTF-7, decoded
    EXPECT_EQ(to_json(results[0]).back(), "Entwürfe");
    // A NULL folder shows as an empty string.
    EXPECT_EQ(search_emails("ohne ordner", {}).at(0).folder, "");
    EXPECT_EQ(search_emails("Zypernsonne", {}).at(0).folder, "\"*\" OR subject:x");

    // A second source of the same name is told apart by its path; mail files keep "&".
    const auto second = add_account("Takeout", "mbox:fedcba9876543210", "mbox");
    // Two mbox accounts of the same name differ by the path in their group label.
    db->execute("UPDATE accounts SET imap_host = '/home/a/Takeout 2' WHERE id = ?", second);
    // Folders of mbox sources are shown as stored, so "&-" stays undecoded.
    add({.subject = "Tom", .account = second, .folder = "Tom &- Jerry"});
    // An account with no folder gets no group, and the expected lines below omit it.
    add({.subject = "leer", .account = add_account("Leer", "leer@example.org")});  // no folder

    std::vector<std::string> seen;
    // Each line is a group label followed by its folders as display label, stored name and mail
    // count. The expected lines fix the order of groups and of folders within them.
    for (const FolderGroup& group : get_search_folders()) {
        std::string line = group.label + ":";
        for (const FolderOption& f : group.folders) {
            line += " " + f.label + "=" + f.ref.folder + "(" + std::to_string(f.email_count) + ")";
            EXPECT_EQ(f.ref.account_id, group.account_id);
        }
        seen.push_back(line);
    }
    EXPECT_EQ(seen, (Strings{
                        "Privat: Entwürfe=Entw&APw-rfe(1) INBOX=INBOX(2) "
                        "x' OR 1=1 --=x' OR 1=1 --(1)",
                        "Takeout – /home/a/Takeout: \"*\" OR subject:x=\"*\" OR subject:x(1) "
                        "Gesendet=Gesendet(1) INBOX=INBOX(2)",
                        "Takeout – /home/a/Takeout 2: Tom &- Jerry=Tom &- Jerry(1)",
                    }));
}

TEST_F(SearchTest, SubstringSearchRunsOnlyWhenTheWordSearchFindsNothing) {
    const auto inside = add({.subject = "Vorrechnung", .body_text = "x"});
    // No word begins with "rechn", so the substring search finds it inside "Vorrechnung".
    EXPECT_EQ(find("rechn"), Ids{inside});
    const auto prefix = add({.subject = "Rechnungslauf", .body_text = "x"});
    // Now a word begins with "rechn", so the word search answers alone and Vorrechnung drops out.
    EXPECT_EQ(find("rechn"), Ids{prefix});

    // Without a token of two characters, the substring search alone answers.
    const auto short_word = add({.subject = "a", .body_text = "", .sender = "x@y"});
    // "a" yields no token, so only the substring search runs. It finds each subject containing
    // "a", newest id first; "Vorrechnung" has none.
    EXPECT_EQ(find("a", {"subject"}), (Ids{short_word, prefix}));
    // Its wildcards are live, and ASCII case is ignored.
    EXPECT_EQ(find("R_CHN", {"subject"}), (Ids{prefix, inside}));
    // Only the chosen fields are searched; HTML bodies count for "body".
    const auto html = add({.subject = "Newsletter", .body_html = "<p>Sonder-Angebot</p>"});
    // "r-Ang" spans the tag-free HTML text "Sonder-Angebot".
    EXPECT_EQ(find("r-Ang", {"body"}), Ids{html});
    EXPECT_EQ(find("r-Ang", {"subject"}), Ids{});
}

TEST_F(SearchTest, ResultRecords) {
    // A blank subject and sender are shown with placeholders, and the query matches only an
    // attachment name.
    const auto id = add({.subject = "  ",
                         .body_text = "",
                         .sender = " \t ",
                         .date_sent = "2024-03-05T07:08:09",
                         .attachments = {"Plan.pdf", "Liste.xlsx"}});
    const auto results = search_emails("plan", {});
    ASSERT_EQ(results.size(), 1u);
    const auto& r = results[0];
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.subject, "(Ohne Betreff)");
    EXPECT_EQ(r.sender, "Unbekannter Absender");
    EXPECT_EQ(r.date_sent, "2024-03-05T07:08:09");
    // The display date drops the seconds and uses day.month.year.
    EXPECT_EQ(r.date_sent_display, "05.03.2024 07:08");
    EXPECT_TRUE(r.has_attachments);
    EXPECT_EQ(r.account_name, "");
    // Attachment names are joined with " | " in the order they were added.
    EXPECT_EQ(r.attachment_names, "Plan.pdf | Liste.xlsx");
    // No body text at all, and the names hold the query: the names are the preview.
    EXPECT_EQ(r.snippet, "Dateinamen: Plan.pdf | Liste.xlsx");
    // Compared as a dump of ordered JSON, so the key order matters as well as the values. The id
    // is filled in after parsing.
    auto expected = nlohmann::ordered_json::parse(R"j({"id": 0,
        "subject": "(Ohne Betreff)", "sender": "Unbekannter Absender",
        "date_sent": "2024-03-05T07:08:09", "date_sent_display": "05.03.2024 07:08",
        "has_attachments": true, "account_name": "", "attachment_names": "Plan.pdf | Liste.xlsx",
        "snippet": "Dateinamen: Plan.pdf | Liste.xlsx", "folder": ""})j");
    expected["id"] = id;
    EXPECT_EQ(to_json(r).dump(), expected.dump());
}

// The three mails offer a plain body, an HTML body and a raw message. Each preview comes from the
// first of these that holds text.
TEST_F(SearchTest, SnippetsComeFromTheBestBodyAvailable) {
    add({.subject = "Eins", .body_text = "Text im Körper", .attachments = {"plan.pdf"}});
    // The paragraphs of the HTML body are joined with a space.
    add({.subject = "Zwei: plan", .body_html = "<p>Erste Zeile</p><p>plan B</p>"});
    add({.subject = "Drei: plan",
         .raw_eml = "From: a@example.org\r\nSubject: Drei\r\n\r\nRohtext mit plan\r\n"});
    const auto results = search_emails("plan", {});
    std::set<std::string> snippets;
    for (const auto& r : results) snippets.insert(r.snippet);
    // A body with text keeps its own preview even when only the names hold the query.
    EXPECT_EQ(snippets,
              (std::set<std::string>{"Text im Körper", "Erste Zeile plan B", "Rohtext mit plan"}));
}

TEST_F(SearchTest, AccountsForTheFilter) {
    // Renames the fixture's account, so its place in the name order is known.
    db->execute("UPDATE accounts SET display_name = 'mail' WHERE id = ?", account_id);
    const auto pst = add_account("Altes Outlook", "outlook@example.org", "pst");
    const auto work = add_account("Arbeit", "b@example.org");
    const auto work2 = add_account("arbeit", "a@example.org");
    add({.subject = "x", .account = pst});
    add({.subject = "y", .account = pst});
    add({.subject = "z"});
    // Belongs to tenant 2, so it must not appear in the list.
    db->execute("INSERT INTO accounts (tenant_id, email, display_name) VALUES (2, 'f@x', 'Fremd')");

    // Only tenant 1's accounts, sorted by name without regard to case. Accounts with no mail are
    // listed with count 0.
    const auto accounts = get_search_accounts();
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    for (const auto& a : accounts) seen.emplace_back(a.id, a.email_count);
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                        {pst, 2}, {work2, 0}, {work, 0}, {account_id, 1}}));
    EXPECT_EQ(to_json(accounts[0]).dump(),
              R"({"id":)" + std::to_string(pst) +
                  R"(,"display_name":"Altes Outlook","email":"outlook@example.org",)"
                  R"("source_type":"pst","email_count":2})");
}

// --- the real-world test messages -----------------------------------------------------------

// Every test message stored as an import stores it; the expected hits of each query were found
// by reading the message files (decoded by hand where headers or bodies are encoded).
TEST(SearchCorpus, QueriesOverRealMessages) {
    // Starts from an empty data folder, so the corpus is the only mail.
    test::clear_data_dir();
    database::init_db();
    {
        sql::Connection db = database::get_db();
        // Creates the search table before importing, so the import fills the index as each message
        // is stored.
        _ensure_fts_table(db);
        db.execute(
            "INSERT INTO accounts (tenant_id, email, source_type) VALUES (1, 'k@x', 'imap')");
        imap_import::ImportStats stats;
        // One transaction for the whole corpus. The file name is passed where the import takes its
        // folder, so folder_path later maps each hit back to its file.
        sql::Transaction transaction(db);
        for (const auto& path : test::corpus_messages()) {
            imap_import::_store_single_email(db, 1, path.filename().string(), fs::read_file(path),
                                             stats);
        }
        transaction.commit();
        // A message that failed to import would change the expected hits.
        ASSERT_EQ(stats.errors, 0);
    }

    struct Case {
        const char* query;
        Strings fields;
        SearchFilters filters;
        Strings expected;  // file names, best first
    };
    const Case cases[] = {
        // Umlauts and diacritics fold both ways; "Jörn" is quoted-printable in the body.
        {"Jörn", {}, {}, {"mimetools-german-qp.eml"}},
        {"jorn", {}, {}, {"mimetools-german-qp.eml"}},
        {"sonderzaichen", {}, {}, {"mimetools-german-qp.eml"}},
        // "Freundliche Gruesse" is the other spelling: found after the exact words.
        {"grüße",
         {},
         {},
         {"mimetools-german-qp.eml", "dovecot-thirdparty-015.eml", "mimetools-german.eml"}},
        {"fotgang", {}, {}, {"notmuch-html-embedded-image.eml"}},
        {"sexabenteuer gefallig", {}, {}, {"spam-1-00330.eml"}},
        // A raw 8-bit sender name, and one only in a body's quoted-printable text.
        {"lutkebohle", {}, {}, {"flanker-from-encoding.eml"}},
        {"francois", {}, {}, {"notmuch-default-cur-52.eml", "hard-ham-1-00151.eml"}},
        // Field selection.
        {"francois", {"sender"}, {}, {"notmuch-default-cur-52.eml"}},
        {"francois", {"subject"}, {}, {}},
        {"lütkebohle", {"body"}, {}, {}},
        {"dingusfish", {"attachments"}, {}, {"cpython-msg_07.eml"}},
        {"dingusfish", {"body"}, {}, {}},
        {"日本", {"subject"}, {}, {"mimekit-messages-japanese.eml"}},
        // Prefixes: "Zypernsonne", "invoices", "Invoice_302232133150612.pdf".
        {"zypern", {}, {}, {"flanker-long-header.eml"}},
        {"invoice",
         {},
         {},
         {"enmime-mail-mime-duplicate-param.eml", "enmime-mail-mime-bad-content-type.eml",
          "hard-ham-1-00249.eml"}},
        // Subject hits first. msg_12 shares msg_08's sender, date and text but not its parts.
        {"dingus",
         {},
         {},
         {"cpython-msg_07.eml", "cpython-msg_17.eml", "cpython-msg_08.eml", "cpython-msg_12.eml"}},
        {"dingus", {}, {.attachments_only = true}, {"cpython-msg_07.eml"}},
        // Date filters.
        {"francois", {}, {.date_to = "2005-01-01"}, {"hard-ham-1-00151.eml"}},
        {"grüße", {}, {.date_from = "2026-01-01"}, {"dovecot-thirdparty-015.eml"}},
        {"gruesse",
         {},
         {},
         {"mimetools-german.eml", "mimetools-german-qp.eml", "dovecot-thirdparty-015.eml"}},
        {"sexabenteuer", {}, {.date_to = "2002-09-10"}, {}},
        {"sexabenteuer",
         {},
         {.date_from = "2002-09-11", .date_to = "2002-09-11"},
         {"spam-1-00330.eml"}},
        // No word begins so: the substring search finds it inside the subject.
        {"ypernsonn", {}, {}, {"flanker-long-header.eml"}},
    };
    // Each hit is mapped back to its file through folder_path, which holds the file name given at
    // import.
    sql::Connection db = database::get_db();
    for (const auto& c : cases) {
        Strings found;
        for (const auto& result : search_emails(c.query, c.fields, c.filters)) {
            found.push_back(db.query_one("SELECT folder_path FROM emails WHERE id = ?", result.id)
                                ->text("folder_path"));
        }
        EXPECT_EQ(found, c.expected) << c.query;
    }

    // The attachment name stands in for a missing body only when it holds the query as typed.
    EXPECT_EQ(search_emails("Eelanalüüsi", {}).at(0).snippet, "Dateinamen: Eelanalüüsi päring.jpg");
    // The folded spelling still finds the message, but the name does not hold the query as typed,
    // so the placeholder stands in.
    EXPECT_EQ(search_emails("eelanaluusi", {}).at(0).snippet, "Kein Vorschautext verfuegbar.");
}

// --- German mail: other spellings, compound words, pages --------------------------------------

// Messages as a German archive holds them, stored as an import stores them.
class GermanSearchTest : public ::testing::Test {
  protected:
    struct Fixture {
        const char* sender;
        const char* subject;
        const char* body;
        const char* date;
    };
    // One sender is an RFC 2047 encoded word. Subjects and bodies mix both spellings. The dates
    // run one day apart in fixture order, which fixes "newest first" below.
    static constexpr Fixture FIXTURES[] = {
        {"=?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>", "Umzug in die Hauptstraße",
         "Die neue Adresse: Hauptstraße 5, 50667 Köln. Viele Grüße, Jürgen",
         "Mon, 04 Mar 2024 10:00:00 +0100"},
        {"Anna Schmidt <anna@example.de>", "Neue Adresse Hauptstrasse",
         "Wir wohnen jetzt in der Hauptstrasse 7 in Muenchen. Freundliche Gruesse",
         "Tue, 05 Mar 2024 10:00:00 +0100"},
        {"Stadtwerke <info@stadtwerke.example>", "Ihre Stromrechnung für Mai",
         "Ihre Stromrechnung ist da. Der Betrag wird abgebucht.",
         "Wed, 06 Mar 2024 10:00:00 +0100"},
        {"Buchhaltung <bh@example.de>", "Rechnung 2024", "Anbei die Rechnung.",
         "Thu, 07 Mar 2024 10:00:00 +0100"},
        {"Peter Weiß <pw@example.de>", "Termin in München",
         "Treffen am Marienplatz, Ärger vermeiden.", "Fri, 08 Mar 2024 10:00:00 +0100"},
        {"Anna Schmidt <anna@example.de>", "Reise nach Koeln", "Der Zug nach Köln fährt um 8 Uhr.",
         "Sat, 09 Mar 2024 10:00:00 +0100"},
        {"Hausverwaltung <hv@example.de>", "Nebenkostenabrechnung 2023",
         "Die Abrechnung der Nebenkosten liegt bei.", "Sun, 10 Mar 2024 10:00:00 +0100"},
        {"Ordnungsamt <oa@example.de>", "Sperrung der Straße", "Die Straße ist ab Montag gesperrt.",
         "Mon, 11 Mar 2024 10:00:00 +0100"},
    };

    // Each test starts from an empty data folder and imports these messages afresh.
    void SetUp() override {
        test::clear_data_dir();
        database::init_db();
        sql::Connection db = database::get_db();
        _ensure_fts_table(db);
        db.execute(
            "INSERT INTO accounts (tenant_id, email, source_type) VALUES (1, 'k@x', 'imap')");
        imap_import::ImportStats stats;
        int uid = 0;
        for (const Fixture& f : FIXTURES) {
            // A minimal UTF-8 message with 8bit transfer encoding, lines ending in CRLF.
            const std::string raw = std::string("From: ") + f.sender +
                                    "\r\nTo: ich@example.de\r\nSubject: " + f.subject +
                                    "\r\nDate: " + f.date +
                                    "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain;"
                                    " charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                                    f.body + "\r\n";
            // The folder argument "INBOX/n" gives each message its own number.
            imap_import::_store_single_email(db, 1, "INBOX/" + std::to_string(++uid), raw, stats);
        }
        ASSERT_EQ(stats.errors, 0);
    }

    static Strings subjects(const std::vector<SearchResult>& results) {
        Strings out;
        for (const auto& r : results) out.push_back(r.subject);
        return out;
    }
};

TEST_F(GermanSearchTest, OtherSpellingsAndCompoundPartsFollowTheExactHits) {
    struct Case {
        const char* query;
        Strings fields;
        Strings expected;  // subjects, best first
    };
    const Case cases[] = {
        // Exact words first (here the substring search, as no word begins with "strasse"),
        // then the other spelling.
        // then compounds that end in either spelling.
        {"strasse",
         {},
         {"Neue Adresse Hauptstrasse", "Sperrung der Straße", "Umzug in die Hauptstraße"}},
        {"Straße",
         {},
         {"Sperrung der Straße", "Umzug in die Hauptstraße", "Neue Adresse Hauptstrasse"}},
        // Compounds after the words that begin so ("Rechnung 2024"), in the order of relevance
        // ("Abrechnung" in the body too).
        {"rechnung",
         {},
         {"Rechnung 2024", "Nebenkostenabrechnung 2023", "Ihre Stromrechnung für Mai"}},
        {"rechnung", {"sender"}, {}},
        {"abrechnung", {}, {"Nebenkostenabrechnung 2023"}},
        {"strom", {}, {"Ihre Stromrechnung für Mai"}},
        {"muenchen", {}, {"Neue Adresse Hauptstrasse", "Termin in München"}},
        {"MÜNCHEN", {}, {"Termin in München", "Neue Adresse Hauptstrasse"}},
        {"gruesse", {}, {"Neue Adresse Hauptstrasse", "Umzug in die Hauptstraße"}},
        {"grüße", {}, {"Umzug in die Hauptstraße", "Neue Adresse Hauptstrasse"}},
        {"koeln", {}, {"Reise nach Koeln", "Umzug in die Hauptstraße"}},
        {"arger", {}, {"Termin in München"}},
        // Field filters: the sender's name in both spellings, only in the chosen field.
        {"mueller", {"sender"}, {"Umzug in die Hauptstraße"}},
        {"Müller", {"sender"}, {"Umzug in die Hauptstraße"}},
        {"weiss", {"sender"}, {"Termin in München"}},
        {"weiss", {"body"}, {}},
        // Several words: each may match in another spelling.
        {"gruesse koeln", {}, {"Umzug in die Hauptstraße"}},
    };
    // Each query is checked on its own, with the default filters.
    for (const auto& c : cases) {
        EXPECT_EQ(subjects(search_emails(c.query, c.fields)), c.expected) << c.query;
    }
}

TEST_F(GermanSearchTest, WidenedHitsGetTheirSnippetAroundTheMatch) {
    // The second hit is "Sperrung der Straße", found only through the other spelling.
    const auto results = search_emails("strasse", {});
    ASSERT_EQ(results.size(), 3u);
    // The preview comes from the body around "Straße", not from its start.
    EXPECT_EQ(results[1].snippet, "Die Straße ist ab Montag gesperrt.");
    const SearchPage page = search_page("strasse", {}, {}, {});
    // The page's forms include the other spelling, so "Straße" is marked for the query "strasse".
    EXPECT_EQ(_highlight(page.results[1].snippet, page.forms),
              "Die <mark>Straße</mark> ist ab Montag gesperrt.");
    const SearchPage compounds = search_page("rechnung", {}, {}, {});
    ASSERT_EQ(compounds.results.size(), 3u);
    // The third hit is the compound, and its part "rechnung" is marked inside "Stromrechnung".
    EXPECT_EQ(_highlight(compounds.results[2].snippet, compounds.forms),
              "Ihre Strom<mark>rechnung</mark> ist da. Der Betrag wird abgebucht.");
}

TEST_F(GermanSearchTest, PagesAndOrders) {
    // A PageRequest here gives the sort order, the offset and the limit.
    const auto page_subjects = [](std::string_view query, PageRequest request) {
        return subjects(search_page(query, {}, {}, request).results);
    };
    const Strings all = {"Rechnung 2024", "Nebenkostenabrechnung 2023",
                         "Ihre Stromrechnung für Mai"};
    // Offset 0 and limit 2 give the first two of the three best-first hits; offset 2 gives the
    // third.
    EXPECT_EQ(page_subjects("rechnung", {SortOrder::best_first, 0, 2}),
              Strings(all.begin(), all.begin() + 2));
    EXPECT_EQ(page_subjects("rechnung", {SortOrder::best_first, 2, 2}), Strings{all[2]});
    // Newest first follows the fixture dates: 10 March, then 7 March, then 6 March.
    EXPECT_EQ(
        page_subjects("rechnung", {SortOrder::newest_first, 0, 3}),
        (Strings{"Nebenkostenabrechnung 2023", "Rechnung 2024", "Ihre Stromrechnung für Mai"}));
    // Beyond the last match a page is empty, whether the words or the substring search answer.
    for (const auto order : {SortOrder::best_first, SortOrder::newest_first}) {
        EXPECT_EQ(page_subjects("rechnung", {order, 3, 2}), Strings{});
        EXPECT_EQ(page_subjects("strasse", {order, 3, 2}), Strings{});
        // "rech" begins a word of one message only: the substring search never answers it.
        EXPECT_EQ(page_subjects("rech", {order, 0, 2}), Strings{"Rechnung 2024"});
        EXPECT_EQ(page_subjects("rech", {order, 1, 2}), Strings{});
    }
    // One row is shown, three matched in all, and two remain.
    const SearchPage counted = search_page("rechnung", {}, {}, {SortOrder::best_first, 0, 1});
    EXPECT_EQ(counted.total, 3);
    EXPECT_TRUE(counted.has_more);
    EXPECT_FALSE(counted.more_than_total);
    // The exact words fill the first page; the count still takes in the other spellings.
    const SearchPage filled = search_page("Straße", {}, {}, {SortOrder::best_first, 0, 1});
    EXPECT_EQ(subjects(filled.results), Strings{"Sperrung der Straße"});
    EXPECT_EQ(filled.total, 3);
    EXPECT_EQ(page_subjects("Straße", {SortOrder::best_first, 1, 2}),
              (Strings{"Umzug in die Hauptstraße", "Neue Adresse Hauptstrasse"}));
}

TEST_F(GermanSearchTest, AWordWhoseWritingWasRolledBackIsWrittenByTheNextMessage) {
    sql::Connection db = database::get_db();
    // Remembers which words it has written on this connection.
    IndexWords words(db);
    // Lists up to ten stored words ending in "kugel".
    const auto kept = [&] { return _words_ending_with(db, "kugel", 10); };
    {
        sql::Transaction transaction(db);
        {
            sql::Savepoint message(db, "message");
            words.add({"Eine Schneekugel"});
        }  // not released: rolled back
        EXPECT_EQ(kept(), Strings{});
        // The rollback must make the object forget the word. Otherwise this write would be skipped
        // and the commit would keep nothing.
        words.add({"Noch eine Schneekugel"});
        transaction.commit();
    }
    EXPECT_EQ(kept(), Strings{"schneekugel"});
    {
        sql::Transaction transaction(db);
        // The transaction is never committed, so its write is rolled back when it goes out of
        // scope.
        words.add({"Eine Glaskugel"});
    }  // not committed
    // Outside any transaction, both words are written again and kept.
    words.add({"Die Glaskugel", "Die Schneekugel"});
    EXPECT_EQ(kept(), (Strings{"schneekugel", "glaskugel"}));
}

// The batches of one run write on connections of their own and share the run's written words:
// a word written once is not written again, unless the batch that wrote it rolled back or the
// index rebuild created the word table anew in the meantime.
TEST_F(GermanSearchTest, ARunsWrittenWordsAreSharedByItsBatchesUntilARollbackOrARebuild) {
    // Shared by every batch below, each on its own connection.
    WrittenWords run;
    // A batch is one connection and one transaction; commit = false rolls the batch back.
    const auto batch = [&](std::string_view text, bool commit = true) {
        sql::Connection db = database::get_db();
        sql::Transaction transaction(db);
        IndexWords(db, run).add({text});
        if (commit) transaction.commit();
    };
    const auto kept = [] {
        sql::Connection db = database::get_db();
        return _words_ending_with(db, "kugel", 10);
    };
    const auto forget_in_table = [] {
        // Removes the stored word behind the run's back, so a second write would become visible.
        database::get_db().exec("DELETE FROM search_words_reversed WHERE word LIKE 'legu%'");
    };

    batch("Eine Schneekugel");
    forget_in_table();
    batch("Noch eine Schneekugel");
    // The run remembers the word, so the second batch never writes it, and the table stays empty.
    EXPECT_EQ(kept(), Strings{}) << "a written word is written once per run";

    batch("Eine Glaskugel", /*commit=*/false);
    // The rolled-back batch must not count as having written the word, so this batch writes it.
    batch("Die Glaskugel");
    EXPECT_EQ(kept(), Strings{"glaskugel"});

    {
        sql::Connection db = database::get_db();
        sql::Transaction transaction(db);
        // Rebuilds the word table empty, so the run's memory no longer matches the table.
        _empty_search_index(db);
        transaction.commit();
    }
    batch("Die Glaskugel");
    // After the rebuild the word is written again, even though the run had written it before.
    EXPECT_EQ(kept(), Strings{"glaskugel"});
}

TEST_F(GermanSearchTest, AnArchiveIndexedBeforeKeepingWordsGetsThemFromItsIndex) {
    {
        sql::Connection db = database::get_db();
        // Looks like an archive indexed before the word table existed.
        db.exec("DROP TABLE search_words_reversed");
    }
    // Compound hits still come back without the word table.
    EXPECT_EQ(
        subjects(search_emails("rechnung", {"subject"})),
        (Strings{"Rechnung 2024", "Nebenkostenabrechnung 2023", "Ihre Stromrechnung für Mai"}));
    sql::Connection db = database::get_db();
    // The words come from the search index instead of the dropped table.
    EXPECT_EQ(_words_ending_with(db, "strasse", 10), Strings{"hauptstrasse"});
    EXPECT_EQ(_words_ending_with(db, "rechnung", 10),
              (Strings{"abrechnung", "nebenkostenabrechnung", "stromrechnung"}));
}

}  // namespace
}  // namespace bh::search
