// The IMAP import: a real Dovecot seeded with the real-world test messages in several folders,
// and the scripted server for the replies Dovecot will not give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <streambuf>

#include "app/services/connection.hpp"
#include "app/services/imap_import.hpp"
#include "app/services/mailbox_tools.hpp"
#include "platform/fs.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap.hpp"
#include "unit/archive_fixture.hpp"

namespace bh::imap_import {
namespace {

using namespace std::chrono_literals;
using test::DovecotServer;
using test::FakeImapScript;
using test::FakeImapServer;
using test::FakeRule;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The connection test's verdicts, which a backup gives too.
const std::string LOGIN_FAILED =
    "Die Anmeldung hat noch nicht geklappt. Bitte prüfen Sie Benutzername und Passwort noch "
    "einmal.";
// Prefix of the verdict when the server gave a reason; the server's text follows it.
const std::string LOGIN_HINT = "Die Anmeldung hat noch nicht geklappt. Hinweis vom Server: ";
const std::string VERDICT_REFUSED =
    "Die Verbindung wurde abgelehnt. Bitte prüfen Sie Server-Adresse und Port.";
const std::string VERDICT_NOT_FOUND =
    "Der Server wurde nicht gefunden. Bitte prüfen Sie die Adresse und Ihre Internetverbindung.";
const std::string VERDICT_NO_ANSWER =
    "Der Server antwortet gerade nicht. Bitte versuchen Sie es in einem Moment noch einmal.";

// The message an import raises when the folder list cannot be read at all.
const std::string LIST_FAILED =
    "Die Ordnerliste des Postfachs konnte nicht gelesen werden. Bitte versuchen Sie es später "
    "noch einmal.";

// Timeout for the scripted server, so the silent cases end after 300 ms.
constexpr auto SHORT = 300ms;

// IMAP delivers CRLF line ends; most corpus files have LF.
std::string with_crlf(std::string_view text) {
    std::string out;
    // Reserves five per cent more for the inserted CRs, e.g. 2100 bytes for a 2000-byte text; +=
    // still grows the string beyond that.
    out.reserve(text.size() + text.size() / 20);
    for (size_t i = 0; i < text.size(); ++i) {
        // A CR goes in only before an LF that lacks one, so text already in CR LF is left as it
        // is.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// What the server sends for a stored message: a literal cannot carry NUL, so Dovecot sends the
// byte 0x80 in its place.
std::string as_delivered(std::string bytes) {
    std::replace(bytes.begin(), bytes.end(), '\0', '\x80');
    return bytes;
}

// The id makes each Message-ID distinct and the subject names the message, which the database
// triggers and queries below match on; the Date header is the same for every message.
std::string small_message(const std::string& id, const std::string& subject) {
    return "Message-ID: <" + id + "@example.org>\r\nFrom: Test <test@example.org>\r\n" +
           "Date: Mon, 4 Mar 2024 10:00:00 +0100\r\nSubject: " + subject + "\r\n\r\n" +
           "Text von " + subject + "\r\n";
}

// Midnight UTC of the given day; callers add hours or minutes to it.
std::chrono::sys_days day(int y, unsigned m, unsigned d) {
    return std::chrono::sys_days(std::chrono::year(y) / m / d);
}

// Every progress event of one import.
struct Events {
    // ordered_json keeps keys in insertion order, which the key-order checks depend on.
    std::vector<nlohmann::ordered_json> all;

    ProgressCallback callback() {
        // Captures this, so the Events must outlive the import that calls the callback.
        return [this](const jobs::Progress& event) {
            all.push_back(
                {{"stats", to_json(event.stats)}, {"current", jobs::to_json(event.current)}});
        };
    }
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        // The phase of each event, in the order reported.
        for (const auto& e : all) out.push_back(e["current"]["phase"]);
        return out;
    }
};

// Keys in the order the object holds them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Lets a test act when a given text reaches standard error, at the moment it is written.
class StderrWatch : public std::streambuf {
  public:
    // Installs itself as the buffer of std::cerr at once and restores the old one on destruction,
    // so its lifetime bounds the capture. With no put area set, every write arrives through
    // overflow or xsputn.
    StderrWatch(std::string needle, std::function<void()> action)
        : needle_(std::move(needle)), action_(std::move(action)), old_(std::cerr.rdbuf(this)) {}
    ~StderrWatch() override { std::cerr.rdbuf(old_); }
    std::string text() const { return text_; }

  protected:
    // Single characters arrive here; returning c reports success to the stream.
    int overflow(int c) override {
        if (c != EOF) append(std::string(1, static_cast<char>(c)));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        append(std::string(s, static_cast<size_t>(n)));
        return n;
    }

  private:
    void append(const std::string& piece) {
        text_ += piece;
        // The action runs at most once, synchronously, inside the write that completes the needle,
        // so it acts while the code under test is still logging. An empty needle matches at the
        // first write.
        if (!fired_ && text_.find(needle_) != std::string::npos) {
            fired_ = true;
            action_();
        }
    }
    std::string needle_;
    std::function<void()> action_;
    std::streambuf* old_;
    std::string text_;
    bool fired_ = false;
};

// ---- Pure helpers -------------------------------------------------------------------------------

std::vector<imap::ListEntry> list_reply(const std::vector<std::string>& wires) {
    imap::Responses responses;
    for (const auto& w : wires) responses.push_back(imap::parse_response(w));
    return imap::list_entries_of(responses);
}

TEST(ParseFolders, KeepsServerNamesAndSkipsSystemFolders) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> folders;
    };
    const std::vector<Case> cases = {
        {"quoted and bare names",
         {"* LIST (\\HasNoChildren) \"/\" \"INBOX\"", "* LIST () \"/\" Archiv",
          "* LIST () NIL \"Alte Post\""},
         {"INBOX", "Archiv", "Alte Post"}},
        {"system flags in any case",
         {"* LIST (\\JUNK) \"/\" Spam", "* LIST (\\HasNoChildren \\trash) \"/\" Papierkorb",
          "* LIST (\\Drafts) \"/\" \"Entw&APw-rfe\"", "* LIST (\\Sent) \"/\" Gesendet"},
         {"Gesendet"}},
        {"modified UTF-7 stays encoded, \\Noselect parents stay listed",
         {"* LIST (\\Noselect \\HasChildren) \"/\" Projekte",
          "* LIST () \"/\" \"Projekte/Gr&APwA3w-e\""},
         {"Projekte", "Projekte/Gr&APwA3w-e"}},
        {"a name sent as a literal",
         {"* LIST () \"/\" {9}\r\nAlte Post", "* LIST (\\Trash) \"/\" {4}\r\nMüll"},
         {"Alte Post"}},
        {"a literal name takes the escaped form of a quoted one",
         {"* LIST () \"/\" {14}\r\nSag \"\"\"\"\"Hallo", "* LIST () \"/\" {10}\r\nBack\\slash"},
         {"Sag \\\"\\\"\\\"\\\"\\\"Hallo", "Back\\\\slash"}},
        {"a bracket belongs to a bare name", {"* LIST () \"/\" Archiv[alt"}, {"Archiv[alt"}},
        {"an escaped quote stays part of the name",
         {"* LIST () \"/\" \"Sag \\\"Hallo\\\"\""},
         {"Sag \\\"Hallo\\\""}},
        {"no usable name gives INBOX", {"* LIST (\\Noselect) \"/\" \"\""}, {"INBOX"}},
        {"an empty reply gives INBOX", {}, {"INBOX"}},
    };
    // \Junk, \Trash and \Drafts in any letter case drop a folder, \Sent does not; names stay as
    // listed; a literal name gets a backslash before each quote or backslash, as a quoted name
    // would have; an empty result becomes INBOX alone.
    for (const auto& c : cases) EXPECT_EQ(_parse_folders(list_reply(c.lines)), c.folders) << c.name;
}

TEST(ImapDateStr, DayMonthYear) {
    // Day padded to two digits, English month abbreviation, four-digit year: 5 Mar 2024 gives
    // "05-Mar-2024".
    EXPECT_EQ(_imap_date_str(2024y / 3 / 5), "05-Mar-2024");
    EXPECT_EQ(_imap_date_str(1999y / 12 / 31), "31-Dec-1999");
    EXPECT_EQ(_MONTHS_EN[0], "Jan");
}

// ---- A fresh archive with one account -----------------------------------------------------------

class ImportTest : public test::ArchiveTest {
  protected:
    // NULL until an import finishes; the fixture's account row is expected to exist, since
    // query_one's result is dereferenced.
    std::optional<std::string> last_sync() {
        return db->query_one("SELECT last_sync FROM accounts WHERE id = ?", account_id)
            ->optional_text("last_sync");
    }
    std::int64_t rows() { return count("SELECT count(*) AS n FROM emails"); }
};

void expect_stats(const ImportStats& s, std::int64_t imported, std::int64_t skipped,
                  std::int64_t errors, std::int64_t total) {
    EXPECT_EQ(s.imported, imported);
    EXPECT_EQ(s.skipped, skipped);
    EXPECT_EQ(s.errors, errors);
    EXPECT_EQ(s.total, total);
}

// ---- Dovecot ------------------------------------------------------------------------------------

const test::MailUser ALICE{"alice", "secret"};

// One Dovecot per test suite, seeded by the suite; a fresh archive per test.
class DovecotImportTest : public ImportTest {
  protected:
    // Each derived suite creates dovecot_ in its own SetUpTestSuite; the pointer is static and
    // shared, so it is released after each suite before the next sets it again.
    static void TearDownTestSuite() { dovecot_.reset(); }

