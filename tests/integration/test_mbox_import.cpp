// Importing mail files from the disk: real messages of the shared test data written by the tests
// into mbox files of every kind (mboxrd, mboxo, LF and CRLF, without a final line end), a
// Google Takeout export, a Thunderbird profile and a tree of .eml files. Every message must
// arrive byte-equal to its CRLF form, under the right folder, and only once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "app/database.hpp"
#include "app/services/mbox_import.hpp"
#include "app/services/search.hpp"
#include "app/services/search_index.hpp"
#include "platform/fs.hpp"
#include "platform/mbox.hpp"
#include "support/test_env.hpp"

namespace bh::mbox_import {
namespace {

using json = nlohmann::ordered_json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

constexpr std::string_view ENVELOPE = "From sender@example.org Mon Jan  1 00:00:00 2024";

enum class Quoting { mboxrd, mboxo };

struct MboxStyle {
    Quoting quoting = Quoting::mboxrd;
    // Defaults give an LF mboxrd file that ends in a line end, which is what mbox_of writes when
    // no style is passed.
    bool crlf = false;
    // When false, mbox_of cuts the blank separator line and the last message's own line end from
    // the end of the file.
    bool final_line_end = true;
};

// A progress callback that keeps each event as the status reply shows it.
ProgressCallback record_into(std::vector<json>& events) {
    // The lambda holds `events` by reference, so the vector must outlive every call of the
    // callback; each test keeps it on its stack across the import.
    return [&events](const jobs::Progress& event) {
        events.push_back(
            {{"stats", ingest::to_json(event.stats)}, {"current", jobs::to_json(event.current)}});
    };
}

// Drops each CR that stands directly before an LF and keeps a lone CR, so "a\r\nb\r" becomes
// "a\nb\r".
std::string lf_lines(const std::string& crlf_message) {
    std::string out;
    for (std::size_t i = 0; i < crlf_message.size(); ++i) {
        if (crlf_message[i] == '\r' && i + 1 < crlf_message.size() && crlf_message[i + 1] == '\n')
            continue;
        out += crlf_message[i];
    }
    return out;
}

// Writes the messages (CRLF forms ending in a line end) as a mail program would.
std::string mbox_of(const std::vector<std::string>& messages, MboxStyle style = {}) {
    const std::string eol = style.crlf ? "\r\n" : "\n";
    std::string out;
    for (const auto& message : messages) {
        out += std::string(ENVELOPE) + eol;
        // CRLF style writes the message as it is. LF style turns its CRLF pairs into LF, so the
        // import must restore CRLF for the stored bytes to equal the message.
        std::string body = style.crlf ? message : lf_lines(message);
        std::size_t start = 0;
        // Splits the body into lines that keep their own '\n'. A last line without one runs to the
        // end of the body.
        while (start < body.size()) {
            std::size_t end = body.find('\n', start);
            end = end == std::string::npos ? body.size() : end + 1;
            std::string_view line(body.data() + start, end - start);
            // For mboxrd, `arrows` is the index of the first character that is not '>'. ">>From x"
            // gives 2, the rest starts with "From ", and ">>>From x" is written. A line of only
            // '>' gives npos and is left alone. For mboxo, only a line that starts with "From "
            // gets a '>'.
            std::size_t arrows = line.find_first_not_of('>');
            bool quote =
                style.quoting == Quoting::mboxrd
                    ? arrows != std::string_view::npos && line.substr(arrows).starts_with("From ")
                    : line.starts_with("From ");
            if (quote) out += '>';
            out += line;
            start = end;
        }
        // The empty line after each message separates it from the next envelope line.
        out += eol;
    }
    // Removes the separator and the last message's closing line end: 2 bytes for LF and 4 for
    // CRLF. This relies on every message ending in a line end, or message bytes would be cut.
    if (!style.final_line_end) out.resize(out.size() - 2 * eol.size());
    return out;
}

// Real messages, plus one whose body has lines that an mbox writer must quote.
std::vector<std::string> sample_messages(std::size_t count, bool with_quoted_lines = true) {
    // The real messages of the shared test data, `count` of them.
    auto messages = test::corpus_messages(count);
    if (with_quoted_lines) {
        // Its body has a bare "From " line and lines that already carry one or two '>', so the
        // writer must add exactly one '>' to each and the import must take exactly one away.
        messages.push_back(
            "From: Absender <absender@example.org>\r\nTo: empfang@example.org\r\n"
            "Subject: Zitate\r\nMessage-ID: <zitate@example.org>\r\n"
            "Date: Tue, 02 Jan 2024 10:00:00 +0100\r\n\r\nFrom the desk of the editor\r\n\r\n"
            "From here on, quoted:\r\n>From earlier\r\n>>From much earlier\r\n");
    }
    return messages;
}

class MboxImportTest : public ::testing::Test {
  protected:
    // Every test begins with an empty database and its own empty file directory.
    void SetUp() override { fresh_archive(); }

