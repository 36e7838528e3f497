// Attachment parts, the blob store, index rows and the start-up index preparation.
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/services/imap_import.hpp"
#include "app/services/indexing.hpp"
#include "platform/digest.hpp"
#include "unit/archive_fixture.hpp"

namespace bh {
namespace {

using indexing::extract_attachment_parts;

// A message with a fixed Subject; headers must end with CRLF, and the blank line added after them
// starts the body.
std::string mail(const std::string& headers, const std::string& body) {
    return "Subject: Test\r\n" + headers + "\r\n" + body;
}

// A MIME part: headers, blank line, body, and the CRLF the next boundary line needs before it;
// with empty headers the part starts with the blank line and so has none.
std::string part(const std::string& headers, const std::string& body) {
    return headers + "\r\n" + body + "\r\n";
}

// Each part is opened by "--boundary" and the body is closed by "--boundary--", the form all the
// tests below nest.
std::string multipart(const std::string& boundary, const std::vector<std::string>& parts) {
    std::string body;
    for (const auto& p : parts) body += "--" + boundary + "\r\n" + p;
    return body + "--" + boundary + "--\r\n";
}

// A base64 PDF attachment; PDF_BYTES is what extraction must yield for its body, so each test
// comparing data also checks the decoding.
const std::string PDF_PART = part(
    "Content-Type: application/pdf; name=\"rechnung.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"rechnung.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n",
    "JVBERi0xLjQKJcOkw7zDtsOf");
const std::string PDF_BYTES = "%PDF-1.4\n%\xC3\xA4\xC3\xBC\xC3\xB6\xC3\x9F";

// One attachment as the tests expect it, listed in the order extraction finds it.
struct Expected {
    std::string filename;
    std::string content_type;
    std::string data;
};

// Besides the listed fields, each part's index must equal its position counted from zero, and its
// size_bytes the length of its decoded data.
void expect_parts(const std::string& raw, const std::vector<Expected>& expected) {
    auto parts = extract_attachment_parts(std::string_view(raw));
    // Stops before the loop, which reads expected at the parts' positions.
    ASSERT_EQ(parts.size(), expected.size()) << raw;
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].index, static_cast<int>(i));
        EXPECT_EQ(parts[i].filename, expected[i].filename);
        EXPECT_EQ(parts[i].content_type, expected[i].content_type);
        EXPECT_EQ(parts[i].data, expected[i].data);
        EXPECT_EQ(parts[i].size_bytes, static_cast<std::int64_t>(expected[i].data.size()));
    }
}

// Text and HTML alternatives inside multipart/mixed make up the body, so only the PDF counts as an
// attachment.
TEST(AttachmentParts, TextAndHtmlAlternativesAreNoAttachments) {
    const std::string alternative =
        part("Content-Type: multipart/alternative; boundary=alt\r\n",
             multipart("alt", {part("Content-Type: text/plain\r\n", "Text"),
                               part("Content-Type: text/html\r\n", "<p>Text</p>")}));
    expect_parts(mail("Content-Type: multipart/mixed; boundary=b\r\n",
                      multipart("b", {alternative, PDF_PART})),
                 {{"rechnung.pdf", "application/pdf", PDF_BYTES}});
    // A message that is itself the alternative, or no multipart, has none.
    expect_parts(
        mail("Content-Type: multipart/alternative; boundary=alt\r\n", multipart("alt", {PDF_PART})),
        {});
    // A message that is no multipart has no attachments, whatever its type.
    expect_parts(mail("Content-Type: application/pdf\r\n", "x"), {});
}

// Only the first text/plain part without an attachment disposition is the body; a second one, even
// marked inline, is an attachment. A nameless part is called Anhang- followed by its index plus
// one, so the second text at index 0 is Anhang-1 and the part at index 2 is Anhang-3. An unknown
// type and a part without headers both count as text/plain, and an encoded-word name is decoded.
TEST(AttachmentParts, OnlyTheFirstInlineTextIsTheBody) {
    expect_parts(
        mail("Content-Type: multipart/mixed; boundary=b\r\n",
             multipart(
                 "b",
                 {part("Content-Type: text/plain\r\n", "Text"),
                  part("Content-Type: text/plain; charset=utf-8\r\n"
                       "Content-Disposition: inline\r\n",
                       "zweiter Text"),
                  part("Content-Type: image/png; name==?utf-8?q?Gr=C3=BC=C3=9Fe?=.png\r\n", "png"),
                  part("Content-Type: garbage\r\n", "?"), part("", "ohne Kopf")})),
        {{"Anhang-1", "text/plain", "zweiter Text"},
         {"Grüße.png", "image/png", "png"},
         {"Anhang-3", "text/plain", "?"},
         {"Anhang-4", "text/plain", "ohne Kopf"}});
}

