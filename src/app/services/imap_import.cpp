#include "app/services/imap_import.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/database.hpp"
#include "platform/charset.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::imap_import {

namespace {

constexpr log::Logger LOG("imap_import");

constexpr const char* MSG_LOGIN_FAILED =
    "Die Anmeldung am Postfach hat noch nicht geklappt. Bitte prüfen Sie die Zugangsdaten und "
    "versuchen Sie es erneut.";
constexpr const char* MSG_LIST_FAILED =
    "Die Ordnerliste des Postfachs konnte nicht gelesen werden. Bitte versuchen Sie es später "
    "noch einmal.";
constexpr const char* MSG_FOLDERS_FOUND = "Import: %d Ordner gefunden für Konto %lld";
constexpr const char* MSG_CANCELLED_BEFORE_FOLDER = "Import abgebrochen (vor Ordner '%s').";
constexpr const char* MSG_FOLDER_SKIPPED = "Ordner '%s' übersprungen: %s";
constexpr const char* MSG_NOT_SELECTABLE = "Ordner '%s' nicht auswählbar, übersprungen.";
constexpr const char* MSG_CANCELLED_IN_FOLDER =
    "Import abgebrochen in Ordner '%s' nach %d/%d Mails.";
constexpr const char* MSG_BATCH_FAILED = "DB-Fehler beim Batch-Commit: %s";
constexpr const char* MSG_SYSTEM_FOLDER = "Ordner übersprungen (System-Flag): %s";

constexpr std::array<std::string_view, 3> EXCLUDED_FLAGS = {"\\junk", "\\trash", "\\drafts"};

bool cancelled(const Event* cancel_event) {
    return cancel_event && cancel_event->is_set();
}

// The members that every `current` of an account holds; `folder` none before the first one.
jobs::Work current_of(std::int64_t account_id, std::string_view account_label,
                      std::string_view account_email, std::optional<std::string> folder,
                      int folder_index, int folder_count) {
    jobs::Work work;
    work.account_id = account_id;
    work.account_label = std::string(account_label);
    work.account_email = std::string(account_email);
    work.folder = std::move(folder);
    work.folder_index = folder_index;
    work.folder_count = folder_count;
    return work;
}

void report(const ProgressCallback& progress_callback, const ImportStats& stats, jobs::Work current,
            jobs::Phase phase) {
    if (!progress_callback) return;
    current.phase = phase;
    progress_callback({stats, std::move(current)});
}

// Folder list ---------------------------------------------------------------------------------

bool has_excluded_flag(const std::vector<std::string_view>& flags) {
    return std::any_of(flags.begin(), flags.end(), [](std::string_view flag) {
        const auto lower = str::lower_ascii(flag);
        return std::find(EXCLUDED_FLAGS.begin(), EXCLUDED_FLAGS.end(), lower) !=
               EXCLUDED_FLAGS.end();
    });
}

// The flags of a line that begins with "(...)"; none otherwise.
std::vector<std::string_view> leading_flags(std::string_view line) {
    if (!line.starts_with('(')) return {};
    auto close = line.find(')');
    if (close == std::string_view::npos) return {};
    return str::words(line.substr(1, close - 1));
}

// The name at the end of a LIST line: the last quoted string when the line ends with one (a
// quote escaped with a backslash belongs to the name, which keeps the escape, so that the name
// goes back to the server as it came), else the last word, without quotes at its ends.
std::string name_at_end(std::string_view line) {
    while (!line.empty() && str::is_ascii_space(line.back())) line.remove_suffix(1);
    if (line.size() >= 2 && line.back() == '"') {
        for (size_t open = line.size() - 1; open-- > 0;) {
            if (line[open] != '"') continue;
            size_t backslashes = 0;
            while (backslashes < open && line[open - backslashes - 1] == '\\') ++backslashes;
            if (backslashes % 2 == 1) continue;
            auto name = line.substr(open + 1, line.size() - open - 2);
            if (!name.empty()) return std::string(name);
            break;
        }
    }
    size_t start = line.size();
    while (start > 0 && !str::is_ascii_space(line[start - 1])) --start;
    auto word = line.substr(start);
    if (start == 0) {
        // No white space before it: only what follows a quote counts.
        auto quote = word.find('"');
        word = quote == std::string_view::npos ? std::string_view() : word.substr(quote + 1);
    }
    while (!word.empty() && word.front() == '"') word.remove_prefix(1);
    while (!word.empty() && word.back() == '"') word.remove_suffix(1);
    return std::string(word);
}

// The text of a LIST response after its name: "(\HasNoChildren) "/" INBOX".
std::string_view after_response_name(std::string_view line) {
    auto space = line.find(' ');
    return space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
}

// Examining and fetching ----------------------------------------------------------------------

// EXAMINE with the name between quotes as it stands (folder names keep the escapes of a quoted
// string, see _parse_folders); when the server calls that malformed, or it cannot be sent, once
// more with the bare name. Throws when the server calls that malformed too.
imap::Reply<imap::MailboxInfo> examine(imap::Client& imap, const std::string& folder) {
    try {
        auto quoted = imap.examine(imap::Arg::raw('"' + folder + '"'));
        if (quoted.done.status != imap::Status::bad) return quoted;
    } catch (const imap::Error& e) {
        if (e.kind() != imap::ErrorKind::protocol && e.kind() != imap::ErrorKind::argument) throw;
    }
    auto bare = imap.examine(imap::Arg::raw(folder));
    if (bare.done.status == imap::Status::bad)
        throw std::runtime_error("EXAMINE BAD " + bare.done.text);
    return bare;
}

// What one FETCH of a batch gave.
struct FetchedBatch {
    bool ok = false;  // the server answered OK
    std::vector<PreparedMessage> messages;
    std::exception_ptr failure;  // the exchange broke: the folder ends with this batch
    bool cancelled = false;      // not fetched: the cancel event was set
};

// Sends the FETCH commands of one folder on a thread of its own, at most MAX_AHEAD batches ahead
// of the thread that stores them, prepares the fetched messages (`prepare_message`) there too,
// and hands the batches over in order. The storing thread must not use the connection while
// this object lives; destroying it waits for a FETCH in flight.
class BatchPrefetcher {
  public:
    static constexpr size_t MAX_AHEAD = 2;

