// The archive database: configured connections and the schema migrations.
#pragma once

#include <filesystem>

#include "platform/sqlite.hpp"

namespace bh::database {

// A new connection on DB_PATH with write-ahead logging, foreign keys, synchronous NORMAL and a
// 5 s busy timeout. The caller owns it; it is closed when it goes out of scope.
sql::Connection get_db();

// The shipped migration files.
std::filesystem::path MIGRATIONS_DIR();

// Brings the archive database to the current schema.
void init_db();
void _run_migrations(sql::Connection& db, const std::filesystem::path& migrations_dir);

}  // namespace bh::database
