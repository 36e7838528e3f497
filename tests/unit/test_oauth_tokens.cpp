// The sign-in tokens of an account, stored encrypted with the archive's key, and the schema
// that holds them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/crypto.hpp"
#include "app/database.hpp"
#include "app/oauth_tokens.hpp"
#include "platform/fs.hpp"
#include "support/test_env.hpp"

using namespace bh;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class OAuthTokens : public ::testing::Test {
  protected:
    void SetUp() override {
        test::clear_data_dir();
        database::init_db();
        db.emplace(database::get_db());
        db->execute("INSERT INTO accounts (email, auth_method) VALUES (?, 'oauth2')",
                    "anna@outlook.com");
        account = db->last_insert_rowid();
    }

    static oauth2::Tokens tokens(std::string access, std::string refresh) {
        const auto expiry =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + 3600s);
        return {std::move(access), std::move(refresh), expiry, "mail"};
    }

    std::optional<sql::Connection> db;
    std::int64_t account = 0;
};

TEST_F(OAuthTokens, AreStoredEncryptedAndReadBack) {
    const auto signed_in = tokens("at-Kx81-access", "rt-Qz55-refresh");
    oauth_tokens::store(*db, account, "microsoft", signed_in);

    auto read = oauth_tokens::read(*db, account);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->provider, "microsoft");
    EXPECT_EQ(read->access_token, "at-Kx81-access");
    EXPECT_EQ(read->refresh_token, "rt-Qz55-refresh");
    EXPECT_EQ(read->access_expires_at, signed_in.expires_at);

    auto row = db->query_one("SELECT * FROM account_oauth_tokens");
    const std::string stored = row->to_json().dump();
    EXPECT_THAT(stored, Not(HasSubstr("Kx81")));
    EXPECT_THAT(stored, Not(HasSubstr("Qz55")));
    EXPECT_FALSE(oauth_tokens::read(*db, account + 1));
}

TEST_F(OAuthTokens, ARefreshWithoutANewRefreshTokenKeepsTheOld) {
    oauth_tokens::store(*db, account, "google", tokens("at-1", "rt-1"));
    auto refreshed = tokens("at-2", "");
    refreshed.expires_at.reset();
    oauth_tokens::store(*db, account, "google", refreshed);
    auto read = oauth_tokens::read(*db, account);
    EXPECT_EQ(read->access_token, "at-2");
    EXPECT_EQ(read->refresh_token, "rt-1");
    EXPECT_FALSE(read->access_expires_at);

    oauth_tokens::store(*db, account, "google", tokens("at-3", "rt-3"));  // rotated
    EXPECT_EQ(oauth_tokens::read(*db, account)->refresh_token, "rt-3");
    // Another provider's sign-in never inherits the old grant.
    oauth_tokens::store(*db, account, "microsoft", tokens("at-4", ""));
    read = oauth_tokens::read(*db, account);
    EXPECT_EQ(read->provider, "microsoft");
    EXPECT_EQ(read->refresh_token, "");
}

TEST_F(OAuthTokens, GoWithARevokedGrantAndWithTheAccount) {
    oauth_tokens::store(*db, account, "google", tokens("at-1", "rt-1"));
    oauth_tokens::forget(*db, account);
    EXPECT_FALSE(oauth_tokens::read(*db, account));

    oauth_tokens::store(*db, account, "google", tokens("at-1", "rt-1"));
    database::delete_account(*db, account);
    EXPECT_EQ(db->query_one("SELECT COUNT(*) AS n FROM account_oauth_tokens")->integer("n"), 0);
}

TEST_F(OAuthTokens, UnderAnotherKeyTheyAskForANewSignIn) {
    oauth_tokens::store(*db, account, "microsoft", tokens("at-1", "rt-1"));
    fs::write_file_atomic(config::paths().KEY_FILE, crypto::Fernet::generate_key());
    try {
        (void)oauth_tokens::read(*db, account);
        ADD_FAILURE() << "read under another key";
    } catch (const oauth_tokens::UndecryptableTokens& e) {
        EXPECT_STREQ(e.what(),
                     "Die gespeicherte Anmeldung konnte nicht entschlüsselt werden. Bitte melden "
                     "Sie sich unter Konten neu an.");
    }
}

TEST(OAuthMigration, AccountsThatExistedSignInWithTheirPassword) {
    test::clear_data_dir();
    // The archive as it was before sign-in through the provider existed.
    test::TempDir earlier;
    for (const auto& file : std::filesystem::directory_iterator(database::MIGRATIONS_DIR()))
        if (file.path().filename().string() < "013")
            std::filesystem::copy_file(file.path(), earlier / file.path().filename().string());
    auto db = database::get_db();
    database::_run_migrations(db, earlier.path());
    db.execute("INSERT INTO accounts (email, imap_pass_enc) VALUES ('alt@example.org', 'x')");

    database::_run_migrations(db, database::MIGRATIONS_DIR());
    EXPECT_EQ(db.query_one("SELECT auth_method FROM accounts")->text("auth_method"), "password");
    EXPECT_THROW(db.execute("UPDATE accounts SET auth_method = 'kerberos'"), sql::Error);
}

}  // namespace
