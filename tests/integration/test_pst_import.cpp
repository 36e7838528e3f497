// The PST import over the real Outlook files of the shared test data: folder paths and counts,
// a second run, faithful bodies and attachments, non-ASCII names, a damaged file, cancelling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "app/database.hpp"
#include "app/services/indexing.hpp"
#include "app/services/pst_import.hpp"
#include "app/services/search_index.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "support/test_env.hpp"

namespace bh::pst_import {
namespace {

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Joins the file name onto the PST folder of the shared test data without resolving it, so a
// missing file shows up only when the import tries to open it.
std::filesystem::path pst_file(const std::string& name) {
    return test::shared_dir() / "testdata" / "pst" / name;
}

// Each test starts from an empty archive. fresh_archive lets one test import several files in
// turn, so counts and subject lookups concern only the latest file.
class PstImportTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_archive(); }

    // The connection is dropped first, so none stays open on the old database while the data
    // directory is cleared. Then the schema is created again, a new connection is taken, and the
    // full-text table is ensured on it.
    void fresh_archive() {
        db.reset();
        test::clear_data_dir();
        database::init_db();
        db.emplace(database::get_db());
        search::_ensure_fts_table(*db);
    }

    // Maps each stored folder path to its message count, so a test compares a whole folder tree in
    // one assertion. Folders without messages get no entry, so an import that stores no mail gives
    // an empty map.
    std::map<std::string, std::int64_t> folder_counts() {
        std::map<std::string, std::int64_t> counts;
        for (const auto& row :
             db->query("SELECT folder_path, COUNT(*) AS n FROM emails GROUP BY folder_path")) {
            counts[row.text("folder_path")] = row.integer("n");
        }
        return counts;
    }

    // Counts the stored messages of every source, not only the PST one.
    std::int64_t email_count() {
        return db->query_one("SELECT COUNT(*) AS n FROM emails")->integer("n");
    }

    // Returns the stored message with exactly this subject and the lowest id. It throws instead of
    // returning nothing, so a missing message fails the test with its subject named.
    sql::Row email(const std::string& subject) {
        auto row = db->query_one("SELECT * FROM emails WHERE subject = ? ORDER BY id", subject);
        if (!row) throw std::runtime_error("no message " + subject);
        return *row;
    }

    // (file name, media type, size, SHA-256) of a message's attachment rows.
    std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>> attachments(
        std::int64_t email_id) {
        // Rows are ordered by attachment id, so ElementsAre in the tests checks their order as
        // well. The inner join drops an attachment that has no blob row.
        std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>> list;
        for (const auto& row :
             db->query("SELECT a.filename_original, a.content_type, a.size_bytes, b.sha256 "
                       "FROM attachments a JOIN blobs b ON b.id = a.blob_id WHERE a.email_id = ? "
                       "ORDER BY a.id",
                       email_id)) {
            list.emplace_back(row.text("filename_original"), row.text("content_type"),
                              row.integer("size_bytes"), row.text("sha256"));
        }
        return list;
    }

    // Empty between reset and emplace in fresh_archive; the helpers dereference it and so rely on
    // SetUp having run.
    std::optional<sql::Connection> db;
};

