// The mailbox tools of imap_import: how full a mailbox on the server is, which of its trash,
// junk and drafts folders hold messages, and emptying one of them — the only place where the
// program deletes mail on a server.
//
// Each call opens its own session (mailbox_session: for a stored account account_login, which
// signs in with its password or its provider's access token; the password forms here LOGIN as
// the connection security says, certificate and host name verified, or exactly the trusted
// certificate), and ends with LOGOUT on every path. Errors: every call throws
// connection::LoginFailure when connecting or logging in fails — what() is the connection test's
// German sentence for the cause, the failure nested; the two readers log it as a warning first.
// After the login the readers throw only for a broken exchange; `empty_folder` throws
// std::runtime_error (or imap::Error) for every failure, with a text for the log. No text holds the
// password.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/connection.hpp"
#include "app/services/mailbox_session.hpp"
#include "platform/imap.hpp"

namespace bh::imap_import {

// Time limits for connecting and for each wait for data.
inline constexpr std::chrono::milliseconds MAILBOX_INFO_TIMEOUT{20000};
inline constexpr std::chrono::milliseconds EMPTY_FOLDER_TIMEOUT{30000};

// The folders the clean-up offers, by their special-use flag (lower case), with the German
// label, in this order: a folder with several of the flags takes the first one's label.
struct SystemFolderLabel {
    std::string_view flag;
    std::string_view label;
};
inline constexpr SystemFolderLabel _SYSTEM_FOLDER_LABELS[] = {
    {"\\trash", "Papierkorb"}, {"\\junk", "Spam"}, {"\\drafts", "Entwürfe"}};

struct MailboxQuota {
    std::optional<std::int64_t> used_kb;   // STORAGE usage in units of 1024 bytes
    std::optional<std::int64_t> total_kb;  // STORAGE limit in the same unit
    std::int64_t total_messages = 0;       // messages in all folders a backup copies
    std::int64_t folder_count = 0;         // number of those folders
};

// {"used_kb", "total_kb", "total_messages", "folder_count"}; unknown sizes are null.
nlohmann::ordered_json to_json(const MailboxQuota& quota);

struct CleanupEntry {
    std::string folder;  // the name as LIST gave it (modified UTF-7, quoting removed)
    std::string label;   // "Papierkorb", "Spam" or "Entwürfe"
    std::int64_t count = 0;
};

// {"folder", "label", "count"}, plus "display_name": the folder's name as people read it.
nlohmann::ordered_json to_json(const CleanupEntry& entry);

// The STORAGE quota of INBOX's quota root (nulls when the server has no QUOTA extension or no
// STORAGE resource), and the message count of the folders a backup copies (`_parse_folders`);
// a folder whose STATUS fails adds nothing.
MailboxQuota get_mailbox_quota(std::string_view imap_host, long long imap_port,
                               std::string_view imap_user, std::string_view imap_pass,
                               const imap::TlsPolicy& tls = {},
                               std::chrono::milliseconds timeout = MAILBOX_INFO_TIMEOUT);
MailboxQuota get_mailbox_quota(const mailbox_session::Opener& open,
                               std::chrono::milliseconds timeout = MAILBOX_INFO_TIMEOUT);

// The trash, junk and drafts folders that hold messages, in LIST order. They are the folders
// flagged \Trash, \Junk or \Drafts; when the server flags none (no SPECIAL-USE), the folders
// with the usual names of such folders (see `_cleanup_label_by_name`).
std::vector<CleanupEntry> get_cleanup_info(
    std::string_view imap_host, long long imap_port, std::string_view imap_user,
    std::string_view imap_pass, const imap::TlsPolicy& tls = {},
    std::chrono::milliseconds timeout = MAILBOX_INFO_TIMEOUT);
std::vector<CleanupEntry> get_cleanup_info(
    const mailbox_session::Opener& open, std::chrono::milliseconds timeout = MAILBOX_INFO_TIMEOUT);

// Deletes every message of `folder` (a `folder` value of `get_cleanup_info`) and returns how
// many. The folder must be one that `get_cleanup_info` would offer, judged by the LIST of this
// very session; INBOX and every other folder are refused before anything is opened.
std::int64_t empty_folder(std::string_view imap_host, long long imap_port,
                          std::string_view imap_user, std::string_view imap_pass,
                          std::string_view folder, const imap::TlsPolicy& tls = {},
                          std::chrono::milliseconds timeout = EMPTY_FOLDER_TIMEOUT);
std::int64_t empty_folder(const mailbox_session::Opener& open, std::string_view folder,
                          std::chrono::milliseconds timeout = EMPTY_FOLDER_TIMEOUT);

// One text from the values of a reply: pieces joined with single blanks, strings as UTF-8
// (invalid bytes replaced), a list as the joined text of its members, NIL left out.
std::string _flatten_imap_response(std::span<const imap::Value> values);

// The label of a clean-up folder, by the usual names of trash, junk and drafts folders on
// servers without special-use flags, in any case, also below "INBOX." or "INBOX/", after
// modified UTF-7 decoding; nullopt for every other name.
std::optional<std::string_view> _cleanup_label_by_name(std::string_view name);

}  // namespace bh::imap_import
