/*
 * Reads a mailbox's fill level, lists its trash, junk and drafts folders that hold messages, and
 * empties one of them, each call in a session of its own that ends with LOGOUT through
 * imap::LogoutOnExit. The password overloads wrap their arguments in an Opener, and every call
 * goes through log_in and then LIST "" "*". The quota reader counts the backup's folders with
 * STATUS and parses STORAGE out of GETQUOTAROOT. The clean-up reader and empty_folder both pick
 * folders through system_folders, so a folder can only be emptied if the same session's LIST would
 * offer it.
 */
#include "app/services/mailbox_tools.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

#include "app/services/imap_import.hpp"
#include "app/services/jobs.hpp"
#include "platform/charset.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::imap_import {

namespace {

constexpr log::Logger LOG("imap_import");

constexpr const char* MSG_QUOTA_LOGIN_FAILED = "Quota-Anmeldung fehlgeschlagen: %s";
constexpr const char* MSG_NO_QUOTA = "GETQUOTAROOT nicht verfügbar: %s";
constexpr const char* MSG_CLEANUP_LOGIN_FAILED = "Cleanup-Anmeldung fehlgeschlagen: %s";
// "{}" stands for the folder name.
constexpr std::string_view MSG_NOT_OPENED = "Ordner '{}' konnte nicht geöffnet werden.";
constexpr std::string_view MSG_NOT_CLEANABLE =
    "Ordner '{}' ist kein Papierkorb-, Spam- oder Entwürfe-Ordner des Servers und wird nicht "
    "geleert.";
constexpr const char* MSG_NOT_MARKED =
    "Die Nachrichten konnten noch nicht zum Löschen vorgemerkt werden.";

// Case-insensitive, and only its first match counts: two whole numbers after STORAGE, used first,
// then the limit.
const text::Regex STORAGE_PATTERN(R"((?i)STORAGE\s+(\d+)\s+(\d+))");

// The usual names of system folders on servers without special-use flags, lower case.
struct NamedFolder {
    std::string_view name;
    std::string_view label;
};
// The names must stay lower case: _cleanup_label_by_name compares them with the lower-cased folder
// name, whole name against whole name.
constexpr std::array<NamedFolder, 10> USUAL_FOLDER_NAMES = {{
    {"trash", "Papierkorb"},
    {"deleted items", "Papierkorb"},
    {"deleted messages", "Papierkorb"},
    {"gelöschte elemente", "Papierkorb"},
    {"papierkorb", "Papierkorb"},
    {"spam", "Spam"},
    {"junk", "Spam"},
    {"junk-e-mail", "Spam"},
    {"drafts", "Entwürfe"},
    {"entwürfe", "Entwürfe"},
}};

// Replaces only the first "{}"; both messages passed in hold exactly one.
std::string with_folder(std::string_view message, std::string_view folder) {
    std::string text(message);
    return text.replace(text.find("{}"), 2, folder);
}

// A session of `open`; with a `failure_format`, the failure is logged as a warning first.
imap::Client log_in(const mailbox_session::Opener& open, std::chrono::milliseconds timeout,
                    const char* failure_format = nullptr) {
    // Only the time limit is set; reader limits keep their defaults and CAPABILITY is not asked
    // first. The failure is rethrown unchanged, so callers still get connection::LoginFailure with
    // its nested cause.
    try {
        return open({timeout});
    } catch (const connection::LoginFailure& e) {
        if (failure_format) LOG.warning(failure_format, std::string(e.what()) + jobs::causes_of(e));
        throw;
    }
}

// LOGIN with a password, for the tools' password forms.
mailbox_session::Opener password(std::string_view host, long long port, std::string_view user,
                                 std::string_view pass, const imap::TlsPolicy& tls) {
    // The views are copied into strings, so the Opener keeps its own host, user and password after
    // the caller's buffers are gone.
    return mailbox_session::password_login({std::string(host), port, tls}, std::string(user),
                                           std::string(pass));
}

std::optional<imap::Reply<std::vector<imap::ListEntry>>> list_all(imap::Client& imap) {
    // Every folder at every level; a reply that is not OK counts as no list at all.
    auto listed = imap.list("", "*");
    if (!listed.ok()) return std::nullopt;
    return listed;
}

// MESSAGES of a folder's STATUS; nullopt when the server refuses it or leaves the count out.
std::optional<std::int64_t> message_count(imap::Client& imap, const imap::Arg& folder) {
    auto status = imap.status(folder, "(MESSAGES)");
    if (!status.ok()) return std::nullopt;
    auto found = status.data.items.find("MESSAGES");
    if (found == status.data.items.end()) return std::nullopt;
    return static_cast<std::int64_t>(found->second);
}

// Sum of the folders' message counts; a folder whose STATUS fails in any way adds nothing.
std::int64_t total_messages(imap::Client& imap, const std::vector<std::string>& folders) {
    std::int64_t total = 0;
    for (const auto& folder : folders) {
        try {
            // The names keep the escapes of a quoted string (see _parse_folders).
            total += message_count(imap, imap::Arg::raw('"' + folder + '"')).value_or(0);
        } catch (const std::exception&) {
        }
    }
    return total;
}

void read_storage_quota(imap::Client& imap, MailboxQuota& quota) {
    try {
        const auto inbox = imap::Arg::string("INBOX");
        // Asks for the quota roots of INBOX only; every QUOTA response is wrapped as one list, so
        // all of them are flattened into a single text.
        auto reply = imap.command("GETQUOTAROOT", std::span(&inbox, 1));
        if (!reply.ok()) throw std::runtime_error(reply.done.text);
        std::vector<imap::Value> pieces;
        for (const auto& response : reply.data) {
            if (response.name != "QUOTA") continue;
            pieces.push_back({imap::Value::Kind::list, "", response.data});
        }
        // For a response such as QUOTA "" (STORAGE 512 1024) the text contains "STORAGE 512 1024",
        // giving used_kb 512 and total_kb 1024.
        const auto text = _flatten_imap_response(pieces);
        auto found = STORAGE_PATTERN.search(text);
        if (!found) throw std::runtime_error("keine STORAGE-Angabe");
        quota.used_kb = text::parse_whole_number(found->group(1));
        quota.total_kb = text::parse_whole_number(found->group(2));
        // A number beyond 64 bits is no quota we could show.
        if (!quota.used_kb || !quota.total_kb) throw std::runtime_error("STORAGE-Angabe zu groß");
    } catch (const std::exception& e) {
        // A refused command, a missing STORAGE resource and a number too big all end here: both
        // sizes become null and reading the quota never fails the whole call.
        quota.used_kb.reset();
        quota.total_kb.reset();
        LOG.debug(MSG_NO_QUOTA, std::string(e.what()));
    }
}

std::optional<std::string_view> label_by_flags(const imap::ListEntry& entry) {
    for (const auto& system : _SYSTEM_FOLDER_LABELS) {
        if (entry.has_flag(system.flag)) return system.label;
    }
    return std::nullopt;
}

// A folder of the clean-up, before its messages are counted.
struct SystemFolder {
    const imap::ListEntry* entry;
    std::string_view label;
};

// The trash, junk and drafts folders of a LIST reply, in its order: by their flags, or by
// their names when no folder is flagged. INBOX is never one of them.
std::vector<SystemFolder> system_folders(const std::vector<imap::ListEntry>& entries) {
    // Decided across the whole LIST: once any folder carries a special-use flag, names are not
    // looked at, so an unflagged "Spam" beside a flagged \Trash is not offered.
    const bool flagged = std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
        return label_by_flags(entry).has_value();
    });
    std::vector<SystemFolder> folders;
    for (const auto& entry : entries) {
        // INBOX is compared without regard to ASCII case, so "inbox" or "Inbox" is skipped as
        // well.
        if (str::upper_ascii(entry.name) == "INBOX" || entry.name.empty()) continue;
        auto label = flagged ? label_by_flags(entry) : _cleanup_label_by_name(entry.name);
        // The entry pointer points into `entries`, which must outlive the returned list.
        if (label) folders.push_back({&entry, *label});
    }
    return folders;
}

