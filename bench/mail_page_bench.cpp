// Times the message page of a 20 MB message: the program's own server on a loopback port
// answers GET /mail/<id> (message row, attachment list, cleaned and sandboxed HTML, the page
// template) to an HTTP client, as the browser asks for it.
//
//   bench_mail_page --data-dir DIR [--rounds N]     DIR is emptied and filled with the message
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/database.hpp"
#include "app/services/imap_import.hpp"
#include "app/services/search_index.hpp"
#include "desktop.hpp"
#include "large_message.hpp"

namespace {

std::int64_t store(const std::string& raw) {
    // As the program prepares the archive at start.
    bh::database::init_db();
    bh::search::prepare_search_index();
    auto db = bh::database::get_db();
    db.execute("INSERT INTO accounts (email, display_name, source_type) VALUES (?, ?, 'pst')",
               "bench@example.org", "Bench");
    bh::imap_import::ImportStats stats;
    bh::imap_import::_store_single_email(db, db.last_insert_rowid(), "INBOX", raw, stats);
    if (stats.imported != 1) throw std::runtime_error("the message was not stored");
    return db.query_one("SELECT max(id) AS id FROM emails")->integer("id");
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_dir;
    int rounds = 11;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--data-dir") data_dir = argv[i + 1];
        if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
    }
    if (data_dir.empty() || rounds < 1) {
        std::fprintf(stderr, "usage: bench_mail_page --data-dir DIR [--rounds N]\n");
        return 2;
    }
    std::filesystem::remove_all(data_dir);
    setenv("BRIEFHORT_DATA_DIR", data_dir.c_str(), 1);
    const std::string raw = bh::bench::large_message(15'000'000, "gross@example.org");
    const std::int64_t id = store(raw);

    auto app = bh::app::create_app();
    const int port = bh::desktop::_find_free_port(47000);
    if (!app->server().bind(port)) return 1;
    std::thread server([&] { app->server().listen(); });
    httplib::Client client("127.0.0.1", port);
    client.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});

    const std::string path = "/mail/" + std::to_string(id);
    std::vector<double> times;
    size_t page_bytes = 0;
    for (int r = 0; r <= rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        auto res = client.Get(path.c_str());
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (!res || res->status != 200) {
            std::fprintf(stderr, "GET %s failed\n", path.c_str());
            return 1;
        }
        page_bytes = res->body.size();
        if (r > 0) times.push_back(ms);  // the first one warms up
    }
    app->server().stop();
    server.join();
    std::sort(times.begin(), times.end());
    std::printf(
        "message page of a %.1f MB message (page %.0f kB), %d rounds: median %.1f ms, "
        "max %.1f ms\n",
        raw.size() / 1e6, page_bytes / 1e3, rounds, times[times.size() / 2], times.back());
    std::printf("RESULT mail_page median=%.1f ms\n", times[times.size() / 2]);
    return 0;
}
