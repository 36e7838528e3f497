// The archive database: configured connections and the schema migrations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/sqlite.hpp"

namespace bh::database {

// A new connection on DB_PATH with write-ahead logging, foreign keys, synchronous NORMAL and a
// 5 s busy timeout. The caller owns it; it is closed when it goes out of scope. `vfs` as for
// sql::Connection. On a disk that turned read-only the connection reads the database file as it
// stands and refuses writes.
sql::Connection get_db(const char* vfs = nullptr);

// An SQL expression for the number of messages of the account `accounts.id`, read from the totals
// that the schema keeps in step with `emails`.
inline constexpr std::string_view ACCOUNT_EMAIL_COUNT =
    "COALESCE((SELECT email_count FROM email_totals"
    " WHERE email_totals.account_id = accounts.id), 0)";

// Deletes an account with everything archived from it (messages, their attachment rows and
// totals, what its backups remembered of the server). The messages go in chunks, each its own
// short transaction, so that other writers never wait long for the lock, however large the
// account; the remembered server state goes first and the account row last. Interrupted
// half-way, it leaves the account with its remaining messages, whose next backup fetches the
// others again, and running it again finishes.
// Whenever the write-ahead log has grown past `wal_limit_bytes`, it is written back and cut.
inline constexpr std::uintmax_t DELETE_WAL_LIMIT = 64 << 20;
void delete_account(sql::Connection& db, std::int64_t account_id,
                    std::uintmax_t wal_limit_bytes = DELETE_WAL_LIMIT);

// The shipped migration files.
std::filesystem::path MIGRATIONS_DIR();

// Brings the archive database to the current schema.
void init_db();
void _run_migrations(sql::Connection& db, const std::filesystem::path& migrations_dir);

}  // namespace bh::database
