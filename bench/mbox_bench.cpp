// Imports an mbox file (or a folder of mail files) into a fresh archive through the import job's
// own function, and prints the rate and the memory: the peak, and the resident size every
// 10,000 messages, which stays flat however large the file is. Also writes the mbox files that
// the comparison reads.
//
//   bench_mbox --data-dir DIR PATH                       DIR must be missing or empty
//   bench_mbox --write-mbox OUT --eml-dir FOLDER         the .eml files of FOLDER (sorted)
//   bench_mbox --write-mbox OUT --bytes N [--seed S]     generated messages, N bytes or a little
//   more
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "app/services/mbox_import.hpp"
#include "app/services/search_index.hpp"
#include "platform/fs.hpp"
#include "synthetic.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t REPORT_EVERY = 10000;

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_mbox --data-dir DIR PATH\n"
                 "       bench_mbox --write-mbox OUT (--eml-dir FOLDER | --bytes N [--seed S])\n");
    std::exit(2);
}

double peak_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

double resident_mb() {
    long pages = 0, resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One message as a mail program appends it to an mboxrd file: the envelope line, the message
// with LF line ends and its "From " lines quoted, an empty line.
void append_message(std::ofstream& out, const std::string& message) {
    out << "From bench@example.org Mon Jan  1 00:00:00 2024\n";
    std::string line;
    std::size_t start = 0;
    while (start < message.size()) {
        std::size_t end = message.find('\n', start);
        end = end == std::string::npos ? message.size() : end + 1;
        line.assign(message, start, end - start);
        if (line.ends_with("\r\n")) line.erase(line.size() - 2, 1);
        std::size_t arrows = line.find_first_not_of('>');
        if (arrows != std::string::npos && line.compare(arrows, 5, "From ") == 0) out << '>';
        out << line;
        start = end;
    }
    if (!message.ends_with('\n')) out << '\n';
    out << '\n';
}

int write_mbox(const std::filesystem::path& out_path, const std::filesystem::path& eml_dir,
               std::uint64_t bytes, std::uint64_t seed) {
    std::ofstream out(out_path, std::ios::binary);
    std::size_t messages = 0;
    if (!eml_dir.empty()) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(eml_dir)) {
            if (entry.path().extension() == ".eml") files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) append_message(out, bh::fs::read_file(file));
        messages = files.size();
    } else {
        bh::bench::SyntheticMail generator(seed);
        while (static_cast<std::uint64_t>(out.tellp()) < bytes) {
            append_message(out, generator.next());
            ++messages;
        }
    }
    out.close();
    std::printf("wrote %zu messages, %.1f MB to %s\n", messages,
                std::filesystem::file_size(out_path) / 1e6, out_path.c_str());
    return out ? 0 : 1;
}

int import(const std::filesystem::path& data_dir, const std::string& path) {
    if (std::filesystem::exists(data_dir) && !std::filesystem::is_empty(data_dir)) {
        std::fprintf(stderr, "%s is not empty; the benchmark needs a fresh archive\n",
                     data_dir.c_str());
        return 2;
    }
    setenv("BRIEFHORT_DATA_DIR", data_dir.c_str(), 1);
    bh::database::init_db();
    bh::search::prepare_search_index();

    const auto start = Clock::now();
    std::int64_t next_report = REPORT_EVERY;
    auto progress = [&](const bh::jobs::Progress& event) {
        if (event.stats.total < next_report) return;
        next_report += REPORT_EVERY;
        std::printf("%lld messages, %.0f of %.0f MB read, resident %.1f MB\n",
                    static_cast<long long>(event.stats.total),
                    event.current.file_bytes_done.value_or(0) / 1e6,
                    event.current.file_bytes_total.value_or(0) / 1e6, resident_mb());
        std::fflush(stdout);
    };
    auto stats = bh::mbox_import::import_mbox_path(path, progress);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::uintmax_t size =
        std::filesystem::is_regular_file(path) ? std::filesystem::file_size(path) : 0;
    std::printf("messages %lld imported %lld skipped %lld errors %lld\n",
                static_cast<long long>(stats.total), static_cast<long long>(stats.imported),
                static_cast<long long>(stats.skipped), static_cast<long long>(stats.errors));
    std::printf("imported in %.2f s: %.1f msg/s, %.1f MB/s\n", seconds, stats.total / seconds,
                size / 1e6 / seconds);
    std::printf("peak memory %.1f MB\n", peak_mb());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path data_dir, write_out, eml_dir;
    std::uint64_t bytes = 0, seed = 20240101;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!arg.starts_with("--")) {
            path = arg;
            continue;
        }
        if (i + 1 >= argc) usage();
        std::string value = argv[++i];
        if (arg == "--data-dir")
            data_dir = value;
        else if (arg == "--write-mbox")
            write_out = value;
        else if (arg == "--eml-dir")
            eml_dir = value;
        else if (arg == "--bytes")
            bytes = std::stoull(value);
        else if (arg == "--seed")
            seed = std::stoull(value);
        else
            usage();
    }
    if (!write_out.empty()) {
        if (eml_dir.empty() == (bytes == 0)) usage();
        return write_mbox(write_out, eml_dir, bytes, seed);
    }
    if (data_dir.empty() || path.empty()) usage();
    return import(data_dir, path);
}
