/*
 * Drives the account list, edit and delete routes through the fixture's HTTP client against a real
 * database. Each test checks the reply's status, redirect target and page text, then what the
 * accounts, emails and imap_synced_uids tables hold afterwards. The fixture helpers seed accounts
 * and mail with plain SQL. They also build the edit form from one default field set with per-test
 * overrides and render the expected flash markup. Routes that redirect are followed back to the
 * list page, where the flash message they set can be read.
 */
#include <gtest/gtest.h>

#include "unit/route_fixture.hpp"

using namespace bh;

namespace {

// Helpers on top of RouteTest for reading and seeding the database and for building form data; all
// are static and either go through database::get_db() or only build strings.
class AccountPages : public test::RouteTest {
  protected:
    // Returns the whole accounts row for an id; an empty optional means the row is gone, which the
    // delete and not-found tests rely on.
    static std::optional<sql::Row> account(std::int64_t id) {
        return database::get_db().query_one("SELECT * FROM accounts WHERE id = ?", id);
    }
    // Inserts count messages for one account. Each dedupe_hash is built from the account id and
    // the loop index, e.g. account 5 with count 2 gives h5-0 and h5-1, so hashes from one call
    // differ and those of different accounts never meet. A count of zero or less inserts nothing.
    static void add_mail(std::int64_t account_id, int count) {
        auto db = database::get_db();
        for (int i = 0; i < count; ++i) {
            db.execute(
                "INSERT INTO emails (account_id, dedupe_hash, subject, raw_eml) "
                "VALUES (?, ?, 'Hallo', 'x')",
                account_id, "h" + std::to_string(account_id) + "-" + std::to_string(i));
        }
    }
    static httplib::Params edit_fields(
        std::vector<std::pair<std::string, std::string>> changes = {}) {
        httplib::Params fields = {{"display_name", "Privat"},
                                  {"email", "anna@example.org"},
                                  {"imap_host", "imap.example.org"},
                                  {"imap_port", "993"},
                                  {"imap_user", "anna"},
                                  {"imap_pass", ""}};
        // httplib::Params is a multimap, so the old value is erased first; emplace alone would add
        // a second entry under the same name.
        for (auto& [name, value] : changes) {
            fields.erase(name);
            if (value != "<fehlt>") fields.emplace(name, value);
        }
        return fields;
    }
    // Renders the flash markup the list page is expected to contain; category is error or success.
    static std::string flash(const std::string& category, const std::string& text) {
        return "<div class=\"flash flash-" + category + "\" role=\"status\">" + text + "</div>";
    }
};

}  // namespace

// Names sort case-insensitively for ASCII letters and then by address: erste before zweite (both
// beta), both before Gamma, and the PST source Ärger last because its first UTF-8 byte lies above
// every ASCII letter.
TEST_F(AccountPages, ListShowsEverySourceInNameOrderWithItsMailCount) {
    auto gamma = add_imap_account("gamma@example.org", "Gamma");
    add_imap_account("zweite@example.org", "beta");
    add_imap_account("erste@example.org", "beta");
    add_pst_source("Ärger");
    add_mail(gamma, 3);
    auto res = client->Get("/konten");
    ASSERT_EQ(res->status, 200);
    const std::string& page = res->body;
    auto erste = page.find("erste@example.org"), zweite = page.find("zweite@example.org"),
         g = page.find("gamma@example.org"), aerger = page.find(">Ärger<");
    // Only the PST name is asserted as found: a missing address makes find return npos, the
    // largest value, so at least one of the ordering checks below fails anyway.
    ASSERT_NE(aerger, std::string::npos);
    EXPECT_LT(erste, zweite);  // equal names: by address
    EXPECT_LT(zweite, g);      // beta before Gamma: ASCII letters fold
    EXPECT_LT(g, aerger);      // Ä does not
    // The count 3 can only come from gamma, the one source given mail.
    EXPECT_TRUE(test::page_has(page, "data-email-count>3<"));
    EXPECT_TRUE(test::page_has(page, "source source-pst"));
    // The delete form on the list page sends delete_emails=1, the only value the delete route
    // accepts as confirmation.
    EXPECT_TRUE(test::page_has(page, "name=\"delete_emails\" value=\"1\""));
}

