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

#include "app/services/ingest.hpp"
#include "app/services/jobs.hpp"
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
// The conversation with the server is fixed: CAPABILITY once after the greeting, LOGIN, one
// LIST "" *, and per folder EXAMINE (never SELECT), one sequence-number SEARCH and FETCH RFC822
// of FETCH_BATCH messages at a time, then LOGOUT. Nothing on the server is stored, flagged,
// copied, moved or deleted, and no UID command is sent. While one batch is being stored, the
// next ones are fetched on a thread of their own (at most two batches ahead), so the network
// and the database never wait for each other.

// Messages asked for in one FETCH; also the size of one database transaction.
inline constexpr int FETCH_BATCH = 10;

inline constexpr const auto& _MONTHS_EN = mail_date::MONTH_ABBREVIATIONS;

// Time limit for connecting and for every later read or write on the connection.
inline constexpr std::chrono::milliseconds IMAP_TIMEOUT{30000};

// Copies every archivable folder of the mailbox (all but \Junk, \Trash and \Drafts) into the
// archive and returns the statistics. Batches are committed one by one, so whatever was
// committed stays when the import is cancelled or fails later. Throws std::runtime_error with
// the German login message (the underlying imap::Error nested as its cause) when connecting or
// logging in fails; throws std::runtime_error with a German message (the cause nested) when
// LIST breaks the exchange, and throws when recording the last sync fails.
// A failing folder is logged as a warning, skipped and named in `skipped_folders`. `cancel_event`
// is tested before each folder, batch and message. `keep_on_server` has no effect: the server is
// never changed. `timeout` exists for tests.
ImportStats import_account(std::int64_t account_id, std::string_view account_label,
                           std::string_view account_email, std::string_view imap_host,
                           long long imap_port, std::string_view imap_user,
                           std::string_view imap_pass, bool keep_on_server = true,
                           const ProgressCallback& progress_callback = {},
                           const Event* cancel_event = nullptr,
                           std::optional<std::chrono::year_month_day> cutoff_date = std::nullopt,
                           std::chrono::milliseconds timeout = IMAP_TIMEOUT);

// Copies one folder: EXAMINE, SEARCH, then the batches. Returns early for a folder that the
// server refuses to open (NO, as for a \Noselect folder), an empty folder and a cancel; throws
// for a failure that ends the folder (a broken exchange, a name that cannot be sent or that the
// server calls malformed).
void _import_folder(imap::Client& imap, const std::string& folder, int folder_index,
                    int folder_count, std::int64_t account_id, std::string_view account_label,
                    std::string_view account_email, ImportStats& stats,
                    const ProgressCallback& progress_callback, const Event* cancel_event,
                    std::optional<std::chrono::year_month_day> cutoff_date);

// The folder names of a LIST reply, in reply order and exactly as the server wrote them
// (modified UTF-7 stays encoded, a quoted name keeps its escapes), without the \Junk, \Trash
// and \Drafts folders; ["INBOX"] when none remain. Names that came as literals are read too
// and take the same form, their " and \ escaped, so that every name goes back to the server
// as the quoted string it stands for.
std::vector<std::string> _parse_folders(const std::vector<imap::ListEntry>& entries);

// "05-Mar-2024": the date form of IMAP's SEARCH.
std::string _imap_date_str(std::chrono::year_month_day date);

}  // namespace bh::imap_import