// The folder trees and mail counts of the README; the items that are no mail (appointments,
// contacts, tasks, the free/busy data libpff finds outside the visible tree) are counted as
// skipped. Meeting requests travel as mail and are archived.
TEST_F(PstImportTest, EveryReadableFileArrivesWithItsFolderPathsAndCounts) {
    // The .ost file's mail folders sit below its root mailbox and subtree, so every expected path
    // there starts with this prefix.
    const std::string ost_tree = "Root - Mailbox / IPM_SUBTREE";
    // folders holds the expected archived messages per folder path; not_mail is the number of
    // items the import must count as skipped, zero unless given.
    struct Expected {
        std::map<std::string, std::int64_t> folders;
        std::int64_t not_mail = 0;
    };
    // Keyed by file name. For example, Inbox 8 and Sent Items 6 with 3 items that are no mail must
    // give total 17, imported 14 and skipped 3.
    const std::map<std::string, Expected> expected = {
        {"tika-testPST.pst", {{{"Début du fichier de données Outlook", 7}}}},
        {"tika-testPST_variousBodyTypes.pst", {{{"Top of Outlook data file / Inbox / tmp", 4}}}},
        {"aspose-Outlook.pst", {{{"Inbox", 8}, {"Sent Items", 6}}, 3}},
        {"aspose-passwordprotectedPST.pst", {{{"Deleted Items", 14}, {"Inbox", 4}}}},
        // 80 notes, 1 report and 6 meeting requests; 5 appointments.
        {"aspose-SampleOstFile.ost",
         {{{ost_tree + " / Deleted Items", 6},
           {ost_tree + " / Inbox", 12},
           {ost_tree + " / Inbox / sub1", 25},
           {ost_tree + " / Inbox / sub2", 29},
           {ost_tree + " / Sent Items", 6},
           {ost_tree + " / Sync Issues", 9}},
          5}},
        {"aperture-TestData.pst", {{{"Höchste Ebene der Persönlichen Ordner / Mailbox", 1}}, 5}},
        {"docfetcher-test.pst", {{{"Oberste Ebene des Persönlichen Ordners / Test", 1}}}},
        {"pstsdk-sample1.pst", {{{"Top of Outlook data file / Sample1", 1}}}},
        {"pstsdk-sample2.pst", {{{"Top of Outlook data file / Sample2", 1}}}},
        {"pstsdk-submessage.pst", {{{"Top of Outlook data file / submessage", 1}}}},
        {"hiraoka-alpha-beta-gamma-delta.pst", {{{"Outlook データ ファイルのトップ", 1}}}},
        // One contact and no mail.
        {"hiraoka-contacts97-2002.pst", {{}, 1}},
        {"rubymsg-200recipients.pst", {{{"Outlook データ ファイルのトップ", 1}}}},
    };
    // Each file gets its own empty archive, so folder_counts and the single PST source row belong
    // to that file alone.
    for (const auto& [file, want] : expected) {
        SCOPED_TRACE(file);
        fresh_archive();
        auto stats = import_pst_file(pst_file(file).string());
        std::int64_t mails = 0;
        // For the .ost file: 6 + 12 + 25 + 29 + 6 + 9 = 87 archived messages, plus 5 skipped items
        // gives a total of 92.
        for (const auto& [folder, count] : want.folders) mails += count;
        EXPECT_EQ(stats.total, mails + want.not_mail);
        EXPECT_EQ(stats.imported, mails);
        EXPECT_EQ(stats.skipped, want.not_mail);
        EXPECT_EQ(stats.errors, 0);
        EXPECT_EQ(folder_counts(), want.folders);

        // A PST source is an accounts row with source_type 'pst'. In a fresh archive only this
        // import can have written one.
        auto source = db->query_one("SELECT * FROM accounts WHERE source_type = 'pst'");
        ASSERT_TRUE(source);
        // The source key is "pst:" followed by the first 16 hex digits of the SHA-1 of the
        // canonical path, so any path that resolves to the same file yields the same key. The
        // display name is the stem, and imap_host keeps the path as given.
        auto resolved = std::filesystem::canonical(pst_file(file)).string();
        EXPECT_EQ(source->text("email"), "pst:" + digest::sha1_hex(resolved).substr(0, 16));
        EXPECT_EQ(source->text("display_name"), pst_file(file).stem().string());
        EXPECT_EQ(source->text("imap_host"), pst_file(file).string());
        EXPECT_EQ(source->integer("imap_port"), 0);
        // A completed import stamps last_sync; the cancel test below shows that a cancelled one
        // leaves it null.
        EXPECT_FALSE(source->is_null("last_sync"));
        // Every stored message must belong to the PST source.
        EXPECT_EQ(db->query_one("SELECT COUNT(*) AS n FROM emails WHERE account_id != ?",
                                source->integer("id"))
                      ->integer("n"),
                  0);
    }
}

