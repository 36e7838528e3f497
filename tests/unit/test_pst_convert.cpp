// Turning PST messages into RFC 822 bytes: the text helpers, the field-warning throttle, the
// media-type table, and the messages of the real shared PST files as they come out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/services/pst_import.hpp"
#include "platform/media_types.hpp"
#include "platform/rtf.hpp"
#include "support/test_env.hpp"

namespace bh::pst_import {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::filesystem::path pst_file(const std::string& name) {
    return test::shared_dir() / "testdata" / "pst" / name;
}

// A message of a shared file, found by folder path and subject.
class PstMessage {
  public:
    PstMessage(const std::string& file, const std::string& folder, const std::string& subject)
        : file_(pff::File::open(pst_file(file))) {
        for (auto& found : _iter_message_folders(file_.root_folder(), {})) {
            if (found.path != folder) continue;
            for (int i = 0; i < found.message_count; ++i) {
                pff::Item message = found.folder.sub_message(i);
                if (_safe_message_text(message, "subject") == subject) {
                    message_.emplace(std::move(message));
                    return;
                }
            }
        }
        throw std::runtime_error("no message " + subject);
    }
    const pff::Item& item() const { return *message_; }
    std::string eml() const { return _message_to_eml_bytes(*message_); }

  private:
    pff::File file_;
    std::optional<pff::Item> message_;
};

std::string header_of(const std::string& eml, const char* name) {
    auto parsed = mime::Message::parse(eml);
    if (!parsed) return "<unparsed>";
    return parsed->header(name).value_or("<none>");
}

// --- Text helpers -------------------------------------------------------------------------------

TEST(PstText, CleanHeaderValueAndHtmlFallback) {
    EXPECT_EQ(_clean_header_value("  Re:\r\n\t Projekt   Alpha \n"), "Re: Projekt Alpha");
    EXPECT_EQ(_clean_header_value(""), "");

    EXPECT_EQ(_html_fallback_text("a<br>b<br/>c<br />d<BR>e<p>f</p>"), "a\nb\nc\nd<BR>e<p>f</p>");
    // Cut after 10000 characters, not bytes.
    std::string long_html;
    for (int i = 0; i < 10005; ++i) long_html += "ü";
    auto cut = _html_fallback_text(long_html);
    EXPECT_EQ(cut.size(), 20000u);
}

TEST(PstText, CanonicalDatesKeepTheZoneOfTheSource) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Tue, 1 Jul 2003 10:52:37 +0200", "Tue, 01 Jul 2003 10:52:37 +0200"},
        {"Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", "Tue, 01 Jul 2003 10:52:37 +0200"},
        {"Tue, 1 Jul 2003 10:52:37 -0700 (PDT) (via relay)", "Tue, 01 Jul 2003 10:52:37 -0700"},
        {"1 Jul 2003 10:52:37 +0530(IST)", "Tue, 01 Jul 2003 10:52:37 +0530"},
        // Without a zone, or with -0000, the clock time stands as written: local time.
        {"Tue, 1 Jul 2003 10:52:37", "Tue, 01 Jul 2003 10:52:37 -0000"},
        {"Tue, 1 Jul 2003 10:52:37 (no zone)", "Tue, 01 Jul 2003 10:52:37 -0000"},
        {"Tue, 1 Jul 2003 10:52:37 -0000", "Tue, 01 Jul 2003 10:52:37 -0000"},
        {"Tue, 1 Jul 2003 10:52:37 -0000 (unknown)", "Tue, 01 Jul 2003 10:52:37 -0000"},
        // Obsolete zone names.
        {"Tue, 1 Jul 2003 10:52:37 EDT", "Tue, 01 Jul 2003 10:52:37 -0400"},
        {"Tue, 1 Jul 2003 10:52:37 pst", "Tue, 01 Jul 2003 10:52:37 -0800"},
        {"Tue, 1 Jul 2003 10:52:37 GMT", "Tue, 01 Jul 2003 10:52:37 +0000"},
        {"Tue, 1 Jul 2003 10:52:37 UT (Universal)", "Tue, 01 Jul 2003 10:52:37 +0000"},
        {"Tue, 1 Jul 2003 10:52:37 CEST", "Tue, 01 Jul 2003 10:52:37 -0000"},
        {"kein Datum", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, canonical] : cases)
        EXPECT_EQ(_canonical_date(value), canonical) << value;
}

