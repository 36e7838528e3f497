// Storing messages: field derivation, the emails row, duplicates, failures, and every real-world
// test message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>

#include "app/config.hpp"
#include "app/services/imap_import.hpp"
#include "platform/digest.hpp"
#include "unit/archive_fixture.hpp"

namespace bh {
namespace {

using imap_import::_store_single_email;
using imap_import::ImportStats;
using imap_import::MessageStore;
using imap_import::prepare_message;
using imap_import::PreparedMessage;
using ::testing::HasSubstr;

std::string message(const std::string& headers, const std::string& body) {
    return headers + "\r\n" + body;
}

// --- Header decoding --------------------------------------------------------------------------

TEST(DecodeHeader, FollowsTheHeaderRules) {
    struct Case {
        const char* raw;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"  plain text  ", "plain text"},
        // An encoded word keeps the plain stretch's own leading space: two spaces at the seam.
        {"=?utf-8?q?Gr=C3=BC=C3=9Fe?= aus Berlin", "Grüße  aus Berlin"},
        // A folded plain value keeps its folding.
        {"Hello\r\n world", "Hello\r\n world"},
        // White space between encoded words disappears, equal charsets join.
        {"=?utf-8?q?Gr=C3=BC?= =?utf-8?q?=C3=9Fe?=", "Grüße"},
        {"=?iso-8859-1?q?=E4?=\r\n =?utf-8?q?=C3=B6?=", "ä ö"},
        {"=?ISO-8859-1?Q?Andr=E9_Pirard?=", "André Pirard"},
        {"=?utf-8?B?R3LDvMOfZQ?=", "Grüße"},  // padding missing
        {"=?UTF-8?b?SGVs!bG8=?=", "Hello"},   // stray character in base64
        {"=?utf-8*de?q?Gr=C3=BC=C3=9Fe?=", "Grüße"},
        // Unknown charsets: UTF-8 when it is valid, else Windows-1252.
        {"=?x-unknown?q?caf=C3=A9?=", "café"},
        {"=?x-unknown?q?caf=E9?=", "café"},
        {"=?koi8-r?b?8NLJ18XU?=", "Привет"},
        {"=?iso-2022-jp?B?GyRCJUYlOSVIGyhC?=", "テスト"},
        // Raw 8-bit text is UTF-8 when it is valid UTF-8, else Windows-1252.
        {"Grüße", "Grüße"},
        {"Gr\xfc\xdf"
         "e =?utf-8?q?x?=",
         "Grüße  x"},
        // Bad bytes inside an encoded word become U+FFFD.
        {"=?utf-8?q?Gr=FC=DFe?=",
         "Gr\xEF\xBF\xBD\xEF\xBF\xBD"
         "e"},
        // Every ISO-2022-JP word ends in ASCII; joined words must not break.
        {"Re:\r\n =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=\r\n  =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=",
         "Re: テストテスト"},
        // A UTF-8 character split between two words comes out whole.
        {"=?utf-8?q?Gr=C3?= =?utf-8?q?=BC=C3=9Fe?=", "Grüße"},
        {"Re: =?utf-8?q?caf=C3=A9?= x", "Re:  café  x"},
        {"=?utf-8?q?a?=\r\n b", "a b"},
        {"=?utf-8?q?incomplete", "=?utf-8?q?incomplete"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(imap_import::_decode_header(std::string_view(c.raw)), c.expected) << c.raw;
    }
    EXPECT_EQ(imap_import::_decode_header(std::nullopt), "");
}

// --- Dates ------------------------------------------------------------------------------------

class ParseDate : public ::testing::Test {
  protected:
    // Central European time, without needing the time-zone database.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz) saved_ = tz;
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(ParseDate, ConvertsToUtcAndRejectsWhatCannotBeRead) {
    struct Case {
        const char* raw;
        const char* expected;  // nullptr: no date
    };
    const Case cases[] = {
        {"Mon, 1 Jan 2024 10:00:00 +0200", "2024-01-01T08:00:00"},
        {"Mon,1 Jan 2024 10:00:00 +0200", "2024-01-01T08:00:00"},
        {"1 Jan 2024 10:00:00 GMT", "2024-01-01T10:00:00"},
        {"Mon, 01 Jan 24 10:00:00 EST", "2024-01-01T15:00:00"},
        {"Fri, 21 Nov 97 09:55:06 -0600", "1997-11-21T15:55:06"},
        {"Thu, 1 Jan 68 00:00:00 +0000", "2068-01-01T00:00:00"},
        {"Wed, 1 Jan 69 00:00:00 +0000", "1969-01-01T00:00:00"},
        {"Monday, 01-Jan-24 10:00:00 PDT", "2024-01-01T17:00:00"},
        {"Jan 1 2024 10:00 +0000", "2024-01-01T10:00:00"},
        {"1 Jan 2024 10.00.30 +0000", "2024-01-01T10:00:30"},
        {"1 Jan 2024 10:00:00+0100", "2024-01-01T09:00:00"},
        {"Tue, 31 Dec 2024 23:30:00 -0130", "2025-01-01T01:00:00"},
        {"Sat, 24 Mar 2007 23:00:00 +0200 (CEST)", "2007-03-24T21:00:00"},
        {"Thu, 1 Feb 2024 10:00:00\r\n +0100", "2024-02-01T09:00:00"},
        // No zone, -0000 and unknown zone names are local time (here UTC+1 in winter).
        {"1 Jan 2024 10:00:00", "2024-01-01T09:00:00"},
        {"1 Jan 2024 10:00:00 -0000", "2024-01-01T09:00:00"},
        {"1 Jan 2024 10:00:00 XYZ", "2024-01-01T09:00:00"},
        {"1 Jul 2024 10:00:00 MESZ", "2024-07-01T08:00:00"},
        {"", nullptr},
        {"kein Datum", nullptr},
        {"31 Feb 2024 10:00:00 +0000", nullptr},
        {"1 Jan 2024 24:00:00 +0000", nullptr},
        {"1 Jan 2024 10:00:60 +0000", nullptr},
        {"1 Jan 2024 10:00:00 +2400", nullptr},
        {"1 Foo 2024 10:00:00 +0000", nullptr},
        {"1 Jan 10000 00:00:00 +0000", nullptr},
        {"Fri, 31 Dec 9999 23:30:00 -0100", nullptr},
        {"1 Jan 2024 10:00:00:00 +0000", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = imap_import::_parse_date(std::string_view(c.raw));
        if (c.expected) {
            EXPECT_EQ(parsed.value_or("(none)"), c.expected) << c.raw;
        } else {
            EXPECT_FALSE(parsed) << c.raw << " gave " << *parsed;
        }
    }
}

// --- Recipients -------------------------------------------------------------------------------

TEST(RecipientList, ToThenCcAsJson) {
    struct Case {
        const char* to;
        const char* cc;
        const char* expected;
    };
    const Case cases[] = {
        {"", "", "[]"},
        {"Max Muster <max@example.de>, b@example.de", "\"Doe, John\" <j@example.org>",
         R"(["Max Muster <max@example.de>", "b@example.de", "Doe, John <j@example.org>"])"},
        {"a@example.org (Jane Roe)", "", R"(["Jane Roe <a@example.org>"])"},
        {"\"Say \\\"Hi\\\"\" <q@example.org>", "", R"(["Say \"Hi\" <q@example.org>"])"},
        {"Jürgen Groß <j@example.de>", "", R"(["Jürgen Groß <j@example.de>"])"},
        {"=?utf-8?q?J=C3=BCrgen?= <j@example.de>", "", R"(["Jürgen <j@example.de>"])"},
        {"undisclosed-recipients:;", "c@example.org", R"(["c@example.org"])"},
        {"team: a@example.org, b@example.org;", "", R"(["a@example.org", "b@example.org"])"},
        {"<>, a@example.org", "", R"(["a@example.org"])"},
        {"a@example.org,, b@example.org", "", R"(["a@example.org", "b@example.org"])"},
        // A list that cannot be taken apart names nobody, even with a clean Cc.
        {"a@example.org (unbalanced", "c@example.org", "[]"},
        {"a@example.org)", "", "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(imap_import::_recipient_list(std::string_view(c.to), std::string_view(c.cc)),
                  c.expected)
            << c.to << " / " << c.cc;
    }
    EXPECT_EQ(imap_import::_recipient_list(std::nullopt, std::nullopt), "[]");
}

// --- Bodies and the attachment flag -----------------------------------------------------------

struct Derived {
    std::string text, html;
    bool attachments;
};

Derived derive(const std::string& raw) {
    auto parsed = mime::Message::parse(raw);
    EXPECT_TRUE(parsed);
    auto [text, html] = imap_import::_extract_body(*parsed);
    return {text, html, imap_import::_has_attachments(*parsed)};
}

TEST(ExtractBody, SinglePartMessages) {
    auto html =
        derive(message("Content-Type: text/html; charset=iso-8859-1\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n",
                       "<p>Gr=FC=DFe</p>"));
    EXPECT_EQ(html.text, "");
    EXPECT_EQ(html.html, "<p>Grüße</p>");

    // Any other media type is read as plain text, invalid bytes replaced.
    auto pdf =
        derive(message("Content-Type: application/pdf\r\n"
                       "Content-Transfer-Encoding: base64\r\n",
                       "JVBERi0x/w==\r\n"));
    EXPECT_EQ(pdf.text, "%PDF-1\xEF\xBF\xBD");
    EXPECT_FALSE(pdf.attachments);

    // An attachment disposition does not matter for a single part.
    auto single = derive(message("Content-Disposition: attachment\r\n", "hallo"));
    EXPECT_EQ(single.text, "hallo");
    EXPECT_FALSE(single.attachments);

    EXPECT_EQ(derive(message("Subject: leer\r\n", "")).text, "");
}

TEST(ExtractBody, MultipartTakesTheFirstNonEmptyPartOfEachKind) {
    auto mixed = derive(message(
        "Content-Type: multipart/mixed; boundary=b\r\n",
        "--b\r\nContent-Type: text/plain\r\n\r\n"
        "\r\n--b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n\xf0\xd2\xc9\xd7\xc5\xd4"
        "\r\n--b\r\nContent-Type: text/plain\r\n\r\nzu spaet\r\n"
        "--b\r\nContent-Type: text/html\r\nContent-Disposition: inline; filename=attachment.html"
        "\r\n\r\n<p>nicht der Text</p>\r\n"
        "--b\r\nContent-Type: text/html\r\n\r\n<p>Text</p>\r\n--b--\r\n"));
    EXPECT_EQ(mixed.text, "Привет");
    EXPECT_EQ(mixed.html, "<p>Text</p>");
    // The word "attachment" anywhere in the disposition counts, for the flag too.
    EXPECT_TRUE(mixed.attachments);

    auto plain = derive(message("Content-Type: multipart/alternative; boundary=b\r\n",
                                "--b\r\n\r\nohne Typ\r\n--b--\r\n"));
    EXPECT_EQ(plain.text, "ohne Typ");
    EXPECT_FALSE(plain.attachments);
}

TEST(ExtractBody, AnAttachedMessageSuppliesTheBodyWhenNothingElseDoes) {
    auto forwarded = derive(
        message("Content-Type: multipart/mixed; boundary=b\r\n",
                "--b\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n"
                "Subject: innen\r\n\r\ninnerer Text\r\n--b--\r\n"));
    EXPECT_EQ(forwarded.text, "innerer Text");
    EXPECT_TRUE(forwarded.attachments);
}

// --- Storing ----------------------------------------------------------------------------------

class Store : public test::ArchiveTest {
  protected:
    ImportStats store(const std::string& raw, const std::string& folder = "INBOX",
                      std::int64_t account = 0) {
        ImportStats stats;
        _store_single_email(*db, account ? account : account_id, folder, raw, stats);
        return stats;
    }
    std::int64_t emails() { return count("SELECT count(*) AS n FROM emails"); }
};

const std::string GREETING = message(
    "Message-ID:  <gruss-1@example.de> \r\n"
    "In-Reply-To: <frage@example.de>\r\n"
    "References: <start@example.de>\r\n <frage@example.de>\r\n"
    "From: =?utf-8?q?J=C3=BCrgen_Gro=C3=9F?= <juergen@example.de>\r\n"
    "To: Anna <anna@example.de>, bob@example.org\r\n"
    "Cc: \"Carl, C.\" <carl@example.com>\r\n"
    "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?= aus Berlin\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0200\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n",
    "Hallo Anna,\r\nviele Grüße\r\n");

TEST_F(Store, WritesTheRowAsDerived) {
    auto stats = store(GREETING, "Archiv/2024");
    EXPECT_EQ(stats.imported, 1);

    auto row = db->query_one("SELECT * FROM emails");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->integer("account_id"), account_id);
    EXPECT_EQ(row->text("message_id"), "<gruss-1@example.de>");
    EXPECT_EQ(row->text("in_reply_to"), "<frage@example.de>");
    EXPECT_EQ(row->text("references_header"), "<start@example.de>\r\n <frage@example.de>");
    EXPECT_EQ(row->text("direction"), "inbound");
    EXPECT_EQ(row->text("folder_original"), "Archiv/2024");
    EXPECT_EQ(row->text("folder_path"), "Archiv/2024");
    EXPECT_EQ(row->text("subject"), "Grüße  aus Berlin");
    EXPECT_EQ(row->text("subject_normalized"), "grüße  aus berlin");
    // Pieces are joined with a space: the encoded name keeps the address's own space too.
    EXPECT_EQ(row->text("sender"), "Jürgen Groß  <juergen@example.de>");
    EXPECT_EQ(row->text("recipients"),
              R"(["Anna <anna@example.de>", "bob@example.org", "Carl, C. <carl@example.com>"])");
    EXPECT_EQ(row->text("date_sent"), "2024-01-01T08:00:00");
    EXPECT_EQ(row->text("body_text"), "Hallo Anna,\r\nviele Grüße\r\n");
    EXPECT_EQ(row->text("body_html"), "");
    EXPECT_EQ(row->integer("has_attachments"), 0);
    EXPECT_EQ((*row)["raw_eml"], sql::Value(sql::Blob{GREETING}));
    EXPECT_TRUE(row->is_null("size_bytes"));
    EXPECT_EQ(row->text("dedupe_hash"),
              imap_import::_compute_dedupe_hash(
                  "<gruss-1@example.de>", "Jürgen Groß  <juergen@example.de>",
                  "Mon, 1 Jan 2024 10:00:00 +0200", "Hallo Anna,\r\nviele Grüße\r\n"));