// The second run uses a symlink to the first file, so it exercises source matching by resolved
// path, not by the name that was given.
TEST_F(PstImportTest, ASecondImportFindsTheSameSourceAndSkipsEverything) {
    auto first = import_pst_file(pst_file("aspose-Outlook.pst").string());
    EXPECT_EQ(first.imported, 14);
    // An old stamp on every account lets the last assertion see that the second run wrote
    // last_sync again.
    db->execute("UPDATE accounts SET last_sync = '2000-01-01 00:00:00'");

    // The same file under another name that resolves to it is the same source.
    test::TempDir dir;
    // The link has another name and an upper-case extension. std::filesystem::canonical follows it
    // to the original file, so both imports compute the same source key.
    std::filesystem::create_symlink(pst_file("aspose-Outlook.pst"), dir / "Archiv 2011.PST");
    auto second = import_pst_file((dir / "Archiv 2011.PST").string());
    // The total still counts all 17 items: the 14 messages are skipped as already archived, and
    // the 3 other items are skipped as before.
    EXPECT_EQ(second.total, 17);
    EXPECT_EQ(second.skipped, 17);  // 14 mails archived, 3 items no mail
    EXPECT_EQ(second.imported, 0);
    EXPECT_EQ(email_count(), 14);

    auto sources = db->query("SELECT * FROM accounts WHERE source_type = 'pst'");
    ASSERT_EQ(sources.size(), 1u);
    // The one existing source takes the name and path of the latest import: the stem of the link
    // and the link path.
    EXPECT_EQ(sources[0].text("display_name"), "Archiv 2011");
    EXPECT_EQ(sources[0].text("imap_host"), (dir / "Archiv 2011.PST").string());
    EXPECT_NE(sources[0].text("last_sync"), "2000-01-01 00:00:00");
}

TEST_F(PstImportTest, BodiesArriveAsTheFileHoldsThem) {
    import_pst_file(pst_file("tika-testPST_variousBodyTypes.pst").string());
    auto both = email("original email");
    EXPECT_THAT(both.text("body_text"), HasSubstr("original email"));
    EXPECT_THAT(both.text("body_html"), HasSubstr("<html"));
    // Ordered by id, so rows[3] is the fourth and last message this file stored, the one with only
    // a plain text body.
    auto rows = db->query("SELECT body_text, body_html FROM emails ORDER BY id");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_FALSE(rows[3].text("body_text").empty());  // plain only
    EXPECT_EQ(rows[3].text("body_html"), "");

    // Only HTML stored: the text body is the HTML with line breaks, the HTML stays.
    fresh_archive();
    import_pst_file(pst_file("aspose-SampleOstFile.ost").string());
    auto html_only = email("newsletter copy");
    EXPECT_THAT(html_only.text("body_html"), HasSubstr("<html"));
    // The text body holds the HTML markup itself, not a stripped version of it.
    EXPECT_THAT(html_only.text("body_text"), HasSubstr("<html"));
    EXPECT_EQ(html_only.integer("has_attachments"), 1);
    // Only RTF stored: the HTML it encapsulates, or its text.
    auto encapsulated = email("Bonusspelet");
    EXPECT_THAT(encapsulated.text("body_html"), HasSubstr("<DIV>Hur rättar jag detta</DIV>"));
    EXPECT_THAT(encapsulated.text("body_text"), HasSubstr("Hur rättar jag detta"));
    // RTF without wrapped HTML yields only text; body_html stays an empty string, not null.
    auto rtf_text = email("RTF newsletter copy");
    EXPECT_THAT(rtf_text.text("body_text"), HasSubstr("Celebrating 10,000 customers"));
    EXPECT_EQ(rtf_text.text("body_html"), "");

    // Non-ASCII text in bodies, senders and subjects.
    fresh_archive();
    import_pst_file(pst_file("tika-testPST.pst").string());
    // The checks below also fix the stored formats: date_sent without a time zone, and recipients
    // as JSON array text.
    auto jorn = email("Re: Feature Generators");
    // An encoded word followed by plain text keeps its seam space: two spaces when stored.
    EXPECT_EQ(jorn.text("sender"), "Jörn  Kottmann <kottmann@gmail.com>");
    EXPECT_THAT(jorn.text("body_text"), HasSubstr("Jörn"));
    EXPECT_EQ(jorn.text("date_sent"), "2014-02-26T07:50:04");
    EXPECT_EQ(jorn.text("message_id"), "<530D9CAC.5080901@gmail.com>");
    EXPECT_EQ(jorn.text("in_reply_to"),
              "<CAJ+FrY6C_Hp_b-Pzx2VqUqnonx9Dei8kcXDV7j1wPT99mNKsuA@mail.gmail.com>");
    EXPECT_EQ(jorn.text("recipients"), R"(["users@opennlp.apache.org"])");

    fresh_archive();
    import_pst_file(pst_file("aspose-passwordprotectedPST.pst").string());
    auto chinese = email("采购成本为何居高不下呢？");
    EXPECT_EQ(chinese.text("sender"), "彭汵茜  <xtkruanmei@lasic.com.tw>");
    // One attachment whose non-ASCII file name, media type, size and content hash must all survive
    // the import.
    EXPECT_THAT(attachments(chinese.integer("id")),
                ElementsAre(std::tuple(
                    "降低采购成本及供应商谈判技巧.doc", "application/msword", 58368,
                    "0d4ebb5b0e10a2c1d6ee215ae8f66f21425123a6dc1274fca0fd28d392178acb")));
}