    // keep_on_server is true; events, cancel and cutoff are optional.
    ImportStats import(Events* events = nullptr, const Event* cancel = nullptr,
                       std::optional<std::chrono::year_month_day> cutoff = std::nullopt) {
        return import_account(account_id, "Archiv", "archiv@example.org", dovecot_->host(),
                              dovecot_->port(), ALICE.name, ALICE.password, true,
                              events ? events->callback() : ProgressCallback{}, cancel, cutoff);
    }

    static std::unique_ptr<DovecotServer> dovecot_;
};

std::unique_ptr<DovecotServer> DovecotImportTest::dovecot_;

// The real-world messages in folders with a space, umlauts and a \Noselect parent, and a few
// messages of their own in the system folders that are never archived. Received one a day from
// 1 Jan 2020, noon.
class CorpusImportTest : public DovecotImportTest {
  protected:
    struct Seeded {
        std::string folder;  // as the server lists it
        std::string bytes;   // as the server delivers it
    };

    static void SetUpTestSuite() {
        dovecot_ = std::make_unique<DovecotServer>(std::vector<test::MailUser>{ALICE});
        for (const auto& [mailbox, listed] : FOLDERS)
            if (mailbox != "INBOX") dovecot_->create_mailbox(ALICE.name, mailbox);

        seeded_ = std::make_unique<std::vector<Seeded>>();
        // The first message arrives 1 Jan 2020 at noon, each later one a day after the one before,
        // across all folders.
        auto received = day(2020, 1, 1) + 12h;
        // In date order: Dovecot numbers new maildir files by their time.
        auto save = [&](const std::string& mailbox, const std::string& bytes) {
            dovecot_->save(ALICE.name, mailbox, bytes, received);
            received += 24h;
        };
        const auto corpus = test::corpus_messages();
        for (size_t i = 0; i < corpus.size(); ++i) {
            // A hundred messages per folder in list order, the last folder taking the rest:
            // messages 0 to 99 go to INBOX, 250 to "Grüße", and 450 is clamped to "Projekte/Kunden
            // Ä".
            const auto& [mailbox, listed] = FOLDERS[std::min<size_t>(i / 100, FOLDERS.size() - 1)];
            const auto bytes = with_crlf(fs::read_file(corpus[i]));
            save(mailbox, bytes);
            // Kept as the server delivers it, NUL replaced, so it compares equal to raw_eml.
            seeded_->push_back({listed, as_delivered(bytes)});
        }
        // Saved after the corpus, so they are received later; these system folders exist on the
        // server without create_mailbox.
        for (const char* system : {"Trash", "Junk", "Drafts"})
            for (int i = 0; i < 3; ++i)
                save(system, small_message(system + std::to_string(i), system));
    }
    static void TearDownTestSuite() {
        DovecotImportTest::TearDownTestSuite();
        seeded_.reset();
    }

    // The flags of every message in every folder.
    static std::map<std::string, std::vector<std::string>> server_state() {
        std::map<std::string, std::vector<std::string>> state;
        for (const auto& [mailbox, listed] : FOLDERS)
            state[mailbox] = dovecot_->flags(ALICE.name, mailbox);
        for (const char* mailbox : {"Trash", "Junk", "Drafts", "Sent"})
            state[mailbox] = dovecot_->flags(ALICE.name, mailbox);
        return state;
    }