// The display name holds angle brackets to check that the value attribute is HTML-escaped, and
// port 1993 shows the stored port rather than a default.
TEST_F(AccountPages, EditPageShowsTheStoredSettingsButNeverThePassword) {
    auto id = add_imap_account("anna@example.org", "Anna <Büro>", "imap.example.org", 1993, "anna",
                               "streng-geheim");
    auto res = client->Get(("/konten/" + std::to_string(id) + "/bearbeiten").c_str());
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(test::page_has(res->body, "value=\"Anna &lt;Büro&gt;\""));
    EXPECT_TRUE(test::page_has(res->body, "value=\"1993\""));
    EXPECT_TRUE(test::page_has(res->body, "value=\"anna\""));
    EXPECT_FALSE(test::page_has(res->body, "streng-geheim"));
    // Neither the plain password nor its stored encrypted token may appear anywhere in the page.
    EXPECT_FALSE(test::page_has(res->body, account(id)->text("imap_pass_enc")));
    EXPECT_FALSE(test::page_has(res->body, "data-form-error"));
}

TEST_F(AccountPages, MissingSourcesAnswerNotFound) {
    add_imap_account("anna@example.org", "Anna");
    EXPECT_EQ(client->Get("/konten/7/bearbeiten")->status, 404);
    EXPECT_EQ(post_form("/konten/7/bearbeiten", edit_fields())->status, 404);
    EXPECT_EQ(post_form("/konten/7/loeschen", {{"delete_emails", "1"}})->status, 404);
    // The twenty-digit id is beyond the int64 range; like the negative id it must yield 404 rather
    // than a server error or a match on an existing row.
    EXPECT_EQ(client->Get("/konten/99999999999999999999/bearbeiten")->status, 404);
    EXPECT_EQ(client->Get("/konten/-1/bearbeiten")->status, 404);
    EXPECT_EQ(client->Get("/konten/1/loeschen")->status, 404);  // only POST deletes
    // The anna account got id 1 in the fresh database, and none of the requests above removed it.
    EXPECT_TRUE(account(1));
}

TEST_F(AccountPages, PstSourcesCannotBeEdited) {
    auto id = add_pst_source("Archiv 2010");
    const std::string path = "/konten/" + std::to_string(id) + "/bearbeiten";
    for (const char* method : {"GET", "POST"}) {
        auto res = method == std::string("GET") ? client->Get(path.c_str())
                                                : post_form(path, edit_fields());
        ASSERT_EQ(res->status, 302);
        EXPECT_EQ(res->get_header_value("Location"), "/konten");
        EXPECT_TRUE(test::page_has(
            follow(res),
            flash("error", "Lokale PST-Quellen können derzeit nicht bearbeitet werden.")));
    }
    EXPECT_EQ(account(id)->text("email"), "pst:Archiv 2010");
}

// Each case pairs a form with the field list the error message must name, in form order: a blank
// name counts as missing, as does an address of only a space, a removed host, or a port that does
// not parse, such as abc or x1.
TEST_F(AccountPages, InputErrorsShowTheFormAgainAndWriteNothing) {
    auto id = add_imap_account("anna@example.org", "Anna");
    const std::string path = "/konten/" + std::to_string(id) + "/bearbeiten";
    const std::vector<std::pair<httplib::Params, std::string>> cases = {
        {edit_fields({{"imap_port", "abc"}}), "gültiger Port"},
        {edit_fields({{"display_name", " "}, {"email", ""}, {"imap_host", "<fehlt>"}}),
         "Name des Kontos, E-Mail-Adresse, Server-Adresse"},
        {edit_fields({{"email", " "}, {"imap_port", "x1"}}), "E-Mail-Adresse, gültiger Port"},
    };
    for (const auto& [fields, list] : cases) {
        auto res = post_form(path, fields);
        // Status 200 means the form is rendered again instead of redirecting to the list.
        ASSERT_EQ(res->status, 200) << list;
        EXPECT_TRUE(test::page_has(res->body, "Bitte folgende Felder prüfen: " + list + "."))
            << list;
    }
    // The re-shown form keeps what was typed, the invalid port included, while the stored name
    // stays Anna.
    auto res = post_form(path, edit_fields({{"imap_port", "abc"}, {"display_name", "Neu"}}));
    EXPECT_TRUE(test::page_has(res->body, "value=\"Neu\""));
    EXPECT_TRUE(test::page_has(res->body, "value=\"abc\""));
    EXPECT_EQ(account(id)->text("display_name"), "Anna");
}