// Messages without transport headers: Date from the submit, delivery or creation time and the
// recipients from the recipient table, so that distinct messages stay distinct.
TEST_F(PstImportTest, MessagesWithoutTransportHeadersKeepTheirDatesAndRecipients) {
    // All 200 addresses come from the recipient table, in table order from first to last.
    import_pst_file(pst_file("rubymsg-200recipients.pst").string());
    auto many = email("200 recipients");
    auto recipients = json::parse(many.text("recipients"));
    ASSERT_EQ(recipients.size(), 200u);
    EXPECT_EQ(recipients[0], "xmailuser1@xmailserver.test");
    EXPECT_EQ(recipients[199], "xmailuser200@xmailserver.test");

    fresh_archive();
    import_pst_file(pst_file("aspose-passwordprotectedPST.pst").string());
    // Two messages share this subject but have different times. Both must be stored, and ordering
    // by date makes the check independent of storage order.
    auto copies = db->query(
        "SELECT date_sent FROM emails WHERE subject = 'creating an outlook message file' "
        "ORDER BY date_sent");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].text("date_sent"), "2015-06-26T11:37:41");
    EXPECT_EQ(copies[1].text("date_sent"), "2016-11-18T10:51:28");

    fresh_archive();
    // The sent date of this message comes from its message times, as the comment above the test
    // describes.
    import_pst_file(pst_file("aperture-TestData.pst").string());
    auto mail = email("I love gnowsis");
    EXPECT_EQ(mail.text("date_sent"), "2003-08-26T21:16:49");
    EXPECT_EQ(mail.text("sender"), "Leo Sauermann <leo@gnowsis.com>");
}