// In multipart/related the root is skipped: the first part when the type names no start, or else
// the part whose Content-ID start names, wherever it sits. The image at index 0 is then Anhang-1,
// and its base64 body is decoded.
TEST(AttachmentParts, RelatedSkipsItsRoot) {
    const std::string root = part("Content-Type: text/html\r\nContent-ID: <root@x>\r\n", "<img>");
    const std::string image = part(
        "Content-Type: image/gif\r\nContent-ID: <bild@x>\r\n"
        "Content-Transfer-Encoding: base64\r\n",
        "R0lGODlh");
    expect_parts(
        mail("Content-Type: multipart/related; boundary=r\r\n", multipart("r", {root, image})),
        {{"Anhang-1", "image/gif", "GIF89a"}});
    expect_parts(mail("Content-Type: multipart/related; boundary=r; start=\"<root@x>\"\r\n",
                      multipart("r", {image, root})),
                 {{"Anhang-1", "image/gif", "GIF89a"}});
}

// Extraction descends through multipart/signed into multipart/mixed; the plain text there is the
// body, and the signature, named in its Content-Type, follows the PDF as an attachment.
TEST(AttachmentParts, NestedMultipartsAreSearched) {
    // A signed message: the PDF sits inside multipart/signed -> multipart/mixed.
    const std::string inner =
        part("Content-Type: multipart/mixed; boundary=inner\r\n",
             multipart("inner", {part("Content-Type: text/plain\r\n", "Anbei"), PDF_PART}));
    const std::string signature =
        part("Content-Type: application/pgp-signature; name=signature.asc\r\n", "-----BEGIN-----");
    expect_parts(mail("Content-Type: multipart/signed; boundary=s; protocol=x\r\n",
                      multipart("s", {inner, signature})),
                 {{"rechnung.pdf", "application/pdf", PDF_BYTES},
                  {"signature.asc", "application/pgp-signature", "-----BEGIN-----"}});
}

// An unencoded message/rfc822 part is its bytes as sent, without the CRLF in front of the
// boundary, and a nameless one gets ".eml" after its default name, Anhang-1.eml at index 0; a
// base64 one is decoded and takes its name from Content-Type.
TEST(AttachmentParts, AnAttachedMessageIsItsOwnBytes) {
    const std::string enclosed =
        "From: innen@example.org\r\nSubject: Weitergeleitet\r\n"
        "Content-Type: multipart/mixed; boundary=inner\r\n\r\n"
        "--inner\r\nContent-Type: text/plain\r\n\r\nhallo\r\n--inner--\r\n";
    const std::string raw =
        mail("Content-Type: multipart/mixed; boundary=outer\r\n",
             multipart("outer", {part("Content-Type: text/plain\r\n", "siehe Anhang"),
                                 "Content-Type: message/rfc822\r\n\r\n" + enclosed + "\r\n",
                                 part("Content-Type: message/rfc822; name=\"alt.eml\"\r\n"
                                      "Content-Transfer-Encoding: base64\r\n",
                                      "U3ViamVjdDogYWx0DQoNCmFsdA0K")}));
    expect_parts(raw, {{"Anhang-1.eml", "message/rfc822", enclosed},
                       {"alt.eml", "message/rfc822", "Subject: alt\r\n\r\nalt\r\n"}});
}

