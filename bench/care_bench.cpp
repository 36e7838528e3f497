// Times the care operations on an existing archive (for example one that bench_store made):
//   bench_care --data-dir DIR --op health|orphans|rebuild [--runs N]
//   bench_care --data-dir DIR --op copy --dest FOLDER [--runs N]   (FOLDER/1, FOLDER/2, …)
// Prints the seconds of each run and the median, and the peak resident memory of the process.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/services/archive_copy.hpp"
#include "app/services/maintenance.hpp"

namespace {

struct Options {
    std::string data_dir, op, dest;
    int runs = 1;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--data-dir")
            options.data_dir = value;
        else if (arg == "--op")
            options.op = value;
        else if (arg == "--dest")
            options.dest = value;
        else if (arg == "--runs")
            options.runs = std::stoi(value);
    }
    return options;
}

double seconds_of(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace bh;
    const Options options = parse(argc, argv);
    if (options.data_dir.empty() || options.op.empty() ||
        (options.op == "copy" && options.dest.empty())) {
        std::fprintf(stderr,
                     "usage: bench_care --data-dir DIR --op health|orphans|rebuild|copy"
                     " [--dest FOLDER] [--runs N]\n");
        return 2;
    }
    setenv("BRIEFHORT_DATA_DIR", options.data_dir.c_str(), 1);

    std::vector<double> times;
    std::string detail;
    for (int run = 1; run <= options.runs; ++run) {
        times.push_back(seconds_of([&] {
            if (options.op == "health") {
                auto report = maintenance::check_archive_health();
                detail = report.dump();
            } else if (options.op == "orphans") {
                detail = std::to_string(maintenance::_orphan_blob_files().size()) + " orphans";
            } else if (options.op == "rebuild") {
                detail = maintenance::rebuild_search_index().dump();
            } else if (options.op == "copy") {
                archive_copy::_copy_archive_contents(
                    options.data_dir, std::filesystem::path(options.dest) / std::to_string(run));
            }
        }));
        std::printf("%s run %d: %.3f s\n", options.op.c_str(), run, times.back());
        std::fflush(stdout);
    }
    std::sort(times.begin(), times.end());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s median: %.3f s, peak RSS %.1f MB\n", options.op.c_str(),
                times[times.size() / 2], usage.ru_maxrss / 1024.0);
    if (!detail.empty()) std::printf("%s\n", detail.c_str());
    return 0;
}
