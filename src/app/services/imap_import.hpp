// Copying IMAP mailboxes into the archive, read-only. The messages are stored through the
// ingestion module; its names are callable here too, as the IMAP import's own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/connection.hpp"
#include "app/services/ingest.hpp"
#include "app/services/jobs.hpp"
#include "app/services/mailbox_session.hpp"
#include "platform/event.hpp"
#include "platform/imap.hpp"
#include "platform/mail_date.hpp"

namespace bh::imap_import {

using ingest::_compute_dedupe_hash;
using ingest::_decode_header;
using ingest::_extract_body;
using ingest::_has_attachments;
using ingest::_parse_date;
using ingest::_recipient_list;
using ingest::_store_single_email;
using ingest::_update_last_sync;
using ingest::ImportStats;
using ingest::MessageFields;
using ingest::MessageStore;
using ingest::prepare_message;
using ingest::PreparedMessage;
using ingest::to_json;
using jobs::ProgressCallback;

// --- Copying an IMAP mailbox -----------------------------------------------------------------
//
// The conversation with the server only reads: CAPABILITY once after the greeting, LOGIN (or
// AUTHENTICATE with the provider's access token), one LIST "" *, and per folder EXAMINE (never
// SELECT), one sequence-number SEARCH, one FETCH of the found messages' UID and RFC822.SIZE, and
// FETCH RFC822 of the messages not archived yet, a few at a time; then LOGOUT. Nothing on the
// server is stored, flagged, copied, moved or deleted.
//
// Incremental: per account and folder the archive remembers the folder's UIDVALIDITY and the UIDs
// of the messages it holds safely (imap_sync_state); a later backup fetches only the others and
// counts the known ones as skipped. A changed UIDVALIDITY, a renamed folder or a message that
// failed is fetched again; a full check ignores what was remembered.
//
// The mailbox's folders are a source of the import driver (import/driver.hpp): while one batch
// is being stored, the next ones are fetched on a thread of their own; the messages fetched and
// not yet stored never hold more than FETCH_AHEAD_BYTES (one message may exceed it alone), and a
// message above MAX_MESSAGE_BYTES is not fetched at all. A folder's `total` grows by every
// message found, `skipped` by the known ones at once, and the "folder_scanned" and
// "fetching_messages" events carry `folder_new`, the number of messages to fetch; `folder_done`
// counts the known ones as done. A folder the server refuses to open (NO, as for a \Noselect
// folder) is passed over.

// Messages asked for in one FETCH at most; also the size of one database transaction.
inline constexpr int FETCH_BATCH = 10;
// The bytes of the messages in flight between the server and the archive.
inline constexpr std::uint64_t FETCH_AHEAD_BYTES = 64u << 20;
// The largest message the import takes; a larger one counts under errors.
inline constexpr std::uint64_t MAX_MESSAGE_BYTES = 128u << 20;

inline constexpr const auto& _MONTHS_EN = mail_date::MONTH_ABBREVIATIONS;

// Time limit for connecting and for every later read or write on the connection.
inline constexpr std::chrono::milliseconds IMAP_TIMEOUT{30000};

struct ImportOptions {
    bool full_check = false;  // fetch every message, whatever earlier backups remembered
    imap::TlsPolicy tls{};    // the account's connection security and trusted certificate
    std::chrono::milliseconds timeout = IMAP_TIMEOUT;
    std::uint64_t max_message_bytes = MAX_MESSAGE_BYTES;
    std::uint64_t fetch_ahead_bytes = FETCH_AHEAD_BYTES;
};

// Copies every archivable folder of the mailbox (all but \Junk, \Trash and \Drafts) into the
// archive and returns the statistics. Batches are committed one by one, so whatever was
// committed stays when the import is cancelled or fails later. Throws connection::LoginFailure
// (the connection test's German sentence for the cause, the underlying failure nested) when
// connecting or logging in fails; throws std::runtime_error with a German message (the cause
// nested) when LIST breaks the exchange, and throws when recording the last sync fails. A failing
// folder is logged as a warning, skipped and named in `skipped_folders`. `cancel_event` is tested
// before each folder, batch and message. `keep_on_server` has no effect: the server is never
// changed.
// `open` signs the session in (mailbox_session::account_login for a stored account); the
// options' `tls` is not used then.
ImportStats import_account(std::int64_t account_id, std::string_view account_label,
                           std::string_view account_email, const mailbox_session::Opener& open,
                           bool keep_on_server = true,
                           const ProgressCallback& progress_callback = {},
                           const Event* cancel_event = nullptr,
                           std::optional<std::chrono::year_month_day> cutoff_date = std::nullopt,
                           const ImportOptions& options = {});
// The same with LOGIN as `imap_user` with `imap_pass`, secured as the options' `tls` says.
ImportStats import_account(std::int64_t account_id, std::string_view account_label,
                           std::string_view account_email, std::string_view imap_host,
                           long long imap_port, std::string_view imap_user,
                           std::string_view imap_pass, bool keep_on_server = true,
                           const ProgressCallback& progress_callback = {},
                           const Event* cancel_event = nullptr,
                           std::optional<std::chrono::year_month_day> cutoff_date = std::nullopt,
                           const ImportOptions& options = {});

// The folder names of a LIST reply, in reply order and exactly as the server wrote them
// (modified UTF-7 stays encoded, a quoted name keeps its escapes), without the \Junk, \Trash
// and \Drafts folders; ["INBOX"] when none remain. Names that came as literals are read too
// and take the same form, their " and \ escaped, so that every name goes back to the server
// as the quoted string it stands for.
std::vector<std::string> _parse_folders(const std::vector<imap::ListEntry>& entries);

// "05-Mar-2024": the date form of IMAP's SEARCH.
std::string _imap_date_str(std::chrono::year_month_day date);

}  // namespace bh::imap_import