    auto fts = db->query_one("SELECT * FROM emails_fts WHERE rowid = ?", row->integer("id"));
    ASSERT_TRUE(fts);
    EXPECT_EQ(fts->text("subject_normalized"), "grüße  aus berlin");
    EXPECT_EQ(fts->text("recipients"),
              "Anna <anna@example.de> bob@example.org Carl, C. <carl@example.com>");
}

TEST_F(Store, DedupeHashIsShaOfTheFourFields) {
    const std::string body_hash = digest::sha256_hex("body");
    EXPECT_EQ(imap_import::_compute_dedupe_hash("<id>", "A <a@b>", "Mon, 1 Jan 2024", "body"),
              digest::sha256_hex("<id>|A <a@b>|Mon, 1 Jan 2024|" + body_hash));
}

TEST_F(Store, TheSameMessageTwiceIsSkippedWithoutWrites) {
    EXPECT_EQ(store(GREETING).imported, 1);
    auto second = store(GREETING, "Gesendet");
    EXPECT_EQ(second.skipped, 1);
    EXPECT_EQ(second.imported + second.errors, 0);
    EXPECT_EQ(emails(), 1);
    EXPECT_EQ(count("SELECT count(*) AS n FROM emails_fts"), 1);

    // Subject, To, Cc and folder are no part of the identity.
    std::string changed = GREETING;
    changed.replace(changed.find("Subject: "), 9, "Subject: AW: ");
    changed.replace(changed.find("To: Anna"), 8, "To: Berta");
    EXPECT_EQ(store(changed, "Anderswo").skipped, 1);

    // Another account archives its own copy.
    db->execute("INSERT INTO accounts (tenant_id, email) VALUES (1, 'zweites@example.org')");
    EXPECT_EQ(store(GREETING, "INBOX", db->last_insert_rowid()).imported, 1);
    EXPECT_EQ(emails(), 2);
}

TEST_F(Store, WithoutAMessageIdOnlyTheSameMessageIsTakenForADuplicate) {
    // A scanner's mail: no Message-ID, and the same sender, second and text for every scan.
    auto scan = [](std::string_view headers, std::string_view name, std::string_view pdf) {
        return message(std::string(headers) +
                           "From: scanner@example.org\r\nDate: Mon, 1 Jan 2024 10:00:00 +0100\r\n"
                           "Content-Type: multipart/mixed; boundary=b\r\n",
                       "--b\r\nContent-Type: text/plain\r\n\r\nIhr Scan\r\n"
                       "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment;"
                       " filename=" +
                           std::string(name) + "\r\n\r\n" + std::string(pdf) + "\r\n--b--\r\n");
    };
    const std::string first =
        scan("Subject: Scan\r\nTo: anna@example.de\r\n", "scan.pdf", "%PDF-1");
    struct Case {
        std::string what;
        std::string raw;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"the same bytes", first, false},
        {"a copy with its own transport headers",
         "Received: from relay\r\nDelivered-To: anna@example.de\r\n" + first, false},
        {"another attachment",
         scan("Subject: Scan\r\nTo: anna@example.de\r\n", "scan.pdf", "%PDF-2"), true},
        {"another file name",
         scan("Subject: Scan\r\nTo: anna@example.de\r\n", "scan2.pdf", "%PDF-1"), true},
        {"another subject",
         scan("Subject: Scan 2\r\nTo: anna@example.de\r\n", "scan.pdf", "%PDF-1"), true},
        {"another recipient", scan("Subject: Scan\r\nTo: bob@example.de\r\n", "scan.pdf", "%PDF-1"),
         true},
    };
    ASSERT_EQ(store(first).imported, 1);
    // The first row keeps the dedupe hash of its four fields.
    EXPECT_EQ(db->query_one("SELECT dedupe_hash FROM emails")->text("dedupe_hash"),
              imap_import::_compute_dedupe_hash("", "scanner@example.org",
                                                "Mon, 1 Jan 2024 10:00:00 +0100", "Ihr Scan"));
    std::int64_t rows = 1;
    for (const auto& c : cases) {
        EXPECT_EQ(store(c.raw).imported, c.kept ? 1 : 0) << c.what;
        rows += c.kept;
        EXPECT_EQ(emails(), rows) << c.what;
    }
    // Each one's attachment is archived.
    EXPECT_EQ(count("SELECT count(DISTINCT blob_id) AS n FROM attachments"), 2);
    EXPECT_EQ(count("SELECT count(*) AS n FROM attachments"), rows);