    void fresh_archive() {
        // The connection is released before the data directory is cleared and the database is set
        // up anew, and only then is it opened again.
        db.reset();
        test::clear_data_dir();
        database::init_db();
        db.emplace(database::get_db());
        // Creates the full-text table that the search test queries.
        search::_ensure_fts_table(*db);
        // The directory is named after the running test and emptied, so files from an earlier run
        // or another test cannot be imported by mistake.
        files = test::process_root() / "files" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(files);
    }

    std::vector<std::string> stored_messages() {
        std::vector<std::string> out;
        // Rows come in id order, which the tests compare against the order of the messages in the
        // file.
        for (const auto& row : db->query("SELECT raw_eml FROM emails ORDER BY id")) {
            out.push_back(row.text("raw_eml"));
        }
        return out;
    }

    // Maps each stored folder_original to the number of messages under it.
    std::map<std::string, std::int64_t> folder_counts() {
        std::map<std::string, std::int64_t> counts;
        for (const auto& row : db->query(
                 "SELECT folder_original, COUNT(*) AS n FROM emails GROUP BY folder_original")) {
            counts[row.text("folder_original")] = row.integer("n");
        }
        return counts;
    }

    // The SQL must return one row with a column named n. The row is dereferenced without a check.
    std::int64_t count(const std::string& sql) { return db->query_one(sql)->integer("n"); }