    // Mailbox to create (UTF-8, "/" separates) and its name as the server lists it.
    static inline const std::vector<std::pair<std::string, std::string>> FOLDERS = {
        {"INBOX", "INBOX"},
        {"Alte Post", "Alte Post"},
        {"Grüße", "Gr&APwA3w-e"},
        {"Projekte/Kunden Ä", "Projekte/Kunden &AMQ-"},  // "Projekte" becomes \Noselect
    };
    // Static like dovecot_, and released in TearDownTestSuite.
    static std::unique_ptr<std::vector<Seeded>> seeded_;
};

std::unique_ptr<std::vector<CorpusImportTest::Seeded>> CorpusImportTest::seeded_;

TEST_F(CorpusImportTest, CopiesEveryArchivableFolderByteExactAndReadOnly) {
    const auto before = server_state();
    Events events;
    const auto stats = import(&events);

    // Every seeded message is archived with the bytes the server delivers, in its folder as the
    // server names it; messages that repeat one already archived count as skipped.
    std::multimap<std::string, std::string> archived;
    // Keyed by the archived bytes; a seeded message counts as found when a row with its bytes sits
    // in its listed folder.
    for (const auto& row : db->query("SELECT folder_original, folder_path, raw_eml FROM emails")) {
        // With these names the path and the original name are the same.
        EXPECT_EQ(row.text("folder_original"), row.text("folder_path"));
        archived.emplace(row.text("raw_eml"), row.text("folder_original"));
    }
    size_t found = 0;
    for (const auto& s : *seeded_) {
        auto [first, last] = archived.equal_range(s.bytes);
        found += std::any_of(first, last, [&](const auto& a) { return a.second == s.folder; });
    }
    const auto seeded = static_cast<std::int64_t>(seeded_->size());
    // total counts every seeded message; the nine system-folder messages are not among them.
    EXPECT_EQ(stats.total, seeded);
    EXPECT_EQ(stats.errors, 0);
    // imported equals the rows, and each row matches a seeded message in its folder; the rest were
    // skipped as repeats.
    EXPECT_EQ(stats.imported, rows());
    EXPECT_EQ(static_cast<std::int64_t>(found), stats.imported);
    EXPECT_EQ(stats.imported + stats.skipped, seeded);
    EXPECT_EQ(count("SELECT count(*) AS n FROM emails WHERE folder_original IN "
                    "('Trash', 'Junk', 'Drafts')"),
              0);
    EXPECT_TRUE(last_sync().has_value());

    // Nothing on the server changed: no \Seen flag set, no message moved or removed.
    EXPECT_EQ(server_state(), before);

    // The folders in list order: the \Noselect parent is tried and skipped without an event,
    // the empty Sent folder gets no scan event.
    std::vector<std::string> selected;
    // Folders announced by folder_selected events; \Noselect "Projekte" and the system folders get
    // none.
    for (const auto& e : events.all)
        if (e["current"]["phase"] == "folder_selected") selected.push_back(e["current"]["folder"]);
    EXPECT_THAT(selected, Contains("Gr&APwA3w-e"));
    EXPECT_THAT(selected, Contains("Projekte/Kunden &AMQ-"));
    EXPECT_THAT(selected, Contains("Sent"));
    EXPECT_THAT(selected, Not(Contains("Projekte")));
    EXPECT_THAT(selected, Not(Contains("Trash")));
    // The last event carries the final stats.
    EXPECT_EQ(events.all.back()["stats"], to_json(stats));

    // A second run finds every message archived already.
    const auto archived_rows = rows();
    // Every message is now known: all skipped, no row added.
    expect_stats(import(), 0, seeded, 0, seeded);
    EXPECT_EQ(rows(), archived_rows);
}

// 20 Feb 2020 is 50 days after 1 Jan 2020 (31 + 19), so messages 0 to 49 arrived before it; all
// lie within INBOX's first hundred, which is why no other folder has rows. The cutoff goes to the
// server as SEARCH BEFORE on the received date.
TEST_F(CorpusImportTest, ACutoffDateSelectsByTheServersReceivedDate) {
    // The first 50 INBOX messages arrived before 20 Feb 2020. Their Date headers are all older
    // and play no part.
    const auto stats = import(nullptr, nullptr, 2020y / 2 / 20);
    EXPECT_EQ(stats.total, 50);
    EXPECT_EQ(stats.imported + stats.skipped, 50);
    EXPECT_EQ(count("SELECT count(*) AS n FROM emails WHERE folder_original <> 'INBOX'"), 0);
}

// 25 small messages in the INBOX; the empty Sent folder is archivable too.
class SmallMailboxTest : public DovecotImportTest {
  protected:
    // 25 messages one minute apart on 1 Mar 2024, so their order is fixed; Sent stays empty.
    static void SetUpTestSuite() {
        dovecot_ = std::make_unique<DovecotServer>(std::vector<test::MailUser>{ALICE});
        for (int i = 1; i <= 25; ++i)
            dovecot_->save(ALICE.name, "INBOX",
                           small_message("nr" + std::to_string(i), "Nr. " + std::to_string(i)),
                           day(2024, 3, 1) + std::chrono::minutes(i));
    }
};

TEST_F(SmallMailboxTest, ReportsProgressInBatchesOfTen) {
    Events events;
    const auto stats = import(&events);
    expect_stats(stats, 25, 0, 0, 25);

    // The archivable folders are INBOX and the empty Sent; the server picks their order.
    ASSERT_FALSE(events.all.empty());
    // The first event names the account and the folder count before any folder is opened.
    EXPECT_EQ(events.all[0]["current"],
              (nlohmann::ordered_json{{"account_id", account_id},
                                      {"account_label", "Archiv"},
                                      {"account_email", "archiv@example.org"},
                                      {"folder", nullptr},
                                      {"folder_index", 0},
                                      {"folder_count", 2},
                                      {"phase", "account_started"}}));
    std::map<std::string, std::vector<std::string>> phases;
    std::vector<int> done;
    for (const auto& e : events.all) {
        EXPECT_EQ(keys_of(e), (std::vector<std::string>{"stats", "current"}));
        EXPECT_EQ(keys_of(e["stats"]),
                  (std::vector<std::string>{"imported", "skipped", "errors", "total"}));
        const auto& current = e["current"];
        const std::string phase = current["phase"];
        std::vector<std::string> keys = {"account_id", "account_label", "account_email",
                                         "folder",     "folder_index",  "folder_count"};
        // Only scan and fetch events carry the per-folder counts, placed before phase; every
        // event's keys are checked in order.
        if (phase == "folder_scanned" || phase == "fetching_messages") {
            keys.insert(keys.end(), {"folder_total", "folder_done", "folder_new"});
            done.push_back(current["folder_done"]);
        }
        keys.push_back("phase");
        EXPECT_EQ(keys_of(current), keys) << phase;
        // Grouped by folder because the server decides whether INBOX or Sent comes first.
        if (phase != "account_started") phases[current["folder"]].push_back(phase);
    }
    EXPECT_THAT(phases["INBOX"],
                ElementsAre("folder_selected", "folder_scanned", "fetching_messages",
                            "fetching_messages", "fetching_messages"));
    EXPECT_THAT(phases["Sent"], ElementsAre("folder_selected"));  // empty: never scanned
    // folder_done is 0 at the scan and grows by batches of ten: 10, 20, then 25 for the last five.
    EXPECT_THAT(done, ElementsAre(0, 10, 20, 25));
    EXPECT_EQ(events.all.back()["stats"], to_json(stats));
}

TEST_F(SmallMailboxTest, CancelBetweenBatchesKeepsWhatWasCommitted) {
    Event cancel;
    Events events;
    // The recorder is copied in by init-capture; cancel is set at the first fetching_messages
    // event, which follows the commit of the first batch.
    auto callback = [&, record = events.callback()](const jobs::Progress& event) {
        record(event);
        if (event.current.phase == jobs::Phase::fetching_messages) cancel.set();
    };
    const auto stats =
        import_account(account_id, "Archiv", "archiv@example.org", dovecot_->host(),
                       dovecot_->port(), ALICE.name, ALICE.password, true, callback, &cancel);
    // Sent, when the server lists it after INBOX, is not opened any more.
    expect_stats(stats, 10, 0, 0, 25);
    EXPECT_EQ(rows(), 10);
    EXPECT_EQ(events.phases().back(), "fetching_messages");
    EXPECT_TRUE(last_sync().has_value());
}

TEST_F(SmallMailboxTest, CancelInsideABatchCommitsTheMessagesStoredSoFar) {
    // The third message fails to store; its warning sets the cancel event, so the fourth
    // message finds it set.
    db->exec(
        "CREATE TRIGGER fail_third BEFORE INSERT ON emails WHEN (SELECT count(*) FROM emails) = 2 "
        "BEGIN SELECT RAISE(ABORT, 'dritte Mail abgelehnt'); END");
    Event cancel;
    Events events;
    {
        // Scoped so std::cerr gets its old buffer back before the checks after the block.
        StderrWatch watch("dritte Mail abgelehnt", [&] { cancel.set(); });
        const auto stats = import(&events, &cancel);
        // Two stored, the third an error, and the fourth stops the batch; the two stored are
        // committed though the batch never finished.
        expect_stats(stats, 2, 0, 1, 25);
        EXPECT_THAT(watch.text(),
                    HasSubstr("Fehler beim Parsen einer Mail: dritte Mail abgelehnt"));
    }
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(events.phases().back(), "folder_scanned");  // no event for the broken-off batch
    EXPECT_TRUE(last_sync().has_value());
}

TEST_F(SmallMailboxTest, AFailedBatchCommitKeepsNoRowAndCountsTheBatch) {
    // A deferred foreign key that message 21 violates: its batch fails only when it commits.
    db->exec(
        "CREATE TABLE commit_guard (account_id INTEGER REFERENCES accounts (id) DEFERRABLE "
        "INITIALLY DEFERRED);"
        "CREATE TRIGGER break_commit AFTER INSERT ON emails WHEN NEW.subject = 'Nr. 21' "
        "BEGIN INSERT INTO commit_guard VALUES (-1); END");
    ::testing::internal::CaptureStderr();
    // The trigger's row points at account -1, which matches no account; a deferred key is checked
    // only at commit, so the batches 1–10 and 11–20 commit and the batch holding messages 21 to 25
    // fails as a whole.
    const auto stats = import();
    const auto log = ::testing::internal::GetCapturedStderr();
    // The five messages of the last batch count once, as errors: none of them was kept.
    expect_stats(stats, 20, 0, 5, 25);
    EXPECT_THAT(log, HasSubstr("DB-Fehler beim Batch-Commit: FOREIGN KEY constraint failed"));
    EXPECT_EQ(rows(), 20);
    // Message 25 shared the failed commit, so it is gone although its own insert succeeded.
    EXPECT_EQ(count("SELECT count(*) AS n FROM emails WHERE subject = 'Nr. 25'"), 0);
}

// Names a reader easily gets wrong: a "[" that Dovecot sends bare, a quote and a backslash that
// it escapes in a quoted string, and more quotes than it escapes, which come as a literal; and a
// keyword with "[" in EXAMINE's FLAGS.
class OddNamesTest : public DovecotImportTest {
  protected:
    // One message per folder, its subject the name the folder was created under; the keyword
    // "kw[x" on two folders puts a "[" into the FLAGS that EXAMINE reports.
    static void SetUpTestSuite() {
        dovecot_ = std::make_unique<DovecotServer>(std::vector<test::MailUser>{ALICE});
        int n = 0;
        for (const auto& [mailbox, listed] : FOLDERS) {
            if (mailbox != "INBOX") dovecot_->create_mailbox(ALICE.name, mailbox);
            dovecot_->save(ALICE.name, mailbox,
                           small_message("odd" + std::to_string(++n), mailbox));
        }
        for (const char* mailbox : {"INBOX", "Archiv[alt"})
            dovecot_->doveadm(
                {"flags", "add", "-u", ALICE.name, "kw[x", "mailbox", mailbox, "all"});
    }

