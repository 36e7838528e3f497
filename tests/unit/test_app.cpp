/*
 * Tests the assembled application and its start-up helpers: byte formatting, the free-port search,
 * the session key file, and the pages served for the overview and the wizard. The port tests hold
 * ports with bare listening sockets. The page tests run the real server on a background thread and
 * request it over HTTP with httplib. Each Overview test clears the data folder before create_app,
 * and tests add sources straight into the accounts table.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/database.hpp"
#include "desktop.hpp"
#include "platform/fs.hpp"
#include "support/test_env.hpp"

using namespace bh;

// The cases fix the format: whole bytes below 1024, one decimal with a comma below 100 of a unit,
// no decimal from 100 up, TB as the top unit, and negatives left in bytes. 1280 is 1.25 KB and
// gives 1,2, while 1792 is 1.75 KB and gives 1,8, so an exact half goes to the even digit. 102349
// is 99.95 KB, which rounds up and still shows 100,0.
TEST(FormatBytes, UnitsRoundingAndBoundaries) {
    const std::vector<std::pair<std::optional<std::int64_t>, std::string>> cases = {
        {std::nullopt, "0 B"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1,0 KB"},
        {1280, "1,2 KB"},
        {1536, "1,5 KB"},
        {1792, "1,8 KB"},
        {102348, "99,9 KB"},
        {102349, "100,0 KB"},
        {102400, "100 KB"},
        {1048575, "1024 KB"},
        {1048576, "1,0 MB"},
        {104857600, "100 MB"},
        {1099511627776, "1,0 TB"},
        {1125899906842624, "1024 TB"},
        {-5, "-5 B"},
        {-2048, "-2048 B"},
    };
    for (const auto& [value, expected] : cases) {
        // Prints -999999 for the nullopt case, so a failure shows which case it was.
        EXPECT_EQ(app::_format_bytes(value), expected) << value.value_or(-999999);
    }
}

namespace {
// Holds a loopback port the way another program would.
class Occupied {
  public:
    // The port counts as held only if both bind and listen succeed; a socket that could not be
    // made leaves bound() false.
    explicit Occupied(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(fd_, 1) == 0;
    }
    ~Occupied() { ::close(fd_); }
    bool bound() const { return bound_; }

  private:
    int fd_;
    bool bound_ = false;
};
}  // namespace

TEST(FindFreePort, TakesThePreferredThenTheNextThenAnyPort) {
    // Ports of this range are also the system's for outgoing connections of parallel tests: try
    // a few bases until one is free long enough to be occupied by the test itself.
    int base = 0;
    std::unique_ptr<Occupied> first;
    for (int attempt = 0; attempt < 20 && !first; ++attempt) {
        // Bases are multiples of 8 from 42000 to 45992, and each attempt shifts by 61 before the
        // modulo. For example, pid 1234 on attempt 0 gives (1234 % 500) × 8 = 1872, so the base is
        // 43872.
        base = 42000 + ((::getpid() + attempt * 61) % 500) * 8;
        // If the search skips a base, that port is already in use and cannot serve as the held
        // preferred port.
        if (desktop::_find_free_port(base) != base) continue;
        first = std::make_unique<Occupied>(base);
        if (!first->bound()) first.reset();
    }
    ASSERT_TRUE(first) << "no free base port found";
    // With the preferred port held, the next port up is chosen.
    EXPECT_EQ(desktop::_find_free_port(base), base + 1);
    Occupied second(base + 1), third(base + 2), fourth(base + 3);
    int assigned = desktop::_find_free_port(base);
    EXPECT_GT(assigned, 0);
    // With base to base+3 all held, the search leaves the four preferred ports and takes some
    // other free port.
    EXPECT_TRUE(assigned < base || assigned > base + 3);
    EXPECT_EQ(desktop::DEFAULT_PORT, 54877);
}

TEST(FindFreePort, NoPortAtAllEndsTheStartInsteadOfPortZero) {
    // In a network namespace of its own, the system's range of ports shrinks to two, and those
    // and the four preferred ones are taken: no port can be had at all.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit status 77 tells the parent the setup could not be made, and the parent turns it
        // into a skip.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        // Leaves the system only 40000 and 40001 to hand out, and the loop below takes both.
        if (!(range << "40000 40001" << std::flush)) ::_exit(77);
        std::vector<std::unique_ptr<Occupied>> taken;
        for (int port : {40000, 40001, 50000, 50001, 50002, 50003}) {
            taken.push_back(std::make_unique<Occupied>(port));
            if (!taken.back()->bound()) ::_exit(77);
        }
        try {
            // Getting past this call means a port was returned although none could be bound, hence
            // exit 1; the expected runtime_error gives 0.
            desktop::_find_free_port(50000);
            ::_exit(1);
        } catch (const std::runtime_error&) {
            ::_exit(0);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a port was reported without being bound";
}

// The assembled application on a free port.
class Overview : public ::testing::Test {
  protected:
    void SetUp() override {
        test::clear_data_dir();
        application = app::create_app();
        // The base is derived from the pid, as in the port tests, so parallel test processes
        // prefer different ports.
        port = desktop::_find_free_port(43000 + (::getpid() % 500) * 8);
        ASSERT_TRUE(application->server().bind(port));
        // listen blocks, so the server runs on its own thread; TearDown stops it and joins the
        // thread before the application is destroyed.
        thread = std::thread([this] { application->server().listen(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
    }
    void TearDown() override {
        application->server().stop();
        thread.join();
    }
    // Inserts a source row directly, without messages; type goes into source_type.
    static std::int64_t add_source(const std::string& email, const std::string& name,
                                   const std::string& type) {
        auto db = database::get_db();
        db.execute(
            "INSERT INTO accounts (tenant_id, email, display_name, imap_host, source_type) "
            "VALUES (1, ?, ?, 'imap.example.org', ?)",
            email, name, type);
        return db.last_insert_rowid();
    }

    std::unique_ptr<app::App> application;
    std::unique_ptr<httplib::Client> client;
    std::thread thread;
    int port = 0;
};

TEST_F(Overview, AssemblyCreatesTheSessionKeyOnceWithOwnerOnlyPermission) {
    const auto& key_file = config::paths().SESSION_SECRET_FILE;
    std::string key = fs::read_file(key_file);
    // The key is 32 bytes and readable and writable only by the owner. Loading it again returns
    // the same key instead of making a new one.
    EXPECT_EQ(key.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(app::_load_or_create_secret_key(), key);
}

TEST(SessionKey, IsCreatedOnADriveWithoutLinksOrPermissions) {
    test::clear_data_dir();
    // While this object lives, the file system behaves like a drive without links or permission
    // bits. The key must still be created and reused, with a warning on stderr that names the
    // file.
    fs::testing::NoLinksNoPermissions fat_drive;
    ::testing::internal::CaptureStderr();
    const std::string key = app::_load_or_create_secret_key();
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(fs::read_file(config::paths().SESSION_SECRET_FILE), key);
    EXPECT_EQ(app::_load_or_create_secret_key(), key);
    EXPECT_NE(warnings.find("session_secret.key"), std::string::npos) << warnings;
}

TEST_F(Overview, EmptyArchiveOrUnknownSourceTypesLeadToTheWizard) {
    auto res = client->Get("/");
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/setup/");
    // An account of a source type the overview does not list still sends the start page to the
    // wizard.
    add_source("x@example.org", "Fremd", "exchange");
    EXPECT_EQ(client->Get("/")->status, 302);
    EXPECT_EQ(client->Get("/setup/")->status, 200);
}

TEST_F(Overview, TheWizardLeadsAnEmptyArchiveToTheFileImports) {
    const auto wizard = client->Get("/setup/");
    ASSERT_EQ(wizard->status, 200);
    EXPECT_NE(wizard->body.find("href=\"/?importieren=1#dateien-importieren\""), std::string::npos);
    const auto overview = client->Get("/?importieren=1");
    ASSERT_EQ(overview->status, 200);
    EXPECT_NE(overview->body.find("id=\"dateien-importieren\""), std::string::npos);
    EXPECT_NE(overview->body.find("data-mbox-import-form"), std::string::npos);
    EXPECT_NE(overview->body.find("data-pst-import-form"), std::string::npos);
    // Only the value 1 opens the import view; any other value gets the redirect of an empty
    // archive.
    EXPECT_EQ(client->Get("/?importieren=ja")->status, 302);
}

TEST_F(Overview, ListsAccountsAndPstSourcesWithCountsAndSizes) {
    auto account = add_source("anna@example.org", "Anna <Privat>", "imap");
    add_source("pst:0000000000000001", "Ärger", "pst");
    add_source("pst:0000000000000002", "Gamma", "pst");
    add_source("pst:0000000000000003", "beta", "pst");
    {
        auto db = database::get_db();
        // This row has no size_bytes, so its 1536 bytes of raw_eml count. The next row's
        // size_bytes of 2048 counts instead of its 1-byte body. Together that is 3584 bytes, shown
        // as 3,5 KB.
        db.execute("INSERT INTO emails (account_id, dedupe_hash, raw_eml) VALUES (?, 'a', ?)",
                   account, sql::Blob{std::string(1536, 'x')});
        db.execute(
            "INSERT INTO emails (account_id, dedupe_hash, raw_eml, size_bytes) "
            "VALUES (?, 'b', ?, 2048)",
            account, sql::Blob{"y"});
    }
    auto res = client->Get("/");
    ASSERT_EQ(res->status, 200);
    const std::string& page = res->body;
    EXPECT_NE(page.find("Anna &lt;Privat&gt;"), std::string::npos);  // escaped
    EXPECT_NE(page.find("3,5 KB"), std::string::npos);               // 1536 + 2048 bytes
    auto beta = page.find("beta"), gamma = page.find("Gamma"), aerger = page.find("Ärger");
    ASSERT_NE(aerger, std::string::npos);
    EXPECT_LT(beta, gamma);
    // beta sorts before Gamma despite the capital, so ASCII case is ignored; the UTF-8 bytes of Ä
    // sort after all ASCII letters.
    EXPECT_LT(gamma, aerger);  // only ASCII letters fold
    EXPECT_NE(page.find("Orvalo Briefhort"), std::string::npos);
    EXPECT_NE(page.find("0.1.0"), std::string::npos);
}

TEST_F(Overview, OnlyImportedFilesStillShowTheOverview) {
    for (auto [email, name, type] :
         {std::tuple{"pst:0000000000000001", "Altes Outlook", "pst"},
          std::tuple{"mbox:0000000000000001", "Alle Nachrichten", "mbox"}}) {
        SCOPED_TRACE(type);
        // The data folder is cleared and the schema recreated on each pass, so each type is the
        // only source while the same server keeps running.
        test::clear_data_dir();
        database::init_db();
        add_source(email, name, type);
        auto res = client->Get("/");
        ASSERT_EQ(res->status, 200);
        EXPECT_NE(res->body.find(name), std::string::npos);
        EXPECT_NE(res->body.find("Noch kein E-Mail-Konto eingerichtet."), std::string::npos);
        EXPECT_EQ(res->body.find("data-backup-form"), std::string::npos);  // no account card
    }
}

TEST_F(Overview, PolicyEditsShowOnTheNextPageWithoutRestart) {
    add_source("anna@example.org", "Anna", "imap");
    test::write_file(config::paths().POLICY_FILE, R"({"edition": "sonderausgabe"})");
    auto res = client->Get("/");
    // The file is removed right after the request, so the policy reaches no later test; the page
    // was already rendered with it.
    std::filesystem::remove(config::paths().POLICY_FILE);
    // The policy reaches every render; the base templates show the edition in the footer.
    EXPECT_NE(res->body.find("sonderausgabe"), std::string::npos);
}