    // Optional, so that fresh_archive can drop the connection and open a new one.
    std::optional<sql::Connection> db;
    std::filesystem::path files;
};

TEST_F(MboxImportTest, EveryKindOfMboxFileGivesTheMessagesByteForByte) {
    struct Case {
        const char* name;
        MboxStyle style;
        bool quoted_lines;  // mboxo cannot tell ">From " written by the sender from a quoted one
    };
    const std::vector<Case> cases = {
        {"mboxrd, LF", {Quoting::mboxrd, false, true}, true},
        {"mboxrd, CRLF", {Quoting::mboxrd, true, true}, true},
        {"mboxo, LF", {Quoting::mboxo, false, true}, false},
        {"no final line end", {Quoting::mboxrd, false, false}, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh archive per case, so a case's messages are not skipped as duplicates of the
        // previous case.
        fresh_archive();
        auto messages = sample_messages(20, test.quoted_lines);
        if (!test.quoted_lines) {
            messages.push_back(
                "From: a@example.org\r\nSubject: mboxo\r\n\r\nFrom the start\r\n\r\nFrom the "
                "end\r\n");
        }
        // The folder is the file name without ".mbox", "Archiv 2023", as the check below expects.
        auto path = files / "Archiv 2023.mbox";
        test::write_file(path, mbox_of(messages, test.style));

        auto stats = import_mbox_path(path.string());

        auto expected = messages;
        // Without the final line end, the last message in the file lacks its closing CRLF, so the
        // expected copy is two bytes shorter.
        if (!test.style.final_line_end) expected.back().resize(expected.back().size() - 2);
        EXPECT_EQ(stats.total, static_cast<std::int64_t>(messages.size()));
        EXPECT_EQ(stats.imported, static_cast<std::int64_t>(messages.size()));
        EXPECT_EQ(stats.errors, 0);
        EXPECT_THAT(stored_messages(), ElementsAreArray(expected));
        EXPECT_THAT(folder_counts(),
                    UnorderedElementsAreArray(std::map<std::string, std::int64_t>{
                        {"Archiv 2023", static_cast<std::int64_t>(messages.size())}}));
    }
}

TEST_F(MboxImportTest, ASecondImportOfTheSameFileStoresNothingNew) {
    auto messages = sample_messages(30);
    auto path = files / "Inbox";
    test::write_file(path, mbox_of(messages));
    std::vector<json> events;
    import_mbox_path(path.string(), record_into(events));

    // All messages of the file are already stored under the same source, so each one is skipped
    // and no second account is created.
    auto again = import_mbox_path(path.string());
    EXPECT_EQ(again.imported, 0);
    EXPECT_EQ(again.skipped, static_cast<std::int64_t>(messages.size()));
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM emails"),
              static_cast<std::int64_t>(messages.size()));
    auto source = db->query_one("SELECT * FROM accounts");
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM accounts"), 1);
    EXPECT_EQ(source->text("source_type"), "mbox");
    EXPECT_EQ(source->text("display_name"), "Inbox");
    // The source of an mbox import keeps the file path in imap_host.
    EXPECT_EQ(source->text("imap_host"), path.string());
    EXPECT_THAT(source->text("email"), ::testing::StartsWith("mbox:"));
    EXPECT_FALSE(source->is_null("last_sync"));

    // Progress: the scan, then one event per message with the bytes read of the file.
    ASSERT_EQ(events.size(), messages.size() + 1);
    // The first event comes after the scan and reports how many files were found.
    EXPECT_EQ(events.front()["current"]["phase"], "mbox_scanned");
    EXPECT_EQ(events.front()["current"]["file_count"], 1);
    const auto& last = events.back()["current"];
    EXPECT_EQ(last["phase"], "mbox_importing");
    EXPECT_EQ(last["folder"], "Inbox");
    EXPECT_EQ(last["file_bytes_done"], last["file_bytes_total"]);
    // At the last message the bytes read equal the file's size on disk.
    EXPECT_EQ(last["file_bytes_total"], std::filesystem::file_size(path));
    EXPECT_EQ(events.back()["stats"]["imported"], static_cast<std::int64_t>(messages.size()));
}

TEST_F(MboxImportTest, GmailLabelsOfATakeoutExportChooseTheFolder) {
    struct Case {
        std::string labels;  // empty: no X-Gmail-Labels header
        std::string folder;
    };
    // System labels such as Important, Opened and Category Updates do not choose a folder. Inbox,
    // Sent and Trash are mapped to German names, while other labels are used as written: decoded
    // from an encoded word, unquoted with the comma kept, or unfolded. When no label is left, the
    // folder is the name of the file, here "Alle Nachrichten".
    const std::vector<Case> cases = {
        {"Inbox,Important,Opened", "Posteingang"},
        {"Important,Sent,Opened", "Gesendet"},
        {"Opened,Trash", "Papierkorb"},
        {"Spam", "Spam"},
        {"Entwürfe", "Entwürfe"},
        {"Archived,Category Updates,Opened", "Archiv"},
        {"=?UTF-8?Q?Gesch=C3=A4ftlich?=,Opened", "Geschäftlich"},
        {"\"Kunden, alt\",Inbox", "Kunden, alt"},
        {"Projekte/2023,\r\n Inbox", "Projekte/2023"},
        {"Important,Opened", "Alle Nachrichten"},
        {"", "Alle Nachrichten"},
    };
    auto corpus = test::corpus_messages(cases.size());
    std::vector<std::string> messages;
    std::map<std::string, std::int64_t> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string header =
            cases[i].labels.empty() ? "" : "X-Gmail-Labels: " + cases[i].labels + "\r\n";
        // Every message gets the X-GM-THRID header. Only the cases with labels also get an
        // X-Gmail-Labels line.
        messages.push_back("X-GM-THRID: 1\r\n" + header + corpus[i]);
        // Several cases can share a folder, so the counts add up per folder; "Alle Nachrichten"
        // gets 2.
        ++expected[cases[i].folder];
    }
    auto path = files / "Takeout" / "Mail" / "Alle Nachrichten.mbox";
    test::write_file(path, mbox_of(messages));

