/*
 * Keeps the table imap_synced_uids: known_uids first purges a folder's rows of any other
 * UIDVALIDITY and then reads what is left, forget_other_folders drops folders no longer listed,
 * and Recorder adds UIDs through one prepared statement inside the caller's transaction.
 */
#include "app/services/imap_sync_state.hpp"

#include <algorithm>

namespace bh::imap_sync_state {

std::unordered_set<std::uint32_t> known_uids(sql::Connection& db, std::int64_t account_id,
                                             std::string_view folder, std::uint32_t uidvalidity) {
    {
        sql::Transaction transaction(db);
        db.execute(
            "DELETE FROM imap_synced_uids WHERE account_id = ? AND folder = ? AND uidvalidity <> ?",
            account_id, folder, static_cast<std::int64_t>(uidvalidity));
        transaction.commit();
    }
    std::unordered_set<std::uint32_t> uids;
    // The purge above is committed first, so filtering by account and folder alone yields only
    // UIDs under `uidvalidity`; with rows under 7 and 9 and `uidvalidity` 9, only those under 9
    // remain.
    auto select =
        db.prepare("SELECT uid FROM imap_synced_uids WHERE account_id = ? AND folder = ?");
    select.bind_all(account_id, folder);
    while (select.step()) uids.insert(static_cast<std::uint32_t>(select.row().integer("uid")));
    return uids;
}

void forget_other_folders(sql::Connection& db, std::int64_t account_id,
                          const std::vector<std::string>& folders) {
    sql::Transaction transaction(db);
    for (const auto& row : db.query(
             "SELECT DISTINCT folder FROM imap_synced_uids WHERE account_id = ?", account_id)) {
        const auto folder = row.text("folder");
        // Linear search in `folders` for each stored folder; every deletion commits together.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            db.execute("DELETE FROM imap_synced_uids WHERE account_id = ? AND folder = ?",
                       account_id, folder);
    }
    transaction.commit();
}

void forget_account(sql::Connection& db, std::int64_t account_id) {
    db.execute("DELETE FROM imap_synced_uids WHERE account_id = ?", account_id);
}

Recorder::Recorder(sql::Connection& db, std::int64_t account_id, std::string_view folder,
                   std::uint32_t uidvalidity)
    : insert_(db.prepare("INSERT OR REPLACE INTO imap_synced_uids "
                         "(account_id, folder, uidvalidity, uid) VALUES (?, ?, ?, ?)")),
      account_id_(account_id),
      folder_(folder),
      uidvalidity_(uidvalidity) {}

void Recorder::remember(std::uint32_t uid) {
    // Resetting lets the statement compiled once run again for each UID.
    insert_.reset();
    insert_.bind_all(account_id_, folder_, static_cast<std::int64_t>(uidvalidity_),
                     static_cast<std::int64_t>(uid));
    insert_.step();
}

}  // namespace bh::imap_sync_state