    // Mailbox to create and its name as the server lists it.
    static inline const std::map<std::string, std::string> FOLDERS = {
        {"INBOX", "INBOX"},
        {"Archiv[alt", "Archiv[alt"},
        {"Zitat \"x\"", "Zitat \\\"x\\\""},
        {"Back\\slash", "Back\\\\slash"},
        {"Sag \"\"\"\"\"Hallo", "Sag \\\"\\\"\\\"\\\"\\\"Hallo"},  // a literal
    };
};

TEST_F(OddNamesTest, EveryFolderArrivesUnderItsListedName) {
    ::testing::internal::CaptureStderr();
    const auto stats = import();
    // No warning at all: every name was read and opened without a logged retry.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    expect_stats(stats, 5, 0, 0, 5);
    EXPECT_THAT(stats.skipped_folders, IsEmpty());
    std::map<std::string, std::string> archived;
    for (const auto& row : db->query("SELECT folder_original, subject FROM emails"))
        archived[row.text("subject")] = row.text("folder_original");
    // Subject to folder equals FOLDERS exactly, so each message landed under its listed name.
    EXPECT_EQ(archived, FOLDERS);
}

// A server of its own: Dovecot slows down the logins that follow a failed one.
// ---- Incremental backups and large messages: each test changes its own server -----------------

class FreshServerImportTest : public ImportTest {
  protected:
    // Message n has the subject "Nr. n", which the triggers below match.
    void save(const std::string& folder, int n) {
        dovecot.save(ALICE.name, folder,
                     small_message("inc" + std::to_string(n), "Nr. " + std::to_string(n)));
    }
    ImportStats import(Events* events = nullptr, bool full_check = false) {
        return import_with({.full_check = full_check}, events);
    }
    ImportStats import_with(const ImportOptions& options, Events* events = nullptr) {
        // Counts the imports run; downloaded() passes it on.
        ++sessions;
        return import_account(account_id, "Archiv", "archiv@example.org", dovecot.host(),
                              dovecot.port(), ALICE.name, ALICE.password, true,
                              events ? events->callback() : ProgressCallback{}, nullptr,
                              std::nullopt, options);
    }
    // Message bodies the server sent since the last call.
    size_t downloaded() {
        // Reports the growth since the last call: std::exchange stores the new total in counted
        // and returns the old one, e.g. 12 now after 8 before gives 4.
        const auto all = dovecot.fetched_bodies(sessions);
        return all - std::exchange(counted, all);
    }
    // Rows in imap_synced_uids: what the import remembers as already fetched.
    std::int64_t remembered() { return count("SELECT count(*) AS n FROM imap_synced_uids"); }

