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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/database.hpp"
#include "app/services/connection.hpp"
#include "app/services/imap_sync_state.hpp"
#include "platform/charset.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::imap_import {

namespace {

constexpr log::Logger LOG("imap_import");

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
constexpr const char* MSG_TOO_LARGE =
    "Nachricht %u in Ordner '%s' übersprungen: %.1f MB sind mehr als die Grenze von %llu MB.";
constexpr const char* MSG_FORGET_FAILED = "Sicherungsstand entfernter Ordner nicht gelöscht: %s";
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

// One message of a folder: its sequence number in this EXAMINE, and what the scan learnt.
struct FolderMessage {
    std::uint32_t seq = 0;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint64_t> size;  // RFC822.SIZE
};

// Messages fetched by one FETCH.
struct Batch {
    std::vector<FolderMessage> messages;
    std::uint64_t bytes = 0;  // of the messages with a known size
    bool unsized = false;     // some message's size is unknown

    // What the batch counts for while in flight: the whole budget when a size is unknown.
    std::uint64_t reckoned(std::uint64_t budget) const {
        return unsized ? std::max(bytes, budget) : bytes;
    }
};

// What one FETCH of a batch gave.
struct FetchedBatch {
    bool ok = false;                                                  // the server answered OK
    std::vector<std::pair<std::uint32_t, PreparedMessage>> messages;  // by sequence number
    std::exception_ptr failure;  // the exchange broke: the folder ends with this batch
    bool cancelled = false;      // not fetched: the cancel event was set
};

// The UID and size of each found message: one FETCH (UID RFC822.SIZE) of all of them. What the
// server sent counts also when it refuses the command in the end (a message it cannot read, one
// expunged meanwhile); the messages it said nothing about stay without, and are all fetched.
std::vector<FolderMessage> scan(imap::Client& imap, const std::vector<std::uint32_t>& numbers) {
    std::vector<FolderMessage> messages;
    messages.reserve(numbers.size());
    for (auto seq : numbers) messages.push_back({seq, {}, {}});
    auto described = imap.fetch(imap::sequence_ranges(numbers), "(UID RFC822.SIZE)");
    std::unordered_map<std::uint32_t, const imap::FetchResponse*> by_seq;
    for (const auto& f : described.data) by_seq[f.seq] = &f;
    for (auto& m : messages) {
        auto found = by_seq.find(m.seq);
        if (found == by_seq.end()) continue;
        auto number = [&](std::string_view item) -> std::optional<std::uint64_t> {
            const auto* value = found->second->find(item);
            if (!value || value->kind != imap::Value::Kind::atom) return std::nullopt;
            auto n = str::whole_number(value->text);
            if (!n || *n < 0) return std::nullopt;
            return static_cast<std::uint64_t>(*n);
        };
        if (auto uid = number("UID"); uid && *uid > 0 && *uid <= UINT32_MAX)
            m.uid = static_cast<std::uint32_t>(*uid);
        m.size = number("RFC822.SIZE");
    }
    return messages;
}

// Up to FETCH_BATCH messages each, and no more bytes than a quarter of the fetch-ahead, so that
// several batches can be on their way (a larger message travels alone).
std::vector<Batch> batches_of(const std::vector<FolderMessage>& messages,
                              std::uint64_t fetch_ahead_bytes) {
    std::vector<Batch> batches;
    const std::uint64_t batch_bytes = fetch_ahead_bytes / 4;
    for (const auto& m : messages) {
        const std::uint64_t bytes = m.size.value_or(0);
        if (batches.empty() || batches.back().messages.size() >= FETCH_BATCH ||
            (!batches.back().messages.empty() && batches.back().bytes + bytes > batch_bytes))
            batches.emplace_back();
        auto& batch = batches.back();
        batch.messages.push_back(m);
        batch.bytes += bytes;
        batch.unsized = batch.unsized || !m.size;
    }
    return batches;
}

// Sends the FETCH commands of one folder on a thread of its own, ahead of the thread that stores
// them by at most MAX_AHEAD batches and `budget` bytes not yet released (a batch larger than
// the budget goes alone), prepares the fetched messages (`prepare_message`) there too, and hands
// the batches over in order. The storing thread must not use the connection while this object
// lives; destroying it waits for a FETCH in flight.
class BatchPrefetcher {
  public:
    static constexpr size_t MAX_AHEAD = 2;

    BatchPrefetcher(imap::Client& imap, const std::vector<Batch>& batches, std::uint64_t budget,
                    const Event* cancel_event)
        : budget_(budget),
          thread_([this, &imap, &batches, cancel_event] { run(imap, batches, cancel_event); }) {}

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

    // The batch's messages are stored and gone: their bytes leave the budget.
    void release(const Batch& batch) {
        {
            std::lock_guard lock(mutex_);
            in_flight_ -= batch.reckoned(budget_);
        }
        changed_.notify_all();
    }

