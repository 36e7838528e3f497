/*
 * Tests the Fernet token code against a known vector and against damaged tokens and keys, then
 * password encryption with a key file that is created on first use. The key file must be
 * owner-only, written once and shared by threads that race to create it, also on drives without
 * hard links or permissions. A key file that is still empty is waited for, and a trailing line
 * break is accepted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/crypto.hpp"
#include "platform/codec.hpp"
#include "platform/fs.hpp"
#include "support/test_env.hpp"

using namespace bh;

namespace {
// The published Fernet "generate" vector.
constexpr const char* VECTOR_SECRET = "cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=";
constexpr const char* VECTOR_TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4"
    "IwqDA==";
constexpr std::uint64_t VECTOR_TIME = 499162800;  // 1985-10-26T01:20:00-07:00

// Bytes 0 to 15 in order; with a fixed time and IV, encrypt_at is deterministic, so its output can
// be compared with the vector token exactly.
std::string vector_iv() {
    std::string iv;
    for (char i = 0; i < 16; ++i) iv.push_back(i);
    return iv;
}
}  // namespace

TEST(Fernet, MatchesThePublishedVector) {
    crypto::Fernet fernet(VECTOR_SECRET);
    EXPECT_EQ(fernet.encrypt_at("hello", VECTOR_TIME, vector_iv()), VECTOR_TOKEN);
    EXPECT_EQ(fernet.decrypt(VECTOR_TOKEN), "hello");  // decades old: tokens never expire
}

TEST(Fernet, RefusesTamperedAndForeignTokens) {
    crypto::Fernet fernet(VECTOR_SECRET);
    std::string raw = *codec::base64url_decode(VECTOR_TOKEN);
    auto encode = [](std::string bytes) { return codec::base64url_encode(bytes); };

    std::string flipped_mac = raw;
    // The last byte belongs to the 32-byte MAC, so the check must fail.
    flipped_mac.back() ^= 1;
    std::string flipped_cipher = raw;
    // Byte 30 lies after the version byte, the 8-byte time and the 16-byte IV, inside the
    // ciphertext.
    flipped_cipher[30] ^= 1;
    std::string wrong_version = raw;
    wrong_version[0] = static_cast<char>(0x81);

    const std::vector<std::string> bad = {
        encode(flipped_mac),
        encode(flipped_cipher),
        encode(wrong_version),
        encode(raw.substr(0, 40)),               // too short
        encode(raw.substr(0, raw.size() - 33)),  // ciphertext not whole blocks
        std::string(VECTOR_TOKEN).substr(1),     // broken Base64
        "gAAAAA+/",                              // standard alphabet
        "not a token at all",
        "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_"
        "5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4"
        "IwqDä=",                                                         // outside ASCII
        crypto::Fernet(crypto::Fernet::generate_key()).encrypt("hello"),  // another key
    };
    for (const auto& token : bad) {
        EXPECT_THROW(fernet.decrypt(token), crypto::InvalidToken) << token;
    }
}

TEST(Fernet, RejectsMalformedKeys) {
    EXPECT_THROW(crypto::Fernet("short"), std::invalid_argument);
    // The right length, but "!" is not in the Base64url alphabet.
    EXPECT_THROW(crypto::Fernet(std::string(44, '!')), std::invalid_argument);
    EXPECT_EQ(crypto::Fernet::generate_key().size(), 44u);
}

class PasswordEncryption : public ::testing::Test {
  protected:
    // Empties the data directory, so no key file exists when each test starts.
    void SetUp() override { test::clear_data_dir(); }
    const std::filesystem::path& key_file() { return config::paths().KEY_FILE; }
};

TEST_F(PasswordEncryption, RoundTripsAnyPasswordWithFreshTokens) {
    for (const std::string password :
         {"geheim", "Grüße aus Köln – ß€🙂", "", " spaces kept "}) {
        std::string first = crypto::encrypt_password(password);
        std::string second = crypto::encrypt_password(password);
        // Each encryption uses a fresh IV, so equal passwords give different tokens; the empty
        // password also round-trips.
        EXPECT_NE(first, second);
        EXPECT_EQ(crypto::decrypt_password(first), password);
        EXPECT_EQ(crypto::decrypt_password(second), password);
    }
}

TEST_F(PasswordEncryption, CreatesAnOwnerOnlyKeyFileOnFirstUse) {
    ASSERT_FALSE(std::filesystem::exists(key_file()));
    crypto::encrypt_password("x");
    std::string key = fs::read_file(key_file());
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    struct stat st {};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    crypto::encrypt_password("y");
    EXPECT_EQ(fs::read_file(key_file()), key);  // never rewritten
}

TEST_F(PasswordEncryption, ConcurrentFirstUsesAgreeOnOneKey) {
    std::vector<std::future<std::string>> tokens;
    for (int i = 0; i < 8; ++i) {
        tokens.push_back(
            std::async(std::launch::async, [] { return crypto::encrypt_password("pw"); }));
    }
    // Every token decrypts with the one key left on disk, so all eight threads used the same key,
    // and no ".tmp-" file is left behind.
    for (auto& token : tokens) EXPECT_EQ(crypto::decrypt_password(token.get()), "pw");
    for (const auto& entry : std::filesystem::directory_iterator(key_file().parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
    }
}

TEST_F(PasswordEncryption, LostKeyMakesOldTokensUndecryptableButNewOnesWork) {
    std::string old_token = crypto::encrypt_password("alt");
    std::filesystem::remove(key_file());
    // The old token fails, but the call has already created a new key file.
    EXPECT_THROW(crypto::decrypt_password(old_token), crypto::InvalidToken);
    EXPECT_TRUE(std::filesystem::exists(key_file()));
    EXPECT_EQ(crypto::decrypt_password(crypto::encrypt_password("neu")), "neu");
}

TEST_F(PasswordEncryption, BrokenKeyFileIsAnError) {
    std::filesystem::create_directories(key_file().parent_path());
    test::write_file(key_file(), "kein schlüssel");
    // A malformed key file raises an error and is not replaced with a new key.
    EXPECT_THROW(crypto::encrypt_password("x"), std::invalid_argument);
}

// --- drives without hard links or permissions (FAT, exFAT, many SMB mounts) --------------------

TEST_F(PasswordEncryption, ADriveWithoutLinksOrPermissionsStillGetsOneKeyAndAWarning) {
    fs::testing::NoLinksNoPermissions fat_drive;
    ::testing::internal::CaptureStderr();
    std::vector<std::future<std::string>> tokens;
    for (int i = 0; i < 8; ++i) {
        tokens.push_back(
            std::async(std::launch::async, [] { return crypto::encrypt_password("pw"); }));
    }
    for (auto& token : tokens) EXPECT_EQ(crypto::decrypt_password(token.get()), "pw");
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(fs::read_file(key_file()).size(), 44u);
    // Eight threads together write exactly one warning line, which names the key file in German
    // quotation marks.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
    EXPECT_NE(warnings.find("„" + key_file().string() + "“"), std::string::npos) << warnings;
    for (const auto& entry : std::filesystem::directory_iterator(key_file().parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
    }
}

TEST_F(PasswordEncryption, AKeyFileThatIsStillBeingWrittenIsWaitedFor) {
    // Created under its own name, as on a FAT drive, and not yet written.
    std::filesystem::create_directories(key_file().parent_path());
    // An empty key file that is filled about 200 ms later must be read after it is written, not
    // rejected at once.
    test::write_file(key_file(), "");
    const std::string key = crypto::Fernet::generate_key();
    const std::string token = crypto::Fernet(key).encrypt("pw");
    auto creator = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::ofstream(key_file(), std::ios::binary) << key;
    });
    EXPECT_EQ(crypto::decrypt_password(token), "pw");
    creator.get();
}

TEST_F(PasswordEncryption, AKeyFileEndingInALineBreakIsAccepted) {
    std::filesystem::create_directories(key_file().parent_path());
    const std::string key = crypto::Fernet::generate_key();
    // The key is accepted with either a "\n" or a "\r\n" line ending.
    for (const char* line_end : {"\n", "\r\n"}) {
        test::write_file(key_file(), key + line_end);
        EXPECT_EQ(crypto::decrypt_password(crypto::Fernet(key).encrypt("pw")), "pw");
    }
}