    // A server per test, without special-use folders or quota, so each test can change it freely.
    DovecotServer dovecot{{ALICE}, {.special_use = false, .quota = false}};
    size_t sessions = 0, counted = 0;
};

TEST_F(FreshServerImportTest, ALaterBackupFetchesOnlyWhatIsNew) {
    dovecot.create_mailbox(ALICE.name, "Alte Post");
    for (int n = 1; n <= 5; ++n) save("INBOX", n);
    for (int n = 6; n <= 8; ++n) save("Alte Post", n);
    expect_stats(import(), 8, 0, 0, 8);
    EXPECT_EQ(downloaded(), 8u);

    save("INBOX", 9), save("INBOX", 10), save("INBOX", 11), save("Alte Post", 12);
    Events events;
    // The eight known messages are skipped without download; only the four new ones are fetched.
    expect_stats(import(&events), 4, 8, 0, 12);
    EXPECT_EQ(downloaded(), 4u);
    EXPECT_EQ(rows(), 12);
    for (const auto& e : events.all) {
        if (e["current"]["phase"] != "folder_scanned") continue;
        // At the scan folder_done already counts the messages known from before: INBOX 5 of 8 with
        // 3 new, Alte Post 3 of 4 with 1 new.
        const bool inbox = e["current"]["folder"] == "INBOX";
        EXPECT_EQ(e["current"]["folder_total"], inbox ? 8 : 4);
        EXPECT_EQ(e["current"]["folder_done"], inbox ? 5 : 3);
        EXPECT_EQ(e["current"]["folder_new"], inbox ? 3 : 1);
    }

    // Nothing new: nothing downloaded, every message counted.
    expect_stats(import(), 0, 12, 0, 12);
    EXPECT_EQ(downloaded(), 0u);

    // A full check reads everything again and finds it archived.
    expect_stats(import(nullptr, /*full_check=*/true), 0, 12, 0, 12);
    EXPECT_EQ(downloaded(), 12u);

    // A folder made anew has a new UIDVALIDITY: its messages are checked again, no duplicate.
    dovecot.doveadm({"mailbox", "delete", "-u", ALICE.name, "Alte Post"});
    dovecot.create_mailbox(ALICE.name, "Alte Post");
    for (int n : {6, 7, 8, 12}) save("Alte Post", n);
    // The four are downloaded but match archived messages, so no row is added; imap_synced_uids
    // still holds 12 rows, their new UIDs in place of the old.
    expect_stats(import(), 0, 12, 0, 12);
    EXPECT_EQ(downloaded(), 4u);
    EXPECT_EQ(rows(), 12);
    EXPECT_EQ(remembered(), 12);

    // A renamed folder is read whole under its new name; the old name is forgotten.
    dovecot.doveadm({"mailbox", "rename", "-u", ALICE.name, "Alte Post", "Archiv 2020"});
    // The renamed folder's four messages are downloaded again and found archived.
    expect_stats(import(), 0, 12, 0, 12);
    EXPECT_EQ(downloaded(), 4u);
    EXPECT_EQ(count("SELECT count(*) AS n FROM imap_synced_uids WHERE folder = 'Alte Post'"), 0);
    EXPECT_EQ(db->query_one("PRAGMA integrity_check")->text("integrity_check"), "ok");

    // The sync state goes with its account.
    db->execute("DELETE FROM accounts WHERE id = ?", account_id);
    EXPECT_EQ(remembered(), 0);
}

TEST_F(FreshServerImportTest, ADeletionThatStoppedHalfWayLeavesEveryMessageToFetchAgain) {
    for (int n = 1; n <= 5; ++n) save("INBOX", n);
    expect_stats(import(), 5, 0, 0, 5);
    // The disk refuses the last step: the account stays, its messages are gone.
    db->exec(
        "CREATE TRIGGER refuse_account_delete BEFORE DELETE ON accounts "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // delete_account removes the mail and the sync state before the account row; the trigger makes
    // that last step fail, so it throws.
    EXPECT_ANY_THROW(database::delete_account(*db, account_id));
    db->exec("DROP TRIGGER refuse_account_delete");
    EXPECT_EQ(rows(), 0);

    // With the sync state gone all five are fetched and stored again.
    expect_stats(import(), 5, 0, 0, 5);
    // Counts both imports, since downloaded() was not called after the first: 5 + 5.
    EXPECT_EQ(downloaded(), 10u);
    EXPECT_EQ(rows(), 5);
}

TEST_F(FreshServerImportTest, AMessageThatFailedIsFetchedAgain) {
    for (int n = 1; n <= 3; ++n) save("INBOX", n);
    db->exec(
        "CREATE TRIGGER refuse_nr2 BEFORE INSERT ON emails WHEN NEW.subject = 'Nr. 2' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // Nr. 2 is downloaded but not stored, so its UID is not remembered.
    expect_stats(import(), 2, 0, 1, 3);
    EXPECT_EQ(downloaded(), 3u);

    db->exec("DROP TRIGGER refuse_nr2");
    // Only the failed message is fetched again; the other two are skipped.
    expect_stats(import(), 1, 2, 0, 3);
    EXPECT_EQ(downloaded(), 1u);
    EXPECT_EQ(rows(), 3);
}

TEST_F(FreshServerImportTest, AMessageAboveTheLimitIsAnErrorAndTheOthersArrive) {
    save("INBOX", 1);
    // Message 2 carries 3u << 20 = 3,145,728 bytes of body, above the 2u << 20 = 2,097,152-byte
    // limit set below.
    dovecot.save(ALICE.name, "INBOX",
                 small_message("gross", "Groß") + std::string(3u << 20, 'x') + "\r\n");
    for (int n = 3; n <= 8; ++n) save("INBOX", n);
    const ImportOptions small_limits{.max_message_bytes = 2u << 20, .fetch_ahead_bytes = 1u << 20};

    // An empty needle fires a no-op action at the first write; the watch serves here only to
    // collect standard error.
    StderrWatch log("", [] {});
    expect_stats(import_with(small_limits), 7, 0, 1, 8);
    EXPECT_THAT(log.text(), HasSubstr("Nachricht 2 in Ordner 'INBOX' übersprungen"));
    // Seven bodies: the large message is never downloaded.
    EXPECT_EQ(downloaded(), 7u);

    // It is not taken for archived: the next backup counts it again, and fetches nothing.
    expect_stats(import_with(small_limits), 0, 7, 1, 8);
    EXPECT_EQ(downloaded(), 0u);
}

// A self-hosted server: STARTTLS on its plain port and a certificate of its own.
TEST_F(ImportTest, BacksUpOverStarttlsWithTheTrustedCertificateAndNoOther) {
    // STARTTLS on the plain port and a self-signed certificate.
    DovecotServer dovecot({ALICE}, {.special_use = false,
                                    .quota = false,
                                    .plain_port = test::PlainPort::starttls,
                                    .self_signed = true});
    dovecot.save(ALICE.name, "INBOX", small_message("st1", "Eins"));
    dovecot.save(ALICE.name, "INBOX", small_message("st2", "Zwei"));
    // Connects to the plain port with the given TLS policy and no progress callback.
    auto backup = [&](const imap::TlsPolicy& tls) {
        return import_account(account_id, "Archiv", "archiv@example.org", dovecot.host(),
                              dovecot.plain_port(), ALICE.name, ALICE.password, true, {}, nullptr,
                              std::nullopt, {.tls = tls});
    };
    // The message of a std::runtime_error, or "no error" when the backup succeeds.
    auto error_of = [&](const imap::TlsPolicy& tls) -> std::string {
        try {
            backup(tls);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    };
    // STARTTLS with an empty pin: the self-signed certificate is refused.
    imap::TlsPolicy tls{imap::Security::starttls, ""};
    EXPECT_THAT(error_of(tls), HasSubstr("eigenes Zertifikat"));

    // The connection test reports the certificate's SHA-256 fingerprint; pinning it lets the
    // backup trust exactly that certificate.
    tls.pinned_sha256 = connection::test_imap(dovecot.host(), dovecot.plain_port(), ALICE.name,
                                              ALICE.password, tls)["certificate"]["sha256"];
    expect_stats(backup(tls), 2, 0, 0, 2);
    EXPECT_NO_THROW(
        get_mailbox_quota(dovecot.host(), dovecot.plain_port(), ALICE.name, ALICE.password, tls));
    // Without the pin the quota query fails as a LoginFailure.
    EXPECT_THROW(get_mailbox_quota(dovecot.host(), dovecot.plain_port(), ALICE.name, ALICE.password,
                                   {imap::Security::starttls, ""}),
                 connection::LoginFailure);

    // A new certificate no longer matches the pin, and the error says the certificate changed.
    dovecot.renew_certificate();
    EXPECT_THAT(error_of(tls), HasSubstr("Das Zertifikat des Servers hat sich geändert"));
    EXPECT_EQ(last_sync().has_value(), true);  // from the one backup that ran
}

TEST_F(ImportTest, AWrongPasswordRaisesTheLoginVerdictAndLeavesTheAccountAlone) {
    DovecotServer dovecot({ALICE});
    Events events;
    try {
        import_account(account_id, "Archiv", "archiv@example.org", dovecot.host(), dovecot.port(),
                       ALICE.name, "falsch", true, events.callback());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The user-facing verdict, with the imap::Error nested as its cause.
        EXPECT_EQ(e.what(), LOGIN_FAILED);
        try {
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause";
        } catch (const imap::Error& cause) {
            EXPECT_THAT(cause.what(), HasSubstr("AUTHENTICATIONFAILED"));
        }
    }
    // Failing at login, the import reports no progress and leaves last_sync unset.
    EXPECT_THAT(events.all, IsEmpty());
    EXPECT_EQ(last_sync(), std::nullopt);
}

// ---- Scripted server ------------------------------------------------------------------------

// "* n FETCH (RFC822 {size}\r\n<bytes>)" for the numbers first..last.
std::vector<std::string> fetch_lines(int first, int last) {
    std::vector<std::string> lines;
    for (int n = first; n <= last; ++n) {
        auto bytes = small_message("fake" + std::to_string(n), "Nachricht " + std::to_string(n));
        lines.push_back("* " + std::to_string(n) + " FETCH (RFC822 {" +
                        std::to_string(bytes.size()) + "}\r\n" + bytes + ")");
    }
    lines.push_back("{tag} OK FETCH completed");
    return lines;
}

// A comma-separated list, e.g. 1 to 3 gives "1,2,3".
std::string numbers(int first, int last) {
    std::string out;
    for (int n = first; n <= last; ++n) out += (out.empty() ? "" : ",") + std::to_string(n);
    return out;
}

// A logged-in session with the given folders and answers.
FakeImapScript mailbox(std::vector<FakeRule> rules) {
    // Every session first asks for CAPABILITY, so this rule goes in front of the test's own.
    std::vector<FakeRule> all = {{"CAPABILITY", {"* CAPABILITY IMAP4rev1", "{tag} OK done"}}};
    all.insert(all.end(), rules.begin(), rules.end());
    return FakeImapScript::answering(std::move(all));
}

const FakeRule LIST_INBOX = {"LIST",
                             {"* LIST (\\HasNoChildren) \"/\" INBOX", "{tag} OK LIST done"}};
// The READ-ONLY code an EXAMINE reply carries.
const FakeRule EXAMINE_OK = {"EXAMINE", {"{tag} OK [READ-ONLY] EXAMINE done"}};

class ScriptedImportTest : public ImportTest {
  protected:
    // Credentials "user" and "pw" and the short timeout; keep_on_server defaults to true.
    ImportStats import(const FakeImapServer& fake, Events* events = nullptr,
                       std::optional<std::chrono::year_month_day> cutoff = std::nullopt,
                       bool keep_on_server = true) {
        return import_account(account_id, "Archiv", "archiv@example.org", "localhost", fake.port(),
                              "user", "pw", keep_on_server,
                              events ? events->callback() : ProgressCallback{}, nullptr, cutoff,
                              {.timeout = SHORT});
    }
};

TEST_F(ScriptedImportTest, SpeaksOnlyTheReadOnlyConversation) {
    auto rules = std::vector<FakeRule>{
        {"LIST",
         {"* LIST (\\HasNoChildren) \"/\" INBOX", "* LIST (\\HasNoChildren \\Trash) \"/\" Trash",
          "{tag} OK LIST done"}},
        EXAMINE_OK,
        {"SEARCH", {"* SEARCH 1 2 3 4 5 6 7 8 9 10 11 12", "{tag} OK done"}},
        {"FETCH " + numbers(1, 10) + " ", fetch_lines(1, 10)},
        {"FETCH " + numbers(11, 12) + " ", fetch_lines(11, 12)},
    };
    // An unsolicited flag update among the messages is passed over.
    rules[3].lines.insert(rules[3].lines.begin() + 2, "* 2 FETCH (FLAGS (\\Seen))");
    FakeImapServer fake(mailbox(rules));
    // Not keeping mail on the server changes nothing either.
    const auto stats = import(fake, nullptr, 2024y / 3 / 5, /*keep_on_server=*/false);
    expect_stats(stats, 12, 0, 0, 12);
    // The whole exchange: LOGIN, LIST, EXAMINE and never SELECT, the cutoff as SEARCH BEFORE, a
    // scan of UIDs and sizes, then RFC822 in batches of ten, and LOGOUT; no command stores flags
    // or expunges, and Trash is never opened.
    EXPECT_THAT(
        fake.commands(),
        ElementsAre("CAPABILITY", "LOGIN \"user\" \"pw\"", "LIST \"\" *", "EXAMINE \"INBOX\"",
                    "SEARCH BEFORE 05-Mar-2024", "FETCH 1:12 (UID RFC822.SIZE)",
                    "FETCH " + numbers(1, 10) + " RFC822", "FETCH 11,12 RFC822", "LOGOUT"));
}

TEST_F(ScriptedImportTest, ListAnsweredNoImportsOnlyTheInbox) {
    FakeImapServer fake(mailbox({{"LIST", {"{tag} NO LIST not allowed"}},
                                 EXAMINE_OK,
                                 {"SEARCH", {"* SEARCH", "{tag} OK done"}}}));
    Events events;
    import(fake, &events);
    // A refused LIST falls back to INBOX alone.
    EXPECT_THAT(fake.commands(), Contains("EXAMINE \"INBOX\""));
    EXPECT_EQ(events.all[0]["current"]["folder_count"], 1);
    // An empty folder is selected but never scanned.
    EXPECT_THAT(events.phases(), ElementsAre("account_started", "folder_selected"));
    EXPECT_TRUE(last_sync().has_value());
}

TEST_F(ScriptedImportTest, AQuotedNameAnsweredBadIsTriedOnceBare) {
    FakeImapServer fake(mailbox({{"LIST", {"* LIST () \"/\" \"Alte Post\"", "{tag} OK done"}},
                                 {"EXAMINE \"", {"{tag} BAD Error in IMAP command"}},
                                 EXAMINE_OK,
                                 {"SEARCH", {"* SEARCH 1", "{tag} OK done"}},
                                 {"FETCH 1 ", fetch_lines(1, 1)}}));
    const auto stats = import(fake);
    expect_stats(stats, 1, 0, 0, 1);
    // The quoted form refused with BAD is retried once without quotes, and the mail is stored
    // under the listed name.
    EXPECT_THAT(fake.commands(),
                ::testing::IsSupersetOf({"EXAMINE \"Alte Post\"", "EXAMINE Alte Post"}));
    EXPECT_EQ(db->query_one("SELECT folder_original FROM emails")->text("folder_original"),
              "Alte Post");
}

TEST_F(ScriptedImportTest, AFolderTheServerCallsMalformedIsSkippedVisibly) {
    // A literal name goes back escaped; a name refused as malformed in both forms is skipped
    // with a warning and named in the result, and the next folder is copied.
    FakeImapServer fake(mailbox(
        {{"LIST",
          {"* LIST () \"/\" Kaputt", "* LIST () \"/\" {9}\r\nZitat \"x\"", "{tag} OK done"}},
         {"EXAMINE \"Kaputt\"", {"{tag} BAD Missing '\"'"}},
         {"EXAMINE Kaputt", {"{tag} BAD Invalid characters"}},
         EXAMINE_OK,
         {"SEARCH", {"* SEARCH 1", "{tag} OK done"}},
         {"FETCH 1 ", fetch_lines(1, 1)}}));
    ::testing::internal::CaptureStderr();
    const auto stats = import(fake);
    const auto log = ::testing::internal::GetCapturedStderr();
    expect_stats(stats, 1, 0, 0, 1);
    EXPECT_THAT(stats.skipped_folders, ElementsAre("Kaputt"));
    EXPECT_THAT(log, HasSubstr("Ordner 'Kaputt' übersprungen: "));
    EXPECT_THAT(log, HasSubstr("Invalid characters"));
    // The literal name is sent back as a quoted string with its quotes escaped.
    EXPECT_THAT(fake.commands(), Contains("EXAMINE \"Zitat \\\"x\\\"\""));
    EXPECT_EQ(db->query_one("SELECT folder_original FROM emails")->text("folder_original"),
              "Zitat \\\"x\\\"");
}

TEST_F(ScriptedImportTest, ASearchAnsweredNoEndsOnlyThatFolderQuietly) {
    // The one SEARCH rule refuses the searches of both folders; each folder ends without a warning
    // or a skipped-folder entry, and the import still finishes.
    FakeImapServer fake(
        mailbox({{"LIST", {"* LIST () \"/\" Gesperrt", "* LIST () \"/\" INBOX", "{tag} OK done"}},
                 {"EXAMINE \"Gesperrt\"", {"{tag} OK [READ-ONLY] done"}},
                 {"SEARCH", {"{tag} NO Search not allowed"}},
                 EXAMINE_OK}));
    ::testing::internal::CaptureStderr();
    Events events;
    const auto stats = import(fake, &events);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    expect_stats(stats, 0, 0, 0, 0);
    EXPECT_THAT(stats.skipped_folders, IsEmpty());
    EXPECT_THAT(events.phases(),
                ElementsAre("account_started", "folder_selected", "folder_selected"));
    EXPECT_THAT(fake.commands(), Contains("EXAMINE \"INBOX\""));
    EXPECT_TRUE(last_sync().has_value());
}

TEST_F(ScriptedImportTest, AListBrokenByAProtocolErrorEndsTheImportWithAGermanMessage) {
    // The LIST line lacks its closing parenthesis; this protocol error ends the import, unlike a
    // LIST answered NO, which falls back to INBOX.
    FakeImapServer fake(
        mailbox({{"LIST", {"* LIST (\\HasNoChildren \"/\" INBOX", "{tag} OK done"}}}));
    Events events;
    try {
        import(fake, &events);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), LIST_FAILED);
        try {
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause";
        } catch (const imap::Error& cause) {
            EXPECT_EQ(cause.kind(), imap::ErrorKind::protocol);
        }
    }
    EXPECT_THAT(events.all, IsEmpty());
    EXPECT_THAT(fake.commands(), Not(Contains(::testing::StartsWith("EXAMINE"))));
    EXPECT_EQ(last_sync(), std::nullopt);
}

TEST_F(ScriptedImportTest, AFetchAnsweredNoCountsItsBatchAsErrors) {
    FakeImapServer fake(mailbox({LIST_INBOX,
                                 EXAMINE_OK,
                                 {"SEARCH", {"* SEARCH 1 2 3 4 5 6 7 8 9 10 11", "{tag} OK done"}},
                                 {"FETCH " + numbers(1, 10) + " ", {"{tag} NO Message gone"}},
                                 {"FETCH 11 ", fetch_lines(11, 11)}}));
    Events events;
    const auto stats = import(fake, &events);
    // The refused batch counts its ten messages as errors; the next batch of one is fetched
    // normally.
    expect_stats(stats, 1, 0, 10, 11);
    // No event for the refused batch.
    EXPECT_EQ(events.all.back()["current"]["folder_done"], 11);
    // account_started, folder_selected, folder_scanned and one fetching_messages for the second
    // batch.
    EXPECT_EQ(events.phases().size(), 4u);
}

TEST_F(ScriptedImportTest, AScanRefusedPartWayStillSkipsTheArchivedMessagesItNamed) {
    // An earlier backup holds UIDs 11 and 12; the server describes them and then refuses the
    // rest of the scan.
    for (int uid : {11, 12}) {
        // Stored under UIDVALIDITY 7, the value the scripted EXAMINE reports, so they count as
        // known.
        db->execute(
            "INSERT INTO imap_synced_uids (account_id, folder, uidvalidity, uid) "
            "VALUES (?, 'INBOX', 7, ?)",
            account_id, uid);
    }
    FakeImapServer fake(mailbox(
        {LIST_INBOX,
         {"EXAMINE", {"* OK [UIDVALIDITY 7] UIDs valid", "{tag} OK [READ-ONLY] EXAMINE done"}},
         {"SEARCH", {"* SEARCH 1 2 3", "{tag} OK done"}},
         {"FETCH 1:3 (UID RFC822.SIZE)",
          {"* 1 FETCH (UID 11 RFC822.SIZE 300)", "* 2 FETCH (UID 12 RFC822.SIZE 300)",
           "{tag} NO Some messages could not be read"}},
         {"FETCH 3 ", fetch_lines(3, 3)}}));
    // Messages 1 and 2 carry the remembered UIDs and are skipped; message 3, which the scan never
    // described, is still fetched.
    expect_stats(import(fake), 1, 2, 0, 3);
    EXPECT_THAT(fake.commands(), Contains("FETCH 3 RFC822"));
}

TEST_F(ScriptedImportTest, AFolderThatCannotBeOpenedIsSkippedQuietly) {
    FakeImapServer fake(mailbox(
        {{"LIST", {"* LIST (\\Noselect) \"/\" Projekte", "* LIST () \"/\" INBOX", "{tag} OK done"}},
         {"EXAMINE \"Projekte\"", {"{tag} NO Mailbox isn't selectable"}},
         EXAMINE_OK,
         {"SEARCH", {"* SEARCH 1", "{tag} OK done"}},
         {"FETCH 1 ", fetch_lines(1, 1)}}));
    ::testing::internal::CaptureStderr();
    Events events;
    const auto stats = import(fake, &events);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // a debug line only
    expect_stats(stats, 1, 0, 0, 1);
    // The \Noselect folder gets no event but still takes index 1, so INBOX is folder 2.
    EXPECT_EQ(events.all[1]["current"]["folder"], "INBOX");
    EXPECT_EQ(events.all[1]["current"]["folder_index"], 2);
}

TEST_F(ScriptedImportTest, ABrokenConnectionSkipsEveryFolderLeftAndStillEndsNormally) {
    struct Case {
        const char* name;
        FakeRule fetch;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"server falls silent", {"FETCH", {}}, "timed out"},
        {"server hangs up",
         {"FETCH", {"* BYE Server shutting down"}, true},
         "Server shutting down"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the check below sees this run's value.
        db->execute("UPDATE accounts SET last_sync = NULL");
        FakeImapServer fake(
            mailbox({{"LIST", {"* LIST () \"/\" INBOX", "* LIST () \"/\" Archiv", "{tag} OK done"}},
                     EXAMINE_OK,
                     {"SEARCH", {"* SEARCH 1 2", "{tag} OK done"}},
                     c.fetch}));
        ::testing::internal::CaptureStderr();
        const auto stats = import(fake);
        const auto log = ::testing::internal::GetCapturedStderr();
        // total is 2 from INBOX's search; nothing is imported and nothing counted as an error.
        expect_stats(stats, 0, 0, 0, 2);
        EXPECT_THAT(log, HasSubstr("Ordner 'INBOX' übersprungen: ")) << c.name;
        EXPECT_THAT(log, HasSubstr(c.warning)) << c.name;
        // Once the connection is broken, the folders left are skipped with a warning of their own.
        EXPECT_THAT(log, HasSubstr("Ordner 'Archiv' übersprungen: ")) << c.name;
        EXPECT_TRUE(last_sync().has_value()) << c.name;
        // A broken connection is not ended with LOGOUT.
        EXPECT_THAT(fake.commands(), Not(Contains("LOGOUT"))) << c.name;
    }
}

// A backup that cannot log in says why, in the words of the connection test: a refused
// connection is no wrong password.
TEST_F(ScriptedImportTest, AFailureBeforeTheLoginSaysWhy) {
    FakeImapServer starting(FakeImapScript::greeting_with("* NO Server starting up"));
    // No rules: CAPABILITY gets no answer.
    FakeImapServer no_capability(FakeImapScript{});
    FakeImapServer wrong_password(
        mailbox({{"LOGIN", {"{tag} NO [AUTHENTICATIONFAILED] Authentication failed."}}}));
    FakeImapServer locked(mailbox({{"LOGIN", {"{tag} NO [ALERT] Account locked"}}}));
    FakeImapServer silent(FakeImapScript::greeting_with(""));
    int closed_port = 0;
    {
        FakeImapServer gone(FakeImapScript{});
        closed_port = gone.port();
    }
    struct Case {
        const char* name;
        std::string host;
        int port;
        std::string message;  // the whole message, or its beginning when it ends in "…"
        std::string cause;
        const FakeImapServer* fake;
        bool logout = false;  // the session was opened and still talks: it ends with LOGOUT
    };
    const std::vector<Case> cases = {
        {"greeting not OK", "localhost", starting.port(), LOGIN_HINT + "Server starting up",
         "Server starting up", &starting},
        {"no capability reply", "localhost", no_capability.port(), LOGIN_HINT + "…", "CAPABILITY",
         &no_capability, true},
        {"wrong password", "localhost", wrong_password.port(), LOGIN_FAILED, "AUTHENTICATIONFAILED",
         &wrong_password, true},
        {"login refused with a notice", "localhost", locked.port(),
         "Der Server hat die Anmeldung abgelehnt. Hinweis vom Server: [ALERT] Account locked",
         "[ALERT] Account locked", &locked, true},
        {"silent server", "localhost", silent.port(), VERDICT_NO_ANSWER, "timed out", &silent},
        {"closed port", "127.0.0.1", closed_port, VERDICT_REFUSED, "", nullptr},
        {"unknown name", "no-such-host.invalid", 993, VERDICT_NOT_FOUND, "no-such-host.invalid",
         nullptr},
    };
    for (const auto& c : cases) {
        Events events;
        try {
            import_account(account_id, "Archiv", "archiv@example.org", c.host, c.port, "user", "pw",
                           true, events.callback(), nullptr, std::nullopt, {.timeout = SHORT});
            ADD_FAILURE() << c.name << ": no error";
        } catch (const connection::LoginFailure& e) {
            // "…" takes three bytes in UTF-8, which size() - 3 strips, leaving the fixed beginning
            // to match.
            if (c.message.ends_with("…")) {
                EXPECT_THAT(e.what(), StartsWith(c.message.substr(0, c.message.size() - 3)))
                    << c.name;
            } else {
                EXPECT_EQ(e.what(), c.message) << c.name;
            }
            try {
                std::rethrow_if_nested(e);
                ADD_FAILURE() << c.name << ": no cause";
            } catch (const imap::Error& cause) {
                EXPECT_THAT(cause.what(), HasSubstr(c.cause)) << c.name;
            }
        }
        EXPECT_THAT(events.all, IsEmpty()) << c.name;
        // Only the scripted servers record commands; LOGOUT is expected just when the session was
        // opened and still answering.
        if (c.fake) {
            const auto commands = c.fake->commands();
            EXPECT_EQ(std::count(commands.begin(), commands.end(), "LOGOUT"), c.logout ? 1 : 0)
                << c.name;
        }
    }
    // No case got far enough to set last_sync.
    EXPECT_EQ(last_sync(), std::nullopt);
}

}  // namespace
}  // namespace bh::imap_import