TEST(PstText, CoerceTextTriesUtf8ThenTheCodePageThenUtf16ThenLatin1) {
    EXPECT_EQ(_coerce_text(std::nullopt), "");
    EXPECT_EQ(_coerce_text(std::string("Grüße")), "Grüße");
    EXPECT_EQ(_coerce_text(std::string("Gr\xfc\xdf"
                                       "e \x80"),
                           1252),
              "Grüße €");
    EXPECT_EQ(_coerce_text(std::string("\x83\x65\x83\x58\x83\x67"), 932), "テスト");
    EXPECT_EQ(_coerce_text(std::string("G\0r\0\xfc\0\xdf\0", 8)), "Grüß");
    // Odd length: no UTF-16, so Latin-1.
    EXPECT_EQ(_coerce_text(std::string("Gr\xfc\xdf"
                                       "e")),
              "Grüße");
}

TEST(PstText, FieldWarningsAreThrottledPerField) {
    _FIELD_WARNING_COUNTS.erase("test_field");
    std::vector<std::string> logged;
    for (int i = 1; i <= 5; ++i) {
        ::testing::internal::CaptureStderr();
        _log_field_warning("test_field", "PST-Feld %s konnte nicht gelesen werden: %s", "kaputt");
        logged.push_back(::testing::internal::GetCapturedStderr());
    }
    const std::string warning = "PST-Feld test_field konnte nicht gelesen werden: kaputt\n";
    EXPECT_THAT(logged,
                ElementsAre(warning, warning, warning,
                            "Weitere Warnungen für PST-Feld test_field werden unterdrückt.\n", ""));
    EXPECT_EQ(_FIELD_WARNING_COUNTS["test_field"], 5);
}

TEST(PstItems, OnlyMailClassesAreMail) {
    struct Case {
        std::optional<std::string_view> message_class;
        bool mail;
    };
    for (const auto& [message_class, mail] : std::vector<Case>{
             {"IPM.Note", true},
             {"ipm.note.SMIME.MultipartSigned", true},
             {"REPORT.IPM.Note.NDR", true},
             {"IPM.Schedule.Meeting.Request", true},
             {"IPM.TaskRequest.Accept", true},
             {std::nullopt, true},  // unknown: kept
             {" ", true},
             {"IPM.Appointment", false},
             {"IPM.Contact", false},
             {"IPM.Task", false},
             {"IPM.StickyNote", false},
             {"IPM.Activity", false},
             {"IPM.Post.RSS", false},
             {"IPM.Microsoft.ScheduleData.FreeBusy", false},
             {"IPM.Notes", false},
             {"IPM", false},
         }) {
        EXPECT_EQ(_is_mail_class(message_class), mail) << message_class.value_or("(none)");
    }
}