// Names come from RFC 2231 filename* with its charset and percent escapes, from filename*0* and
// filename*1 continuations joined in order, or from an encoded word in the Content-Type name. A
// name of only spaces counts as none, so the fourth part, at index 3, becomes Anhang-4.
TEST(AttachmentParts, FileNamesInEveryEncoding) {
    expect_parts(
        mail("Content-Type: multipart/mixed; boundary=b\r\n",
             multipart(
                 "b", {part("Content-Type: text/plain\r\n", "Text"),
                       part("Content-Disposition: attachment;\r\n"
                            " filename*=iso-8859-1''%E4rger.txt\r\n",
                            "1"),
                       part("Content-Disposition: attachment;\r\n"
                            " filename*0*=utf-8''Gr%C3%BC;\r\n filename*1=sse.txt\r\n",
                            "2"),
                       part("Content-Type: text/plain; name=\"=?utf-8?q?Gr=C3=BC=C3=9Fe?=.txt\"\r\n"
                            "Content-Disposition: attachment\r\n",
                            "3"),
                       part("Content-Disposition: attachment; filename=\"  \"\r\n", "4")})),
        {{"ärger.txt", "text/plain", "1"},
         {"Grüsse.txt", "text/plain", "2"},
         {"Grüße.txt", "text/plain", "3"},
         {"Anhang-4", "text/plain", "4"}});
}

// No message and an empty message both give no parts.
TEST(AttachmentParts, NothingToParse) {
    EXPECT_TRUE(extract_attachment_parts(std::nullopt).empty());
    EXPECT_TRUE(extract_attachment_parts(std::string_view()).empty());
}

// An encoded word and the plain text after it join without a space, and a plain value loses its
// surrounding spaces.
TEST(DecodeMimeHeader, JoinsPiecesWithoutSpace) {
    EXPECT_EQ(indexing::decode_mime_header(std::string_view("=?utf-8?q?Gr=C3=BC=C3=9Fe?=.pdf")),
              "Grüße.pdf");
    EXPECT_EQ(indexing::decode_mime_header(std::string_view(" bericht.pdf ")), "bericht.pdf");
    EXPECT_EQ(indexing::decode_mime_header(std::nullopt), "");
}

// A JSON array of strings is joined with single spaces, empty strings dropped; malformed text or
// JSON of another shape is returned unchanged, and no value gives empty text.
TEST(RecipientsForIndex, JsonArraysAndAnythingElse) {
    using indexing::_recipients_for_index;
    EXPECT_EQ(_recipients_for_index(std::string_view(R"(["A <a@x>", "", "b@y"])")), "A <a@x> b@y");
    EXPECT_EQ(_recipients_for_index(std::string_view("[]")), "");
    EXPECT_EQ(_recipients_for_index(std::string_view("kaputt")), "kaputt");
    EXPECT_EQ(_recipients_for_index(std::string_view(R"({"a": 1})")), R"({"a": 1})");
    EXPECT_EQ(_recipients_for_index(std::nullopt), "");
}

// --- Blob store and index rows ----------------------------------------------------------------

class Indexing : public test::ArchiveTest {
  protected:
    // Stores through the import path into INBOX, expects the message counted as imported, and
    // returns the connection's last inserted rowid, which IndexRowHoldsTheFiveColumns confirms is
    // the email's id.
    std::int64_t store(const std::string& raw) {
        imap_import::ImportStats stats;
        imap_import::_store_single_email(*db, account_id, "INBOX", raw, stats);
        EXPECT_EQ(stats.imported, 1) << raw;
        return db->last_insert_rowid();
    }
};

// Blobs are spread over folders named by the first two hex characters of their SHA-256.
TEST_F(Indexing, BlobPathIsNamedByTheHash) {
    const std::string hash = digest::sha256_hex("x");
    EXPECT_EQ(indexing::_blob_storage_path(hash),
              config::paths().BLOB_DIR / hash.substr(0, 2) / hash);
}