  private:
    void run(imap::Client& imap, const std::vector<Batch>& batches,
             const Event* cancel_event) noexcept {
        for (const auto& planned : batches) {
            FetchedBatch batch;
            try {
                if (!wait_for_room(planned.reckoned(budget_))) return;
                if (cancelled(cancel_event)) {
                    batch.cancelled = true;
                } else {
                    std::vector<std::uint32_t> numbers;
                    for (const auto& m : planned.messages) numbers.push_back(m.seq);
                    auto reply = imap.fetch_rfc822(numbers);
                    batch.ok = reply.ok();
                    // Parsed here, while the storing thread writes the batches before.
                    for (auto& fetched : reply.data) {
                        batch.messages.emplace_back(fetched.seq,
                                                    prepare_message(std::move(fetched.bytes)));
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

    // Takes `bytes` into the budget once there is room; false when the storing side has gone.
    bool wait_for_room(std::uint64_t bytes) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return stopping_ || (ready_.size() < MAX_AHEAD &&
                                 (in_flight_ == 0 || in_flight_ + bytes <= budget_));
        });
        if (stopping_) return false;
        in_flight_ += bytes;
        return true;
    }

    void hand_over(FetchedBatch batch) noexcept {
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(batch));
        }
        changed_.notify_all();
    }

