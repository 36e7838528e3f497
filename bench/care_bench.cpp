// Times the care operations on an existing archive (for example one that bench_store made):
//   bench_care --data-dir DIR --op health|orphans|rebuild [--runs N]
//   bench_care --data-dir DIR --op copy --dest FOLDER [--runs N]   (FOLDER/1, FOLDER/2, …)
// Prints the seconds of each run (wall clock and CPU) and their medians, and the peak resident
// memory of the process, split into its own memory and the mapped file pages (page cache).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/services/archive_copy.hpp"
#include "app/services/maintenance.hpp"

namespace {

// Filled in by parse; runs stays 1 unless --runs is given, and the other fields stay empty when
// their flag is missing, which main rejects.
struct Options {
    std::string data_dir, op, dest;
    int runs = 1;
};

// Reads the arguments as flag and value pairs. An unknown flag is skipped together with the token
// after it, and a last flag with no value is ignored. --runs goes through std::stoi, which throws
// on text that is not a number.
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

// Sums user and system CPU time. RUSAGE_SELF counts every thread of the process, so the sampler
// thread's work is included too.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
    double wall, cpu;
};

// Reads the CPU clock before starting the wall clock and again after stopping it, so both figures
// cover the same call to work.
Timing time_of(const std::function<void()>& work) {
    const double cpu_before = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            cpu_seconds() - cpu_before};
}

// Peaks of the process's own resident memory (RssAnon) and of its mapped file pages
// (RssFile), sampled every 10 ms from /proc/self/status.
class MemorySampler {
  public:
    MemorySampler() : thread_([this] { sample(); }) {}
    // Sets the stop flag and then joins. The sampler notices the flag only after its current read
    // and its 10 ms sleep, so destruction can take about that long.
    ~MemorySampler() {
        stop_ = true;
        thread_.join();
    }
    double own_mb() const { return own_kb_ / 1024.0; }
    double mapped_mb() const { return mapped_kb_ / 1024.0; }

  private:
    void sample() {
        while (!stop_) {
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);) {
                auto kb = [&] { return std::atol(line.c_str() + line.find(':') + 1); };
                // rfind with position 0 tests only for the prefix. kb parses the number after the
                // colon, skipping the spaces, so "RssAnon:   2048 kB" gives 2048. Only this thread
                // writes the peaks, so the load followed by the store cannot lose a larger value.
                if (line.rfind("RssAnon:", 0) == 0) own_kb_ = std::max(own_kb_.load(), kb());
                if (line.rfind("RssFile:", 0) == 0) mapped_kb_ = std::max(mapped_kb_.load(), kb());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<long> own_kb_{0}, mapped_kb_{0};
    // Declared after the flag and the counters, so they are initialised before the constructor
    // starts the thread that reads them.
    std::thread thread_;
};

// Takes a copy and sorts it. For an even count it returns the upper of the two middle values: four
// runs give index 2.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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
    // Set before the first service call and before any run starts.
    setenv("BRIEFHORT_DATA_DIR", options.data_dir.c_str(), 1);

    std::vector<double> walls, cpus;
    std::string detail;
    // Created before the first run and read after the last, so its peaks cover all runs and not
    // any single one.
    MemorySampler memory;
    for (int run = 1; run <= options.runs; ++run) {
        // detail is overwritten on each run, so only the last run's report is printed at the end.
        const Timing timing = time_of([&] {
            if (options.op == "health") {
                auto report = maintenance::check_archive_health();
                detail = report.dump();
            } else if (options.op == "orphans") {
                detail = std::to_string(maintenance::_orphan_blob_files().size()) + " orphans";
            } else if (options.op == "rebuild") {
                detail = maintenance::rebuild_search_index().dump();
            } else if (options.op == "copy") {
                // Each run copies into its own numbered subfolder, so run 2 never finds run 1's
                // copy in its target.
                archive_copy::_copy_archive_contents(
                    options.data_dir, std::filesystem::path(options.dest) / std::to_string(run));
            }
        });
        walls.push_back(timing.wall);
        cpus.push_back(timing.cpu);
        std::printf("%s run %d: %.3f s (CPU %.3f s)\n", options.op.c_str(), run, timing.wall,
                    timing.cpu);
        // Flushed so that each run's line shows at once even when the output goes to a pipe or a
        // file.
        std::fflush(stdout);
    }
    rusage usage{};
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes. It is the peak of
    // the whole process, including the setup before the first run.
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "%s median: %.3f s (CPU %.3f s), peak RSS %.1f MB (own memory %.1f MB, mapped file "
        "pages %.1f MB)\n",
        options.op.c_str(), median(walls), median(cpus), usage.ru_maxrss / 1024.0, memory.own_mb(),
        memory.mapped_mb());
    if (!detail.empty()) std::printf("%s\n", detail.c_str());
    return 0;
}