// Two messages with the same PDF share one blob row and one file, with ref_count 2 and one
// attachment row per message.
TEST_F(Indexing, EqualContentIsStoredOnce) {
    auto with_pdf = [](const std::string& id) {
        return mail("Message-ID: <" + id + "@x>\r\nContent-Type: multipart/mixed; boundary=b\r\n",
                    multipart("b", {part("Content-Type: text/plain\r\n", id), PDF_PART}));
    };
    std::int64_t first = store(with_pdf("eins"));
    std::int64_t second = store(with_pdf("zwei"));

    auto blob =
        db->query_one("SELECT id, sha256, storage_path, ref_count, content_type FROM blobs");
    ASSERT_TRUE(blob);
    EXPECT_EQ(count("SELECT count(*) AS n FROM blobs"), 1);
    EXPECT_EQ(blob->integer("ref_count"), 2);
    EXPECT_EQ(blob->text("sha256"), digest::sha256_hex(PDF_BYTES));
    EXPECT_EQ(blob->text("storage_path"),
              indexing::_blob_storage_path(digest::sha256_hex(PDF_BYTES)).string());
    EXPECT_EQ(fs::read_file(blob->text("storage_path")), PDF_BYTES);
    EXPECT_EQ(count("SELECT count(*) AS n FROM attachments WHERE blob_id = " +
                    std::to_string(blob->integer("id"))),
              2);

    // The recorded attachments are returned as they are; nothing is written again.
    auto metadata = indexing::sync_email_attachments(*db, first, with_pdf("eins"));
    // Syncing an email whose attachments are already recorded returns them, with the stored path,
    // and the counts below show ref_count and the rows unchanged.
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0].filename, "rechnung.pdf");
    EXPECT_EQ(metadata[0].content_type, "application/pdf");
    EXPECT_EQ(metadata[0].size_bytes, static_cast<std::int64_t>(PDF_BYTES.size()));
    EXPECT_EQ(metadata[0].storage_path, blob->text("storage_path"));
    EXPECT_EQ(count("SELECT ref_count AS n FROM blobs"), 2);
    EXPECT_EQ(count("SELECT count(*) AS n FROM attachments"), 2);
    // Without the raw message the sync returns nothing, although this email has an attachment
    // recorded.
    EXPECT_TRUE(indexing::sync_email_attachments(*db, second, std::nullopt).empty());

    // No temporary files are left beside the blob.
    auto folder = std::filesystem::path(blob->text("storage_path")).parent_path();
    // The folder holds only the blob file, so no temporary file used to write it remains.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
}

// Blob files follow the enclosing transaction: written at commit, absent after a rollback.
TEST_F(Indexing, BlobFilesAppearWithTheCommitAndGoWithARollback) {
    auto with_file = [](const std::string& id, const std::string& content) {
        return mail("Message-ID: <" + id + "@x>\r\nContent-Type: multipart/mixed; boundary=b\r\n",
                    multipart("b", {part("Content-Type: text/plain\r\n", id),
                                    part("Content-Type: application/octet-stream\r\n"
                                         "Content-Disposition: attachment; filename=a.bin\r\n",
                                         content)}));
    };
    // Lists the file names in a folder, empty when the folder does not exist.
    auto files_in = [](const std::filesystem::path& folder) {
        std::vector<std::string> names;
        if (!std::filesystem::exists(folder)) return names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    };
    const auto kept = indexing::_blob_storage_path(digest::sha256_hex("bleibt"));
    const auto dropped = indexing::_blob_storage_path(digest::sha256_hex("verworfen"));
    {
        sql::Transaction tx(*db);
        store(with_file("eins", "bleibt"));
        store(with_file("zwei", "bleibt"));
        // Inside the uncommitted transaction the file must not exist yet.
        EXPECT_FALSE(std::filesystem::exists(kept)) << "visible before the commit";
        tx.commit();
    }
    EXPECT_EQ(fs::read_file(kept), "bleibt");
    // After the commit the folder holds just the one file, though the content was stored twice.
    EXPECT_EQ(files_in(kept.parent_path()), std::vector<std::string>{kept.filename().string()});
    {
        sql::Transaction tx(*db);
        store(with_file("drei", "verworfen"));
    }
    // The transaction ended without a commit, so the dropped content has no file; the folder may
    // still hold the kept file when both hashes share their first two characters.
    EXPECT_TRUE(files_in(dropped.parent_path()).empty() ||
                files_in(dropped.parent_path()) ==
                    std::vector<std::string>{kept.filename().string()});
    // The rolled-back blob row is gone as well.
    EXPECT_EQ(count("SELECT count(*) AS n FROM blobs"), 1);
}

