// Imports Outlook data files into a fresh archive through the PST import job's own function
// and prints the time per file and in all.
//
//   bench_pst --data-dir DIR FILE...     DIR must be missing or empty
//   bench_pst --convert-only FILE...     reads and converts every message, stores nothing
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "app/services/pst_import.hpp"
#include "app/services/search_index.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Exits with status 2, the same code that a non-empty data directory gets below.
[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_pst (--data-dir DIR | --convert-only) FILE...\n");
    std::exit(2);
}

// The reading and conversion alone: how much of an import is libpff and GMime.
int convert(const std::vector<std::string>& files) {
    auto start = Clock::now();
    long long messages = 0, bytes = 0;
    for (const auto& file : files) {
        try {
            auto pst = bh::pff::File::open(file);
            for (auto& folder : bh::pst_import::_iter_message_folders(pst.root_folder(), {})) {
                for (int i = 0; i < folder.message_count; ++i) {
                    bytes += static_cast<long long>(
                        bh::pst_import::_message_to_eml_bytes(folder.folder.sub_message(i)).size());
                    ++messages;
                }
            }
        } catch (const std::exception& failure) {
            // A file that throws is reported and the loop goes on; messages already converted from
            // it stay in the totals.
            std::printf("%s failed: %s\n", file.c_str(), failure.what());
        }
    }
    std::printf("total %lld messages %lld bytes %.3f s\n", messages, bytes,
                std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path data_dir;
    std::vector<std::string> files;
    bool convert_only = false;
    // A "--data-dir" given last, with no value, is not taken as the directory: it falls to the
    // "--" branch and ends in usage.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--data-dir" && i + 1 < argc) {
            data_dir = argv[++i];
        } else if (arg == "--convert-only") {
            convert_only = true;
        } else if (arg.rfind("--", 0) == 0) {
            usage();
        } else {
            files.push_back(arg);
        }
    }
    // Exactly one mode must be chosen: with both options, or neither, the two sides are equal and
    // usage ends the run.
    if (data_dir.empty() == !convert_only || files.empty()) usage();
    if (convert_only) return convert(files);
    // A missing directory is accepted; one that holds anything is refused, so every run imports
    // into a fresh archive.
    if (std::filesystem::exists(data_dir) && !std::filesystem::is_empty(data_dir)) {
        std::fprintf(stderr, "%s is not empty\n", data_dir.c_str());
        return 2;
    }
    // The location goes through the environment before the database is first set up.
    setenv("BRIEFHORT_DATA_DIR", data_dir.c_str(), 1);
    bh::database::init_db();
    {
        auto db = bh::database::get_db();
        bh::search::_ensure_fts_table(db);
    }

    auto start = Clock::now();
    long long messages = 0;
    for (const auto& file : files) {
        auto file_start = Clock::now();
        try {
            // If the import throws, nothing is added to the message count, though its time still
            // counts in the overall total.
            auto stats = bh::pst_import::import_pst_file(file);
            messages += stats.total;
            std::printf("%-40s %5lld messages %8.3f s\n",
                        std::filesystem::path(file).filename().c_str(),
                        static_cast<long long>(stats.total),
                        std::chrono::duration<double>(Clock::now() - file_start).count());
        } catch (const std::exception& failure) {
            std::printf("%-40s failed: %s\n", std::filesystem::path(file).filename().c_str(),
                        failure.what());
        }
    }
    std::printf("total %lld messages %.3f s\n", messages,
                std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}