    auto stats = import_mbox_path(path.string());
    EXPECT_EQ(stats.imported, static_cast<std::int64_t>(cases.size()));
    EXPECT_THAT(folder_counts(), UnorderedElementsAreArray(expected));
}

TEST_F(MboxImportTest, AThunderbirdProfileKeepsItsFolderTree) {
    auto corpus = test::corpus_messages(7);
    auto profile = files / "abcd1234.default-release";
    test::write_file(profile / "Mail/Local Folders/Inbox",
                     mbox_of({corpus[0], corpus[1], corpus[2]}));
    // The .msf files, the empty Trash, msgFilterRules.dat and prefs.js hold no mail. The seven
    // imported messages and the file count of 4 show they are passed over.
    test::write_file(profile / "Mail/Local Folders/Inbox.msf",
                     "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
    // The contents of Inbox.sbd become sub-folders of Inbox: "Local Folders / Inbox / Projekte".
    test::write_file(profile / "Mail/Local Folders/Inbox.sbd/Projekte",
                     mbox_of({corpus[3], corpus[4]}));
    test::write_file(profile / "Mail/Local Folders/Inbox.sbd/Projekte.msf",
                     "// <!-- <mdb:mork:z -->\n");
    test::write_file(profile / "Mail/Local Folders/Trash", "");
    test::write_file(profile / "Mail/Local Folders/msgFilterRules.dat", "version=\"9\"\n");
    test::write_file(profile / "ImapMail/imap.example.org/INBOX",
                     mbox_of({corpus[5]}, {Quoting::mboxrd, true}));
    test::write_file(profile / "prefs.js", "user_pref(\"mail.ready\", true);\n");
    // A file named mbox inside a .mbox directory takes that directory's name without the
    // extension: "Apple / Kunden".
    test::write_file(profile / "Apple/Kunden.mbox/mbox", mbox_of({corpus[6]}));

    std::vector<json> events;
    auto stats = import_mbox_path(profile.string(), record_into(events));

    EXPECT_EQ(stats.imported, 7);
    EXPECT_EQ(stats.errors, 0);
    EXPECT_THAT(folder_counts(), UnorderedElementsAreArray(std::map<std::string, std::int64_t>{
                                     {"Local Folders / Inbox", 3},
                                     {"Local Folders / Inbox / Projekte", 2},
                                     {"imap.example.org / INBOX", 1},
                                     {"Apple / Kunden", 1}}));
    EXPECT_THAT(stored_messages(), UnorderedElementsAreArray(corpus));
    EXPECT_EQ(events.front()["current"]["file_count"], 4);
    EXPECT_EQ(events.back()["current"]["file_index"], 4);
    // A profile import names its source after the profile directory.
    EXPECT_EQ(db->query_one("SELECT display_name FROM accounts")->text("display_name"),
              "abcd1234.default-release");
}

// A message of our own with the given subject and, for a Takeout file, its labels.
std::string message_about(const std::string& subject, const std::string& labels = "") {
    static int n = 0;
    ++n;
    return (labels.empty() ? "" : "X-Gmail-Labels: " + labels + "\r\n") +
           "From: Lea Kurz <lea@example.org>\r\nTo: anna@example.org\r\nSubject: " + subject +
           "\r\nDate: Wed, 03 Jan 2024 09:0" + std::to_string(n % 10) +
           ":00 +0100\r\nMessage-ID: <reise" + std::to_string(n) +
           "@example.org>\r\n\r\nZur Reise nach Rom.\r\n";
}

TEST_F(MboxImportTest, ImportedMessagesAreFoundUnderTheirFolder) {
    auto takeout = files / "Takeout/Mail/Alle Nachrichten einschließlich Spam.mbox";
    test::write_file(takeout, mbox_of({message_about("Reise nach Rom", "Inbox,Opened"),
                                       message_about("AW: Reise nach Rom", "Important,Sent"),
                                       message_about("Reiseplanung", "Opened,Projekte/2023")}));
    auto profile = files / "xyz.default";
    test::write_file(profile / "Mail/Local Folders/Inbox", mbox_of({message_about("Reisekosten")}));
    test::write_file(profile / "Mail/Local Folders/Inbox.msf", "// mork\n");
    test::write_file(profile / "Mail/Local Folders/Archives.sbd/2019",
                     mbox_of({message_about("Reise 2019"), message_about("Reisebericht")}));
    for (const auto& path : {takeout, profile}) import_mbox_path(path.string());

    // Keys are "source label / folder label". The std::map keeps them sorted, as `expected` is.
    std::map<std::string, search::FolderRef> folders;  // "source / folder" -> its choice
    for (const auto& group : search::get_search_folders()) {
        for (const auto& folder : group.folders)
            folders[group.label + " / " + folder.label] = folder.ref;
    }
    const std::map<std::string, std::vector<std::string>> expected = {
        {"Alle Nachrichten einschließlich Spam / Posteingang", {"Reise nach Rom"}},
        {"Alle Nachrichten einschließlich Spam / Gesendet", {"AW: Reise nach Rom"}},
        {"Alle Nachrichten einschließlich Spam / Projekte/2023", {"Reiseplanung"}},
        {"xyz.default / Local Folders / Inbox", {"Reisekosten"}},
        {"xyz.default / Local Folders / Archives / 2019", {"Reise 2019", "Reisebericht"}},
    };
    std::vector<std::string> offered, wanted;
    for (const auto& entry : folders) offered.push_back(entry.first);
    for (const auto& entry : expected) wanted.push_back(entry.first);
    // Both lists are sorted keys, so equality also shows that no folder is offered beyond the five
    // expected.
    EXPECT_EQ(offered, wanted);

    const auto subjects_in = [](const search::FolderRef& folder) {
        std::vector<std::string> subjects;
        // Each message's body contains "Reise", so "reise" matches all six, and only the folder
        // filter decides which ones are returned.
        for (const auto& result : search::search_emails("reise", {}, {.folder = folder})) {
            EXPECT_EQ(result.folder, folder.folder);
            subjects.push_back(result.subject);
        }
        return subjects;
    };
    for (const auto& [name, subjects] : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(folders.count(name));
        EXPECT_THAT(subjects_in(folders.at(name)), UnorderedElementsAreArray(subjects));
    }

    // A second import of both adds nothing, and the folders keep their counts.
    for (const auto& path : {takeout, profile})
        EXPECT_EQ(import_mbox_path(path.string()).imported, 0);
    std::int64_t offered_messages = 0;
    for (const auto& group : search::get_search_folders()) {
        for (const auto& folder : group.folders) offered_messages += folder.email_count;
    }
    // Six messages were imported. The total stays at 6 after the repeat, so the second imports
    // counted nothing twice.
    EXPECT_EQ(offered_messages, 6);
}

TEST_F(MboxImportTest, AFolderOfEmlFilesGivesEachFileAsOneMessage) {
    auto corpus = test::corpus_messages(4);
    auto root = files / "Gespeichert";
    // Saved files keep the line ends they were saved with.
    test::write_file(root / "2020/a.eml", lf_lines(corpus[0]));
    // The extension is matched without regard to case. The file is already CRLF, so it is stored
    // unchanged.
    test::write_file(root / "2020/Kunden/b.EML", corpus[1]);
    test::write_file(root / "c.eml", lf_lines(corpus[2]));
    // The file holds a real message, but without the .eml extension it is not imported, as the
    // count of 3 shows.
    test::write_file(root / "notiz.txt", lf_lines(corpus[3]));

    // Even with the trailing slash, files at the top level land under the directory's own name,
    // "Gespeichert". Sub-directories are named by their path below it.
    auto stats = import_mbox_path(root.string() + "/");
    EXPECT_EQ(stats.imported, 3);
    EXPECT_THAT(folder_counts(), UnorderedElementsAreArray(std::map<std::string, std::int64_t>{
                                     {"2020", 1}, {"2020 / Kunden", 1}, {"Gespeichert", 1}}));
    EXPECT_THAT(stored_messages(), UnorderedElementsAreArray(
                                       std::vector<std::string>{corpus[0], corpus[1], corpus[2]}));

    // The same file imported by itself becomes a second account, and its message is imported again
    // rather than skipped.
    auto single = import_mbox_path((root / "c.eml").string());
    EXPECT_EQ(single.imported, 1);  // a source of its own
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM accounts"), 2);
}

TEST_F(MboxImportTest, AnEmlFileIsOneMessageWhateverItsFirstLine) {
    // Real saved messages, nine of which begin with an mbox envelope line.
    const auto dir = test::shared_dir() / "testdata" / "mail" / "mime-edge";
    std::int64_t files = 0;
    // A true comparison adds 1, so `files` counts the .eml files directly in the directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files += entry.path().extension() == ".eml";
    auto stats = import_mbox_path(dir.string());
    EXPECT_EQ(stats.total, files);
    EXPECT_EQ(stats.errors, 0);
    // Some files may be skipped rather than imported, but every file is one or the other and none
    // is an error.
    EXPECT_EQ(stats.imported + stats.skipped, files);
    EXPECT_EQ(folder_counts(),
              (std::map<std::string, std::int64_t>{{"mime-edge", stats.imported}}));
    // Its bytes as they stand, envelope line and all, with CRLF line ends.
    const auto torture = mbox::crlf(fs::read_file(dir / "flanker-torture.eml"));
    EXPECT_EQ(
        db->query_one("SELECT COUNT(*) AS n FROM emails WHERE raw_eml = ?", sql::Blob{torture})
            ->integer("n"),
        1);

    // Alone too.
    auto single = import_mbox_path((dir / "flanker-torture.eml").string());
    EXPECT_EQ(single.total, 1);
    EXPECT_EQ(single.imported, 1);
}

TEST_F(MboxImportTest, CancellingKeepsTheCommittedMessagesAndASecondRunCompletesThem) {
    auto messages = sample_messages(60, false);
    auto path = files / "Inbox";
    test::write_file(path, mbox_of(messages));
    Event cancel;
    auto stats = import_mbox_path(
        path.string(),
        [&](const jobs::Progress& event) {
            // Sets the cancel event once the 30th message has been reported. The import stops
            // there and returns its stats so far.
            if (event.stats.total == 30) cancel.set();
        },
        &cancel);

    EXPECT_EQ(stats.total, 30);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM emails"), 30);  // 25 on the way, 5 by the cancel
    // A cancelled import leaves last_sync empty.
    EXPECT_TRUE(db->query_one("SELECT last_sync FROM accounts")->is_null("last_sync"));

    // The second run skips the 30 stored messages and imports the rest. The file order is kept, as
    // the ElementsAreArray check shows.
    auto rest = import_mbox_path(path.string());
    EXPECT_EQ(rest.skipped, 30);
    EXPECT_EQ(rest.imported, 30);
    EXPECT_THAT(stored_messages(), ElementsAreArray(messages));
}

TEST_F(MboxImportTest, ProgressCountsOnlyCommittedMessages) {
    auto messages = sample_messages(60, false);
    auto path = files / "Inbox";
    test::write_file(path, mbox_of(messages));
    std::int64_t last_imported = 0;
    // The callback queries the same database while the import is running, so the count it sees is
    // what was committed at that moment.
    import_mbox_path(path.string(), [&](const jobs::Progress& event) {
        // Read beside the import: a crash right after this event keeps what it counts.
        EXPECT_LE(event.stats.imported, count("SELECT COUNT(*) AS n FROM emails"))
            << "after message " << event.stats.total;
        last_imported = event.stats.imported;
    });
    EXPECT_EQ(last_imported, static_cast<std::int64_t>(messages.size()));
}

TEST_F(MboxImportTest, AMessageThatCannotBeStoredCountsAsErrorAndTheFileGoesOn) {
    auto messages = sample_messages(8, false);
    // Inserted in the middle, so the messages both before and after it are imported.
    messages.insert(messages.begin() + 4,
                    "From: a@example.org\r\nMessage-ID: <refused@example.org>\r\n\r\nText\r\n");
    auto path = files / "Inbox";
    test::write_file(path, mbox_of(messages));
    // The trigger aborts the insert of just this message, which makes storing fail for one message
    // while the rest of the file goes on.
    db->exec(
        "CREATE TRIGGER refuse_one BEFORE INSERT ON emails WHEN NEW.message_id LIKE "
        "'%refused@example.org%' BEGIN SELECT RAISE(ABORT, 'disk full'); END");

    auto stats = import_mbox_path(path.string());
    EXPECT_EQ(stats.total, 9);
    EXPECT_EQ(stats.errors, 1);
    EXPECT_EQ(stats.imported, 8);
}

TEST_F(MboxImportTest, PathsThatHoldNoMailAreRefusedWithoutASource) {
    test::write_file(files / "notiz.txt", "Einkaufsliste\n");
    // A directory that holds only a .msf index file contains no mail.
    test::write_file(files / "leer/Inbox.msf", "// mork\n");
    struct Case {
        std::filesystem::path path;
        const char* message;
    };
    for (const auto& test : std::vector<Case>{
             {files / "fehlt.mbox", "wurde nichts gefunden"},
             {files / "notiz.txt", "weder eine mbox-Datei noch eine .eml-Datei"},
             {files / "leer", "keine E-Mails gefunden"},
         }) {
        SCOPED_TRACE(test.path.string());
        try {
            import_mbox_path(test.path.string());
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& failure) {
            EXPECT_THAT(failure.what(), HasSubstr(test.message));
        }
    }
    // None of the refused paths leaves an account behind.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM accounts"), 0);
}

}  // namespace
}  // namespace bh::mbox_import