    const std::uint64_t budget_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<FetchedBatch> ready_;
    std::uint64_t in_flight_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once everything above exists
};

// Where a folder's archived UIDs are remembered: nowhere when the server gave no UIDVALIDITY.
struct SyncTarget {
    std::int64_t account_id = 0;
    const std::string& folder;
    std::optional<std::uint32_t> uidvalidity;
};

// Stores one fetched batch in one transaction on a connection of its own, and remembers the UIDs
// of the messages that are now safely archived in the same transaction. The batch's messages
// count once it is committed; a failed commit counts the whole batch under errors instead. False
// when the cancel event stopped it part-way; what was stored until then is committed.
bool store_batch(const FetchedBatch& fetched, const Batch& batch, const SyncTarget& target,
                 const search::WrittenWords& written_words, ImportStats& stats,
                 const Event* cancel_event) {
    auto db = database::get_db();
    bool completed = true;
    try {
        ImportStats counted;
        sql::Transaction transaction(db);
        MessageStore store(db, written_words);
        std::optional<imap_sync_state::Recorder> recorder;
        if (target.uidvalidity)
            recorder.emplace(db, target.account_id, target.folder, *target.uidvalidity);
        for (const auto& [seq, message] : fetched.messages) {
            if (cancelled(cancel_event)) {
                completed = false;
                break;
            }
            const auto errors_before = counted.errors;
            store.store(target.account_id, target.folder, message, counted);
            if (!recorder || counted.errors != errors_before) continue;
            auto planned = std::find_if(batch.messages.begin(), batch.messages.end(),
                                        [seq = seq](const auto& m) { return m.seq == seq; });
            if (planned != batch.messages.end() && planned->uid) recorder->remember(*planned->uid);
        }
        transaction.commit();
        stats.imported += counted.imported;
        stats.skipped += counted.skipped;
        stats.errors += counted.errors;
    } catch (const std::exception& e) {
        LOG.warning(MSG_BATCH_FAILED, std::string(e.what()));
        stats.errors += static_cast<std::int64_t>(batch.messages.size());
        // The next batches would meet the same disk.
        if (auto message = ingest::storage_failure_message(e))
            throw ingest::StorageFailure(*message);
    }
    return completed;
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

// LIST "" * : every archivable mailbox; nullopt when the server answers with anything but OK. A
// broken exchange becomes the German error with the failure nested as its cause.
std::optional<std::vector<std::string>> list_folders(imap::Client& imap) {
    try {
        const imap::Arg args[] = {imap::Arg::string(""), imap::Arg::raw("*")};
        auto listed = imap.command("LIST", args);
        if (!listed.ok()) return std::nullopt;
        return _parse_folders(imap::list_entries_of(listed.data));
    } catch (const std::exception&) {
        std::throw_with_nested(std::runtime_error(MSG_LIST_FAILED));
    }
}

// What was remembered of folders the server no longer lists goes: a folder renamed back later
// is read whole. A failure here costs only time at a later backup.
void forget_folders_gone(std::int64_t account_id, const std::vector<std::string>& folders) {
    try {
        auto db = database::get_db();
        imap_sync_state::forget_other_folders(db, account_id, folders);
    } catch (const std::exception& e) {
        LOG.warning(MSG_FORGET_FAILED, std::string(e.what()));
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
                    std::optional<std::chrono::year_month_day> cutoff_date,
                    const ImportOptions& options, const search::WrittenWords& written_words) {
    auto opened = examine(imap, folder);
    if (!opened.ok()) {
        LOG.debug(MSG_NOT_SELECTABLE, folder);
        return;
    }
    auto current =
        current_of(account_id, account_label, account_email, folder, folder_index, folder_count);
    report(progress_callback, stats, current, jobs::Phase::folder_selected);

    // BEFORE compares the server's internal date (the day a message arrived), not its Date.
    auto found = imap.search(cutoff_date ? "BEFORE " + _imap_date_str(*cutoff_date) : "ALL");
    if (!found.ok() || found.data.empty()) return;
    const auto count = static_cast<int>(found.data.size());
    stats.total += count;

    const SyncTarget target{account_id, folder, opened.data.uidvalidity};
    std::unordered_set<std::uint32_t> known;
    if (target.uidvalidity) {
        auto db = database::get_db();
        known = imap_sync_state::known_uids(db, account_id, folder, *target.uidvalidity);
        if (options.full_check) known.clear();
    }
    int done = 0;
    std::vector<FolderMessage> wanted;
    for (const auto& m : scan(imap, found.data)) {
        if (m.uid && known.contains(*m.uid)) {
            ++stats.skipped;
            ++done;
        } else if (m.size && *m.size > options.max_message_bytes) {
            LOG.warning(MSG_TOO_LARGE, static_cast<unsigned>(m.seq), folder,
                        static_cast<double>(*m.size) / (1 << 20),
                        static_cast<unsigned long long>(options.max_message_bytes >> 20));
            ++stats.errors;
            ++done;
        } else {
            wanted.push_back(m);
        }
    }
    current.folder_total = count;
    current.folder_done = done;
    current.folder_new = static_cast<int>(wanted.size());
    report(progress_callback, stats, current, jobs::Phase::folder_scanned);
    if (wanted.empty()) return;

    const auto batches = batches_of(wanted, options.fetch_ahead_bytes);
    BatchPrefetcher prefetcher(imap, batches, options.fetch_ahead_bytes, cancel_event);
    for (const auto& batch : batches) {
        if (cancelled(cancel_event)) {
            LOG.info(MSG_CANCELLED_IN_FOLDER, folder, done, count);
            return;
        }
        FetchedBatch fetched = prefetcher.next();
        if (fetched.failure) std::rethrow_exception(fetched.failure);
        if (fetched.cancelled) {
            LOG.info(MSG_CANCELLED_IN_FOLDER, folder, done, count);
            return;
        }
        const auto size = static_cast<int>(batch.messages.size());
        if (!fetched.ok) {
            stats.errors += size;
            prefetcher.release(batch);
            done += size;
            continue;
        }
        const bool completed =
            store_batch(fetched, batch, target, written_words, stats, cancel_event);
        fetched.messages.clear();
        prefetcher.release(batch);
        if (!completed) return;
        done += size;
        current.folder_done = done;
        report(progress_callback, stats, current, jobs::Phase::fetching_messages);
    }
}

ImportStats import_account(std::int64_t account_id, std::string_view account_label,
                           std::string_view account_email, std::string_view imap_host,
                           long long imap_port, std::string_view imap_user,
                           std::string_view imap_pass, bool keep_on_server,
                           const ProgressCallback& progress_callback, const Event* cancel_event,
                           std::optional<std::chrono::year_month_day> cutoff_date,
                           const ImportOptions& options) {
    const auto open =
        mailbox_session::password_login({std::string(imap_host), imap_port, options.tls},
                                        std::string(imap_user), std::string(imap_pass));
    return import_account(account_id, account_label, account_email, open, keep_on_server,
                          progress_callback, cancel_event, cutoff_date, options);
}

ImportStats import_account(std::int64_t account_id, std::string_view account_label,
                           std::string_view account_email, const mailbox_session::Opener& open,
                           bool /*keep_on_server*/, const ProgressCallback& progress_callback,
                           const Event* cancel_event,
                           std::optional<std::chrono::year_month_day> cutoff_date,
                           const ImportOptions& options) {
    ImportStats stats;
    // The capabilities are asked for on the secured connection, also after STARTTLS.
    mailbox_session::Tuning tuning{options.timeout, {}, /*capability_first=*/true};
    tuning.limits.max_literal = options.max_message_bytes;
    auto imap = open(tuning);
    imap::LogoutOnExit logout(imap);

    const auto listed = list_folders(imap);
    if (listed) forget_folders_gone(account_id, *listed);
    const auto folders = listed.value_or(std::vector<std::string>{"INBOX"});
    const auto folder_count = static_cast<int>(folders.size());
    const auto log_keeper = keep_write_ahead_log_open();
    search::WrittenWords written_words;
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
                           account_email, stats, progress_callback, cancel_event, cutoff_date,
                           options, written_words);
        } catch (const std::exception& e) {
            // Not this folder's fault: every later folder would meet the same disk.
            if (auto message = ingest::storage_failure_message(e)) {
                throw ingest::StorageFailure(*message);
            }
            LOG.warning(MSG_FOLDER_SKIPPED, folder, std::string(e.what()));
            stats.skipped_folders.push_back(folder);
        }
    }
    _update_last_sync(account_id);
    return stats;
}

}  // namespace bh::imap_import
