#include "app/database.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "platform/fs.hpp"
#include "platform/resources.hpp"

namespace bh::database {

namespace {

// The version written before the first "_" of the name, or nullopt when that is no number.
std::optional<std::int64_t> migration_version(const std::string& stem) {
    std::string head = stem.substr(0, stem.find('_'));
    std::int64_t version = 0;
    auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), version);
    if (head.empty() || ec != std::errc() || end != head.data() + head.size()) return std::nullopt;
    return version;
}

std::vector<std::filesystem::path> migration_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".sql") {
            files.push_back(entry.path());
        }
    }
    // By file name as plain text, so zero-padded numbers sort in order.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.filename().string() < b.filename().string();
    });
    return files;
}

}  // namespace

sql::Connection get_db() {
    std::filesystem::create_directories(config::paths().DATA_DIR);
    sql::Connection db(config::paths().DB_PATH);
    db.set_busy_timeout(std::chrono::seconds(5));
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA foreign_keys=ON");
    db.exec("PRAGMA synchronous=NORMAL");
    return db;
}

std::filesystem::path MIGRATIONS_DIR() { return resources::dir("migrations"); }

void init_db() {
    std::filesystem::create_directories(config::paths().DATA_DIR);
    sql::Connection db = get_db();
    _run_migrations(db, MIGRATIONS_DIR());
}

void _run_migrations(sql::Connection& db, const std::filesystem::path& migrations_dir) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        " version INTEGER PRIMARY KEY,"
        " applied_at DATETIME NOT NULL DEFAULT (datetime('now')),"
        " description TEXT)");

    std::set<std::int64_t> applied;
    for (const auto& row : db.query("SELECT version FROM schema_migrations")) {
        applied.insert(row.integer("version"));
    }

    for (const auto& file : migration_files(migrations_dir)) {
        const std::string stem = file.stem().string();
        auto version = migration_version(stem);
        if (!version || applied.count(*version)) continue;

        // The script and its record form one transaction: a failing migration leaves neither a
        // half-changed schema nor a record behind.
        std::string script = fs::read_file(file);
        sql::Transaction tx(db);
        db.exec(script);
        db.execute("INSERT INTO schema_migrations (version, description) VALUES (?, ?)", *version,
                   stem);
        tx.commit();
        applied.insert(*version);
    }
}

}  // namespace bh::database
