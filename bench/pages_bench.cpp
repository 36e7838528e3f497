// Times the program's pages on an existing archive (made by bench_store) as a browser asks for
// them: the program's own server on a loopback port, an HTTP client, every page fully rendered.
//
//   bench_pages --data-dir DIR [--rounds N] [--startup BINARY] [--cold]
//               [--delete-account ID [--single-statement]] [--lists]
//
// With --lists: only the lists without a search term (the whole archive, an account, the largest
// folder, in every order, first pages, pages deep inside and the pages before them, with the
// attachment and date filters) and message pages with their neighbours in such a list; on any
// archive, also one made by bench_list_archive.
//
// Without --delete-account: start-up of BINARY (process start to the first answered request),
// the overview, the account list, the search page for the typical queries, for a word in half of
// all messages and for a substring, message pages, and the download of a 20 MB attachment (a
// message that carries one is added to the archive once, under an account of its own). Peak
// memory (VmHWM, reset before each group) is reported per group. --cold drops the operating
// system's page cache before each start-up and before the first request of each group (root).
//
// With --delete-account: deletes that account through its page (or, with --single-statement,
// the way it used to be deleted: one DELETE of the account row) while one thread keeps asking
// the search page and another stores a message every 100 ms into a second account; reports how
// long the deletion took and how long readers and the writer waited meanwhile.
//
// Changes the archive: the large message (once), the writer's account and its messages, and the
// deleted account.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/database.hpp"
#include "app/services/imap_import.hpp"
#include "desktop.hpp"
#include "large_message.hpp"
#include "platform/fs.hpp"
#include "queries.hpp"
#include "synthetic.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t LARGE_ATTACHMENT_BYTES = 20'000'000;
constexpr const char* LARGE_MESSAGE_ACCOUNT = "bench-gross@example.org";
constexpr const char* WRITER_ACCOUNT = "bench-writer@example.org";

struct Options {
    std::string data_dir;
    int rounds = 11;
    std::string startup_binary;
    bool cold = false;
    std::optional<std::int64_t> delete_account;
    bool single_statement = false;
    bool lists = false;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_pages --data-dir DIR [--rounds N] [--startup BINARY] [--cold]\n"
                 "                   [--delete-account ID [--single-statement]] [--lists]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (arg == "--data-dir")
            options.data_dir = value();
        else if (arg == "--rounds")
            options.rounds = std::stoi(value());
        else if (arg == "--startup")
            options.startup_binary = value();
        else if (arg == "--cold")
            options.cold = true;
        else if (arg == "--delete-account")
            options.delete_account = std::stoll(value());
        else if (arg == "--single-statement")
            options.single_statement = true;
        else if (arg == "--lists")
            options.lists = true;
        else
            usage();
    }
    if (options.data_dir.empty() || options.rounds < 1) usage();
    return options;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void drop_caches() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// Peak resident memory of this process since the last reset, in MB.
double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    }
    return 0;
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5\n";
}

// The program's own server on a free loopback port, and a client that asks it as a browser
// would (same host, keep-alive).
class Server {
  public:
    Server() : app_(bh::app::create_app()) {
        port_ = bh::desktop::_find_free_port(47100);
        if (!app_->server().bind(port_)) throw std::runtime_error("cannot bind the bench port");
        thread_ = std::thread([this] { app_->server().listen(); });
    }
    ~Server() {
        app_->server().stop();
        thread_.join();
    }
    httplib::Client client() const {
        httplib::Client client("127.0.0.1", port_);
        client.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port_)}});
        client.set_read_timeout(std::chrono::minutes(30));
        return client;
    }

  private:
    std::unique_ptr<bh::app::App> app_;
    int port_ = 0;
    std::thread thread_;
};

// One GET, its time in ms; the body must come with the expected status.
double timed_get(httplib::Client& client, const std::string& path, std::string* body = nullptr,
                 int status = 200) {
    const auto start = Clock::now();
    auto res = client.Get(path.c_str());
    const double ms = ms_since(start);
    if (!res || res->status != status) {
        throw std::runtime_error("GET " + path + " answered " +
                                 (res ? std::to_string(res->status) : std::string("nothing")));
    }
    if (body) *body = std::move(res->body);
    return ms;
}

