// Starts the real program the way a user does and looks at what it leaves behind.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "platform/sqlite.hpp"
#include "support/subprocess.hpp"
#include "support/test_env.hpp"

using namespace bh;

namespace {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The program with its own home folder, data directory and a stand-in for the browser opener
// that records the address it was asked to open.
class Program {
public:
  explicit Program(const test::TempDir& root,
                   const std::filesystem::path& binary = test::binary_path())
      : root_(root),
        home_("HOME", (root / "home").c_str()),
        data_("BRIEFHORT_DATA_DIR", (root / "data").c_str()),
        path_("PATH", ((root / "bin").string() + ":" + std::getenv("PATH")).c_str()) {
      std::filesystem::create_directories(root / "home");
      // Written under another name first, so that "opened" appears only with its content.
      const std::string opened = (root / "opened").string();
      test::write_file(root / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened +
                                                      ".part\"\n" + "mv \"" + opened +
                                                      ".part\" \"" + opened + "\"\n");
      std::filesystem::permissions(root / "bin" / "xdg-open", std::filesystem::perms::owner_all);
      std::filesystem::remove(root / "out.txt");
      process_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{binary.string()},
                                                      root / "out.txt");
  }

    // The port from the line the program prints once it listens.
    int wait_for_port() {
        static const std::regex address(R"(http://127\.0\.0\.1:(\d+))");
        for (int i = 0; i < 300; ++i) {
            std::smatch m;
            std::string out = read_all(root_ / "out.txt");
            if (std::regex_search(out, m, address)) return std::stoi(m[1]);
            if (!process_->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    std::string output() const { return read_all(root_ / "out.txt"); }
    bool running() { return process_->running(); }

    // Whether the program ended without ever serving and without opening the browser.
    bool ended_without_serving() {
        if (wait_for_port() != 0) return false;
        for (int i = 0; i < 100 && running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return !running() && !std::filesystem::exists(root_ / "opened");
    }

private:
    const test::TempDir& root_;
    test::ScopedEnv home_, data_, path_;
    std::unique_ptr<test::ChildProcess> process_;
};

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
        int port = program.wait_for_port();
        ASSERT_GT(port, 0) << program.output();

        httplib::Client client("127.0.0.1", port);
        client.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
        auto res = client.Get("/");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 302);
        EXPECT_EQ(res->get_header_value("Location"), "/setup/");
        EXPECT_EQ(client.Get("/setup/")->status, 200);
        EXPECT_EQ(client.Get("/static/app.css")->status, 200);
        EXPECT_EQ(client.Get("/", {{"Host", "attacker.example:" + std::to_string(port)}})->status, 403);

        for (int i = 0; i < 100 && !std::filesystem::exists(root / "opened"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(read_all(root / "opened"), "http://127.0.0.1:" + std::to_string(port));
    }
    const auto data = root / "data";
    struct stat st {};
    ASSERT_EQ(::stat((data / "session_secret.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_TRUE(std::filesystem::exists(data / "briefhort.db"));
    auto applied = migrations_applied(data / "briefhort.db");
    EXPECT_GE(applied, 1);
    std::string key = read_all(data / "session_secret.key");

    {
        Program again(root);
        ASSERT_GT(again.wait_for_port(), 0) << again.output();
    }
    EXPECT_EQ(migrations_applied(data / "briefhort.db"), applied);
    EXPECT_EQ(read_all(data / "session_secret.key"), key);
}

TEST(Startup, UnusableDataDirectoryEndsWithAnErrorAndNoServer) {
    test::TempDir root;
    test::write_file(root / "data", "a file where the folder should be");
    Program program(root);
    EXPECT_TRUE(program.ended_without_serving()) << program.output();
    EXPECT_NE(program.output().find("konnte nicht starten"), std::string::npos) << program.output();
}

TEST(Startup, ABrokenTemplateEndsTheStartWithAnErrorAndNoServer) {
    // An installed copy of the program: its folders beside it, one template broken.
    test::TempDir root;
    const auto installed = root / "programm";
    std::filesystem::create_directories(installed);
    std::filesystem::copy_file(test::binary_path(), installed / "briefhort");
    for (const char* folder : {"templates", "static", "migrations"}) {
        std::filesystem::copy(test::source_dir() / folder, installed / folder,
                              std::filesystem::copy_options::recursive);
    }
    std::ofstream(installed / "templates" / "main" / "index.html", std::ios::app)
        << "{{#accounts}} never closed";

    Program program(root, installed / "briefhort");
    EXPECT_TRUE(program.ended_without_serving()) << program.output();
    EXPECT_NE(program.output().find("main/index.html"), std::string::npos) << program.output();
}