TEST_F(PstImportTest, AttachmentsArriveByteForByteWithTheirNamesAndTypes) {
    // SHA-256 of the files pffexport writes for the same attachments.
    import_pst_file(pst_file("aspose-Outlook.pst").string());
    // Each copy must carry the same three attachments, in the same order and with the same bytes.
    auto multiple = db->query("SELECT id FROM emails WHERE subject = 'Multiple attachments'");
    ASSERT_EQ(multiple.size(), 2u);  // the Inbox and the Sent Items copy
    for (const auto& row : multiple) {
        EXPECT_THAT(
            attachments(row.integer("id")),
            ElementsAre(
                std::tuple("text file.txt", "text/plain", 29,
                           "8782666b98dc1b063a715c85ceb01cb5dfe163366b1e553ae901a4fb42f7860f"),
                std::tuple("Sunset.jpg", "image/jpeg", 71189,
                           "ea3b1238a38f72b330aac53364bd0a0481946b93fc757dde7314ce3319f1840e"),
                std::tuple("Blue hills.jpg", "image/jpeg", 28521,
                           "62e85a0f3a4cbc01b6d3390d63de0f7d051e1e723aeb071416a38799c50738ea")));
    }
    // Only the count is checked for this message's 12 attachments.
    EXPECT_EQ(attachments(email("HTML body").integer("id")).size(), 12u);

    fresh_archive();
    import_pst_file(pst_file("docfetcher-test.pst").string());
    EXPECT_THAT(attachments(email("Subject1").integer("id")),
                ElementsAre(std::tuple(
                    "test.pdf", "application/pdf", 5922,
                    "864bb7681f0237f2e7cd7cbe1275be758d70cc2e85086baa9171c62339f5dad6")));

    fresh_archive();
    import_pst_file(pst_file("pstsdk-sample1.pst").string());
    auto sample = email("Here is a sample message");
    // A typographic apostrophe in the body must arrive as that character.
    EXPECT_THAT(sample.text("body_text"), HasSubstr("It’s"));
    EXPECT_THAT(attachments(sample.integer("id")),
                ElementsAre(std::tuple(
                    "leah_thumper.jpg", "image/jpeg", 93142,
                    "6cbde5154184f68a2ccefbe1a2d5520efd473576dc60e13665f5706080548f8e")));
}

// An attached message is one attachment, the message as an .eml file, with its own
// attachments inside it — three levels deep in the Alpha file.
TEST_F(PstImportTest, AttachedMessagesAreKeptWholeToTheDeepestLevel) {
    import_pst_file(pst_file("tika-testPST.pst").string());
    auto forwarded = email("FW: First email");
    auto list = attachments(forwarded.integer("id"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::get<0>(list[0]), "First email.eml");
    EXPECT_EQ(std::get<1>(list[0]), "message/rfc822");
    // The inner call takes the forwarded message's single attachment, the .eml, from raw_eml. The
    // outer call parses that .eml for its own attachments.
    auto enclosed = indexing::extract_attachment_parts(
        std::string_view(indexing::extract_attachment_parts(forwarded.text("raw_eml"))[0].data));
    ASSERT_EQ(enclosed.size(), 1u);
    EXPECT_EQ(enclosed[0].filename, "attachment.docx");
    EXPECT_EQ(digest::sha256_hex(enclosed[0].data),
              "0c87a742c970907d3b08c73e7834768abadd00fe4f4995a7dd98a206d4c494c0");

    fresh_archive();
    import_pst_file(pst_file("hiraoka-alpha-beta-gamma-delta.pst").string());
    std::string level = email("Alpha").text("raw_eml");
    std::vector<std::string> images;
    // At each of the four levels the first part is an image. On levels 0 to 2 the second part is
    // the next enclosed message; on level 3 only the image is read.
    for (int depth = 0; depth < 4; ++depth) {
        auto parts = indexing::extract_attachment_parts(std::string_view(level));
        ASSERT_FALSE(parts.empty()) << depth;
        images.push_back(parts[0].filename);
        if (depth < 3) {
            ASSERT_EQ(parts.size(), 2u) << depth;
            EXPECT_EQ(parts[1].content_type, "message/rfc822");
            // Descends into the enclosed message for the next pass.
            level = parts[1].data;
        }
    }
    EXPECT_THAT(images, ElementsAre("alpha.png", "beta.png", "gamma.png", "delta.png"));
}

// Opens the files directly through pff, without the fixture or any import, to test only how folder
// names become path segments.
TEST(PstFolderNames, OnlyTheEnglishTopOfPersonalFoldersGivesNoName) {
    // The top folder's name under the unnamed root, by the language of the Outlook that wrote
    // the file: only "Top of Personal Folders" is left out of folder paths.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"aspose-Outlook.pst", "Top of Personal Folders", ""},
        {"aspose-passwordprotectedPST.pst", "Top of Personal Folders", ""},
        {"tika-testPST_variousBodyTypes.pst", "Top of Outlook data file",
         "Top of Outlook data file"},
        {"tika-testPST.pst", "Début du fichier de données Outlook",
         "Début du fichier de données Outlook"},
        {"aperture-TestData.pst", "Höchste Ebene der Persönlichen Ordner",
         "Höchste Ebene der Persönlichen Ordner"},
        {"hiraoka-alpha-beta-gamma-delta.pst", "Outlook データ ファイルのトップ",
         "Outlook データ ファイルのトップ"},
        {"aspose-SampleOstFile.ost", "Root - Mailbox", "Root - Mailbox"},
    };
    for (const auto& [file, top, safe] : cases) {
        auto pst = pff::File::open(pst_file(file));
        // A file in ANSI format gets a code page before any folder name is read from it.
        if (pst.is_ansi()) pst.set_ascii_codepage(1252);
        const pff::Item root = pst.root_folder();
        // The root folder itself never adds a segment to a folder path.
        EXPECT_EQ(_safe_folder_name(root), "") << file;
        std::map<std::string, std::string> names;
        // Maps each raw top folder name (empty if it has none) to the segment the import would use
        // for it.
        for (int i = 0; i < root.sub_folder_count(); ++i) {
            const pff::Item folder = root.sub_folder(i);
            names[folder.folder_name().value_or("")] = _safe_folder_name(folder);
        }
        // The expected top folder must be among the root's sub-folders before its mapped name is
        // compared.
        ASSERT_TRUE(names.count(top)) << file;
        EXPECT_EQ(names[top], safe) << file;
    }
}

