// Starts the real program the way a user does and looks at what it leaves behind.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "platform/sqlite.hpp"
#include "support/program.hpp"

using namespace bh;
using test::Program;
using test::read_all;

namespace {

// Opens the database file directly and counts its rows in schema_migrations.
std::int64_t migrations_applied(const std::filesystem::path& db) {
    sql::Connection conn(db);
    return conn.query_one("SELECT COUNT(*) AS n FROM schema_migrations")->integer("n");
}

}  // namespace

TEST(Startup, FirstStartServesOpensTheBrowserAndCreatesTheArchive) {
    test::TempDir root;
    std::string first_applied_at;
    {
        Program program(root);
        // A port of 0 or below means the program never started serving.
        int port = program.wait_for_port();
        ASSERT_GT(port, 0) << program.output();

        httplib::Client client("127.0.0.1", port);
        // Sends a Host header that matches the loopback address and port; further down, a request
        // with a foreign host is answered with 403.
        client.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
        auto res = client.Get("/");
        ASSERT_TRUE(res);
        // A fresh archive sends "/" on to the setup pages.
        EXPECT_EQ(res->status, 302);
        EXPECT_EQ(res->get_header_value("Location"), "/setup/");
        EXPECT_EQ(client.Get("/setup/")->status, 200);
        EXPECT_EQ(client.Get("/static/app.css")->status, 200);
        EXPECT_EQ(client.Get("/", {{"Host", "attacker.example:" + std::to_string(port)}})->status,
                  403);

        // Waits up to 100 × 50 ms = 5 s for the file root/opened to appear, then expects it to
        // hold the server's own address.
        for (int i = 0; i < 100 && !std::filesystem::exists(root / "opened"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(read_all(root / "opened"), "http://127.0.0.1:" + std::to_string(port));
    }
    // The program ended with the block above, so its files are checked only after it has stopped.
    const auto data = root / "data";
    struct stat st {};
    ASSERT_EQ(::stat((data / "session_secret.key").c_str(), &st), 0);
    // The session key is 32 bytes long and readable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_TRUE(std::filesystem::exists(data / "briefhort.db"));
    auto applied = migrations_applied(data / "briefhort.db");
    EXPECT_GE(applied, 1);
    std::string key = read_all(data / "session_secret.key");

    {
        // A second start on the same folder applies no migration again and keeps the existing key.
        Program again(root);
        ASSERT_GT(again.wait_for_port(), 0) << again.output();
    }
    EXPECT_EQ(migrations_applied(data / "briefhort.db"), applied);
    EXPECT_EQ(read_all(data / "session_secret.key"), key);
}

TEST(Startup, UnusableDataDirectoryEndsWithAnErrorAndNoServer) {
    test::TempDir root;
    // A file stands where the data folder should be created.
    test::write_file(root / "data", "a file where the folder should be");
    Program program(root);
    EXPECT_TRUE(program.ended_without_serving()) << program.output();
    EXPECT_NE(program.output().find("konnte nicht starten"), std::string::npos) << program.output();
}

TEST(Startup, ABrokenTemplateEndsTheStartWithAnErrorAndNoServer) {
    // An installed copy of the program: its folders beside it, one template broken.
    test::TempDir root;
    // The installed copy finds its templates, static files and migrations in the folders next to
    // the binary.
    const auto installed = root / "programm";
    std::filesystem::create_directories(installed);
    std::filesystem::copy_file(test::binary_path(), installed / "briefhort");
    for (const char* folder : {"templates", "static", "migrations"}) {
        std::filesystem::copy(test::source_dir() / folder, installed / folder,
                              std::filesystem::copy_options::recursive);
    }
    // Appends a section that is never closed, so loading the templates fails and the error names
    // this file.
    std::ofstream(installed / "templates" / "main" / "index.html", std::ios::app)
        << "{{#accounts}} never closed";

    Program program(root, installed / "briefhort");
    EXPECT_TRUE(program.ended_without_serving()) << program.output();
    EXPECT_NE(program.output().find("main/index.html"), std::string::npos) << program.output();
}