TEST(MediaTypes, SystemTableAndBuiltInFallback) {
    const std::pair<const char*, const char*> cases[] = {
        {"Bericht.PDF", "application/pdf"},
        {"Sunset.jpg", "image/jpeg"},
        {"text file.txt", "text/plain"},
        {"Vertrag.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"attachment-1.bin", "application/octet-stream"},
        {"ohne-endung", "application/octet-stream"},
        {"seltsam.zzzq", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(media_types::type_or_octet_stream(name), type) << name;
    }
    test::TempDir dir;
    EXPECT_EQ(media_types::guess_type_from(dir / "missing", "a.xlsx"),
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    test::write_file(dir / "mime.types", "# comment\ntext/x-eigen   eig EIG2\n");
    EXPECT_EQ(media_types::guess_type_from(dir / "mime.types", "datei.eig2"), "text/x-eigen");
    EXPECT_EQ(media_types::guess_type_from(dir / "mime.types", "a.pdf"), std::nullopt);
}

TEST(Rtf, TextAndEncapsulatedHtml) {
    auto text = rtf::read(
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}"
        "{\\*\\generator Msftedit;}\\pard Gr\\'fc\\'dfe\\par\n"
        "aus \\u8364?Berlin\\tab Ende{\\*\\unknown weg}\\par}");
    EXPECT_FALSE(text.html);
    EXPECT_EQ(text.text, "Grüße\naus €Berlin\tEnde\n");

    auto japanese = rtf::read("{\\rtf1\\ansi\\ansicpg932 \\'83\\'65\\'83\\'58\\'83\\'67}");
    EXPECT_EQ(japanese.text, "テスト");
    // Characters beyond U+FFFF come as two UTF-16 units; raw 8-bit bytes are in the code page.
    EXPECT_EQ(rtf::read("{\\rtf1\\ansi \\u-10179?\\u-8704? gr\xfc\\u99999?}").text, "😀 grü\uFFFD");

    auto html = rtf::read(
        "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 {\\fonttbl{\\f0 Arial;}}"
        "{\\*\\htmltag19 <HTML>}{\\*\\htmltag50 <BODY>}\\htmlrtf {\\b \\htmlrtf0 "
        "Hur r\\'e4ttar{\\*\\htmltag84 &amp;}\\htmlrtf x\\htmlrtf0 {\\*\\mhtmltag4 a}"
        "{\\*\\htmltag58 </BODY>}{\\*\\htmltag27 </HTML>}}");
    EXPECT_TRUE(html.html);
    EXPECT_EQ(html.text, "<HTML><BODY>Hur rättar&amp;</BODY></HTML>");
}

// --- Real messages ------------------------------------------------------------------------------

// Every message of every readable file: CRLF only, lines within the limits, parseable, and the
// same bytes when converted again.
TEST(PstConversion, EveryMessageOfTheSharedFilesIsWellFormed) {
    int messages = 0;
    for (const auto& entry : std::filesystem::directory_iterator(pst_file(""))) {
        auto extension = entry.path().extension();
        if ((extension != ".pst" && extension != ".ost") ||
            entry.path().filename() == "damaged-header-checksum.pst") {
            continue;
        }
        pff::File file = pff::File::open(entry.path());
        for (auto& folder : _iter_message_folders(file.root_folder(), {})) {
            for (int i = 0; i < folder.message_count; ++i) {
                SCOPED_TRACE(entry.path().filename().string() + " " + folder.path + " " +
                             std::to_string(i));
                std::string eml = _message_to_eml_bytes(folder.folder.sub_message(i));
                ++messages;
                ASSERT_TRUE(mime::Message::parse(eml));
                // The same message gives the same bytes: an import stores it, and its
                // attachment blobs, the same every time.
                EXPECT_EQ(_message_to_eml_bytes(folder.folder.sub_message(i)), eml);
                size_t line_start = 0;
                bool in_headers = true;
                for (size_t pos = 0; pos < eml.size(); ++pos) {
                    if (eml[pos] != '\n') continue;
                    ASSERT_GT(pos, 0u);
                    ASSERT_EQ(eml[pos - 1], '\r') << "bare LF at " << pos;
                    size_t length = pos - 1 - line_start;
                    EXPECT_LE(length, 998u);
                    if (length == 0) in_headers = false;
                    // Header lines fold at 78 columns; only a single word too long for
                    // that (a long message id) stands on its own line.
                    auto line = eml.substr(line_start, length);
                    if (in_headers && length > 78) {
                        EXPECT_LE(std::count(line.begin() + 1, line.end(), ' '), 1) << line;
                    }
                    line_start = pos + 1;
                }
            }
        }
    }
    EXPECT_EQ(messages, 1 + 1 + 4 + 1 + 17 + 18 + 92 + 7 + 6 + 1 + 1 + 1 + 1);
}

TEST(PstConversion, TransportHeadersGiveTheHeaderFields) {
    PstMessage jorn("tika-testPST.pst", "Début du fichier de données Outlook",
                    "Re: Feature Generators");
    auto eml = jorn.eml();
    EXPECT_THAT(eml,
                testing::StartsWith(
                    "Subject: Re: Feature Generators\r\n"
                    "From: =?UTF-8?b?SsO2cm4=?= Kottmann <kottmann@gmail.com>\r\n"
                    "To: users@opennlp.apache.org\r\n"
                    "Date: Wed, 26 Feb 2014 08:50:04 +0100\r\n"
                    "Message-ID: <530D9CAC.5080901@gmail.com>\r\n"
                    "In-Reply-To: "
                    "<CAJ+FrY6C_Hp_b-Pzx2VqUqnonx9Dei8kcXDV7j1wPT99mNKsuA@mail.gmail.com>\r\n"));
    EXPECT_THAT(eml, HasSubstr("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_THAT(eml, HasSubstr("J=C3=B6rn"));
}

// Without transport headers: subject and sender from the properties, the recipient table, the
// submit time; no Message-ID where the message has none.
TEST(PstConversion, PropertiesStandInForMissingTransportHeaders) {
    PstMessage sent("aspose-Outlook.pst", "Sent Items", "message 1");
    auto eml = sent.eml();
    EXPECT_EQ(header_of(eml, "Subject"), "message 1");
    EXPECT_EQ(header_of(eml, "From"), "Saqib Razzaq <saqib.razzaq@xp.local>");
    EXPECT_EQ(header_of(eml, "To"), "\"'saqib.razzaq@xp.local'\" <saqib.razzaq@xp.local>");
    EXPECT_EQ(header_of(eml, "Date"), "Tue, 21 Jun 2011 23:46:39 +0000");
    EXPECT_EQ(header_of(eml, "Message-ID"), "<none>");
    EXPECT_THAT(eml, HasSubstr("Content-Type: multipart/alternative"));

    // No sender at all, no time but the creation time.
    PstMessage alpha("hiraoka-alpha-beta-gamma-delta.pst", "Outlook データ ファイルのトップ",
                     "Alpha");
    auto alpha_eml = alpha.eml();
    EXPECT_EQ(header_of(alpha_eml, "From"), "<none>");
    EXPECT_THAT(header_of(alpha_eml, "Date"), Not("<none>"));
}

TEST(PstConversion, AttachmentNamesPreferTheLongNameAndFallBackToANumber) {
    PstMessage multiple("aspose-Outlook.pst", "Inbox", "Multiple attachments");
    std::vector<std::string> names;
    for (int i = 0; i < multiple.item().attachment_count(); ++i) {
        names.push_back(_guess_attachment_filename(multiple.item().attachment(i), i));
    }
    EXPECT_THAT(names, ElementsAre("text file.txt", "Sunset.jpg", "Blue hills.jpg"));
    auto data = _read_attachment_bytes(multiple.item().attachment(0));
    EXPECT_EQ(data, "hello\r\n\r\nthis is a text file.");

    // OLE pictures name no file: numbered, typed as bytes.
    PstMessage ole("aspose-SampleOstFile.ost", "Root - Mailbox / IPM_SUBTREE / Inbox",
                   "RTF newsletter copy");
    EXPECT_EQ(_guess_attachment_filename(ole.item().attachment(0), 0), "attachment-1.bin");
    EXPECT_THAT(ole.eml(),
                HasSubstr("Content-Type: application/octet-stream; name=attachment-1.bin\r\n"
                          "Content-Disposition: attachment; filename=attachment-1.bin\r\n"
                          "Content-Transfer-Encoding: base64\r\n"));
}

}  // namespace
}  // namespace bh::pst_import