// A file that cannot be opened must leave no trace: no messages and no new source.
TEST_F(PstImportTest, ADamagedFileFailsClearlyAndLeavesTheArchiveAsItWas) {
    import_pst_file(pst_file("docfetcher-test.pst").string());
    ASSERT_EQ(email_count(), 1);
    // Expects a std::runtime_error whose exact message names only the file name, not the full
    // path. If the import returns at all, that is a failure in itself.
    const auto damaged = [&](const std::filesystem::path& path) {
        try {
            import_pst_file(path.string());
            ADD_FAILURE() << "the damaged file was imported";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), ("Die PST-Datei „" + path.filename().string() +
                                          "“ konnte nicht geöffnet werden. Sie ist beschädigt "
                                          "oder keine Outlook-Datendatei.")
                                             .c_str());
        }
    };
    // Source display names in creation order, so ElementsAre also checks which source came first.
    const auto sources = [&] {
        std::vector<std::string> names;
        for (const auto& row : db->query("SELECT display_name FROM accounts ORDER BY id"))
            names.push_back(row.text("display_name"));
        return names;
    };
    // The damaged file gets its own key, and no source row may remain for it.
    damaged(pst_file("damaged-header-checksum.pst"));
    EXPECT_EQ(email_count(), 1);
    // No source with nothing in it stays behind; a new import would record it again.
    EXPECT_THAT(sources(), ElementsAre("docfetcher-test"));

    // A source that holds messages stays when a later import of its file fails.
    test::TempDir dir;
    // A copy at another path is a separate source, so its one message is stored again and the
    // count rises to 2.
    const auto copy = dir / "Archiv.pst";
    std::filesystem::copy_file(pst_file("docfetcher-test.pst"), copy);
    import_pst_file(copy.string());
    ASSERT_EQ(email_count(), 2);
    // The copy is overwritten with damaged bytes at the same path, so the failing import finds the
    // same source key as before.
    std::filesystem::copy_file(pst_file("damaged-header-checksum.pst"), copy,
                               std::filesystem::copy_options::overwrite_existing);
    damaged(copy);
    EXPECT_EQ(email_count(), 2);
    // The earlier source keeps its row and its message, even though this import failed.
    EXPECT_THAT(sources(), ElementsAre("docfetcher-test", "Archiv"));
}

