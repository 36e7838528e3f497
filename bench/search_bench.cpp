// Times search_emails on an archive made by bench_store, and, in the same run, the same queries
// with notmuch and mu over the same messages (gen_mail with the same seed writes them as a
// maildir; index it with `notmuch new` and `mu index` first):
//
//   bench_search --data-dir DIR [--rounds N] [--notmuch-config FILE] [--mu-home DIR]
//
// Our time is one call of search_emails (connection, query, result records with snippets); a
// peer's time is one run of its command line, start-up included, output discarded. Wall and
// processor time are both reported: the machine may be shared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "app/services/search.hpp"
#include "queries.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using bh::bench::COMPOUND_QUERIES;
using bh::bench::QUERIES;
using bh::bench::SUBSTRING_QUERIES;

struct Options {
    std::string data_dir;
    int rounds = 5;
    std::string notmuch_config;
    std::string mu_home;
};

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    return values[index];
}

// The machine is shared, so wall time alone says little: every run also records the processor
// time that it used.
struct Timing {
    double wall_ms = 0;
    double cpu_ms = 0;
};

struct Timings {
    std::vector<double> wall;
    std::vector<double> cpu;
    void add(const Timing& t) {
        wall.push_back(t.wall_ms);
        cpu.push_back(t.cpu_ms);
    }
    void add(const Timings& more) {
        wall.insert(wall.end(), more.wall.begin(), more.wall.end());
        cpu.insert(cpu.end(), more.cpu.begin(), more.cpu.end());
    }
};

double process_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

Timing time_in_process(const std::function<void()>& work) {
    const auto start = Clock::now();
    const double cpu_start = process_cpu_ms();
    work();
    return {milliseconds(Clock::now() - start), process_cpu_ms() - cpu_start};
}

// Runs a command (argument vector, no shell) with its output discarded; its processor time is
// the child's user and system time.
Timing run_command(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", args[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double wall = milliseconds(Clock::now() - start);
    posix_spawn_file_actions_destroy(&actions);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return {wall, ms(usage.ru_utime) + ms(usage.ru_stime)};
}

// Times `search` for every query `rounds` times (after one warm-up run) and prints the medians
// per query. `search` returns its timing and the number of results (-1 when unknown).
Timings time_queries(const std::string& name, int rounds,
                     const std::function<std::pair<Timing, long>(const std::string&)>& search,
                     const std::vector<std::string>& queries = QUERIES) {
    Timings all;
    std::printf("\n%s%*swall    cpu\n", name.c_str(), static_cast<int>(38 - name.size()), "");
    for (const auto& query : queries) {
        const long hits = search(query).second;
        Timings times;
        for (int r = 0; r < rounds; ++r) times.add(search(query).first);
        all.add(times);
        std::printf("  %-30s %7.1f %7.1f ms", query.c_str(), percentile(times.wall, 0.5),
                    percentile(times.cpu, 0.5));
        if (hits >= 0) std::printf("  (%ld results)", hits);
        std::printf("\n");
    }
    std::printf("  all queries: wall p50 %.1f ms, p95 %.1f ms; cpu p50 %.1f ms, p95 %.1f ms\n",
                percentile(all.wall, 0.5), percentile(all.wall, 0.95), percentile(all.cpu, 0.5),
                percentile(all.cpu, 0.95));
    return all;
}