// The index row carries the decoded, lower-cased subject, the sender, the To addresses joined by
// spaces, only the first plain text as body, and the attachment names. The first HTML part belongs
// to the body and is neither indexed nor an attachment; the second is the attachment Anhang-1, at
// index 0.
TEST_F(Indexing, IndexRowHoldsTheFiveColumns) {
    std::int64_t id = store(
        "From: Anna <anna@example.de>\r\nTo: bob@example.org, Carl <carl@example.org>\r\n"
        "Subject: =?utf-8?q?=C3=84NDERUNG?=\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
        multipart("b", {part("Content-Type: text/plain\r\n", "Der Text"),
                        part("Content-Type: text/html\r\n", "<p>nicht im Index</p>"),
                        part("Content-Type: text/html\r\n", "<p>zweites HTML</p>"), PDF_PART}));
    auto row = db->query_one("SELECT rowid AS id, * FROM emails_fts");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->integer("id"), id);
    EXPECT_EQ(row->text("subject_normalized"), "änderung");
    EXPECT_EQ(row->text("sender"), "Anna <anna@example.de>");
    EXPECT_EQ(row->text("recipients"), "bob@example.org Carl <carl@example.org>");
    EXPECT_EQ(row->text("body_text"), "Der Text");
    EXPECT_EQ(row->text("attachments_filenames"), "Anhang-1 rechnung.pdf");

    // Diacritics fold in the index: "anderung" finds "Änderung".
    EXPECT_EQ(count("SELECT count(*) AS n FROM emails_fts WHERE emails_fts MATCH 'anderung'"), 1);

    // Re-indexing replaces the row.
    indexing::update_email_search_index(*db, id);
    // Indexing an id that has no email adds no row.
    indexing::update_email_search_index(*db, 4711);
    EXPECT_EQ(count("SELECT count(*) AS n FROM emails_fts"), 1);
}

// Preparation recreates a dropped index table with the diacritic-folding tokenizer and fills it
// from the stored emails.
TEST_F(Indexing, PreparationRecreatesAndFillsADroppedTable) {
    for (const char* name : {"spam-2-00136.eml", "cpython-msg_02.eml"}) {
        store(test::corpus_message(name));
    }
    search::prepare_search_index(*db);
    db->exec("DROP TABLE emails_fts");
    search::prepare_search_index(*db);
    EXPECT_EQ(count("SELECT count(*) AS n FROM emails_fts"), 2);
    auto table = db->query_one("SELECT sql FROM sqlite_master WHERE name = 'emails_fts'");
    EXPECT_NE(table->text("sql").find("unicode61 remove_diacritics 2"), std::string::npos);

    // A message whose attachment and index rows were undone when it was stored (the row of a
    // failed savepoint) is completed by the next preparation.
    store(test::corpus_message(
        "rubymail-attachment_emails-attachment_message_rfc822_inline_image.eml"));
    // MAX(id) picks the email just stored.
    const std::int64_t last = count("SELECT MAX(id) AS n FROM emails");
    const std::int64_t attachments = count("SELECT count(*) AS n FROM attachments");
    EXPECT_GT(attachments, 0);
    // Only the attachment and index rows go; the email row stays, and preparation must notice and
    // complete it.
    db->execute("DELETE FROM attachments WHERE email_id = ?", last);
    db->execute("DELETE FROM emails_fts WHERE rowid = ?", last);
    search::prepare_search_index(*db);
    EXPECT_EQ(count("SELECT count(*) AS n FROM attachments"), attachments);
    // Three index rows: the two corpus messages and the completed one.
    EXPECT_EQ(count("SELECT count(*) AS n FROM emails_fts"), 3);

    // A broken table (a part of it lost) counts as missing, and all its rows are written anew.
    db->exec("DROP TABLE emails_fts_docsize");
    search::prepare_search_index(*db);
    // Three rows in the rebuilt emails_fts_docsize show every email was indexed again.
    EXPECT_EQ(count("SELECT count(*) AS n FROM emails_fts_docsize"), 3);

    // So does an emptied index.
    search::_empty_search_index(*db);
    // After being emptied, the index is rebuilt with all three rows.
    search::prepare_search_index(*db);
    EXPECT_EQ(count("SELECT count(*) AS n FROM emails_fts_docsize"), 3);
}

}  // namespace
}  // namespace bh