TEST_F(PstImportTest, AMessageThatCannotBeReadCountsAsErrorAndTheFolderGoesOn) {
    // A copy of a file with 16 bytes inverted where libpff then refuses to open its sixth
    // message, while the file and its folder tree still open.
    test::TempDir dir;
    std::string bytes = fs::read_file(pst_file("tika-testPST.pst"));
    // Each of the 16 bytes from this offset onward is replaced by its bitwise complement.
    constexpr size_t DAMAGE_AT = 282624;
    for (size_t i = DAMAGE_AT; i < DAMAGE_AT + 16; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    test::write_file(dir / "beschaedigt.pst", bytes);

    // Capturing must be paired with GetCapturedStderr below, which also ends it; the log line for
    // the unreadable message is checked from there.
    testing::internal::CaptureStderr();
    const auto stats = import_pst_file((dir / "beschaedigt.pst").string());
    const auto log = testing::internal::GetCapturedStderr();
    // The unreadable message still counts toward the total: 7 items, 6 imported and 1 error.
    EXPECT_EQ(stats.total, 7);
    EXPECT_EQ(stats.errors, 1);
    EXPECT_EQ(stats.imported, 6);
    EXPECT_THAT(log, HasSubstr("PST-Nachricht 6 im Ordner „Début du fichier de données Outlook“ "
                               "konnte nicht gelesen werden und wurde übersprungen: "));
    EXPECT_EQ(folder_counts(),
              (std::map<std::string, std::int64_t>{{"Début du fichier de données Outlook", 6}}));
    // An error on a single message does not stop last_sync being stamped, unlike the cancel case.
    EXPECT_FALSE(db->query_one("SELECT last_sync FROM accounts")->is_null("last_sync"));
}

// Paths that fail before any file is opened must throw with their own messages and create no
// source.
TEST_F(PstImportTest, PathsThatAreNoOutlookFileAreRefused) {
    test::TempDir dir;
    // This file exists and holds one byte, but its name ends in .bak.
    test::write_file(dir / "notes.pst.bak", "x");
    const std::pair<std::string, std::string> cases[] = {
        {(dir / "missing.pst").string(), "Die ausgewählte PST-Datei wurde nicht gefunden."},
        {(dir / "notes.pst.bak").string(), "Bitte wählen Sie eine Outlook-PST-Datei aus."},
    };
    // Each path must throw a std::runtime_error whose text equals the given message exactly.
    for (const auto& [path, message] : cases) {
        try {
            import_pst_file(path);
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& failure) {
            EXPECT_EQ(failure.what(), message);
        }
    }
    // No accounts row may be created by either refused path.
    EXPECT_EQ(db->query_one("SELECT COUNT(*) AS n FROM accounts")->integer("n"), 0);
}

// Progress events come once after the scan and once per message; each one reports stats and the
// current work.
TEST_F(PstImportTest, ProgressEventsNameTheFolderAndCountItsMessages) {
    std::vector<json> events;
    // The callback runs during the import, so the check inside it compares the reported count with
    // what the database already holds at that moment.
    auto stats = import_pst_file(pst_file("aspose-passwordprotectedPST.pst").string(),
                                 [&](const jobs::Progress& event) {
                                     // What an event counts is committed: a crash keeps it.
                                     EXPECT_LE(event.stats.imported, email_count());
                                     events.push_back({{"stats", ingest::to_json(event.stats)},
                                                       {"current", jobs::to_json(event.current)}});
                                 });
    // 19 events: 1 for the scan, 14 for the Deleted Items messages and 4 for the Inbox messages.
    ASSERT_EQ(events.size(), 19u);  // the scan and one per message

    // ordered_json keeps keys in insertion order, so ElementsAre on the key list checks the order
    // of the fields too.
    auto keys = [](const json& object) {
        std::vector<std::string> names;
        for (const auto& item : object.items()) names.push_back(item.key());
        return names;
    };
    // The scan event comes before any folder, so it has no folder fields and reports only the
    // number of folders.
    EXPECT_THAT(keys(events[0]["current"]),
                ElementsAre("source_type", "source_label", "source_path", "account_id",
                            "account_label", "folder_count", "phase"));
    EXPECT_EQ(events[0]["current"]["phase"], "pst_scanned");
    EXPECT_EQ(events[0]["current"]["folder_count"], 2);
    EXPECT_EQ(events[0]["current"]["source_label"], "aspose-passwordprotectedPST");
    // Nothing has been counted yet when the scan event is sent.
    EXPECT_EQ(events[0]["stats"],
              json({{"imported", 0}, {"skipped", 0}, {"errors", 0}, {"total", 0}}));

    const json& last = events.back()["current"];
    EXPECT_THAT(keys(last), ElementsAre("source_type", "source_label", "source_path", "account_id",
                                        "account_label", "folder", "folder_index", "folder_count",
                                        "folder_total", "folder_done", "phase"));
    // folder_index 2 marks the second of the 2 folders, so it counts from 1; all 4 of its messages
    // are done.
    EXPECT_EQ(last["folder"], "Inbox");
    EXPECT_EQ(last["folder_index"], 2);
    EXPECT_EQ(last["folder_total"], 4);
    EXPECT_EQ(last["folder_done"], 4);
    // events[1] to events[14] cover Deleted Items, so events[14] is its last message, with 14
    // done.
    EXPECT_EQ(events[14]["current"]["folder"], "Deleted Items");
    EXPECT_EQ(events[14]["current"]["folder_done"], 14);
    // The final event's stats match the stats the import returns.
    EXPECT_EQ(events.back()["stats"], ingest::to_json(stats));
}

// Cancelling must keep the committed messages but leave the source unmarked as complete, so a
// later run can continue.
TEST_F(PstImportTest, CancellingMidFolderKeepsWhatWasStoredAndLeavesTheLastSync) {
    Event cancel;
    const std::string sub2 = "Root - Mailbox / IPM_SUBTREE / Inbox / sub2";
    auto stats = import_pst_file(
        pst_file("aspose-SampleOstFile.ost").string(),
        [&](const jobs::Progress& event) {
            const jobs::Work& current = event.current;
            // The event is set after the 27th item of sub2, and the import stops once that item is
            // handled.
            if (current.folder == sub2 && current.folder_done == 27) cancel.set();
        },
        &cancel);
    // Items seen before the stop: 10 in Deleted Items, 12 in Inbox, 25 in sub1 and 27 in sub2, 74
    // in all. So imported is 70.
    EXPECT_EQ(stats.total, 10 + 12 + 25 + 27);
    EXPECT_EQ(stats.imported, stats.total - 4);  // 4 appointments among the deleted items
    auto counts = folder_counts();
    EXPECT_EQ(counts[sub2], 27);  // 25 committed on the way, 2 by the cancel
    // Sent Items comes after sub2, so the cancelled run never reached it.
    EXPECT_EQ(counts.count("Root - Mailbox / IPM_SUBTREE / Sent Items"), 0u);
    EXPECT_EQ(email_count(), stats.imported);
    // A cancelled run leaves last_sync null.
    EXPECT_TRUE(db->query_one("SELECT last_sync FROM accounts")->is_null("last_sync"));

    // Going on later skips what is there and completes the rest.
    auto rest = import_pst_file(pst_file("aspose-SampleOstFile.ost").string());
    // With 70 messages already stored, the second run skips 70 + 5 = 75 items and imports 87 − 70
    // = 17: the 2 left in sub2, 6 in Sent Items and 9 in Sync Issues.
    EXPECT_EQ(rest.skipped, stats.imported + 5);  // and the 5 appointments of the file
    EXPECT_EQ(rest.imported, 87 - stats.imported);
    // The completed second run stamps last_sync.
    EXPECT_FALSE(db->query_one("SELECT last_sync FROM accounts")->is_null("last_sync"));
}

}  // namespace
}  // namespace bh::pst_import
