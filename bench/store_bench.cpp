// Stores messages into a fresh archive the way the IMAP import does: the next batch of 10
// messages is read and prepared (parsed, fields derived) on a second thread, as the import's
// fetch thread does, while per batch one connection, one transaction and one MessageStore (with
// the run's written words) store the messages before it. Reports the rate overall and per
// window of messages, then times the start-up index preparation.
//
//   bench_store --data-dir DIR --eml-dir FOLDER        every .eml file of FOLDER (sorted)
//   bench_store --data-dir DIR --synthetic N [--seed S] N generated messages
//   options: --window N (default 10000)
//            --accounts N (default 1): the messages go to N accounts in turn, as the mail of
//              several accounts arrives interleaved over the years
//            --connection batch|keep|run
//              batch (default): a new connection per batch, as the import engine opens one; each
//                close is the last one and checkpoints the write-ahead log with a sync
//              keep: the same, while one more connection stays open for the whole run, so that
//                closing a batch connection is never the last close
//              run: one connection for the whole run
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "app/services/imap_import.hpp"
#include "app/services/search_index.hpp"
#include "synthetic.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t BATCH = 10;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of this process (user and system), in seconds: on a shared machine the wall
// time of a window also holds the time that other processes took.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Options {
    std::filesystem::path data_dir;
    std::filesystem::path eml_dir;
    std::size_t synthetic = 0;
    std::uint64_t seed = 20240101;
    std::size_t window = 10000;
    std::string connection = "batch";
    std::size_t accounts = 1;
};

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(std::filesystem::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_store --data-dir DIR (--eml-dir FOLDER | --synthetic N [--seed S])"
                 " [--window N] [--connection batch|keep|run] [--accounts N]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) usage();
        std::string value = argv[++i];
        if (arg == "--data-dir")
            options.data_dir = value;
        else if (arg == "--eml-dir")
            options.eml_dir = value;
        else if (arg == "--synthetic")
            options.synthetic = std::stoull(value);
        else if (arg == "--seed")
            options.seed = std::stoull(value);
        else if (arg == "--window")
            options.window = std::stoull(value);
        else if (arg == "--connection")
            options.connection = value;
        else if (arg == "--accounts")
            options.accounts = std::stoull(value);
        else
            usage();
    }
    if (options.data_dir.empty() || options.eml_dir.empty() == (options.synthetic == 0)) usage();
    if (options.connection != "batch" && options.connection != "keep" &&
            options.connection != "run" ||
        options.accounts == 0)
        usage();
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    if (std::filesystem::exists(options.data_dir) && !std::filesystem::is_empty(options.data_dir)) {
        std::fprintf(stderr, "%s is not empty; the benchmark needs a fresh archive\n",
                     options.data_dir.c_str());
        return 2;
    }
    setenv("BRIEFHORT_DATA_DIR", options.data_dir.c_str(), 1);
    bh::database::init_db();
    bh::search::prepare_search_index();
    std::vector<std::int64_t> account_ids;
    {
        auto db = bh::database::get_db();
        for (std::size_t n = 1; n <= options.accounts; ++n) {
            const std::string email =
                n == 1 ? "bench@example.org" : "bench" + std::to_string(n) + "@example.org";
            db.execute("INSERT INTO accounts (tenant_id, email) VALUES (1, ?)", email);
            account_ids.push_back(db.last_insert_rowid());
        }
    }

    // The message source: files read when their turn comes, or generated ones.
    std::vector<std::filesystem::path> files;
    if (!options.eml_dir.empty()) {
        for (const auto& entry : std::filesystem::directory_iterator(options.eml_dir)) {
            if (entry.path().extension() == ".eml") files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
    }
    std::optional<bh::bench::SyntheticMail> generator;
    if (files.empty()) generator.emplace(options.seed);
    const std::size_t total = files.empty() ? options.synthetic : files.size();
    auto message = [&](std::size_t i) {
        return generator ? generator->next() : read_whole(files[i]);
    };

    bh::imap_import::ImportStats stats;
    std::uint64_t bytes = 0;
    std::vector<double> window_rates, window_cpu_rates;
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    auto window_start = start;
    double window_cpu_start = cpu_start;
    // Batches are prepared one ahead; the source is used by one task at a time.
    auto prepare_batch = [&](std::size_t first) {
        std::vector<bh::imap_import::PreparedMessage> prepared;
        for (std::size_t k = first; k < std::min(total, first + BATCH); ++k) {
            prepared.push_back(bh::imap_import::prepare_message(message(k)));
        }
        return prepared;
    };
    auto next_batch = std::async(std::launch::async, prepare_batch, 0);
    std::optional<bh::sql::Connection> db;
    std::optional<bh::sql::Connection> keeper;
    if (options.connection == "keep") keeper.emplace(bh::database::get_db());
    bh::search::WrittenWords written_words;
    for (std::size_t i = 0; i < total; i += BATCH) {
        const auto batch = next_batch.get();
        if (i + BATCH < total)
            next_batch = std::async(std::launch::async, prepare_batch, i + BATCH);
        if (!db || options.connection != "run") {
            db.reset();
            db.emplace(bh::database::get_db());
        }
        bh::sql::Transaction transaction(*db);
        bh::imap_import::MessageStore store(*db, written_words);
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const auto& prepared = batch[k];
            if (prepared.raw) bytes += prepared.raw->size();
            stats.count(store.store(account_ids[(i + k) % account_ids.size()], "INBOX", prepared));
        }
        transaction.commit();
        const std::size_t done = std::min(total, i + BATCH);
        if (done % options.window == 0 || done == total) {
            const std::size_t in_window =
                done % options.window ? done % options.window : options.window;
            window_rates.push_back(in_window / seconds_since(window_start));
            window_cpu_rates.push_back(in_window / (cpu_seconds() - window_cpu_start));
            std::printf("window %zu-%zu: %.1f msg/s, %.1f msg per CPU second\n",
                        done - in_window + 1, done, window_rates.back(), window_cpu_rates.back());
            std::fflush(stdout);
            window_start = Clock::now();
            window_cpu_start = cpu_seconds();
        }
    }
    db.reset();
    keeper.reset();
    const double elapsed = seconds_since(start);
    const double cpu = cpu_seconds() - cpu_start;

    const auto prepare_start = Clock::now();
    bh::search::prepare_search_index();
    const double prepare = seconds_since(prepare_start);

    std::printf("messages %zu imported %lld skipped %lld errors %lld, %.1f MB\n", total,
                static_cast<long long>(stats.imported), static_cast<long long>(stats.skipped),
                static_cast<long long>(stats.errors), bytes / 1e6);
    std::printf("stored in %.2f s: %.1f msg/s (%.2f s CPU: %.1f msg per CPU second)\n", elapsed,
                total / elapsed, cpu, total / cpu);
    if (window_rates.size() >= 2) {
        std::printf("first window %.1f msg/s, last window %.1f msg/s, last/first %.2f\n",
                    window_rates.front(), window_rates.back(),
                    window_rates.back() / window_rates.front());
        std::printf("per CPU second: first window %.1f, last window %.1f, last/first %.2f\n",
                    window_cpu_rates.front(), window_cpu_rates.back(),
                    window_cpu_rates.back() / window_cpu_rates.front());
    }
    std::printf("prepare_search_index on the complete archive: %.3f s\n", prepare);
    std::printf("RESULT rate=%.1f seconds=%.3f cpu=%.3f prepare=%.3f\n", total / elapsed, elapsed,
                cpu, prepare);
    return stats.errors == 0 ? 0 : 1;
}