std::string url_encoded(const std::string& text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

void report(const std::string& name, const std::vector<double>& times, double peak_mb,
            const std::string& note = "") {
    std::printf("%-40s n=%3zu  p50 %8.1f ms  p95 %8.1f ms  max %8.1f ms  peak %6.1f MB%s%s\n",
                name.c_str(), times.size(), percentile(times, 0.5), percentile(times, 0.95),
                *std::max_element(times.begin(), times.end()), peak_mb, note.empty() ? "" : "  ",
                note.c_str());
    std::fflush(stdout);
}

// Times `paths`, each asked `rounds` times (after one untimed request unless `cold`, where the
// first request of the group comes after dropping the caches and is reported apart).
void time_group(httplib::Client& client, const std::string& name,
                const std::vector<std::string>& paths, const Options& options,
                const std::function<std::string(const std::string&)>& check = {}) {
    std::string body;
    if (options.cold) {
        drop_caches();
        report(name + " (cold, first)", {timed_get(client, paths.front(), &body)}, peak_rss_mb());
    } else {
        for (const auto& path : paths) timed_get(client, path);
    }
    reset_peak_rss();
    std::vector<double> times;
    for (int r = 0; r < options.rounds; ++r) {
        for (const auto& path : paths) times.push_back(timed_get(client, path, &body));
    }
    report(name, times, peak_rss_mb(), check ? check(body) : "");
}

// Process start of the program to its first answered request, `rounds` times.
void time_startup(const Options& options) {
    std::vector<double> times;
    for (int r = 0; r < options.rounds; ++r) {
        if (options.cold) drop_caches();
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        const auto start = Clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            // No browser: the opener is not found on this path.
            ::setenv("PATH", "/nonexistent", 1);
            ::execl(options.startup_binary.c_str(), options.startup_binary.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // "Orvalo Briefhort läuft unter http://127.0.0.1:PORT"
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        const auto colon = line.rfind(':');
        if (colon == std::string::npos) throw std::runtime_error("no address: " + line);
        const int port = std::stoi(line.substr(colon + 1));
        httplib::Client client("127.0.0.1", port);
        client.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
        auto res = client.Get("/");
        times.push_back(ms_since(start));
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        ::close(out[0]);
        if (!res) throw std::runtime_error("the program did not answer");
    }
    report(std::string("start-up to first answer") + (options.cold ? " (cold)" : ""), times, 0);
}

std::int64_t account_id(bh::sql::Connection& db, const std::string& email, const char* type) {
    if (auto row = db.query_one("SELECT id FROM accounts WHERE email = ?", email)) {
        return row->integer("id");
    }
    db.execute("INSERT INTO accounts (email, display_name, source_type) VALUES (?, ?, ?)", email,
               email, type);
    return db.last_insert_rowid();
}

// The id of the message with a 20 MB attachment, stored first if needed.
std::int64_t large_message_id() {
    auto db = bh::database::get_db();
    const std::int64_t account = account_id(db, LARGE_MESSAGE_ACCOUNT, "pst");
    if (auto row = db.query_one("SELECT id FROM emails WHERE account_id = ?", account)) {
        return row->integer("id");
    }
    bh::imap_import::ImportStats stats;
    bh::imap_import::_store_single_email(
        db, account, "INBOX", bh::bench::large_message(LARGE_ATTACHMENT_BYTES, "gross-20mb@bench"),
        stats);
    return db.query_one("SELECT id FROM emails WHERE account_id = ?", account)->integer("id");
}

// Ids spread evenly over the archive.
std::vector<std::string> message_paths(int count) {
    auto db = bh::database::get_db();
    const std::int64_t last = db.query_one("SELECT max(id) AS n FROM emails")->integer("n");
    std::vector<std::string> paths;
    for (int k = 1; k <= count; ++k) {
        auto row = db.query_one("SELECT id FROM emails WHERE id >= ? ORDER BY id LIMIT 1",
                                last * k / (count + 1));
        if (row) paths.push_back("/mail/" + row->text("id"));
    }
    return paths;
}

std::string search_path(const std::string& query) {
    return "/suche?q=" + url_encoded(query);
}

void time_pages(const Options& options) {
    const std::int64_t large_id = large_message_id();
    const std::string large_file =
        bh::database::get_db()
            .query_one(
                "SELECT b.storage_path FROM attachments a JOIN blobs b ON b.id = a.blob_id"
                " WHERE a.email_id = ?",
                large_id)
            ->text("storage_path");

    const auto assembly_start = Clock::now();
    Server server;
    std::printf("assembly in process (migrations, index preparation, templates): %.1f ms\n",
                ms_since(assembly_start));
    httplib::Client client = server.client();

    auto result_count = [](const std::string& body) {
        const auto at = body.find("class=\"result-count\">");
        if (at == std::string::npos) return std::string("no results");
        const auto end = body.find("</p>", at);
        return body.substr(at + 21, end - at - 21);
    };
    time_group(client, "overview /", {"/"}, options);
    time_group(client, "accounts /konten", {"/konten"}, options);
    std::vector<std::string> typical;
    for (const auto& query : bh::bench::QUERIES) typical.push_back(search_path(query));
    time_group(client, "/suche, 18 typical queries", typical, options);
    time_group(client, "/suche, half of all (" + bh::bench::HALF_OF_ALL_QUERY + ")",
               {search_path(bh::bench::HALF_OF_ALL_QUERY)}, options, result_count);
    // The substring search reads every message: fewer rounds.
    Options few = options;
    few.rounds = std::min(options.rounds, 3);
    for (const auto& query : bh::bench::SUBSTRING_QUERIES) {
        time_group(client, "/suche, substring (" + query + ")", {search_path(query)}, few,
                   result_count);
    }
    time_group(client, "/suche without a query", {"/suche"}, options);
    time_group(client, "message pages, 20 across the archive", message_paths(20), options);
    time_group(client, "message page with 20 MB attachment", {"/mail/" + std::to_string(large_id)},
               options);

    // The download beside reading the same file straight from the disk.
    const std::string download = "/mail/" + std::to_string(large_id) + "/anhang/0";
    time_group(client, "download of the 20 MB attachment", {download}, options);
    if (options.cold) drop_caches();
    std::vector<double> reads;
    for (int r = 0; r < options.rounds; ++r) {
        const auto start = Clock::now();
        const std::string bytes = bh::fs::read_file(large_file);
        reads.push_back(ms_since(start));
        if (bytes.size() != LARGE_ATTACHMENT_BYTES) throw std::runtime_error("wrong blob size");
    }
    report("reading the same file directly", reads, 0);
}

// The list pages of the largest folder, its account and the whole archive: in each order the
// first page, a page after a message halfway through, and the page before it.
void time_lists(const Options& options) {
    std::int64_t account = 0;
    std::string folder;
    std::int64_t folder_count = 0;
    std::vector<std::int64_t> middle;  // messages halfway through the folder in each order
    {
        auto db = bh::database::get_db();
        const auto largest = db.query_one(
            "SELECT account_id, folder, email_count FROM folder_totals"
            " WHERE folder IS NOT NULL ORDER BY email_count DESC LIMIT 1");
        if (!largest) throw std::runtime_error("the archive has no folders");
        account = largest->integer("account_id");
        folder = largest->text("folder");
        folder_count = largest->integer("email_count");
        for (const char* key :
             {"COALESCE(date_sent, '')", "COALESCE(sender, '') COLLATE NOCASE",
              "COALESCE(subject_normalized, '')", "COALESCE(size_bytes, length(raw_eml), 0)"}) {
            middle.push_back(db.query_one("SELECT id FROM emails WHERE account_id = ? AND"
                                          " folder_path = ? ORDER BY " +
                                              std::string(key) + " LIMIT 1 OFFSET ?",
                                          account, folder, folder_count / 2)
                                 ->integer("id"));
        }
    }
    std::printf("largest folder: %s, %lld messages\n", folder.c_str(),
                static_cast<long long>(folder_count));
    Server server;
    httplib::Client client = server.client();
    const std::string in_folder =
        "ordner=" + url_encoded(std::to_string(account) + ":" + folder) + "&";
    const std::string in_account = "konto=" + std::to_string(account) + "&";
    const char* orders[] = {"neueste", "aelteste", "absender", "betreff", "groesse"};
    const size_t middle_of[] = {0, 0, 1, 2, 3};
    for (const auto& [scope, name] :
         {std::pair{in_folder, "folder"}, std::pair{in_account, "account"},
          std::pair{std::string(), "archive"}}) {
        std::vector<std::string> first, deep;
        for (size_t o = 0; o < std::size(orders); ++o) {
            const std::string list = "/suche?" + scope + "sortierung=" + orders[o];
            first.push_back(list);
            const std::string id = std::to_string(middle[middle_of[o]]);
            deep.push_back(list + "&nach=" + id);
            deep.push_back(list + "&vor=" + id);
        }
        time_group(client, std::string("list of the ") + name + ", first pages, 5 orders", first,
                   options);
        time_group(client, std::string("list of the ") + name + ", halfway, after and before", deep,
                   options);
    }
    time_group(client, "list of the folder, with attachments",
               {"/suche?" + in_folder + "anhaenge=1"}, options);
    time_group(client, "list of the archive, one month",
               {"/suche?von=2015-03-01&bis=2015-03-31",
                "/suche?" + in_folder + "von=2015-03-01&bis=2015-03-31&sortierung=absender"},
               options);
    // The first and the last message of a page halfway through the folder, newest first: each
    // has one neighbour on the page before or after.
    std::vector<std::string> messages;
    {
        auto db = bh::database::get_db();
        auto newest_at = [&](std::int64_t offset) {
            return db
                .query_one(
                    "SELECT id FROM emails WHERE account_id = ? AND folder_path = ?"
                    " ORDER BY COALESCE(date_sent, '') DESC, id DESC LIMIT 1 OFFSET ?",
                    account, folder, offset)
                ->integer("id");
        };
        const std::string page = "/suche?" + in_folder + "sortierung=neueste&nach=" +
                                 std::to_string(newest_at(folder_count / 2));
        for (const std::int64_t offset : {folder_count / 2 + 1, folder_count / 2 + 50}) {
            messages.push_back("/mail/" + std::to_string(newest_at(offset)) +
                               "?zurueck=" + url_encoded(page));
        }
    }
    time_group(client, "message page with its neighbours", messages, options);
}

// Stores a message every 100 ms into an account of its own until `stop`; the time of each
// store (its transaction included, so the wait for the write lock too) and the failures.
struct WriterResult {
    std::vector<double> times;
    int failures = 0;
};

WriterResult keep_writing(const std::atomic<bool>& stop) {
    WriterResult result;
    bh::bench::SyntheticMail generator(777);
    std::int64_t account;
    {
        auto db = bh::database::get_db();
        account = account_id(db, WRITER_ACCOUNT, "imap");
    }
    while (!stop) {
        const std::string raw = generator.next();
        const auto start = Clock::now();
        try {
            auto db = bh::database::get_db();
            bh::sql::Transaction tx(db);
            bh::imap_import::ImportStats stats;
            bh::imap_import::_store_single_email(db, account, "INBOX", raw, stats);
            tx.commit();
            if (stats.errors) ++result.failures;
            result.times.push_back(ms_since(start));
        } catch (const std::exception&) {
            ++result.failures;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return result;
}

void time_deletion(const Options& options) {
    Server server;
    const std::int64_t id = *options.delete_account;
    std::int64_t messages;
    {
        auto db = bh::database::get_db();
        messages =
            db.query_one("SELECT COUNT(*) AS n FROM emails WHERE account_id = ?", id)->integer("n");
    }
    std::printf("deleting account %lld with %lld messages%s\n", static_cast<long long>(id),
                static_cast<long long>(messages),
                options.single_statement ? " in one statement" : " through its page");
    std::atomic<bool> stop = false;
    const auto reader_start = Clock::now();
    auto reader = std::thread([&] {
        httplib::Client client = server.client();
        std::vector<double> times;
        int failures = 0;
        while (!stop) {
            try {
                times.push_back(timed_get(client, search_path("Rechnung")));
            } catch (const std::exception& error) {
                ++failures;
                std::printf("reader failed %.1f s after it started: %s\n",
                            ms_since(reader_start) / 1000, error.what());
            }
        }
        report("/suche meanwhile", times, 0);
        std::printf("searches that failed meanwhile: %d\n", failures);
    });
    WriterResult writes;
    auto writer = std::thread([&] { writes = keep_writing(stop); });

    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto start = Clock::now();
    if (options.single_statement) {
        auto db = bh::database::get_db();
        bh::sql::Transaction tx(db);
        db.execute("DELETE FROM accounts WHERE id = ?", id);
        tx.commit();
    } else {
        httplib::Client client = server.client();
        auto res = client.Post(("/konten/" + std::to_string(id) + "/loeschen").c_str(),
                               httplib::Params{{"delete_emails", "1"}});
        if (!res || res->status != 302) throw std::runtime_error("the deletion failed");
    }
    const double seconds = ms_since(start) / 1000;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    reader.join();
    writer.join();
    std::printf("deletion: %.1f s (%.0f messages/s)\n", seconds, messages / seconds);
    if (!writes.times.empty()) report("store of one message meanwhile", writes.times, 0);
    std::printf("stores that failed meanwhile: %d\n", writes.failures);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    setenv("BRIEFHORT_DATA_DIR", options.data_dir.c_str(), 1);
    try {
        if (!options.startup_binary.empty()) time_startup(options);
        if (options.lists) {
            time_lists(options);
        } else if (options.delete_account) {
            time_deletion(options);
        } else {
            time_pages(options);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_pages: %s\n", error.what());
        return 1;
    }
    return 0;
}
