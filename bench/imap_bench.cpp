// Copies one IMAP mailbox into a fresh archive with the import engine, as the backup job does,
// and reports the time and the statistics. bench/compare-imap runs it beside mbsync.
//
//   bench_imap --data-dir DIR --host HOST --port PORT --user USER --password-file FILE [--again]
//
// With --again the archive in DIR is backed up once more, as a later "Jetzt sichern" does.
//
// The server's certificate is checked as always: point SSL_CERT_FILE at the authority that
// issued it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "app/database.hpp"
#include "app/services/imap_import.hpp"
#include "app/services/search_index.hpp"
#include "platform/fs.hpp"
#include "platform/strings.hpp"

namespace {

struct Options {
    std::filesystem::path data_dir;
    std::string host = "localhost";
    long long port = 993;
    std::string user;
    std::filesystem::path password_file;
    bool again = false;  // a later backup into the archive in data_dir
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_imap --data-dir DIR --host HOST --port PORT --user USER "
                 "--password-file FILE [--again]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--again") {
            options.again = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const std::string value = argv[++i];
        if (arg == "--data-dir")
            options.data_dir = value;
        else if (arg == "--host")
            options.host = value;
        else if (arg == "--port")
            options.port = std::stoll(value);
        else if (arg == "--user")
            options.user = value;
        else if (arg == "--password-file")
            options.password_file = value;
        else
            usage();
    }
    if (options.data_dir.empty() || options.user.empty() || options.password_file.empty()) usage();
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const bool fresh =
        !std::filesystem::exists(options.data_dir) || std::filesystem::is_empty(options.data_dir);
    if (options.again && fresh) {
        std::fprintf(stderr, "%s holds no archive to back up again\n", options.data_dir.c_str());
        return 2;
    }
    if (!options.again && !fresh) {
        std::fprintf(stderr, "%s is not empty; the benchmark needs a fresh archive\n",
                     options.data_dir.c_str());
        return 2;
    }
    setenv("BRIEFHORT_DATA_DIR", options.data_dir.c_str(), 1);
    try {
        // What the application does at start.
        bh::database::init_db();
        bh::search::prepare_search_index();
        std::int64_t account_id;
        {
            auto db = bh::database::get_db();
            if (!options.again)
                db.execute("INSERT INTO accounts (tenant_id, email) VALUES (1, ?)", options.user);
            account_id = db.query_one("SELECT id FROM accounts WHERE email = ?", options.user)
                             ->integer("id");
        }
        const std::string password(bh::str::strip_ascii(bh::fs::read_file(options.password_file)));

        const auto start = std::chrono::steady_clock::now();
        const auto stats = bh::imap_import::import_account(
            account_id, "Bench", options.user, options.host, options.port, options.user, password);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("RESULT seconds=%.3f imported=%lld skipped=%lld errors=%lld total=%lld\n",
                    elapsed.count(), static_cast<long long>(stats.imported),
                    static_cast<long long>(stats.skipped), static_cast<long long>(stats.errors),
                    static_cast<long long>(stats.total));
        return stats.errors == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "import failed: %s\n", e.what());
        return 1;
    }
}