// The name as it goes into JSON and comes back in a request.
std::string folder_text(const imap::ListEntry& entry) {
    // Both the JSON and the comparison in empty_folder use this text, so a request matches a
    // folder only in exactly this form.
    return charset::utf8_or_replacement(entry.name);
}

}  // namespace

nlohmann::ordered_json to_json(const MailboxQuota& quota) {
    auto optional = [](const std::optional<std::int64_t>& value) {
        // Unknown sizes become JSON null, not 0, so "no quota" stays distinct from an empty
        // mailbox.
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    return {{"used_kb", optional(quota.used_kb)},
            {"total_kb", optional(quota.total_kb)},
            {"total_messages", quota.total_messages},
            {"folder_count", quota.folder_count}};
}

nlohmann::ordered_json to_json(const CleanupEntry& entry) {
    return {{"folder", entry.folder},
            {"label", entry.label},
            {"count", entry.count},
            {"display_name", imap::decode_mailbox_name(entry.folder).value_or(entry.folder)}};
}

std::string _flatten_imap_response(std::span<const imap::Value> values) {
    std::vector<std::string> pieces;
    for (const auto& value : values) {
        switch (value.kind) {
            // NIL adds no piece, so it does not add an extra blank to the joined text.
            case imap::Value::Kind::nil:
                break;
            case imap::Value::Kind::list:
                // Nested lists are flattened recursively; their members go into one piece, joined
                // with blanks.
                pieces.push_back(_flatten_imap_response(value.items));
                break;
            case imap::Value::Kind::atom:
            case imap::Value::Kind::string:
                pieces.push_back(charset::utf8_or_replacement(value.text));
                break;
        }
    }
    return str::join(pieces, " ");
}

std::optional<std::string_view> _cleanup_label_by_name(std::string_view name) {
    // Decoded first, so a name written in modified UTF-7, such as one with an umlaut, can match
    // "gelöschte elemente" or "entwürfe".
    auto decoded = imap::decode_mailbox_name(name).value_or(std::string(name));
    std::string_view rest = decoded;
    // substr keeps a shorter name whole, so names under six characters just do not match the
    // prefix.
    const auto prefix = str::upper_ascii(rest.substr(0, 6));
    if (prefix == "INBOX." || prefix == "INBOX/") rest.remove_prefix(6);
    // The whole remaining name must match exactly: "INBOX.Junk" gives "junk" and so "Spam", while
    // "Junk Archive" gives nothing.
    const auto lower = charset::to_lower(rest);
    for (const auto& usual : USUAL_FOLDER_NAMES) {
        if (lower == usual.name) return usual.label;
    }
    return std::nullopt;
}

MailboxQuota get_mailbox_quota(std::string_view imap_host, long long imap_port,
                               std::string_view imap_user, std::string_view imap_pass,
                               const imap::TlsPolicy& tls, std::chrono::milliseconds timeout) {
    return get_mailbox_quota(password(imap_host, imap_port, imap_user, imap_pass, tls), timeout);
}

MailboxQuota get_mailbox_quota(const mailbox_session::Opener& open,
                               std::chrono::milliseconds timeout) {
    auto imap = log_in(open, timeout, MSG_QUOTA_LOGIN_FAILED);
    imap::LogoutOnExit logout(imap);

    auto listed = list_all(imap);
    // When LIST fails, only INBOX is counted and folder_count is 1.
    const auto folders = listed ? _parse_folders(listed->data) : std::vector<std::string>{"INBOX"};
    MailboxQuota quota;
    quota.total_messages = total_messages(imap, folders);
    quota.folder_count = static_cast<std::int64_t>(folders.size());
    read_storage_quota(imap, quota);
    return quota;
}

std::vector<CleanupEntry> get_cleanup_info(std::string_view imap_host, long long imap_port,
                                           std::string_view imap_user, std::string_view imap_pass,
                                           const imap::TlsPolicy& tls,
                                           std::chrono::milliseconds timeout) {
    return get_cleanup_info(password(imap_host, imap_port, imap_user, imap_pass, tls), timeout);
}

std::vector<CleanupEntry> get_cleanup_info(const mailbox_session::Opener& open,
                                           std::chrono::milliseconds timeout) {
    auto imap = log_in(open, timeout, MSG_CLEANUP_LOGIN_FAILED);
    imap::LogoutOnExit logout(imap);

    std::vector<CleanupEntry> entries;
    auto listed = list_all(imap);
    // A failed LIST gives an empty list rather than an error.
    if (!listed) return entries;
    for (const auto& folder : system_folders(listed->data)) {
        try {
            // Unlike total_messages, the raw LIST name is passed as a string argument; the Arg
            // does the quoting.
            auto count = message_count(imap, imap::Arg::string(folder.entry->name)).value_or(0);
            // Folders with no messages or an unknown count are not offered.
            if (count > 0)
                entries.push_back({folder_text(*folder.entry), std::string(folder.label), count});
        } catch (const std::exception&) {
            // A folder that cannot be counted is left out.
        }
    }
    return entries;
}

std::int64_t empty_folder(std::string_view imap_host, long long imap_port,
                          std::string_view imap_user, std::string_view imap_pass,
                          std::string_view folder, const imap::TlsPolicy& tls,
                          std::chrono::milliseconds timeout) {
    return empty_folder(password(imap_host, imap_port, imap_user, imap_pass, tls), folder, timeout);
}

std::int64_t empty_folder(const mailbox_session::Opener& open, std::string_view folder,
                          std::chrono::milliseconds timeout) {
    // No failure format, so a failed login here is thrown without a warning being logged.
    auto imap = log_in(open, timeout);
    imap::LogoutOnExit logout(imap);

    // Only a folder that this session's LIST shows as trash, junk or drafts, and under the name
    // the server gave it there: a stale or crafted request cannot reach any other folder.
    auto listed = list_all(imap);
    // Without a LIST nothing can be checked, so the request is refused as not cleanable.
    if (!listed) throw std::runtime_error(with_folder(MSG_NOT_CLEANABLE, folder));
    const auto& entries = listed->data;
    // A name the server does not list at all is reported as not openable; one that is listed but
    // not a system folder is reported as not cleanable.
    if (std::none_of(entries.begin(), entries.end(),
                     [&](const auto& entry) { return folder_text(entry) == folder; }))
        throw std::runtime_error(with_folder(MSG_NOT_OPENED, folder));
    const auto candidates = system_folders(entries);
    auto target = std::find_if(candidates.begin(), candidates.end(), [&](const auto& candidate) {
        return folder_text(*candidate.entry) == folder;
    });
    if (target == candidates.end())
        throw std::runtime_error(with_folder(MSG_NOT_CLEANABLE, folder));

    // The server's own name from LIST is selected, not the request's text. SEARCH, STORE and
    // EXPUNGE below act on this selected folder.
    if (!imap.select(imap::Arg::string(target->entry->name)).ok())
        throw std::runtime_error(with_folder(MSG_NOT_OPENED, folder));
    auto found = imap.search("ALL");
    // A failed or empty SEARCH returns 0 without marking or deleting anything.
    if (!found.ok() || found.data.empty()) return 0;
    // Every found message number is marked \Deleted in a single STORE; nothing is removed until
    // EXPUNGE.
    if (!imap.store(imap::sequence_ranges(found.data), "+FLAGS (\\Deleted)").ok())
        throw std::runtime_error(MSG_NOT_MARKED);
    imap.expunge();
    // The count is the number SEARCH found; EXPUNGE's reply is not checked.
    return static_cast<std::int64_t>(found.data.size());
}

}  // namespace bh::imap_import
