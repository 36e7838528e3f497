// Care of the archive in use: its health report, the full-text index rebuild, database
// optimisation, repair of the folder layout and blob reference counts, the logs folder, orphaned
// blob files and the diagnostics report.
//
// Every operation opens and closes its own connections and runs to its end on the caller's
// thread. Failures (a database error, a file that cannot be deleted) are thrown; a missing
// database file is a finding of the health report, not a failure.
//
// A blob file is known when a `blobs` row's recorded path leads to it or when it is named by a
// row's SHA-256: an archive that was copied or moved reads its attachments from its own blob
// store, and clearing orphans there never deletes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace bh::maintenance {

using json = nlohmann::ordered_json;

inline constexpr std::int64_t ORPHAN_SAMPLE_LIMIT = 20;

// Keys: db_exists, key_exists, blob_dir_exists, email_count, attachment_count, blob_count,
// missing_blob_refs, orphan_blob_files, missing_fts_rows, integrity_ok, integrity_message,
// free_bytes, warnings, ok.
json check_archive_health();

// Re-creates every index row (and stores attachments that were never recorded) in one
// transaction: a failure keeps the old index. `ok`, `indexed_emails`.
json rebuild_search_index();

// Integrity check, checkpoint, VACUUM, ANALYZE, integrity check. `ok`, `integrity_before`,
// `integrity_after`.
json optimize_archive();

// Missing folders, blob files that a stored message still holds, the index, the blob reference
// counts; deletes nothing. `ok`, `actions`.
json repair_archive();

// Deletes every file below the logs folder (created when missing). `ok`, `removed_files`.
json clear_logs();

// `ok`, `count`, `sample`: the first `limit` orphans relative to the data directory.
json preview_orphan_blob_files(std::int64_t limit = ORPHAN_SAMPLE_LIMIT);

// Deletes the files that are orphaned now. `ok`, `removed_files`.
json cleanup_orphan_blob_files();

// app_data_dir, db_path, blob_dir, log_dir, health.
json build_diagnostics_report();

// The resolved paths that the `blobs` rows record (rows without a path name none).
std::unordered_set<std::string> _known_blob_paths();

// The orphaned files below the blob store, resolved, sorted by path.
std::vector<std::filesystem::path> _orphan_blob_files();

}  // namespace bh::maintenance
