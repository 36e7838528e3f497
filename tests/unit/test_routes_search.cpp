/*
 * Drives the archive's search, list and message routes over HTTP and checks the markup, headers
 * and status codes they return. The SearchPages fixture builds on the route test base: it
 * registers an IMAP account and a PST source and stores one message in each, so every test starts
 * from two known messages. Helpers store further messages through the IMAP import path, or insert
 * bare rows straight into the emails table. Small string scanners pull subjects and rel links out
 * of the returned HTML, which lets the tests follow paging and neighbour links from page to page.
 * A few tests also call internal search functions directly.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/services/imap_import.hpp"
#include "app/services/mail_detail.hpp"
#include "platform/codec.hpp"
#include "unit/route_fixture.hpp"

using namespace bh;

namespace {

// Payloads for the attachment and the inline picture. Tests compare the served bodies against
// these byte for byte, so any change made by text handling would show.
constexpr std::string_view PDF_BYTES = "%PDF-1.4\n\x01\x02\xff binary\r\n tail";
constexpr std::string_view PNG_BYTES = "\x89PNG\r\n\x1a\n IHDR picture";

// A message with a plain and an HTML body and one PDF attachment.
std::string message_with_attachment(const std::string& subject, const std::string& body) {
    return "From: Jana Roth <jana@example.org>\r\n"
           "To: anna@example.org, Bernd <bernd@example.org>\r\n"
           "Subject: " +
           subject +
           "\r\n"
           "Date: Tue, 05 Mar 2024 10:15:00 +0000\r\n"
           "Message-ID: <" +
           subject.substr(0, 8) +
           "@example.org>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
           "--b2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           body +
           "\r\n"
           "--b2\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" +
           body +
           "</p>"
           "<img src=\"https://tracker.example.net/p.gif\">\r\n"
           "--b2--\r\n"
           "--b1\r\nContent-Type: application/pdf; name=\"Rechnung März.pdf\"\r\n"
           "Content-Disposition: attachment; filename*=UTF-8''Rechnung%20M%C3%A4rz.pdf\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           codec::base64_encode(PDF_BYTES) + "\r\n--b1--\r\n";
}

// After SetUp, the archive holds exactly two messages. "Rechnung Maerz" sits in account's INBOX,
// is dated 2024 and carries a PDF. "Urlaub" sits in other's INBOX, is dated 2018 and has no
// attachment. Many expected lists and counts below assume this pair.
class SearchPages : public test::RouteTest {
  protected:
    void SetUp() override {
        RouteTest::SetUp();
        // The display names Privat and Altpost are what the pages print, so the checks below
        // search for them.
        account = add_imap_account("anna@example.org", "Privat");
        other = add_pst_source("Altpost");
        store(account, message_with_attachment("Rechnung Maerz", "Die Rechnung für Müller"));
        // This message has no Message-ID and no MIME headers, and its body also contains
        // "Rechnung". A search of every field therefore finds both messages, while a subject-only
        // or attachment filter finds only the invoice.
        store(other,
              "From: Kai <kai@example.org>\r\nSubject: Urlaub\r\n"
              "Date: Mon, 01 Jan 2018 08:00:00 +0000\r\n\r\nKeine Rechnung, nur Urlaub.\r\n");
    }

    // Imports through the same path a sync uses, so the index and attachment rows exist
    // afterwards. The ASSERT fails the test, but as a fatal assertion inside a helper it returns
    // only from store, not from the calling test.
    static void store(std::int64_t account_id, const std::string& raw) {
        auto db = database::get_db();
        imap_import::ImportStats stats;
        imap_import::_store_single_email(db, account_id, "INBOX", raw, stats);
        ASSERT_EQ(stats.imported, 1);
    }
    // A row as an older version left it: no attachment rows, no index row.
    static std::int64_t insert_raw_row(std::int64_t account_id, const std::string& raw,
                                       const std::string& body_text = "",
                                       const std::string& body_html = "") {
        auto db = database::get_db();
        // The dedupe hash is 16 random hex digits, so repeated calls get distinct hashes in
        // practice. Every such row has the subject 'Alt' and an empty sender, and is flagged with
        // attachments whether or not raw holds any.
        db.execute(
            "INSERT INTO emails (account_id, dedupe_hash, subject, sender, body_text, body_html, "
            "has_attachments, raw_eml) VALUES (?, hex(randomblob(8)), 'Alt', '', ?, ?, 1, ?)",
            account_id, body_text, body_html, sql::Blob{raw});
        // Read on the same connection that did the insert, so it is this row's id.
        return db.last_insert_rowid();
    }
    // The subject must be unique among stored messages. With duplicates, the query returns
    // whichever matching row comes first.
    static std::int64_t email_id(const std::string& subject) {
        return database::get_db()
            .query_one("SELECT id FROM emails WHERE subject = ?", subject)
            ->integer("id");
    }
    std::string page(const std::string& path) {
        auto res = client->Get(path.c_str());
        EXPECT_TRUE(res) << path;
        // With no response the failure is already recorded; the empty body makes the scanners
        // below find nothing instead of crashing.
        if (!res) return "";
        EXPECT_EQ(res->status, 200) << path;
        return res->body;
    }
    int status(const std::string& path) {
        auto res = client->Get(path.c_str());
        // -1 stands for no response at all, so it never matches a real status code.
        return res ? res->status : -1;
    }

    std::int64_t account = 0, other = 0;
};

// The subjects of a list page's rows, in order.
std::vector<std::string> list_subjects(const std::string& body) {
    // For each subject cell, skips to the '>' that closes the anchor tag and takes the text up to
    // the next '<'. For example, <td class="list-subject"><a href="/mail/3">Urlaub</a> yields
    // "Urlaub". Subjects come back HTML-escaped, as the page wrote them.
    std::vector<std::string> subjects;
    const std::string cell = "<td class=\"list-subject\"><a href=\"";
    // Searching on from at + 1 moves past the current match, so each cell is read once.
    for (size_t at = body.find(cell); at != std::string::npos; at = body.find(cell, at + 1)) {
        const size_t start = body.find('>', at + cell.size()) + 1;
        subjects.push_back(body.substr(start, body.find('<', start) - start));
    }
    return subjects;
}

// The value of the first link with `rel` on a page, as written (with &amp;).
std::string rel_link(const std::string& body, const std::string& rel) {
    // Returns only the first link with this rel, and an empty string when none exists. The tests
    // rely on that empty string to assert that a page has no previous or next link.
    const std::string marker = "rel=\"" + rel + "\" href=\"";
    const size_t at = body.find(marker);
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size();
    return body.substr(start, body.find('"', start) - start);
}

std::string unescape(std::string text) {
    // Only &amp; is turned back into &, and the search restarts one position after each
    // replacement. Traced: "&amp;amp;" becomes "&amp;" and stops there.
    for (size_t at = text.find("&amp;"); at != std::string::npos; at = text.find("&amp;", at + 1)) {
        text.replace(at, 5, "&");
    }
    return text;
}

// An address as a page writes it in an attribute.
std::string amp(const std::string& text) {
    std::string escaped;
    // The inverse of unescape: it lets a test build a link the way the page writes it inside an
    // attribute.
    for (char c : text) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
    return escaped;
}

// Covers the landing page without a query, the folder tree with its counts, the folder and account
// filters, and the oldest-first sort.
TEST_F(SearchPages, WithoutQueryTheNewestMailOfTheArchiveIsListedBesideTheFolderTree) {
    std::string body = page("/suche");
    EXPECT_TRUE(test::page_has(body, "Privat (1)"));
    EXPECT_TRUE(test::page_has(body, "Altpost (1)"));
    // With no query there are no search result blocks, only the plain list rows.
    EXPECT_FALSE(test::page_has(body, "class=\"result\""));
    EXPECT_TRUE(test::page_has(body, "autofocus"));
    // Newest first by default: the 2024 invoice comes before the 2018 message.
    EXPECT_EQ(list_subjects(body), (std::vector<std::string>{"Rechnung Maerz", "Urlaub"}));
    EXPECT_TRUE(test::page_has(body, "Neueste E-Mails"));
    EXPECT_TRUE(test::page_has(body, "Mit Anhang"));  // the invoice's mark
    // The tree: each account with its count, its folders with theirs.
    const std::string inbox = std::to_string(account) + ":INBOX";
    // The account link and the count span that follows it must sit exactly side by side, with a
    // single space between them.
    EXPECT_TRUE(test::page_has(body, "<a href=\"/suche?konto=" + std::to_string(account) +
                                         "\" title=\"Privat\">Privat</a> <span class=\"count\">1"));
    EXPECT_TRUE(test::page_has(body, "<a href=\"/suche?ordner=" + http::url_encode(inbox) +
                                         "\" title=\"INBOX\">INBOX</a>"));

    // A folder, with or without an empty query: that folder's messages, no hint to type a term.
    for (const std::string& path :
         {"/suche?ordner=" + http::url_encode(inbox), "/suche?q=&ordner=" + inbox}) {
        // A URL-encoded folder value alone, and a raw one next to an empty q, must give the same
        // single-folder list.
        SCOPED_TRACE(path);
        body = page(path);
        EXPECT_EQ(list_subjects(body), std::vector<std::string>{"Rechnung Maerz"});
        EXPECT_FALSE(test::page_has(body, "class=\"search-hint\""));
        EXPECT_TRUE(test::page_has(body, "<h2 id=\"list-title\">INBOX</h2>"));
        EXPECT_TRUE(test::page_has(body, "title=\"INBOX\" aria-current=\"page\""));
    }
    // aelteste reverses the order, so the 2018 message leads.
    EXPECT_EQ(list_subjects(page("/suche?sortierung=aelteste")),
              (std::vector<std::string>{"Urlaub", "Rechnung Maerz"}));
    EXPECT_EQ(list_subjects(page("/suche?konto=" + std::to_string(other))),
              std::vector<std::string>{"Urlaub"});
}

// Adds 52 messages to account and sorts them by subject, so the list spans two pages of 50. Paging
// is by key: the next link carries nach=<id of the last row shown>.
TEST_F(SearchPages, ListPagesAndTheMessagePageStepAcrossThePageBoundary) {
    for (int n = 1; n <= 52; ++n) {
        char date[64];
        // The day is 1 + n % 28, so days repeat: n = 27 gives the 28th and n = 28 gives the 1st.
        // The order therefore depends on the subject sort alone.
        std::snprintf(date, sizeof date, "Date: %02d Apr 2024 08:00:00 +0000\r\n", 1 + n % 28);
        // A distinct Message-ID for each n lets each of the 52 imports count as new.
        store(account, "From: a@example.org\r\nSubject: Projekt " + std::to_string(100 + n) +
                           "\r\nMessage-ID: <p" + std::to_string(n) + "@example.org>\r\n" + date +
                           "\r\nText\r\n");
    }
    // By subject: Projekt 101 … 152, fifty to a page.
    const std::string list = "/suche?konto=" + std::to_string(account) + "&sortierung=betreff";
    // All subjects have three digits, so their string order matches their numeric order, 101 to
    // 152.
    const std::string first = page(list);
    const auto first_subjects = list_subjects(first);
    ASSERT_EQ(first_subjects.size(), 50u);
    EXPECT_EQ(first_subjects.front(), "Projekt 101");
    EXPECT_EQ(first_subjects.back(), "Projekt 150");
    EXPECT_EQ(rel_link(first, "prev"), "");
    const std::string next_page = unescape(rel_link(first, "next"));
    EXPECT_EQ(next_page, list + "&nach=" + std::to_string(email_id("Projekt 150")));
    const std::string second = page(next_page);
    // The second page holds 151 and 152, then "Rechnung Maerz", because P sorts before R. "Urlaub"
    // belongs to the other source and is filtered out.
    EXPECT_EQ(list_subjects(second),
              (std::vector<std::string>{"Projekt 151", "Projekt 152", "Rechnung Maerz"}));
    const std::string previous_page = unescape(rel_link(second, "prev"));
    EXPECT_EQ(list_subjects(page(previous_page)), first_subjects);

    // The last message of the first page leads to the first of the second, and back.
    const std::string last_mail = page("/mail/" + std::to_string(email_id("Projekt 150")) +
                                       "?zurueck=" + http::url_encode(list));
    EXPECT_EQ(unescape(rel_link(last_mail, "next")), "/mail/" +
                                                         std::to_string(email_id("Projekt 151")) +
                                                         "?zurueck=" + http::url_encode(next_page));
    EXPECT_EQ(
        unescape(rel_link(last_mail, "prev")),
        "/mail/" + std::to_string(email_id("Projekt 149")) + "?zurueck=" + http::url_encode(list));
    // Under the subject sort the downward step is labelled Nächste.
    EXPECT_TRUE(test::page_has(last_mail, ">Nächste ↓</a>"));
    const std::string first_of_second = page(unescape(rel_link(last_mail, "next")));
    EXPECT_TRUE(test::page_has(first_of_second,
                               "<p class=\"back\"><a href=\"" + amp(next_page) + "\">← Zurück"));
    const std::string back_again = page(unescape(rel_link(first_of_second, "prev")));
    EXPECT_TRUE(test::page_has(back_again, "<h1 class=\"mail-subject\">Projekt 150</h1>"));
    // The page before the second page shows the first page's messages.
    const std::string back_list =
        back_again.substr(back_again.find("<p class=\"back\"><a href=\"") + 25);
    EXPECT_EQ(list_subjects(page(unescape(back_list.substr(0, back_list.find('"'))))),
              first_subjects);

    // Search results: neighbours within the results, newest first named so.
    const std::string results = "/suche?q=Projekt&sortierung=neueste";
    const std::string found = page("/mail/" + std::to_string(email_id("Projekt 101")) +
                                   "?zurueck=" + http::url_encode(results));
    EXPECT_TRUE(test::page_has(found, ">↑ Neuere</a>"));
    EXPECT_TRUE(test::page_has(found, ">Ältere ↓</a>"));
    // A message that is not in the list it names has no neighbours.
    const std::string stranger =
        page("/mail/" + std::to_string(email_id("Urlaub")) + "?zurueck=" + http::url_encode(list));
    EXPECT_EQ(rel_link(stranger, "next"), "");
    EXPECT_EQ(rel_link(stranger, "prev"), "");
}

// The .eml download must return the stored raw message unchanged. The subject contains '/', ':'
// and '?', which the file name helper drops.
TEST_F(SearchPages, AMessageIsSavedAsTheBytesArchived) {
    const std::string raw = message_with_attachment("Mahnung/März: 2024?", "Betrag");
    store(account, raw);
    const std::string id = std::to_string(email_id("Mahnung/März: 2024?"));
    auto res = client->Get(("/mail/" + id + "/eml").c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, raw);
    EXPECT_EQ(res->get_header_value("Content-Type"), "message/rfc822");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    const std::string disposition = res->get_header_value("Content-Disposition");
    EXPECT_TRUE(disposition.starts_with("attachment;")) << disposition;
    // The client decodes the header's percent escapes.
    EXPECT_TRUE(test::page_has(disposition,
                               "filename=\"Mahnung M__rz 2024.eml\"; "
                               "filename*=UTF-8''Mahnung März 2024.eml"))
        << disposition;
    // An unknown id and a row with empty raw bytes both answer 404.
    EXPECT_EQ(status("/mail/999999/eml"), 404);
    // A row without bytes has nothing to save.
    EXPECT_EQ(status("/mail/" + std::to_string(insert_raw_row(account, "")) + "/eml"), 404);
}

// Checks each rule of the download file name against a worked case. Characters that file systems
// forbid become spaces, which collapse into one. Leading and trailing dots and spaces are
// stripped. CR LF becomes a space, so the name cannot start a new header line. An empty or wholly
// removed subject falls back to "E-Mail.eml". Reserved device names get an underscore in front,
// even in lower case or with an extension, but a longer word such as Console does not. Long
// subjects are cut at 100 characters. The last case has 101 bytes but 100 characters and stays
// whole, so the limit is reckoned in characters.
TEST(MessageFileName, SafeOnEveryFileSystem) {
    const std::pair<std::string, std::string> cases[] = {
        {"Rechnung März", "Rechnung März.eml"},
        {"Re: a/b\\c <x> \"y\" | z? *", "Re a b c x y z.eml"},
        {"  ..Punkte..  ", "Punkte.eml"},
        {"Zeile\r\nBcc: x@y", "Zeile Bcc x@y.eml"},
        {"", "E-Mail.eml"},
        {"???", "E-Mail.eml"},
        {"CON", "_CON.eml"},
        {"lpt1.txt", "_lpt1.txt.eml"},
        {"Console", "Console.eml"},
        {std::string(150, 'x'), std::string(100, 'x') + ".eml"},
        {std::string(99, 'x') + "ä", std::string(99, 'x') + "ä.eml"},
    };
    for (const auto& [subject, expected] : cases) {
        EXPECT_EQ(search::_message_file_name(subject), expected) << subject;
    }
}

// Each case sends the query string the search form would send and records whether each of the two
// fixture messages must appear. The cases show these rules: an unreadable konto or a konto of 0
// means every account, and only anhaenge=1 limits to messages with attachments. An unknown feld
// searches every field, and q is trimmed. The folder must be written as <id>:<name>, compared
// case-sensitively, and must agree with konto if both are given. Text after the name makes it a
// different folder, which does not exist. An unparsable folder value, or one with an empty name,
// is ignored.
TEST_F(SearchPages, ParametersAsTheFormSendsThem) {
    struct Case {
        std::string query;
        bool finds_invoice, finds_holiday;
    } cases[] = {
        {"q=Rechnung", true, true},
        {"q=Rechnung&konto=" + std::to_string(account), true, false},
        {"q=Rechnung&konto=abc", true, true},  // unreadable: no account filter
        {"q=Rechnung&konto=0", true, true},    // 0: every account
        {"q=Rechnung&anhaenge=1", true, false},
        {"q=Rechnung&anhaenge=true", true, true},  // only "1" limits
        {"q=Rechnung&feld=subject", true, false},
        {"q=Rechnung&feld=foo", true, true},  // unknown field names: every field
        {"q=Rechnung&von=2020-01-01", true, false},
        {"q=Rechnung&bis=2019-12-31", false, true},
        {"q=%20%20Urlaub%20%20", false, true},
        {"q=Zebraschnecke", false, false},
        // A folder: the account's id, a colon and the name as stored.
        {"q=Rechnung&ordner=" + std::to_string(account) + "%3AINBOX", true, false},
        {"q=Rechnung&ordner=" + std::to_string(other) + ":INBOX", false, true},
        {"q=Rechnung&ordner=" + std::to_string(account) + ":Sent", false, false},
        {"q=Rechnung&ordner=" + std::to_string(account) + ":INBOX&konto=" + std::to_string(other),
         false, false},
        {"q=Rechnung&ordner=" + std::to_string(account) + ":inbox", false, false},
        {"q=Rechnung&ordner=" + std::to_string(account) + ":INBOX%27%20OR%201%3D1", false, false},
        {"q=Rechnung&ordner=INBOX", true, true},  // unreadable: no folder filter
        {"q=Rechnung&ordner=x%3AINBOX", true, true},
        {"q=Rechnung&ordner=" + std::to_string(account) + ":", true, true},
        {"q=Rechnung&ordner=", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::string body = page("/suche?" + c.query);
        // The "nothing found" notice must show exactly when neither message does.
        EXPECT_EQ(test::page_has(body, ">Rechnung Maerz</a>"), c.finds_invoice);
        EXPECT_EQ(test::page_has(body, ">Urlaub</a>"), c.finds_holiday);
        EXPECT_EQ(test::page_has(body, "Keine E-Mails gefunden"),
                  !c.finds_invoice && !c.finds_holiday);
    }
}

// The subjects of the results on a page, in order.
std::vector<std::string> result_subjects(const std::string& body) {
    // Looks for the '>' after the start of each result link, then takes the text up to the next
    // '<'. This assumes the href contains no '>'. Subjects come back HTML-escaped.
    std::vector<std::string> subjects;
    const std::string marker = "class=\"result-subject\" href=\"/mail/";
    for (size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) {
        const size_t start = body.find('>', at) + 1;
        subjects.push_back(body.substr(start, body.find('<', start) - start));
    }
    return subjects;
}

// Stores 205 hits to check relevance order and pages of 100, chosen with seite, as well as the
// date sort.
TEST_F(SearchPages, MoreThanOneHundredHitsArePagedAndCanBeSortedNewestFirst) {
    // Odd numbers mention the word more often and rank first; the date grows with the number.
    for (int n = 1; n <= 205; ++n) {
        char date[64];
        // n up to 100 is dated in March and the rest in October; the day is 1 + n % 28 and the
        // minute n % 60. The newest hit is therefore an October message with n % 28 == 27: 111,
        // 139, 167 or 195. Their minutes are 51, 19, 47 and 15, so 111 wins.
        std::snprintf(date, sizeof date, "Date: %02d %s 2023 08:%02d:00 +0000\r\n", 1 + n % 28,
                      n <= 100 ? "Mar" : "Oct", n % 60);
        store(account, "From: a@example.org\r\nSubject: Rundschreiben " + std::to_string(n) +
                           "\r\nMessage-ID: <r" + std::to_string(n) + "@example.org>\r\n" + date +
                           "\r\n" + (n % 2 ? "Rundschreiben Rundschreiben Rundschreiben" : "Text") +
                           "\r\n");
    }
    std::set<std::string> seen;
    const std::string first = page("/suche?q=rundschreiben");
    // The counter shows the hit range with an en dash: 1–100, then 101–200, then 201–205.
    EXPECT_TRUE(test::page_has(first, "Treffer 1–100 von 205 für"));
    EXPECT_TRUE(
        test::page_has(first, "href=\"/suche?q=rundschreiben&amp;seite=2\">Weitere Treffer"));
    EXPECT_FALSE(test::page_has(first, "Vorherige Treffer"));
    const auto best = result_subjects(first);
    ASSERT_EQ(best.size(), 100u);
    for (size_t i = 0; i < 50; ++i) {
        // substr(14) skips "Rundschreiben " to reach the number. There are 103 odd numbers, so all
        // of the first 50 ranks must go to odd numbers.
        EXPECT_EQ(std::stoi(best[i].substr(14)) % 2, 1) << best[i];  // odd numbers first
    }

    const std::string second = page("/suche?q=rundschreiben&seite=2");
    EXPECT_TRUE(test::page_has(second, "Treffer 101–200 von 205 für"));
    EXPECT_TRUE(test::page_has(second, "seite=1\">Vorherige Treffer"));
    const std::string third = page("/suche?q=rundschreiben&seite=3");
    EXPECT_TRUE(test::page_has(third, "Treffer 201–205 von 205 für"));
    EXPECT_FALSE(test::page_has(third, "Weitere Treffer"));
    for (const std::string& body : {first, second, third}) {
        for (const auto& subject : result_subjects(body)) seen.insert(subject);
    }
    // 205 distinct subjects across the three pages means no hit is missing and none repeats.
    EXPECT_EQ(seen.size(), 205u);  // every hit exactly once

    const std::string newest = page("/suche?q=rundschreiben&sortierung=neueste");
    EXPECT_TRUE(test::page_has(newest, "value=\"neueste\" selected"));
    const auto by_date = result_subjects(newest);
    ASSERT_EQ(by_date.size(), 100u);
    EXPECT_EQ(by_date.front(), "Rundschreiben 111");  // 28 Oct 08:51
    // The next-page link keeps the chosen sort.
    EXPECT_TRUE(test::page_has(newest, "sortierung=neueste&amp;seite=2\">Weitere Treffer"));
    // Two results, no pages.
    EXPECT_TRUE(test::page_has(page("/suche?q=Urlaub"), "1 Treffer für"));
}

// The form must show again the filters it was sent. The repeated feld keeps body, the unknown foo
// is dropped, and with no feld at all the subject box is checked by default.
TEST_F(SearchPages, FormKeepsTheChosenFilters) {
    std::string body = page("/suche?q=Rechnung&konto=" + std::to_string(other) +
                            "&anhaenge=1&von=2018-01-01&feld=body&feld=foo");
    EXPECT_TRUE(test::page_has(body, "value=\"Rechnung\""));
    EXPECT_TRUE(test::page_has(body, "value=\"" + std::to_string(other) + "\" selected"));
    EXPECT_TRUE(test::page_has(body, "value=\"1\" checked"));
    EXPECT_TRUE(test::page_has(body, "name=\"von\" value=\"2018-01-01\""));
    EXPECT_TRUE(test::page_has(body, "value=\"body\" checked"));
    EXPECT_FALSE(test::page_has(body, "value=\"subject\" checked"));
    EXPECT_TRUE(test::page_has(page("/suche?q=x"), "value=\"subject\" checked"));  // defaults
}

TEST_F(SearchPages, FolderChoiceGroupsFoldersByAccountAndResultsShowTheirFolder) {
    auto db = database::get_db();
    imap_import::ImportStats stats;
    // The folder name is stored in the IMAP modified UTF-7 form. Pages show it as Entwürfe, but
    // the option value keeps the stored form.
    imap_import::_store_single_email(
        db, account, "Entw&APw-rfe",
        "From: a@example.org\r\nSubject: Entwurf <b>\r\n\r\nRechnung folgt\r\n", stats);
    // The option value as the page writes it, with its & escaped.
    const std::string drafts = std::to_string(account) + ":Entw&amp;APw-rfe";

    // The colon and the & are percent-encoded, as the form would send them.
    const std::string body =
        page("/suche?q=Rechnung&ordner=" + std::to_string(account) + "%3AEntw%26APw-rfe");
    // The subject's angle brackets stay escaped in the result link.
    EXPECT_EQ(result_subjects(body), std::vector<std::string>{"Entwurf &lt;b&gt;"});
    EXPECT_TRUE(test::page_has(body,
                               "Privat<span class=\"result-folder\" title=\"Ordner\"> › "
                               "Entwürfe</span>"));
    // The filter section is opened when a filter is in effect.
    EXPECT_TRUE(test::page_has(body, "<details class=\"search-filters\" open>"));
    // Each account's folders under its name, the chosen one selected.
    const size_t altpost = body.find("<optgroup label=\"Altpost\">");
    const size_t privat = body.find("<optgroup label=\"Privat\">");
    ASSERT_NE(altpost, std::string::npos);
    ASSERT_NE(privat, std::string::npos);
    // Each source has its own option group. Altpost's group comes before Privat's, even though
    // Privat was added first.
    EXPECT_LT(altpost, privat);
    EXPECT_TRUE(
        test::page_has(body.substr(altpost, privat - altpost),
                       "value=\"" + std::to_string(other) + ":INBOX\" title=\"INBOX\">INBOX (1)"));
    EXPECT_TRUE(test::page_has(
        body.substr(privat), "value=\"" + drafts + "\" title=\"Entwürfe\" selected>Entwürfe (1)"));
    EXPECT_TRUE(test::page_has(body.substr(privat), "value=\"" + std::to_string(account) +
                                                        ":INBOX\" title=\"INBOX\">INBOX (1)"));
    // Without a folder, every result names its own.
    const std::string all = page("/suche?q=Rechnung");
    EXPECT_TRUE(test::page_has(all,
                               "Altpost<span class=\"result-folder\" title=\"Ordner\"> › "
                               "INBOX</span>"));
    // With no folder chosen, no option is preselected.
    EXPECT_FALSE(test::page_has(all, " selected>Entwürfe"));
}

// The snippet is HTML-escaped before matches are marked. Matching ignores case and works on word
// starts: in "rechnungsnummer" only the prefix is marked.
TEST_F(SearchPages, ResultShowsMetadataAndMarksTheEscapedSnippet) {
    store(account,
          "From: Eve <eve@example.org>\r\nSubject: Skript\r\n\r\n"
          "Achtung <script rechnungsnummer & \"Ampel\"\r\n");
    std::string body = page("/suche?q=rechnung");
    EXPECT_TRUE(test::page_has(body, "Jana Roth"));
    EXPECT_TRUE(test::page_has(body, "05.03.2024 10:15"));
    EXPECT_TRUE(test::page_has(body, "Rechnung März.pdf"));
    EXPECT_TRUE(test::page_has(body, "Die <mark>Rechnung</mark> für Müller"));
    EXPECT_TRUE(test::page_has(
        body, "Achtung &lt;script <mark>rechnung</mark>snummer &amp; &quot;Ampel&quot;"));
    EXPECT_FALSE(test::page_has(body, "<script rechnung"));
    // The character references that the escaping wrote stay whole.
    body = page("/suche?q=amp");
    EXPECT_TRUE(test::page_has(body, "&amp; &quot;<mark>Amp</mark>el&quot;"));
    EXPECT_FALSE(test::page_has(body, "&<mark>"));
    // The other spelling and the accent-folded word are marked as they stand in the text.
    EXPECT_TRUE(test::page_has(page("/suche?q=mueller"), "Rechnung für <mark>Müller</mark>"));
    EXPECT_TRUE(test::page_has(page("/suche?q=fur+muller"),
                               "Rechnung <mark>für</mark> <mark>Müller</mark>"));
}

// "echnung" starts no word, so the search falls back to scanning whole texts, and the page says
// so. The note also shows when that scan finds nothing, but not for a word-prefix match.
TEST_F(SearchPages, ASubstringSearchSaysThatItSearchedTheWholeText) {
    const std::string note = "Deshalb wurde der vollständige Text der E-Mails";
    std::string body = page("/suche?q=echnung");
    EXPECT_TRUE(test::page_has(body, ">Rechnung Maerz</a>"));
    EXPECT_TRUE(test::page_has(body, "Kein Wort beginnt mit „echnung“. " + note));
    EXPECT_TRUE(test::page_has(page("/suche?q=xylophon"), note));  // also when nothing is found
    EXPECT_FALSE(test::page_has(page("/suche?q=rechnung"), note));
}

TEST_F(SearchPages, OverlongQueryIsCut) {
    std::string words;
    while (words.size() < 1500) words += "Rechnung ";
    std::string body = page("/suche?q=" + http::url_encode(words));
    EXPECT_TRUE(test::page_has(body, ">Rechnung Maerz</a>"));
    // The page must not echo the query in full: not even its first 1100 characters appear.
    EXPECT_FALSE(test::page_has(body, words.substr(0, 1100)));
}

TEST_F(SearchPages, MissingRecordsAnswer404) {
    const std::int64_t id = email_id("Rechnung Maerz");
    const std::string mail = "/mail/" + std::to_string(id);
    // The paths cover unknown, negative, non-numeric and overflowing 64-bit ids, a missing
    // message's attachment, and attachment indices past the end, negative, non-numeric or
    // overflowing.
    for (const std::string& path : std::vector<std::string>{
             "/mail/999", "/mail/-1", "/mail/abc", "/mail/99999999999999999999999",
             "/mail/999/anhang/0", mail + "/anhang/1", mail + "/anhang/-1", mail + "/anhang/x",
             mail + "/anhang/99999999999999999999999"}) {
        EXPECT_EQ(status(path), 404) << path;
    }
    // The fixture's invoice has exactly one attachment, at index 0.
    EXPECT_EQ(status(mail + "/anhang/0"), 200);
}

// The message page shows escaped headers and an attachment link, and offers to show remote images.
// The HTML body appears only inside a sandboxed frame's escaped srcdoc, while the plain text is
// shown in a pre.
TEST_F(SearchPages, MessagePageShowsHeadersAndFramesTheHtml) {
    const std::string path = "/mail/" + std::to_string(email_id("Rechnung Maerz"));
    auto res = client->Get(path.c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string& body = res->body;
    EXPECT_TRUE(test::page_has(body, "Rechnung Maerz"));
    EXPECT_TRUE(test::page_has(body, "Jana Roth &lt;jana@example.org&gt;"));
    EXPECT_TRUE(test::page_has(body, "Bernd &lt;bernd@example.org&gt;"));
    EXPECT_TRUE(test::page_has(body, "05.03.2024 10:15"));
    EXPECT_TRUE(test::page_has(body, "Rechnung März.pdf"));
    EXPECT_TRUE(test::page_has(body, "/anhang/0?inline=1\""));
    EXPECT_TRUE(test::page_has(body, "Herunterladen"));
    EXPECT_TRUE(test::page_has(body, "?bilder=1&amp;zurueck=%2Fsuche\">Bilder anzeigen"));
    // The message document only as an escaped srcdoc of a sandboxed frame that may open links
    // in new tabs and do nothing else; its links go there, without a referrer.
    EXPECT_TRUE(test::page_has(body,
                               "<iframe class=\"mail-frame view-html\" "
                               "sandbox=\"allow-popups allow-popups-to-escape-sandbox\" "
                               "title="));
    EXPECT_TRUE(test::page_has(body,
                               "srcdoc=\"&lt;base target=&quot;_blank&quot;&gt;&lt;meta "
                               "name=&quot;referrer&quot; content=&quot;no-referrer&quot;&gt;"
                               "&lt;!doctype html&gt;"));
    EXPECT_FALSE(test::page_has(body, "<p>Die Rechnung"));
    EXPECT_TRUE(test::page_has(body, "Die Rechnung für Müller</pre>"));
    // By default the remote image's host appears nowhere on the page.
    EXPECT_FALSE(test::page_has(body, "tracker.example.net"));

    struct Case {
        std::string query;
        bool remote;
    } cases[] = {{"", false}, {"?bilder=ja", false}, {"?bilder=1", true}};
    for (const auto& c : cases) {
        auto reply = client->Get((path + c.query).c_str());
        ASSERT_TRUE(reply);
        const std::string policy = reply->get_header_value("Content-Security-Policy");
        // Images of the message's own parts only, unless remote images were allowed.
        const std::string own_parts =
            "img-src data: http://127.0.0.1:" + std::to_string(port) + path + "/teil/";
        EXPECT_TRUE(test::page_has(policy, own_parts + (c.remote ? " http: https:;" : ";")))
            << c.query << ": " << policy;
        EXPECT_TRUE(test::page_has(policy, "default-src 'none'")) << policy;
        EXPECT_FALSE(test::page_has(policy, "script-src 'self' 'unsafe-inline'")) << policy;
        EXPECT_EQ(test::page_has(reply->body, "tracker.example.net"), c.remote) << c.query;
    }
}

TEST_F(SearchPages, MessageWithoutHtmlOrText) {
    // A row with only body text: no frame, and an empty sender is shown as unknown.
    const std::int64_t text_only = insert_raw_row(account, "", "Nur Text hier");
    std::string body = page("/mail/" + std::to_string(text_only));
    EXPECT_FALSE(test::page_has(body, "<iframe"));
    EXPECT_TRUE(test::page_has(body, "Nur Text hier"));
    EXPECT_TRUE(test::page_has(body, "Unbekannter Absender"));

    // Nothing to show at all. Although the row is flagged with attachments, its empty raw bytes
    // hold none, so both indices answer 404.
    const std::int64_t empty = insert_raw_row(account, "");
    body = page("/mail/" + std::to_string(empty));
    EXPECT_TRUE(test::page_has(body, "Kein Nachrichtentext verfügbar."));
    for (int index : {0, 1}) {
        EXPECT_EQ(status("/mail/" + std::to_string(empty) + "/anhang/" + std::to_string(index)),
                  404);
    }
}

// Plain text is shown with CR LF turned into line feeds and its angle brackets escaped. The
// signature separator "-- " loses its trailing space.
TEST_F(SearchPages, PlainTextKeepsItsLinesAndItsAngleBrackets) {
    store(account,
          "From: Bernd <bernd@example.org>\r\nSubject: Zeilen\r\n\r\n"
          "Hallo Anna,\r\n\r\n> Wann kommst du?\r\nif a < b and c > d\r\n-- \r\nBernd\r\n");
    const std::string body = page("/mail/" + std::to_string(email_id("Zeilen")));
    EXPECT_TRUE(test::page_has(body,
                               "<pre class=\"mail-text\">Hallo Anna,\n\n&gt; Wann kommst du?\n"
                               "if a &lt; b and c &gt; d\n--\nBernd</pre>"));
    // Previews keep their one line.
    EXPECT_TRUE(test::page_has(page("/suche?q=Zeilen"), "Hallo Anna, &gt; Wann kommst du? if a d"));
}

// A PST source is named under Quelle together with its kind, and its internal "pst:" key is never
// shown. An IMAP account is named under Konto with its address.
TEST_F(SearchPages, MessagePageNamesAFileSourceByItsKind) {
    const std::string body = page("/mail/" + std::to_string(email_id("Urlaub")));
    EXPECT_TRUE(test::page_has(
        body, "<dt>Quelle</dt><dd>Altpost <span class=\"muted\">(PST-Datei)</span>"));
    EXPECT_FALSE(test::page_has(body, "pst:"));
    EXPECT_TRUE(test::page_has(page("/mail/" + std::to_string(email_id("Rechnung Maerz"))),
                               "<dt>Konto</dt><dd>Privat <span class=\"muted\">"
                               "(anna@example.org)</span>"));
}

TEST_F(SearchPages, TheMessagePageLeadsBackToTheSameResults) {
    // The result link must carry the current search, URL-encoded, as zurueck.
    const std::string results = page("/suche?q=Rechnung&konto=" + std::to_string(account) +
                                     "&feld=subject&seite=1&sortierung=neueste");
    const std::string back = "/suche?q=Rechnung&konto=" + std::to_string(account) +
                             "&feld=subject&seite=1&sortierung=neueste";
    const std::string mail = "/mail/" + std::to_string(email_id("Rechnung Maerz"));
    EXPECT_TRUE(test::page_has(results, "class=\"result-subject\" href=\"" + mail + "?zurueck=" +
                                            http::url_encode(back) + "\">Rechnung Maerz</a>"));

    struct Case {
        std::string given;
        std::string link;
    } cases[] = {
        {http::url_encode(back), "/suche?q=Rechnung&amp;konto=" + std::to_string(account) +
                                     "&amp;feld=subject&amp;seite=1&amp;sortierung=neueste"},
        {"%2Fsuche", "/suche"},
        {"", "/suche"},
        // Only the search page of this program.
        {"https%3A%2F%2Fevil.example%2Fsuche%3Fq%3Dx", "/suche"},
        {"%2F%2Fevil.example%2Fsuche", "/suche"},
        {"%2Fsuchen%3Fq%3Dx", "/suche"},
        {"%2Fsuche%2F..%2Fkonten", "/suche"},
        {"%2Fsuche%3Fq%3D%0D%0ALocation%3A%20x", "/suche"},
        {"%2Fsuche%3Fq%3D%5C%5Cevil", "/suche"},
        {"javascript%3Aalert(1)", "/suche"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const std::string body = page(mail + "?zurueck=" + c.given);
        EXPECT_TRUE(test::page_has(body, "<p class=\"back\"><a href=\"" + c.link + "\">← Zurück"));
    }
    // Showing the pictures keeps the way back.
    EXPECT_TRUE(test::page_has(page(mail + "?zurueck=" + http::url_encode(back)),
                               "?bilder=1&amp;zurueck=" + http::url_encode(back) + "\""));
}

// An HTML message whose picture sits in the body's multipart/related, beside a PDF: the
// picture is no attachment, only a part that the HTML names.
std::string message_with_picture_in_body() {
    // In depth-first order the parts are numbered 0 for the outer mixed, 1 for the related, 2 for
    // the HTML, 3 for the picture and 4 for the PDF. That is why the picture is served at /teil/3.
    // The PDF body is not encoded.
    return "From: a@example.org\r\nSubject: Bild im Text\r\nMessage-ID: <bild@example.org>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
           "--m\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
           "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<p>Vorher</p><img src=\"cid:bild1@example.org\"><p>Nachher</p>\r\n"
           "--r\r\nContent-Type: image/png\r\nContent-ID: <bild1@example.org>\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           codec::base64_encode(PNG_BYTES) +
           "\r\n--r--\r\n"
           "--m\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\n%PDF-1.4\r\n--m--\r\n";
}

// A message that is a multipart/related as a whole: its picture is an attachment as well.
std::string related_message_with_logo() {
    // The parts are 0 for the related container, 1 for the HTML and 2 for the picture. The
    // Content-ID contains a space, which the HTML's cid reference writes as %20, so resolving the
    // reference needs that escape decoded.
    return "From: a@example.org\r\nSubject: Mit Logo\r\nMessage-ID: <logo@example.org>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n"
           "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<table><tr><td background=\"cid:logo%20neu@x\">Logo</td></tr></table>\r\n"
           "--r\r\nContent-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo neu@x>\r\n"
           "Content-Disposition: inline; filename=\"logo.png\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           codec::base64_encode(PNG_BYTES) + "\r\n--r--\r\n";
}

TEST_F(SearchPages, PicturesOfTheMessageShowInPlace) {
    store(account, message_with_picture_in_body());
    store(account, related_message_with_logo());
    const std::string in_body = "/mail/" + std::to_string(email_id("Bild im Text"));
    const std::string with_logo = "/mail/" + std::to_string(email_id("Mit Logo"));

    // The frame's document names the parts by their address on this message's path, which the
    // page's policy allows for pictures (and nothing else of this program).
    auto res = client->Get(in_body.c_str());
    ASSERT_TRUE(res);
    EXPECT_TRUE(test::page_has(res->body, "&lt;img src=&quot;" + in_body + "/teil/3&quot;&gt;"));
    EXPECT_FALSE(test::page_has(res->body, "cid:"));
    EXPECT_TRUE(test::page_has(
        res->get_header_value("Content-Security-Policy"),
        "img-src data: http://127.0.0.1:" + std::to_string(port) + in_body + "/teil/;"));
    EXPECT_TRUE(test::page_has(res->body, "a.pdf"));
    // The picture in the body is not an attachment, so only the PDF is listed.
    EXPECT_FALSE(test::page_has(res->body, "Bilder im Nachrichtentext"));

    auto part = client->Get((in_body + "/teil/3").c_str());
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 200);
    EXPECT_EQ(part->body, PNG_BYTES);
    EXPECT_EQ(part->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(part->get_header_value("X-Content-Type-Options"), "nosniff");
    // A served part carries a sandbox policy and nosniff, so the browser neither runs it as a page
    // nor second-guesses its type.
    EXPECT_TRUE(part->get_header_value("Content-Security-Policy").starts_with("sandbox;"));
    // Only parts with a Content-ID: not the containers, the HTML or the PDF, nor another
    // message's.
    for (const std::string& path : std::vector<std::string>{
             in_body + "/teil/0", in_body + "/teil/2", in_body + "/teil/4", in_body + "/teil/9",
             in_body + "/teil/-1", with_logo + "/teil/3", "/mail/999/teil/3"}) {
        EXPECT_EQ(status(path), 404) << path;
    }

    // A picture that is also an attachment is listed apart from the files, folded away.
    const std::string logo_page = page(with_logo);
    // Here the cid is resolved despite its percent-escaped space, to part 2.
    EXPECT_TRUE(test::page_has(logo_page, "background=&quot;" + with_logo + "/teil/2&quot;"));
    EXPECT_FALSE(test::page_has(logo_page, "<h2>Anhänge</h2>"));
    // The logo also counts as attachment 0, but it is listed among the pictures, folded away, and
    // not under Anhänge.
    EXPECT_TRUE(test::page_has(logo_page, "<summary>Bilder im Nachrichtentext (1)</summary>"));
    EXPECT_TRUE(test::page_has(logo_page, with_logo + "/anhang/0?inline=1"));
    EXPECT_EQ(client->Get((with_logo + "/teil/2").c_str())->body, PNG_BYTES);
}

TEST_F(SearchPages, AttachmentsStoredOnFirstViewAndServedByteExact) {
    const std::int64_t id =
        insert_raw_row(account, message_with_attachment("Altbestand", "Alter Text"));
    const std::string base = "/mail/" + std::to_string(id);
    // Counts the attachment rows through a fresh connection, so it sees what the routes have
    // committed.
    auto rows = [id] {
        return database::get_db()
            .query_one("SELECT count(*) AS n FROM attachments WHERE email_id = ?", id)
            ->integer("n");
    };
    // Served from the raw message before the first view…
    auto before = client->Get((base + "/anhang/0").c_str());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->body, PDF_BYTES);
    EXPECT_EQ(rows(), 0);
    // …stored by it, and then served from the blob store. Without stored bodies, the page
    // shows the text of the raw message.
    const std::string first_view = page(base);
    EXPECT_TRUE(test::page_has(first_view, "Rechnung März.pdf"));
    EXPECT_TRUE(test::page_has(first_view, "Alter Text"));
    // The first view of the message page wrote exactly one attachment row.
    EXPECT_EQ(rows(), 1);

    auto download = client->Get((base + "/anhang/0").c_str());
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->body, PDF_BYTES);
    EXPECT_EQ(download->get_header_value("Content-Type"), "application/pdf");
    EXPECT_EQ(download->get_header_value("X-Content-Type-Options"), "nosniff");
    const std::string disposition = download->get_header_value("Content-Disposition");
    EXPECT_TRUE(disposition.starts_with("attachment;")) << disposition;
    // The ASCII fallback again turns ä into two underscores; the UTF-8 filename* follows it.
    EXPECT_TRUE(test::page_has(disposition, "filename=\"Rechnung M__rz.pdf\"; filename*=UTF-8''"))
        << disposition;
    // A download carries no sandbox policy. Only the inline display below adds one, and only
    // inline=1 makes it inline, while inline=ja still gives a download.
    EXPECT_FALSE(test::page_has(download->get_header_value("Content-Security-Policy"), "sandbox"));

    auto shown = client->Get((base + "/anhang/0?inline=1").c_str());
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->get_header_value("Content-Disposition").starts_with("inline;"));
    EXPECT_TRUE(shown->get_header_value("Content-Security-Policy").starts_with("sandbox;"));
    EXPECT_EQ(shown->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(client->Get((base + "/anhang/0?inline=ja").c_str())
                    ->get_header_value("Content-Disposition")
                    .starts_with("attachment;"));
}

// Simulates a background job that holds SQLite's write lock while a first view needs to store
// attachment rows.
TEST_F(SearchPages, AFirstViewDuringAJobWaitsForItsBatch) {
    const std::int64_t id =
        insert_raw_row(account, message_with_attachment("Altbestand", "Alter Text"));
    // A job's batch holds the write lock with a change of its own, and commits as soon as the
    // view waits for the lock (the view's busy handler stands in for its busy timeout).
    auto job = database::get_db();
    // BEGIN IMMEDIATE together with an update makes the job connection hold the write lock.
    job.exec("BEGIN IMMEDIATE");
    job.execute("UPDATE accounts SET last_sync = datetime('now')");
    struct Waiting {
        sql::Connection& job;
        int calls = 0;
    } waiting{job};
    auto view = database::get_db();
    // SQLite calls this handler while the lock is busy: returning nonzero retries and zero gives
    // up. On its first call it commits the job and sets calls to 1. It allows up to 99 retries
    // before giving up.
    sqlite3_busy_handler(
        view.handle(),
        [](void* data, int) {
            auto& w = *static_cast<Waiting*>(data);
            if (w.calls++ == 0) w.job.exec("COMMIT");
            return w.calls < 100 ? 1 : 0;
        },
        &waiting);
    // raw_eml is read through the view connection before the write is attempted.
    const auto raw =
        view.query_one("SELECT raw_eml FROM emails WHERE id = ?", id)->optional_text("raw_eml");

    // Storing the attachment row needs the write lock, so this call has to wait for the job's
    // commit.
    const auto attachments = search::_load_attachment_metadata(view, id, raw);
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].filename, "Rechnung März.pdf");
    // At least one busy call shows that the view did wait, and the row count shows it then wrote.
    EXPECT_GE(waiting.calls, 1);
    EXPECT_EQ(database::get_db()
                  .query_one("SELECT count(*) AS n FROM attachments WHERE email_id = ?", id)
                  ->integer("n"),
              1);
    // A message without attachments writes nothing and never waits.
    job.exec("BEGIN IMMEDIATE");
    job.execute("UPDATE accounts SET last_sync = NULL");
    waiting.calls = 0;
    EXPECT_TRUE(search::_load_attachment_metadata(view, id, "Subject: x\r\n\r\nText").empty());
    EXPECT_EQ(waiting.calls, 0);
    job.exec("ROLLBACK");
}

TEST_F(SearchPages, BlobMovedAwayIsReadFromTheCurrentStore) {
    const std::string path = "/mail/" + std::to_string(email_id("Rechnung Maerz")) + "/anhang/0";
    // Every blob now points at a path that does not exist, yet the served bytes must still match.
    // The reader therefore finds the blob in the current store and does not rely on the stored
    // path.
    database::get_db().execute("UPDATE blobs SET storage_path = '/nirgends/alt/blob'");
    auto res = client->Get(path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, PDF_BYTES);
}

}  // namespace
