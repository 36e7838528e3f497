// Times search_emails on an archive made by bench_store, and, in the same run, the same queries
// with notmuch and mu over the same messages (gen_mail with the same seed writes them as a
// maildir; index it with `notmuch new` and `mu index` first):
//
//   bench_search --data-dir DIR [--rounds N] [--notmuch-config FILE] [--mu-home DIR]
//
// Our time is one call of search_emails (connection, query, result records with snippets); a
// peer's time is one run of its command line, start-up included, output discarded.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/services/search.hpp"
#include "app/services/search_text.hpp"
#include "platform/codec.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Typical one- and two-word queries, German and English: words, names, word pairs.
const std::vector<std::string> QUERIES = {
    "Rechnung",
    "Müller",
    "Grüße",
    "Lieferung",
    "Übersicht",
    "Schröder",
    "Angebot Termin",
    "Besprechung Woche",
    "Zahlung pünktlich",
    "Jürgen Weber",
    "invoice",
    "meeting",
    "budget",
    "Smith",
    "project update",
    "contract review",
    "quarter report",
    "Sarah Miller",
};

// Queries that no word begins with, answered by the substring search over the whole archive:
// one found inside many words, one found nowhere.
const std::vector<std::string> SUBSTRING_QUERIES = {"echnung", "xylophon"};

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

// Runs a command (argument vector, no shell) with its output discarded; returns its wall time.
double run_command(const std::vector<std::string>& argv) {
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
    waitpid(pid, &status, 0);
    const double elapsed = milliseconds(Clock::now() - start);
    posix_spawn_file_actions_destroy(&actions);
    return elapsed;
}

// Times `search` for every query `rounds` times (after one warm-up run); returns all times and
// prints the median per query.
std::vector<double> time_queries(const std::string& name, int rounds,
                                 const std::function<size_t(const std::string&)>& search) {
    std::vector<double> all;
    std::printf("\n%s\n", name.c_str());
    for (const auto& query : QUERIES) {
        const size_t hits = search(query);
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r) {
            const auto start = Clock::now();
            search(query);
            times.push_back(milliseconds(Clock::now() - start));
        }
        all.insert(all.end(), times.begin(), times.end());
        std::printf("  %-20s median %8.2f ms", query.c_str(), percentile(times, 0.5));
        if (hits != static_cast<size_t>(-1)) std::printf("  (%zu results)", hits);
        std::printf("\n");
    }
    std::printf("  all queries: p50 %.2f ms, p95 %.2f ms\n", percentile(all, 0.5),
                percentile(all, 0.95));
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

// A 20 MB message as the message page meets it: a newsletter-like HTML body of about 200 kB
// with its plain alternative, and a large attachment.
struct LargeMessage {
    std::string html;
    std::string text;
    std::string raw;
};

LargeMessage large_message() {
    LargeMessage m;
    m.html =
        "<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width\">"
        "<link rel=\"stylesheet\" href=\"https://example.com/a.css\"><style>td{padding:4px}</style>"
        "</head><body><table>";
    for (int i = 0; m.html.size() < 200'000; ++i) {
        m.html += "<tr><td onclick=\"track(" + std::to_string(i) +
                  ")\"><a href=\"https://example.com/?id=" + std::to_string(i) + "\">Angebot Nr. " +
                  std::to_string(i) +
                  "</a> &ndash; Gr&uuml;&szlig;e und sch&ouml;ne Preise</td><td><img src=\""
                  "https://example.com/p" +
                  std::to_string(i) + ".png\" srcset=\"a 2x\"></td></tr>\n";
    }
    m.html += "</table></body></html>";
    m.text = bh::search::_clean_html_to_text(m.html);
    const std::string attachment = bh::codec::base64_encode(std::string(15'000'000, 'x'));
    std::string wrapped;
    for (size_t i = 0; i < attachment.size(); i += 76) wrapped += attachment.substr(i, 76) + "\r\n";
    m.raw =
        "From: a@example.org\r\nSubject: Gro\xc3\x9f\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
        "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
        "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
        m.text + "\r\n--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + m.html +
        "\r\n--a--\r\n--m\r\nContent-Type: application/pdf\r\n"
        "Content-Disposition: attachment; filename=\"gross.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        wrapped + "--m--\r\n";
    return m;
}

double median_ms(int rounds, const std::function<void()>& work) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        work();
        times.push_back(milliseconds(Clock::now() - start));
    }
    return percentile(times, 0.5);
}

// The text work of the message page for a 20 MB message: from the stored columns, and from the
// raw message when the stored bodies are empty.
void time_large_message(int rounds) {
    const LargeMessage m = large_message();
    std::printf("\nmessage page text of a %.1f MB message (HTML body %.0f kB)\n",
                m.raw.size() / 1e6, m.html.size() / 1e3);
    const double stored = median_ms(rounds, [&] {
        bh::search::_preferred_body_html(m.html, m.raw);
        bh::search::_preferred_body_text(m.text, m.html, m.raw);
    });
    const double raw = median_ms(rounds, [&] {
        bh::search::_preferred_body_html("", m.raw);
        bh::search::_preferred_body_text("", "", m.raw);
    });
    std::printf(
        "  from the stored bodies: median %.1f ms\n  from the raw message:   median %.1f ms\n",
        stored, raw);
    std::printf("RESULT message_text stored=%.1f ms raw=%.1f ms\n", stored, raw);
    std::fflush(stdout);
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
    time_large_message(options.rounds);

    const auto ours = time_queries("search_emails", options.rounds, [](const std::string& q) {
        return bh::search::search_emails(q).size();
    });
    std::map<std::string, std::vector<double>> peers;
    if (!options.notmuch_config.empty()) {
        peers["notmuch search"] =
            time_queries("notmuch search --limit=100", options.rounds, [&](const std::string& q) {
                std::vector<std::string> argv = {"notmuch", "--config=" + options.notmuch_config,
                                                 "search", "--limit=100"};
                for (const auto& w : words(q)) argv.push_back(w);
                run_command(argv);
                return static_cast<size_t>(-1);
            });
    }
    if (!options.mu_home.empty()) {
        peers["mu find"] =
            time_queries("mu find --maxnum=100", options.rounds, [&](const std::string& q) {
                std::vector<std::string> argv = {"mu", "find", "--muhome=" + options.mu_home,
                                                 "--maxnum=100"};
                for (const auto& w : words(q)) argv.push_back(w);
                run_command(argv);
                return static_cast<size_t>(-1);
            });
    }

    std::printf("\nsubstring search over the whole archive\n");
    std::vector<double> substring;
    for (const auto& query : SUBSTRING_QUERIES) {
        std::vector<double> times;
        size_t hits = 0;
        for (int r = 0; r < std::max(3, options.rounds / 2); ++r) {
            const auto start = Clock::now();
            hits = bh::search::search_emails(query).size();
            times.push_back(milliseconds(Clock::now() - start));
        }
        substring.insert(substring.end(), times.begin(), times.end());
        std::printf("  %-20s median %8.2f ms  (%zu results)\n", query.c_str(),
                    percentile(times, 0.5), hits);
    }

    const double our_median = percentile(ours, 0.5);
    std::printf("\nRESULT search p50=%.2f ms p95=%.2f ms substring_max=%.1f ms", our_median,
                percentile(ours, 0.95), *std::max_element(substring.begin(), substring.end()));
    for (const auto& [name, times] : peers) {
        std::printf(" | %s p50=%.2f ms ratio=%.1fx", name.c_str(), percentile(times, 0.5),
                    percentile(times, 0.5) / our_median);
    }
    std::printf("\n");
    return 0;
}