    BatchPrefetcher(imap::Client& imap, std::span<const std::uint32_t> numbers,
                    const Event* cancel_event)
        : thread_([this, &imap, numbers, cancel_event] { run(imap, numbers, cancel_event); }) {}

    BatchPrefetcher(const BatchPrefetcher&) = delete;
    BatchPrefetcher& operator=(const BatchPrefetcher&) = delete;

    ~BatchPrefetcher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // The next batch in order. Call it once per batch, and not again after a batch that failed
    // or was cancelled.
    FetchedBatch next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !ready_.empty(); });
        FetchedBatch batch = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        return batch;
    }

  private:
    void run(imap::Client& imap, std::span<const std::uint32_t> numbers,
             const Event* cancel_event) noexcept {
        for (size_t i = 0; i < numbers.size(); i += FETCH_BATCH) {
            FetchedBatch batch;
            try {
                if (!wait_for_room()) return;
                if (cancelled(cancel_event)) {
                    batch.cancelled = true;
                } else {
                    auto reply = imap.fetch_rfc822(
                        numbers.subspan(i, std::min<size_t>(FETCH_BATCH, numbers.size() - i)));
                    batch.ok = reply.ok();
                    // Parsed here, while the storing thread writes the batches before.
                    for (auto& fetched : reply.data) {
                        batch.messages.push_back(prepare_message(std::move(fetched.bytes)));
                    }
                }
            } catch (...) {
                batch = FetchedBatch{};
                batch.failure = std::current_exception();
            }
            const bool last = batch.failure || batch.cancelled;
            hand_over(std::move(batch));
            if (last) return;
        }
    }

    // False when the storing side has gone.
    bool wait_for_room() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || ready_.size() < MAX_AHEAD; });
        return !stopping_;
    }

    void hand_over(FetchedBatch batch) noexcept {
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(batch));
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<FetchedBatch> ready_;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once everything above exists
};

