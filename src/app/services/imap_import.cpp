#include "app/services/imap_import.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/database.hpp"
#include "app/services/connection.hpp"
#include "app/services/imap_sync_state.hpp"
#include "app/services/import/driver.hpp"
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
constexpr const char* MSG_FOLDER_SKIPPED = "Ordner '%s' übersprungen: %s";
constexpr const char* MSG_NOT_SELECTABLE = "Ordner '%s' nicht auswählbar, übersprungen.";
constexpr const char* MSG_TOO_LARGE =
    "Nachricht %u in Ordner '%s' übersprungen: %.1f MB sind mehr als die Grenze von %llu MB.";
constexpr const char* MSG_FORGET_FAILED = "Sicherungsstand entfernter Ordner nicht gelöscht: %s";
constexpr const char* MSG_SYSTEM_FOLDER = "Ordner übersprungen (System-Flag): %s";

constexpr std::array<std::string_view, 3> EXCLUDED_FLAGS = {"\\junk", "\\trash", "\\drafts"};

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
struct PlannedBatch {
    std::vector<FolderMessage> messages;
    std::uint64_t bytes = 0;  // of the messages with a known size
    bool unsized = false;     // some message's size is unknown

    // What the batch counts for while in flight: the whole budget when a size is unknown.
    std::uint64_t reckoned(std::uint64_t budget) const {
        return unsized ? std::max(bytes, budget) : bytes;
    }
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
std::vector<PlannedBatch> batches_of(const std::vector<FolderMessage>& messages,
                                     std::uint64_t fetch_ahead_bytes) {
    std::vector<PlannedBatch> batches;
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

// The folders of one mailbox as a source of the import driver. A folder is opened with
// EXAMINE, SEARCH and the scan of UIDs and sizes on the storing thread; its batches of messages
// not archived yet are fetched (and prepared) on the read-ahead thread, which alone uses the
// connection while the folder is open. The UIDs of the messages stored safely are remembered in
// each batch's transaction.
class MailboxFolders final : public imports::Source {
  public:
    struct Account {
        std::int64_t id = 0;
        std::string_view label;
        std::string_view email;
    };

    MailboxFolders(imap::Client& imap, Account account, std::vector<std::string> folders,
                   std::optional<std::chrono::year_month_day> cutoff_date,
                   const ImportOptions& options)
        : imap_(imap),
          account_(account),
          folders_(std::move(folders)),
          cutoff_date_(cutoff_date),
          options_(options) {
        traits_.name = "IMAP-Import";
        traits_.batch_size = FETCH_BATCH;
        traits_.read_ahead_bytes = options.fetch_ahead_bytes;
        traits_.last_sync_after_cancel = true;
        traits_.total_per_message = false;
        traits_.progress_per_message = false;
        traits_.started = jobs::Phase::account_started;
        traits_.importing = jobs::Phase::fetching_messages;
    }

    const imports::Traits& traits() const override { return traits_; }
    std::int64_t account_id() const override { return account_.id; }
    int folder_count() const override { return static_cast<int>(folders_.size()); }

    jobs::Work started() const override { return current(std::nullopt, 0); }

    bool open_folder(int index, ImportStats& stats, const imports::Report& report) override {
        const std::string& folder = folders_[static_cast<size_t>(index)];
        folder_ = &folder;
        auto opened = examine(imap_, folder);
        if (!opened.ok()) {
            LOG.debug(MSG_NOT_SELECTABLE, folder);
            return false;
        }
        current_ = current(folder, index + 1);
        current_.phase = jobs::Phase::folder_selected;
        report(current_);

        // BEFORE compares the server's internal date (the day a message arrived), not its Date.
        auto found = imap_.search(cutoff_date_ ? "BEFORE " + _imap_date_str(*cutoff_date_) : "ALL");
        if (!found.ok() || found.data.empty()) return false;
        const auto count = static_cast<int>(found.data.size());
        stats.total += count;

        uidvalidity_ = opened.data.uidvalidity;
        std::unordered_set<std::uint32_t> known;
        if (uidvalidity_ && !options_.full_check) {
            auto db = database::get_db();
            known = imap_sync_state::known_uids(db, account_.id, folder, *uidvalidity_);
        }
        int done = 0;
        std::vector<FolderMessage> wanted;
        for (const auto& m : scan(imap_, found.data)) {
            if (m.uid && known.contains(*m.uid)) {
                ++stats.skipped;
                ++done;
            } else if (m.size && *m.size > options_.max_message_bytes) {
                LOG.warning(MSG_TOO_LARGE, static_cast<unsigned>(m.seq), folder,
                            static_cast<double>(*m.size) / (1 << 20),
                            static_cast<unsigned long long>(options_.max_message_bytes >> 20));
                ++stats.errors;
                ++done;
            } else {
                wanted.push_back(m);
            }
        }
        current_.folder_total = count;
        current_.folder_done = done;
        current_.folder_new = static_cast<int>(wanted.size());
        current_.phase = jobs::Phase::folder_scanned;
        report(current_);
        batches_ = batches_of(wanted, options_.fetch_ahead_bytes);
        next_ = 0;
        done_ = done;
        return !batches_.empty();
    }

    std::optional<std::uint64_t> plan_next() override {
        if (next_ >= batches_.size()) return std::nullopt;
        return batches_[next_].reckoned(options_.fetch_ahead_bytes);
    }

    imports::Batch read_next() override {
        const PlannedBatch& planned = batches_[next_++];
        std::vector<std::uint32_t> numbers;
        for (const auto& m : planned.messages) numbers.push_back(m.seq);
        auto reply = imap_.fetch_rfc822(numbers);
        imports::Batch batch;
        done_ += static_cast<std::int64_t>(planned.messages.size());
        batch.done = done_;
        if (!reply.ok()) {
            batch.undelivered = static_cast<std::int64_t>(planned.messages.size());
            return batch;
        }
        // Parsed here, while the storing thread writes the batches before.
        for (auto& fetched : reply.data) {
            imports::Item item;
            item.prepared = prepare_message(std::move(fetched.bytes));
            item.folder = *folder_;
            auto m = std::find_if(planned.messages.begin(), planned.messages.end(),
                                  [&](const auto& m) { return m.seq == fetched.seq; });
            if (m != planned.messages.end() && m->uid) item.key = *m->uid;
            batch.items.push_back(std::move(item));
        }
        return batch;
    }

    void stored(sql::Connection& db, const imports::Batch& batch,
                std::span<const ingest::StoreOutcome> outcomes) override {
        if (!uidvalidity_) return;
        imap_sync_state::Recorder recorder(db, account_.id, *folder_, *uidvalidity_);
        for (size_t i = 0; i < outcomes.size(); ++i) {
            const auto key = batch.items[i].key;
            if (key != 0 && outcomes[i].kind != ingest::StoreOutcome::Kind::failed) {
                recorder.remember(key);
            }
        }
    }

    jobs::Work position(std::int64_t done, std::string_view) const override {
        jobs::Work work = current_;
        work.folder_done = static_cast<int>(done);
        return work;
    }

    bool folder_failed(int index, const std::exception& failure, ImportStats& stats) override {
        const std::string& folder = folders_[static_cast<size_t>(index)];
        LOG.warning(MSG_FOLDER_SKIPPED, folder, std::string(failure.what()));
        stats.skipped_folders.push_back(folder);
        return true;
    }

  private:
    // The members that every `current` of the account holds; `folder` none before the first.
    jobs::Work current(std::optional<std::string> folder, int folder_index) const {
        return current_of(account_.id, account_.label, account_.email, std::move(folder),
                          folder_index, folder_count());
    }

    imap::Client& imap_;
    const Account account_;
    const std::vector<std::string> folders_;
    const std::optional<std::chrono::year_month_day> cutoff_date_;
    const ImportOptions& options_;
    imports::Traits traits_;
    // The open folder; the read-ahead thread reads these while it is open.
    const std::string* folder_ = nullptr;
    std::optional<std::uint32_t> uidvalidity_;
    std::vector<PlannedBatch> batches_;
    jobs::Work current_;
    size_t next_ = 0;        // the read-ahead thread's
    std::int64_t done_ = 0;  // the read-ahead thread's
};                           // namespace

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
    // The capabilities are asked for on the secured connection, also after STARTTLS.
    mailbox_session::Tuning tuning{options.timeout, {}, /*capability_first=*/true};
    tuning.limits.max_literal = options.max_message_bytes;
    auto imap = open(tuning);
    imap::LogoutOnExit logout(imap);

    const auto listed = list_folders(imap);
    if (listed) forget_folders_gone(account_id, *listed);
    const auto folders = listed.value_or(std::vector<std::string>{"INBOX"});
    LOG.info(MSG_FOLDERS_FOUND, static_cast<int>(folders.size()),
             static_cast<long long>(account_id));
    MailboxFolders source(imap, {account_id, account_label, account_email}, folders, cutoff_date,
                          options);
    return imports::run(source, progress_callback, cancel_event);
}

}  // namespace bh::imap_import