    // Stored again, in any order, nothing is added.
    for (auto c = cases.rbegin(); c != cases.rend(); ++c) {
        EXPECT_EQ(store(c->raw).skipped, 1) << c->what;
    }
    EXPECT_EQ(emails(), rows);

    // With a Message-ID, the four fields alone name the message.
    const std::string with_id = "Message-ID: <scan-1@example.org>\r\n";
    ASSERT_EQ(store(scan(with_id, "scan.pdf", "%PDF-1")).imported, 1);
    EXPECT_EQ(store(scan(with_id, "scan.pdf", "%PDF-2")).skipped, 1);
}

TEST_F(Store, MessageWithoutIdOrDate) {
    const std::string raw = message("From: a@example.org\r\nDate: irgendwann\r\n", "Text");
    EXPECT_EQ(store(raw).imported, 1);
    auto row = db->query_one("SELECT message_id, date_sent, dedupe_hash FROM emails");
    EXPECT_TRUE(row->is_null("message_id"));
    EXPECT_TRUE(row->is_null("date_sent"));
    EXPECT_EQ(row->text("dedupe_hash"),
              imap_import::_compute_dedupe_hash("", "a@example.org", "irgendwann", "Text"));
}

TEST_F(Store, BytesWithoutHeadersAreKeptAsPlainText) {
    for (const std::string& raw : {std::string(), std::string("nur Text\n\nohne Kopf\n")}) {
        EXPECT_EQ(store(raw).imported, 1);
    }
    auto rows = db->query("SELECT body_text, raw_eml, recipients FROM emails ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].text("body_text"), "nur Text\n\nohne Kopf\n");
    EXPECT_EQ(rows[1].text("raw_eml"), "nur Text\n\nohne Kopf\n");
    EXPECT_EQ(rows[0].text("recipients"), "[]");
}

const std::string WITH_PDF = message(
    "Message-ID: <pdf@example.de>\r\nSubject: Rechnung\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n",
    "--b\r\nContent-Type: text/plain\r\n\r\nAnbei.\r\n"
    "--b\r\nContent-Type: application/pdf; name=rechnung.pdf\r\n"
    "Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "JVBERi0xLjQK\r\n--b--\r\n");

TEST_F(Store, FailedAttachmentsLeaveTheRowForTheNextStart) {
    // A file where the blob folder belongs makes writing the attachment fail.
    test::write_file(config::paths().BLOB_DIR, "kein Ordner");
    testing::internal::CaptureStderr();
    auto stats = store(WITH_PDF);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(stats.errors, 1);
    EXPECT_NE(log.find("Fehler beim Parsen einer Mail: "), std::string::npos) << log;
    EXPECT_EQ(emails(), 1);
    EXPECT_EQ(count("SELECT count(*) AS n FROM attachments"), 0);
    EXPECT_EQ(count("SELECT count(*) AS n FROM blobs"), 0);
    EXPECT_EQ(count("SELECT count(*) AS n FROM emails_fts"), 0);

    std::filesystem::remove(config::paths().BLOB_DIR);
    search::prepare_search_index(*db);
    EXPECT_EQ(count("SELECT count(*) AS n FROM attachments"), 1);
    auto fts = db->query_one("SELECT attachments_filenames FROM emails_fts");
    ASSERT_TRUE(fts);
    EXPECT_EQ(fts->text("attachments_filenames"), "rechnung.pdf");
}

// A message with text attachments of the given names and contents.
std::string with_attachments(const std::string& id,
                             const std::vector<std::pair<std::string, std::string>>& files) {
    std::string body = "--b\r\nContent-Type: text/plain\r\n\r\nAnbei.\r\n";
    for (const auto& [name, content] : files)
        body += "--b\r\nContent-Type: text/plain; name=" + name +
                "\r\nContent-Disposition: attachment\r\n\r\n" + content + "\r\n";
    return message(
        "Message-ID: <" + id + "@example.de>\r\n" + "Content-Type: multipart/mixed; boundary=b\r\n",
        body + "--b--\r\n");
}

// Every file below the blob folder, temporary ones included.
std::set<std::filesystem::path> files_in_blob_store() {
    std::set<std::filesystem::path> files;
    if (!std::filesystem::exists(config::paths().BLOB_DIR)) return files;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(config::paths().BLOB_DIR)) {
        if (entry.is_regular_file()) files.insert(entry.path());
    }
    return files;
}

TEST_F(Store, RolledBackAttachmentsLeaveNoFileInTheStore) {
    // The second attachment's row is refused: the first one's rows are rolled back with it, and
    // neither file may reach the store when the batch commits. A later message of the batch
    // with the first content stores it anew.
    db->exec(
        "CREATE TRIGGER refuse_second BEFORE INSERT ON attachments"
        " WHEN NEW.filename_original = 'zwei.txt'"
        " BEGIN SELECT RAISE(ABORT, 'Anhang abgelehnt'); END");
    ImportStats stats;
    {
        sql::Transaction batch(*db);
        MessageStore store(*db);
        testing::internal::CaptureStderr();
        stats.count(store.store(account_id, "INBOX",
                                prepare_message(with_attachments(
                                    "beide", {{"eins.txt", "Eins"}, {"zwei.txt", "Zwei"}}))));
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Anhang abgelehnt"));
        stats.count(store.store(account_id, "INBOX",
                                prepare_message(with_attachments("eins", {{"eins.txt", "Eins"}}))));
        batch.commit();
    }
    EXPECT_EQ(stats.errors, 1);
    EXPECT_EQ(stats.imported, 1);
    std::set<std::filesystem::path> recorded;
    for (const auto& row : db->query("SELECT storage_path, ref_count FROM blobs")) {
        recorded.insert(row.text("storage_path"));
        EXPECT_EQ(row.integer("ref_count"), 1);
    }
    EXPECT_EQ(recorded.size(), 1u);
    EXPECT_EQ(files_in_blob_store(), recorded);
    EXPECT_EQ(count("SELECT count(*) AS n FROM attachments WHERE filename_original = 'eins.txt'"),
              1);
}

TEST_F(Store, AFailedInsertCountsAsError) {
    ImportStats stats;
    testing::internal::CaptureStderr();
    _store_single_email(*db, /*account_id=*/4711, "INBOX", GREETING, stats);  // no such account
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stats.errors, 1);
    EXPECT_EQ(emails(), 0);
}

// --- Real-world messages ----------------------------------------------------------------------

TEST_F(Store, EveryTestMessageIsStoredFaithfully) {
    auto files = test::corpus_messages();
    ASSERT_GT(files.size(), 400u);

    ImportStats stats;
    std::vector<std::string> duplicates, duplicate_files;
    {
        sql::Transaction batch(*db);
        for (const auto& file : files) {
            const std::string raw = fs::read_file(file);
            const std::int64_t imported = stats.imported, skipped = stats.skipped;
            _store_single_email(*db, account_id, "INBOX", raw, stats);
            if (stats.skipped > skipped) {
                duplicates.push_back(raw);
                duplicate_files.push_back(file.filename().string());
            }
            if (stats.imported == imported) continue;
            // Raw bytes exactly as received.
            auto row =
                db->query_one("SELECT raw_eml FROM emails WHERE id = ?", db->last_insert_rowid());
            EXPECT_EQ((*row)["raw_eml"], sql::Value(sql::Blob{raw})) << file;
        }
        batch.commit();
    }
    EXPECT_EQ(stats.errors, 0);
    EXPECT_EQ(stats.imported + stats.skipped, static_cast<std::int64_t>(files.size()));
    EXPECT_EQ(emails(), stats.imported);
    // The test messages that another one stands for: four share its Message-ID, sender, Date
    // and text; one is, like another, empty and without a Message-ID, sender, date or subject.
    // Those without a Message-ID whose parts differ from the other's are kept.
    EXPECT_THAT(duplicate_files,
                ::testing::ElementsAre("enmime-low-quality-malformed-base64-attach.eml",
                                       "enmime-low-quality-unk-encoding-part.eml",
                                       "enmime-mail-mime-unquoted-tspecials-param.eml",
                                       "enmime-parts-missing-closing-param-quote.eml",
                                       "notmuch-duplicate-msg-3-3.eml"));

    // A skipped message is one whose identity is archived already: stored for another account,
    // it has the dedupe hash of an archived row.
    for (const auto& raw : duplicates) {
        db->execute("INSERT INTO accounts (tenant_id, email) VALUES (1, ?)",
                    "konto" + std::to_string(emails()) + "@example.org");
        ASSERT_EQ(store(raw, "INBOX", db->last_insert_rowid()).imported, 1);
        EXPECT_EQ(
            count("SELECT count(*) AS n FROM emails WHERE account_id = " +
                  std::to_string(account_id) +
                  " AND dedupe_hash = (SELECT dedupe_hash FROM emails ORDER BY id DESC LIMIT 1)"),
            1);
    }

    // Every row has its index row; every blob file holds the content its name promises.
    EXPECT_EQ(count("SELECT count(*) AS n FROM emails e WHERE NOT EXISTS "
                    "(SELECT 1 FROM emails_fts f WHERE f.rowid = e.id)"),
              0);
    auto blobs = db->query("SELECT sha256, storage_path, size_bytes FROM blobs");
    EXPECT_GT(blobs.size(), 50u);
    for (const auto& blob : blobs) {
        std::string content = fs::read_file(blob.text("storage_path"));
        EXPECT_EQ(digest::sha256_hex(content), blob.text("sha256"));
        EXPECT_EQ(static_cast<std::int64_t>(content.size()), blob.integer("size_bytes"));
    }

    // A second pass finds everything archived and writes nothing.
    const std::int64_t attachments = count("SELECT count(*) AS n FROM attachments");
    ImportStats again;
    for (const auto& file : files) {
        _store_single_email(*db, account_id, "INBOX", fs::read_file(file), again);
    }
    EXPECT_EQ(again.skipped, static_cast<std::int64_t>(files.size()));
    EXPECT_EQ(count("SELECT count(*) AS n FROM attachments"), attachments);
}

TEST_F(Store, HandCheckedRealMessages) {
    // The local time of "-0000" and unknown zone names is UTC here.
    const char* saved_tz = std::getenv("TZ");
    std::optional<std::string> saved =
        saved_tz ? std::optional<std::string>(saved_tz) : std::nullopt;
    setenv("TZ", "UTC0", 1);
    tzset();

    struct Case {
        const char* file;
        const char* subject;
        const char* sender;
        const char* date_sent;
        const char* recipients;
    };
    const Case cases[] = {
        // ISO-2022-JP words split inside a line; the date in +0900.
        {"mimekit-messages-japanese.eml", "日本語メールテスト (testing Japanese emails)",
         "Atsushi Eno <x@x.com>", "2015-07-21T16:02:29", R"(["Jeffrey Stedfast <x@x.com>"])"},
        // A folded subject: plain text, then two encoded words on continuation lines.
        {"rubymail-rfc2822-example14.eml", "Re: TEST テストテスト",
         "Atsushi Yoshida <atsushi@example.com>", "2011-08-19T01:47:17",
         R"(["rudeboyjet@gmail.com"])"},
        // An encoded name followed by the address: pieces joined with a space.
        {"mimetools-german-qp.eml", "Testnachricht", "Jörn  Reder <joern@zyn.de>",
         "2005-12-21T21:02:44", R"(["joern@zyn.de"])"},
        // "-0000": local time.
        {"easy-ham-1-00017.eml", "[zzzzteana] Re: Australian Catholic Kiddie Perv Steps Aside",
         "\"uncle_slacky\" <robert.chambers@baesystems.com>", "2002-08-22T16:11:27",
         R"(["zzzzteana@yahoogroups.com"])"},
        // Two-digit year and a zone name nobody knows; an empty Subject comes first.
        {"spam-2-00209.eml", "", "\"Danny Creech\" <southerngent23@hotmail.com>",
         "2002-04-26T16:27:53", R"(["yyyy@netnoteinc.com"])"},
        {"spam-2-00136.eml", "Join the fight to quality.  Make 36 Annually secured",
         "ngdgpfwxsw@[1086695621], [pi]@netnoteinc.com", "2001-08-05T09:01:28", "[]"},
        // Raw 8-bit header text that is no UTF-8.
        {"rubymail-error_emails-invalid_subject_characters.eml",
         "Formação FrenetikPolis: Mega Campanha Final Verão | Cursos de Setembro",
         "\" Formação Frenetikpolis \" <info@formacaofrenetik.info>", nullptr, nullptr},
        {"flanker-from-encoding.eml", "Re: running server as root (Was: Re: PUT method)",
         "\"Ingo Lütkebohle\" <ingo@blank.pages.de>", nullptr, R"(["new-httpd@apache.org"])"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(store(test::corpus_message(c.file)).imported, 1) << c.file;
        auto row = db->query_one(
            "SELECT subject, sender, date_sent, recipients FROM emails ORDER BY id DESC LIMIT 1");
        EXPECT_EQ(row->text("subject"), c.subject) << c.file;
        EXPECT_EQ(row->text("sender"), c.sender) << c.file;
        if (c.date_sent) {
            EXPECT_EQ(row->text("date_sent"), c.date_sent) << c.file;
        }
        if (c.recipients) {
            EXPECT_EQ(row->text("recipients"), c.recipients) << c.file;
        }
    }

    if (saved)
        setenv("TZ", saved->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(Store, RealAttachmentsAndDuplicates) {
    // HTML only, with an attached e-mail: its blob holds the enclosed message's own bytes.
    const std::string forwarded = test::corpus_message(
        "rubymail-attachment_emails-attachment_message_rfc822_inline_image.eml");
    ASSERT_EQ(store(forwarded).imported, 1);
    auto row = db->query_one("SELECT id, body_text, body_html, has_attachments FROM emails");
    EXPECT_EQ(row->text("body_text"), "");
    EXPECT_NE(row->text("body_html"), "");
    EXPECT_EQ(row->integer("has_attachments"), 1);
    auto attachment = db->query_one(
        "SELECT a.filename_original, a.content_type, b.storage_path FROM attachments a"
        " JOIN blobs b ON b.id = a.blob_id WHERE a.email_id = ?",
        row->integer("id"));
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->text("filename_original"), "Testmail.eml");
    EXPECT_EQ(attachment->text("content_type"), "message/rfc822");
    const size_t begin = forwarded.find("filename=Testmail.eml\r\n\r\n") + 25;
    const size_t end = forwarded.find("\r\n--------=_MB7A4C516C", begin);
    EXPECT_EQ(fs::read_file(attachment->text("storage_path")),
              forwarded.substr(begin, end - begin));

    // A name in RFC 2231 pieces and encodings.
    ASSERT_EQ(
        store(test::corpus_message("rubymail-multi_charset-japanese_attachment_long_name.eml"))
            .imported,
        1);
    EXPECT_TRUE(db->query_one("SELECT 1 AS n FROM attachments WHERE filename_original = ?",
                              "かきくけこかきくけこかきくけこかきくけこかきくけこ.txt"));

    // The same message delivered twice, once with another Subject and To: one row.
    EXPECT_EQ(store(test::corpus_message("notmuch-duplicate-msg-3-1.eml")).imported, 1);
    EXPECT_EQ(store(test::corpus_message("notmuch-duplicate-msg-3-3.eml")).skipped, 1);

    // The account's totals count the stored messages and their bytes, the duplicate not.
    auto totals = db->query_one("SELECT email_count, archive_bytes FROM email_totals");
    EXPECT_EQ(totals->integer("email_count"), 3);
    EXPECT_EQ(totals->integer("archive_bytes"),
              count("SELECT SUM(LENGTH(raw_eml)) AS n FROM emails"));
}

TEST_F(Store, PreparedMessagesStoreAsTheBytesDoAfterBeingMoved) {
    // Prepared on one side and stored later: the prepared messages move (here: as the vector
    // grows), and the parsed message must still read its own bytes, also those of a message
    // short enough to live inside a string object, and of an attached e-mail.
    const std::string forwarded = test::corpus_message(
        "rubymail-attachment_emails-attachment_message_rfc822_inline_image.eml");
    const std::vector<std::string> raws = {"A: b\r\n\r\nx", forwarded, GREETING};
    std::vector<PreparedMessage> prepared;
    for (const auto& raw : raws) prepared.push_back(prepare_message(raw));

    MessageStore store(*db);
    ImportStats stats;
    for (const auto& message : prepared) stats.count(store.store(account_id, "INBOX", message));
    EXPECT_EQ(stats.imported, 3);
    for (const auto& raw : raws) {
        EXPECT_EQ(
            db->query_one("SELECT count(*) AS n FROM emails WHERE raw_eml = ?", sql::Blob{raw})
                ->integer("n"),
            1);
    }
    EXPECT_EQ(count("SELECT count(*) AS n FROM attachments"), 1);
}

}  // namespace
}  // namespace bh