// Stores one fetched batch in one transaction on a connection of its own. False when the cancel
// event stopped it part-way; what was stored until then is committed.
bool store_batch(const FetchedBatch& batch, size_t batch_size, std::int64_t account_id,
                 const std::string& folder, ImportStats& stats, const Event* cancel_event) {
    auto db = database::get_db();
    bool completed = true;
    try {
        sql::Transaction transaction(db);
        MessageStore store(db);
        for (const auto& message : batch.messages) {
            if (cancelled(cancel_event)) {
                completed = false;
                break;
            }
            store.store(account_id, folder, message, stats);
        }
        transaction.commit();
    } catch (const std::exception& e) {
        LOG.warning(MSG_BATCH_FAILED, std::string(e.what()));
        stats.errors += static_cast<std::int64_t>(batch_size);
    }
    return completed;
}

// Connection, greeting, capabilities and LOGIN; any failure becomes the German login error with
// the failure nested as its cause, and the connection is dropped without LOGOUT.
imap::Client log_in(std::string_view host, long long port, std::string_view user,
                    std::string_view password, std::chrono::milliseconds timeout) {
    try {
        auto imap = imap::Client::connect({std::string(host), port, timeout});
        auto capability = imap.capability();
        if (!capability.ok() || capability.data.empty())
            throw imap::Error(imap::ErrorKind::protocol, "no CAPABILITY response from the server");
        auto login = imap.login(user, password);
        if (!login.ok()) throw imap::Error(imap::ErrorKind::protocol, login.done.text);
        return imap;
    } catch (const std::exception&) {
        std::throw_with_nested(std::runtime_error(MSG_LOGIN_FAILED));
    }
}

