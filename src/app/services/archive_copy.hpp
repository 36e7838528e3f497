// Copies of the whole archive folder while the program runs: the database through SQLite's
// online backup, the key files with their permissions, and merged copies of the blob store and
// the logs folder. The copy's `blobs` rows are pointed at the copy's own blob store, so that it
// keeps its attachments when the folder it was made from is gone.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace bh::archive_copy {

inline constexpr std::string_view INSIDE_ARCHIVE_MESSAGE =
    "Der Zielordner darf nicht im aktuellen Archivordner liegen.";

// A copy that failed, with a German message for the user: what went wrong and where, and that
// the folder holds an incomplete copy when it got that far.
class CopyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "YYYYMMDD_HHMMSS" in local time.
std::string _timestamp(std::chrono::system_clock::time_point when);

// Copies the archive whose database is DB_PATH and whose other files lie in `src_dir` into
// `dest_dir` (created when missing; files there of the same names are replaced), and returns
// once the whole copy is on the disk. Throws CopyError, with INSIDE_ARCHIVE_MESSAGE when
// `dest_dir` is `src_dir` or lies inside it or inside the folder that its blob store or logs
// folder lead to.
void _copy_archive_contents(const std::filesystem::path& src_dir,
                            const std::filesystem::path& dest_dir);

// Points every `blobs` row of the database `db_file` whose file lies in `blob_dir` (named by
// its hash) at that file; other rows keep their path. Returns how many rows changed.
std::int64_t _point_blobs_to_store(const std::filesystem::path& db_file,
                                   const std::filesystem::path& blob_dir);

}  // namespace bh::archive_copy
