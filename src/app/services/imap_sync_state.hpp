// What earlier backups of an IMAP folder left safely in the archive: the folder's UIDVALIDITY
// and the UIDs of the messages stored or recognised as archived. The state lives in the archive
// database (table imap_synced_uids) and is written in the transaction that stores the messages,
// so it never claims a message that a failed commit lost. Errors are sql::Error, thrown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/sqlite.hpp"

namespace bh::imap_sync_state {

// The UIDs known for the folder under `uidvalidity`. UIDs remembered under another UIDVALIDITY
// name other messages now and are forgotten here, in a transaction of their own.
std::unordered_set<std::uint32_t> known_uids(sql::Connection& db, std::int64_t account_id,
                                             std::string_view folder, std::uint32_t uidvalidity);

// Forgets the folders of the account that are not in `folders` (renamed or deleted on the
// server): a folder that comes back under that name is read whole again.
void forget_other_folders(sql::Connection& db, std::int64_t account_id,
                          const std::vector<std::string>& folders);

// Forgets every folder of the account, inside the caller's transaction: its settings now name
// another mailbox, whose folders may carry the same names and UIDVALIDITY values.
void forget_account(sql::Connection& db, std::int64_t account_id);

// Remembers UIDs of one folder inside the caller's transaction, with one compiled statement.
class Recorder {
  public:
    Recorder(sql::Connection& db, std::int64_t account_id, std::string_view folder,
             std::uint32_t uidvalidity);
    void remember(std::uint32_t uid);

  private:
    sql::Statement insert_;
    std::int64_t account_id_;
    std::string folder_;
    std::uint32_t uidvalidity_;
};

}  // namespace bh::imap_sync_state