// An idle connection held for the whole import. Each batch has a connection of its own, and
// closing the last connection of the database checkpoints the write-ahead log with disk syncs;
// with this one open, that happens only when the log has grown (SQLite's automatic checkpoint)
// instead of after every batch. Without it the import still works, only slower.
std::optional<sql::Connection> keep_write_ahead_log_open() noexcept {
    try {
        return database::get_db();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// LIST "" * : every mailbox; ["INBOX"] when the server answers with anything but OK. A broken
// exchange becomes the German error with the failure nested as its cause.
std::vector<std::string> list_folders(imap::Client& imap) {
    try {
        const imap::Arg args[] = {imap::Arg::string(""), imap::Arg::raw("*")};
        auto listed = imap.command("LIST", args);
        if (!listed.ok()) return {"INBOX"};
        return _parse_folders(imap::list_entries_of(listed.data));
    } catch (const std::exception&) {
        std::throw_with_nested(std::runtime_error(MSG_LIST_FAILED));
    }
}

}  // namespace

std::vector<std::string> _parse_folders(const std::vector<imap::ListEntry>& entries) {
    std::vector<std::string> folders;
    for (const auto& entry : entries) {
        if (entry.name_literal) {
            const std::vector<std::string_view> flags(entry.flags.begin(), entry.flags.end());
            const auto name = imap::escape_quoted(charset::utf8_or_replacement(entry.name));
            if (has_excluded_flag(flags)) {
                LOG.debug(MSG_SYSTEM_FOLDER, name);
            } else if (!name.empty()) {
                folders.push_back(name);
            }
            continue;
        }
        const auto text = charset::utf8_or_replacement(after_response_name(entry.line));
        const auto line = text::strip(text);
        if (has_excluded_flag(leading_flags(line))) {
            LOG.debug(MSG_SYSTEM_FOLDER, std::string(line));
            continue;
        }
        if (auto name = name_at_end(line); !name.empty()) folders.push_back(std::move(name));
    }
    if (folders.empty()) folders.emplace_back("INBOX");
    return folders;
}

std::string _imap_date_str(std::chrono::year_month_day date) {
    char text[32];
    std::snprintf(text, sizeof text, "%02u-%s-%d", static_cast<unsigned>(date.day()),
                  std::string(_MONTHS_EN.at(static_cast<unsigned>(date.month()) - 1)).c_str(),
                  static_cast<int>(date.year()));
    return text;
}

void _import_folder(imap::Client& imap, const std::string& folder, int folder_index,
                    int folder_count, std::int64_t account_id, std::string_view account_label,
                    std::string_view account_email, ImportStats& stats,
                    const ProgressCallback& progress_callback, const Event* cancel_event,
                    std::optional<std::chrono::year_month_day> cutoff_date) {
    if (!examine(imap, folder).ok()) {
        LOG.debug(MSG_NOT_SELECTABLE, folder);
        return;
    }
    auto current =
        current_of(account_id, account_label, account_email, folder, folder_index, folder_count);
    report(progress_callback, stats, current, jobs::Phase::folder_selected);

    // BEFORE compares the server's internal date (the day a message arrived), not its Date.
    auto found = imap.search(cutoff_date ? "BEFORE " + _imap_date_str(*cutoff_date) : "ALL");
    if (!found.ok() || found.data.empty()) return;
    const std::vector<std::uint32_t>& numbers = found.data;
    const auto count = static_cast<int>(numbers.size());
    stats.total += count;
    current.folder_total = count;
    current.folder_done = 0;
    report(progress_callback, stats, current, jobs::Phase::folder_scanned);

    BatchPrefetcher prefetcher(imap, numbers, cancel_event);
    for (size_t i = 0; i < numbers.size(); i += FETCH_BATCH) {
        const size_t batch_size = std::min<size_t>(FETCH_BATCH, numbers.size() - i);
        if (cancelled(cancel_event)) {
            LOG.info(MSG_CANCELLED_IN_FOLDER, folder, static_cast<int>(i), count);
            return;
        }
        FetchedBatch batch = prefetcher.next();
        if (batch.failure) std::rethrow_exception(batch.failure);
        if (batch.cancelled) {
            LOG.info(MSG_CANCELLED_IN_FOLDER, folder, static_cast<int>(i), count);
            return;
        }
        if (!batch.ok) {
            stats.errors += static_cast<std::int64_t>(batch_size);
            continue;
        }
        if (!store_batch(batch, batch_size, account_id, folder, stats, cancel_event)) return;
        current.folder_done = static_cast<int>(i + batch_size);
        report(progress_callback, stats, current, jobs::Phase::fetching_messages);
    }
}

ImportStats import_account(std::int64_t account_id, std::string_view account_label,
                           std::string_view account_email, std::string_view imap_host,
                           long long imap_port, std::string_view imap_user,
                           std::string_view imap_pass, bool /*keep_on_server*/,
                           const ProgressCallback& progress_callback, const Event* cancel_event,
                           std::optional<std::chrono::year_month_day> cutoff_date,
                           std::chrono::milliseconds timeout) {
    ImportStats stats;
    auto imap = log_in(imap_host, imap_port, imap_user, imap_pass, timeout);
    imap::LogoutOnExit logout(imap);

    const auto folders = list_folders(imap);
    const auto folder_count = static_cast<int>(folders.size());
    const auto log_keeper = keep_write_ahead_log_open();
    LOG.info(MSG_FOLDERS_FOUND, folder_count, static_cast<long long>(account_id));
    report(progress_callback, stats,
           current_of(account_id, account_label, account_email, std::nullopt, 0, folder_count),
           jobs::Phase::account_started);

    for (int index = 1; index <= folder_count; ++index) {
        const auto& folder = folders[static_cast<size_t>(index - 1)];
        if (cancelled(cancel_event)) {
            LOG.info(MSG_CANCELLED_BEFORE_FOLDER, folder);
            break;
        }
        try {
            _import_folder(imap, folder, index, folder_count, account_id, account_label,
                           account_email, stats, progress_callback, cancel_event, cutoff_date);
        } catch (const std::exception& e) {
            LOG.warning(MSG_FOLDER_SKIPPED, folder, std::string(e.what()));
            stats.skipped_folders.push_back(folder);
        }
    }
    _update_last_sync(account_id);
    return stats;
}

}  // namespace bh::imap_import