// One save trims the name, lets a blank user fall back to the address and a blank port to 993, and
// keeps the stored password token, last_sync and source_type untouched.
TEST_F(AccountPages, SavingChangesTheSettingsAndKeepsOrReplacesThePassword) {
    auto id = add_imap_account("anna@example.org", "Anna", "alt.example.org", 143, "alt", "alt-pw");
    add_mail(id, 1);
    database::get_db().execute("UPDATE accounts SET last_sync = '2024-01-02 03:04:05' WHERE id = ?",
                               id);
    const std::string path = "/konten/" + std::to_string(id) + "/bearbeiten";
    // The encrypted token is kept before the edit to prove that an empty password field leaves it
    // as it was.
    const std::string token = account(id)->text("imap_pass_enc");

    auto res = post_form(
        path, edit_fields({{"display_name", " Privat "}, {"imap_user", " "}, {"imap_port", "  "}}));
    ASSERT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/konten");
    EXPECT_TRUE(test::page_has(follow(res), flash("success", "Konto erfolgreich aktualisiert.")));
    auto row = account(id);
    EXPECT_EQ(row->text("display_name"), "Privat");
    EXPECT_EQ(row->text("imap_host"), "imap.example.org");
    EXPECT_EQ(row->integer("imap_port"), 993);
    EXPECT_EQ(row->text("imap_user"), "anna@example.org");
    EXPECT_EQ(row->text("imap_pass_enc"), token);  // an empty password field keeps it
    EXPECT_EQ(row->text("last_sync"), "2024-01-02 03:04:05");
    EXPECT_EQ(row->text("source_type"), "imap");

    // A non-empty password replaces the token and, unlike the name, is stored untrimmed, so its
    // surrounding blanks survive decryption.
    post_form(path, edit_fields({{"imap_pass", " neu "}}));
    EXPECT_EQ(crypto::decrypt_password(account(id)->text("imap_pass_enc")), " neu ");
}

TEST_F(AccountPages, AnotherServerPortOrUserForgetsWhatEarlierBackupsRemembered) {
    auto remembered = [](std::int64_t id) {
        return database::get_db()
            .query_one("SELECT COUNT(*) AS n FROM imap_synced_uids WHERE account_id = ?", id)
            ->integer("n");
    };
    // Bernd's row must survive every case, showing the forgetting is limited to the edited
    // account.
    const auto other = add_imap_account("bernd@example.org", "Bernd");
    struct Case {
        std::vector<std::pair<std::string, std::string>> changes;
        bool forgets;
    };
    for (const auto& [changes, forgets] : std::vector<Case>{
             {{}, false},
             {{{"display_name", "Neu"}, {"imap_pass", "neu"}}, false},
             {{{"email", "anna.neu@example.org"}}, false},  // the same user on the same server
             {{{"imap_host", "imap.example.com"}}, true},
             {{{"imap_port", "143"}}, true},
             {{{"imap_user", "anna2"}}, true},
             {{{"imap_user", ""}}, true},  // the address becomes the user
         }) {
        auto db = database::get_db();
        db.execute("DELETE FROM accounts WHERE email LIKE 'anna%'");
        const auto id =
            add_imap_account("anna@example.org", "Privat", "imap.example.org", 993, "anna");
        // INSERT OR REPLACE lets each iteration give both accounts one row; the check that Bernd
        // still has exactly one relies on this replacing the row from the previous iteration.
        for (auto account : {id, other}) {
            db.execute(
                "INSERT OR REPLACE INTO imap_synced_uids (account_id, folder, uidvalidity, uid) "
                "VALUES (?, 'INBOX', 7, 1)",
                account);
        }
        auto res = post_form("/konten/" + std::to_string(id) + "/bearbeiten", edit_fields(changes));
        ASSERT_EQ(res->status, 302);
        // PrintToString names the failing case in the message.
        EXPECT_EQ(remembered(id), forgets ? 0 : 1) << ::testing::PrintToString(changes);
        EXPECT_EQ(remembered(other), 1);
    }
}