std::vector<std::string> words(const std::string& query) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find(' ', start);
        if (end == std::string::npos) end = query.size();
        if (end > start) out.push_back(query.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The space the full-text index and the table of its words take (SQLite's dbstat table).
void print_index_sizes() {
    auto db = bh::database::get_db();
    std::printf("\nsizes\n");
    for (const auto& row :
         db.query("SELECT CASE WHEN name LIKE 'emails_fts%' THEN 'emails_fts (all its tables)'"
                  " WHEN name LIKE 'search_words_reversed%' THEN name ELSE 'rest' END AS part,"
                  " sum(pgsize) AS bytes FROM dbstat GROUP BY part ORDER BY part")) {
        std::printf("  %-32s %8.1f MB\n", row.text("part").c_str(),
                    row.integer("bytes") / 1048576.0);
    }
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--data-dir")
            o.data_dir = value;
        else if (arg == "--rounds")
            o.rounds = std::stoi(value);
        else if (arg == "--notmuch-config")
            o.notmuch_config = value;
        else if (arg == "--mu-home")
            o.mu_home = value;
    }
    if (o.data_dir.empty() || o.rounds < 1) {
        std::fprintf(stderr,
                     "usage: bench_search --data-dir DIR [--rounds N] [--notmuch-config FILE]"
                     " [--mu-home DIR]\n");
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    setenv("BRIEFHORT_DATA_DIR", options.data_dir.c_str(), 1);
    bh::database::init_db();  // as the program does at start

    // How many messages each query matches (the work a search does grows with it), and the
    // share of the archive that is.
    {
        auto db = bh::database::get_db();
        const double total = db.query_one("SELECT count(*) AS n FROM emails")->integer("n");
        std::printf("\nmatching messages of %.0f\n", total);
        for (const auto& query : QUERIES) {
            const std::string expression = bh::search::_build_fts_match_expression(
                query, {bh::search::DEFAULT_FIELDS.begin(), bh::search::DEFAULT_FIELDS.end()});
            const auto n = db.query_one(
                                 "SELECT count(*) AS n FROM emails_fts WHERE emails_fts"
                                 " MATCH ?",
                                 expression)
                               ->integer("n");
            std::printf("  %-30s %7lld  %5.1f %%\n", query.c_str(), static_cast<long long>(n),
                        100.0 * n / total);
        }
    }
    const Timings ours = time_queries("search_emails", options.rounds, [](const std::string& q) {
        long hits = 0;
        const Timing t = time_in_process([&] { hits = bh::search::search_emails(q).size(); });
        return std::pair{t, hits};
    });
    // The same queries answered by the exact words alone, as the search did before it added the
    // other spellings and compound parts: its full-text query and result records.
    const Timings exact =
        time_queries("exact words only", options.rounds, [](const std::string& q) {
            long hits = 0;
            const Timing t = time_in_process([&] {
                auto db = bh::database::get_db();
                const std::vector<std::string> fields(bh::search::DEFAULT_FIELDS.begin(),
                                                      bh::search::DEFAULT_FIELDS.end());
                std::vector<bh::search::SearchResult> results;
                for (const auto& row : bh::search::_search_emails_fts(db, q, fields, 100, {})) {
                    results.push_back(bh::search::_serialize_result(row, q));
                }
                hits = static_cast<long>(results.size());
            });
            return std::pair{t, hits};
        });
    const Timings compounds = time_queries(
        "compound parts and spellings", options.rounds,
        [](const std::string& q) {
            long hits = 0;
            const Timing t =
                time_in_process([&] { hits = bh::search::search_page(q, {}, {}, {}).total; });
            return std::pair{t, hits};
        },
        COMPOUND_QUERIES);
    const Timings second_pages =
        time_queries("second page, newest first", options.rounds, [](const std::string& q) {
            long hits = 0;
            const Timing t = time_in_process([&] {
                hits =
                    bh::search::search_page(q, {}, {}, {bh::search::SortOrder::newest_first, 100})
                        .results.size();
            });
            return std::pair{t, hits};
        });
    std::map<std::string, Timings> peers;
    const auto peer = [&](const std::string& name, std::vector<std::string> command) {
        peers[name] = time_queries(name, options.rounds, [&](const std::string& q) {
            std::vector<std::string> argv = command;
            for (const auto& w : words(q)) argv.push_back(w);
            return std::pair{run_command(argv), -1L};
        });
    };
    if (!options.notmuch_config.empty()) {
        peer("notmuch search --limit=100",
             {"notmuch", "--config=" + options.notmuch_config, "search", "--limit=100"});
    }
    if (!options.mu_home.empty()) {
        peer("mu find --maxnum=100", {"mu", "find", "--muhome=" + options.mu_home, "--maxnum=100"});
    }

    std::printf("\nsubstring search over the whole archive    wall    cpu\n");
    Timings substring;
    for (const auto& query : SUBSTRING_QUERIES) {
        Timings times;
        long hits = 0;
        for (int r = 0; r < std::max(3, options.rounds / 2); ++r) {
            times.add(time_in_process([&] { hits = bh::search::search_emails(query).size(); }));
        }
        substring.add(times);
        std::printf("  %-30s %7.1f %7.1f ms  (%ld results)\n", query.c_str(),
                    percentile(times.wall, 0.5), percentile(times.cpu, 0.5), hits);
    }

    std::printf(
        "\nRESULT search wall p50=%.1f p95=%.1f cpu p50=%.1f p95=%.1f ms;"
        " substring wall max=%.0f cpu max=%.0f ms\n",
        percentile(ours.wall, 0.5), percentile(ours.wall, 0.95), percentile(ours.cpu, 0.5),
        percentile(ours.cpu, 0.95), *std::max_element(substring.wall.begin(), substring.wall.end()),
        *std::max_element(substring.cpu.begin(), substring.cpu.end()));
    std::printf("RESULT exact words only wall p50=%.1f p95=%.1f ms\n", percentile(exact.wall, 0.5),
                percentile(exact.wall, 0.95));
    std::printf(
        "RESULT compound wall p50=%.1f p95=%.1f ms; second page newest first wall p50=%.1f"
        " p95=%.1f ms\n",
        percentile(compounds.wall, 0.5), percentile(compounds.wall, 0.95),
        percentile(second_pages.wall, 0.5), percentile(second_pages.wall, 0.95));
    print_index_sizes();
    for (const auto& [name, times] : peers) {
        std::printf(
            "RESULT %s wall p50=%.1f ms (%.2fx ours) cpu p50=%.1f ms (%.2fx ours)\n", name.c_str(),
            percentile(times.wall, 0.5), percentile(times.wall, 0.5) / percentile(ours.wall, 0.5),
            percentile(times.cpu, 0.5), percentile(times.cpu, 0.5) / percentile(ours.cpu, 0.5));
    }
    return 0;
}