TEST_F(AccountPages, AnAddressOfAnotherAccountIsRefused) {
    auto anna = add_imap_account("anna@example.org", "Anna");
    auto bernd = add_imap_account("bernd@example.org", "Bernd");
    auto res = post_form("/konten/" + std::to_string(bernd) + "/bearbeiten",
                         edit_fields({{"display_name", "Bernd neu"}, {"imap_pass", "neu"}}));
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(test::page_has(res->body, "Dieses E-Mail-Konto ist bereits vorhanden."));
    EXPECT_TRUE(test::page_has(res->body, "value=\"Bernd neu\""));
    EXPECT_EQ(account(bernd)->text("display_name"), "Bernd");
    EXPECT_EQ(account(bernd)->text("email"), "bernd@example.org");
    // The password still decrypts to the one add_imap_account stored when none was passed.
    EXPECT_EQ(crypto::decrypt_password(account(bernd)->text("imap_pass_enc")), "geheim");
    EXPECT_EQ(account(anna)->text("display_name"), "Anna");
}

// Only the exact value 1 confirms: an absent field, 0, a 1 with a leading blank and any other word
// all redirect with the confirmation error and keep the account.
TEST_F(AccountPages, DeletingNeedsTheConfirmation) {
    auto id = add_imap_account("anna@example.org", "Anna");
    add_mail(id, 2);
    const std::string path = "/konten/" + std::to_string(id) + "/loeschen";
    const std::string confirm = flash(
        "error",
        "Bitte bestätigen Sie, ob die zugehörigen archivierten E-Mails ebenfalls entfernt werden "
        "sollen.");
    for (const httplib::Params& fields : std::vector<httplib::Params>{
             {}, {{"delete_emails", "0"}}, {{"delete_emails", " 1"}}, {{"delete_emails", "ja"}}}) {
        auto res = post_form(path, fields);
        ASSERT_EQ(res->status, 302);
        EXPECT_TRUE(test::page_has(follow(res), confirm));
        EXPECT_TRUE(account(id));
    }
}

// The name with typographic quotes is echoed inside the flash's own quotes; only this source's two
// messages are removed, while the PST source's one stays.
TEST_F(AccountPages, DeletingRemovesTheSourceAndItsMail) {
    auto anna = add_imap_account("anna@example.org", "Anna „Privat“");
    auto pst = add_pst_source("Archiv 2010");
    add_mail(anna, 2);
    add_mail(pst, 1);
    auto res = post_form("/konten/" + std::to_string(anna) + "/loeschen", {{"delete_emails", "1"}});
    ASSERT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/konten");
    std::string list = follow(res);
    EXPECT_TRUE(test::page_has(list, flash("success", "Konto „Anna „Privat““ wurde entfernt.")));
    EXPECT_FALSE(test::page_has(list, "anna@example.org"));
    EXPECT_FALSE(account(anna));
    auto db = database::get_db();
    EXPECT_EQ(
        db.query_one("SELECT COUNT(*) AS n FROM emails WHERE account_id = ?", anna)->integer("n"),
        0);
    EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM emails")->integer("n"), 1);

    res = post_form("/konten/" + std::to_string(pst) + "/loeschen", {{"delete_emails", "1"}});
    EXPECT_TRUE(test::page_has(follow(res), "Konto „Archiv 2010“ wurde entfernt."));
    // With the last source gone, the start page redirects to setup.
    EXPECT_EQ(client->Get("/")->get_header_value("Location"), "/setup/");
}
