/*
 * Imports a user's mbox file, a single .eml file or a folder holding either kind into the archive.
 * `import_mbox_path` classifies the path with `_source_kind`, collects the mail files (a folder is
 * walked by `_find_mail_files`, each file getting its archive folder from `_folder_of_file`), and
 * records the file source row in a transaction of its own. It then hands a `MailFiles` to the
 * import driver. The driver treats each file as one folder, and `MailFiles` reads it in batches
 * through a `FileMessages`. Each message is prepared on the way, and its folder is replaced when
 * its Gmail labels name one.
 */
#include "app/services/mbox_import.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>

#include "app/database.hpp"
#include "app/services/import/driver.hpp"
#include "app/services/source_type.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/mbox.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::mbox_import {

namespace {

namespace stdfs = std::filesystem;

constexpr log::Logger LOG("mbox_import");

// User texts in German: each `%s` is filled by `format_message` or the logger; the byte offsets go
// in as `unsigned long long` and the size limit in MB as `size_t`, matching `%llu` and `%zu`.
constexpr const char* MSG_NOT_FOUND = "Unter dem Pfad „%s“ wurde nichts gefunden.";
constexpr const char* MSG_NOT_MAIL =
    "„%s“ ist weder eine mbox-Datei noch eine .eml-Datei noch ein Ordner.";
constexpr const char* MSG_NO_MAIL_FILES =
    "Im Ordner „%s“ wurden keine E-Mails gefunden (mbox-Dateien oder .eml-Dateien).";
constexpr const char* MSG_CANNOT_READ = "Die Datei „%s“ konnte nicht gelesen werden.";
constexpr const char* MSG_FILE_SKIPPED =
    "Die Datei „%s“ konnte nicht gelesen werden und wurde übersprungen: %s";
constexpr const char* MSG_FILE_CUT_SHORT =
    "Die Datei „%s“ konnte nur bis Byte %llu gelesen werden: %s";
constexpr const char* MSG_TOO_LARGE =
    "Die Nachricht bei Byte %llu in „%s“ ist größer als %zu MB und wurde übersprungen.";

constexpr source_type::Kind SOURCE_TYPE = source_type::Kind::mbox;
constexpr std::string_view FOLDER_SEPARATOR = " / ";

// Gmail's system labels that name a folder, under the names the archive gives those folders.
struct LabelFolder {
    std::string_view label;  // lower case
    std::string_view folder;
};
constexpr std::array<LabelFolder, 6> GMAIL_FOLDERS = {{
    {"inbox", "Posteingang"},
    {"sent", "Gesendet"},
    {"drafts", "Entwürfe"},
    {"spam", "Spam"},
    {"trash", "Papierkorb"},
    {"chat", "Chats"},
}};
// Labels that mark a message rather than file it. "Archived" (in no other folder) is the
// folder of a message only when nothing else names one.
constexpr std::array<std::string_view, 4> GMAIL_MARKS = {"important", "opened", "unread",
                                                         "starred"};
constexpr std::string_view GMAIL_ARCHIVED = "archived";
constexpr std::string_view GMAIL_ARCHIVE_FOLDER = "Archiv";
// Labels are lower-cased before the test, so "Category Social" matches and is passed over.
constexpr std::string_view GMAIL_CATEGORY_PREFIX = "category ";

// Fills the one `%s` of `message_template` with `value`.
std::string format_message(const char* message_template, const std::string& value) {
    return log::detail::format(message_template, value);
}

// The extension is compared in lower case, so "Notiz.EML" counts as an .eml file.
bool is_eml_name(const stdfs::path& path) {
    return str::lower_ascii(path.extension().string()) == ".eml";
}

// The labels of an X-Gmail-Labels value: split at commas outside double quotes, unquoted,
// encoded words decoded.
std::vector<std::string> gmail_labels(std::string_view value) {
    std::vector<std::string> labels;
    std::string label;
    bool quoted = false;
    auto take = [&] {
        std::string_view trimmed = str::strip_ascii(label);
        if (!trimmed.empty()) labels.push_back(mime::decode_header(trimmed, mime::Joining::space));
        label.clear();
    };
    // A backslash inside quotes takes the next character as it is, and labels empty after trimming
    // are dropped. Example: `Inbox,"Work, Projects",,Opened` gives "Inbox", "Work, Projects" and
    // "Opened".
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\r' || c == '\n') continue;  // folded lines
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && quoted && i + 1 < value.size()) {
            label += value[++i];
        } else if (c == ',' && !quoted) {
            take();
        } else {
            label += c;
        }
    }
    take();
    return labels;
}

// The folder of a single file's messages: its name without an ".mbox" or ".eml" ending.
std::string single_file_folder(const stdfs::path& path) {
    // The extension test ignores case: "Archiv.MBOX" gives "Archiv", while "Inbox" and "mail.txt"
    // keep their whole names.
    auto extension = str::lower_ascii(path.extension().string());
    if (extension == ".mbox" || extension == ".eml") return path.stem().string();
    return path.filename().string();
}

// The name a file or folder of the user's stands under: the last name of the path.
std::string source_name(const stdfs::path& path, SourceKind kind) {
    // A trailing separator leaves an empty filename, so the parent is used: "/x/Mail/" names
    // "Mail". A file stands under its stem ("Gesendet.mbox" gives "Gesendet"), or under its whole
    // name when the stem is empty.
    stdfs::path normal = path.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();  // "…/Mail/"
    if (kind == SourceKind::folder) return normal.filename().string();
    std::string stem = normal.stem().string();
    return stem.empty() ? normal.filename().string() : stem;
}

// The messages of one mail file, one by one: those of an mbox file, or an .eml file's one.
class FileMessages {
  public:
    // An .eml file is read whole here with CRLF line ends, unless it is larger than
    // `mbox::MAX_MESSAGE_BYTES`. In that case it is not read at all, and only `too_large` is set,
    // so the message still reaches the caller to be counted.
    explicit FileMessages(const MailFile& file) {
        if (file.is_mbox) {
            reader_.emplace(file.path);
            return;
        }
        mbox::Message message;
        if (file.size > mbox::MAX_MESSAGE_BYTES) {
            message.too_large = true;
        } else {
            message.bytes = mbox::crlf(fs::read_file(file.path));
        }
        size_ = file.size;
        eml_ = std::move(message);
    }

    // An .eml file yields its one message once and then nothing. Returning it also sets the bytes
    // read to the file size, so progress reaches the end with that message.
    std::optional<mbox::Message> next() {
        if (reader_) return reader_->next();
        auto message = std::move(eml_);
        eml_.reset();
        if (message) bytes_read_ = size_;
        return message;
    }

    std::uint64_t bytes_read() const { return reader_ ? reader_->bytes_read() : bytes_read_; }

  private:
    std::optional<mbox::Reader> reader_;
    std::optional<mbox::Message> eml_;
    std::uint64_t size_ = 0;
    std::uint64_t bytes_read_ = 0;
};

// The mail files of one import as a source of the import driver: each file is a folder of the
// driver, read (and its messages prepared) on the read-ahead thread, one batch at a time.
class MailFiles final : public imports::Source {
  public:
    MailFiles(ingest::FileSource source, std::string source_path, std::vector<MailFile> files)
        : source_(std::move(source)),
          source_path_(std::move(source_path)),
          files_(std::move(files)) {
        traits_.name = "mbox-Import";
        traits_.batch_size = COMMIT_EVERY;
        traits_.progress_per_message = true;
        traits_.started = jobs::Phase::mbox_scanned;
        traits_.importing = jobs::Phase::mbox_importing;
    }

    const imports::Traits& traits() const override { return traits_; }
    std::int64_t account_id() const override { return source_.id; }
    int folder_count() const override { return static_cast<int>(files_.size()); }

    // The members that every `current` of this run holds.
    jobs::Work started() const override {
        jobs::Work work;
        work.source_type = std::string(source_type::name_of(SOURCE_TYPE));
        work.source_label = source_.display_name;
        work.source_path = source_path_;
        work.account_id = source_.id;
        work.account_label = source_.display_name;
        work.file_count = static_cast<std::int64_t>(files_.size());
        return work;
    }

    // The previous file's reader is destroyed before the new one is built, and `finished_` is
    // cleared so that `plan_next` offers this file again.
    bool open_folder(int index, ImportStats&, const imports::Report&) override {
        index_ = static_cast<std::size_t>(index);
        messages_.reset();
        messages_.emplace(files_[index_]);
        finished_ = false;
        return true;
    }

    // Returns 0 while the open file may still hold messages, and nothing once `read_next` has seen
    // its end.
    std::optional<std::uint64_t> plan_next() override {
        if (finished_) return std::nullopt;
        return 0;
    }

    // The next messages of the file, up to one batch; the file ends after fewer, or where it
    // cannot be read further (logged, and counted under errors).
    imports::Batch read_next() override {
        const MailFile& file = files_[index_];
        imports::Batch batch;
        try {
            // `batch.done` follows the last item, so it is the file's byte position after that
            // message.
            while (batch.items.size() < static_cast<std::size_t>(traits_.batch_size)) {
                auto message = messages_->next();
                if (!message) break;
                batch.items.push_back(item_of(std::move(*message), file));
                batch.done = batch.items.back().done;
            }
        } catch (const std::exception& failure) {
            LOG.warning(MSG_FILE_CUT_SHORT, file.path.string(),
                        static_cast<unsigned long long>(messages_->bytes_read()),
                        std::string(failure.what()));
            batch.undelivered = 1;
            finished_ = true;
        }
        // A short batch means the reader ran dry. With batches of 25, a file of 60 messages gives
        // 25, 25 and 10, and the third marks the file finished. A file of exactly 50 needs a
        // third, empty batch to find its end.
        if (batch.items.size() < static_cast<std::size_t>(traits_.batch_size)) finished_ = true;
        return batch;
    }

    jobs::Work position(std::int64_t done, std::string_view folder) const override {
        const MailFile& file = files_[index_];
        jobs::Work work = started();
        work.folder = std::string(folder);
        // `file_index` counts from 1, and the byte counts are those of the open file only.
        work.file_index = static_cast<std::int64_t>(index_ + 1);
        work.file_bytes_done = done;
        work.file_bytes_total = static_cast<std::int64_t>(file.size);
        return work;
    }

    // A single file that cannot be read ends the import; one of a folder is passed over.
    bool folder_failed(int index, const std::exception& failure, ImportStats& stats) override {
        const MailFile& file = files_[static_cast<std::size_t>(index)];
        // The original failure is nested inside the German error, so a caller can read both.
        if (files_.size() == 1) {
            std::throw_with_nested(
                std::runtime_error(format_message(MSG_CANNOT_READ, file.path.filename().string())));
        }
        LOG.warning(MSG_FILE_SKIPPED, file.path.string(), std::string(failure.what()));
        ++stats.errors;
        return true;
    }

  private:
    imports::Item item_of(mbox::Message message, const MailFile& file) const {
        imports::Item item;
        item.folder = file.folder;
        // The reader's byte count at this point lies just past this message, which is the file
        // position shown once the item is stored.
        item.done = static_cast<std::int64_t>(messages_->bytes_read());
        if (message.too_large) {
            // `>> 20` turns the byte limit into MB for the message. The item is delivered as an
            // error with nothing prepared.
            LOG.warning(MSG_TOO_LARGE, static_cast<unsigned long long>(message.offset),
                        file.path.string(), mbox::MAX_MESSAGE_BYTES >> 20);
            item.delivery = imports::Delivery::error;
            return item;
        }
        item.prepared = ingest::prepare_message(std::move(message.bytes));
        // A message that does not parse keeps the file's folder; Gmail labels can only replace it
        // on a parsed message.
        if (item.prepared.message) {
            if (auto label = _gmail_folder(*item.prepared.message)) item.folder = std::move(*label);
        }
        return item;
    }  // namespace

    const ingest::FileSource source_;
    const std::string source_path_;
    const std::vector<MailFile> files_;
    imports::Traits traits_;
    std::size_t index_ = 0;  // the open file
    std::optional<FileMessages> messages_;
    bool finished_ = false;  // the read-ahead thread's
};                           // namespace

}  // namespace

// `status` follows links, and a status error counts as missing. An .eml file is recognised by its
// name before any content is read; any other regular file is an mbox only when its start looks
// like one.
SourceKind _source_kind(const stdfs::path& path) {
    std::error_code error;
    auto status = stdfs::status(path, error);
    if (error || !stdfs::exists(status)) return SourceKind::missing;
    if (stdfs::is_directory(status)) return SourceKind::folder;
    if (!stdfs::is_regular_file(status)) return SourceKind::other;
    if (is_eml_name(path)) return SourceKind::eml_file;
    if (mbox::starts_like_mbox(path)) return SourceKind::mbox_file;
    return SourceKind::other;
}

// Folders that cannot be entered are skipped. A failure of the walk itself ends it, keeping what
// was found, and is logged once under the root. A single entry whose type or size cannot be read
// is passed over or gets size 0.
std::vector<MailFile> _find_mail_files(const stdfs::path& root) {
    std::vector<MailFile> files;
    std::error_code error;
    stdfs::recursive_directory_iterator walk(root, stdfs::directory_options::skip_permission_denied,
                                             error);
    for (stdfs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
        const auto& entry = *walk;
        std::error_code entry_error;
        if (!entry.is_regular_file(entry_error)) continue;
        const stdfs::path& path = entry.path();
        // Index files (.msf) are passed over before their content is sniffed.
        if (str::lower_ascii(path.extension().string()) == ".msf") continue;
        const bool is_eml = is_eml_name(path);
        const bool is_mbox = !is_eml && mbox::starts_like_mbox(path);
        if (!is_mbox && !is_eml) continue;
        auto size = entry.file_size(entry_error);
        files.push_back({path, _folder_of_file(root, path, is_mbox), is_mbox,
                         entry_error ? 0 : static_cast<std::uint64_t>(size)});
    }
    if (error) LOG.warning(MSG_FILE_SKIPPED, root.string(), error.message());
    // Sorted by path, so files are imported, and numbered in the progress, in the same order on
    // every run.
    std::sort(files.begin(), files.end(),
              [](const MailFile& a, const MailFile& b) { return a.path < b.path; });
    return files;
}

// Example: under root ".../prof", "Mail/Local Folders/Archiv.sbd/2023" gives "Local Folders /
// Archiv / 2023", and "Projekte.mbox/mbox" gives "Projekte". An .eml file lying in the root itself
// leaves no names, so it goes to the root's own name.
std::string _folder_of_file(const stdfs::path& root, const stdfs::path& file, bool is_mbox) {
    stdfs::path relative = file.lexically_relative(root);
    std::vector<std::string> names;
    for (const auto& part : relative) names.push_back(part.string());
    if (!is_mbox && !names.empty()) names.pop_back();  // an .eml file lies in its folder
    if (!names.empty() && (names.front() == "Mail" || names.front() == "ImapMail")) {
        names.erase(names.begin());
    }
    // Apple Mail exports a folder as "Name.mbox/mbox".
    if (is_mbox && names.size() > 1 && names.back() == "mbox" &&
        str::lower_ascii(names[names.size() - 2]).ends_with(".mbox")) {
        names.pop_back();
    }
    std::string folder;
    for (std::string name : names) {
        // ".sbd" is tested before ".mbox", so "X.mbox.sbd" becomes "X". A name no longer than the
        // suffix, such as ".mbox", stays whole.
        for (std::string_view suffix : {".sbd", ".mbox"}) {
            if (name.size() > suffix.size() && str::lower_ascii(name).ends_with(suffix)) {
                name.resize(name.size() - suffix.size());
            }
        }
        if (!folder.empty()) folder += FOLDER_SEPARATOR;
        folder += name;
    }
    return folder.empty() ? source_name(root, SourceKind::folder) : folder;
}

std::optional<std::string> _gmail_folder(const mime::Message& message) {
    auto header = message.header("X-Gmail-Labels");
    if (!header) return std::nullopt;
    bool archived = false;
    // The first label that is neither "Archived", a category nor a mark decides the folder.
    // Example: "Important,Sent" gives "Gesendet", "Archived,Work" gives "Work", and
    // "Opened,Archived" gives "Archiv". An unknown label is kept as decoded, not lower-cased.
    for (std::string& label : gmail_labels(*header)) {
        std::string lower = str::lower_ascii(label);
        if (lower == GMAIL_ARCHIVED) {
            archived = true;
            continue;
        }
        if (lower.starts_with(GMAIL_CATEGORY_PREFIX) ||
            std::find(GMAIL_MARKS.begin(), GMAIL_MARKS.end(), lower) != GMAIL_MARKS.end()) {
            continue;
        }
        for (const auto& known : GMAIL_FOLDERS) {
            if (lower == known.label) return std::string(known.folder);
        }
        return std::move(label);
    }
    if (archived) return std::string(GMAIL_ARCHIVE_FOLDER);
    return std::nullopt;
}

ImportStats import_mbox_path(std::string_view path_text, const ProgressCallback& progress_callback,
                             const Event* cancel_event) {
    // A leading "~" is expanded against the home directory. A missing path is reported with its
    // full text, a file of no mail kind by its name only.
    const stdfs::path path = fs::expand_user(path_text, fs::home_dir());
    const SourceKind kind = _source_kind(path);
    if (kind == SourceKind::missing)
        throw std::runtime_error(format_message(MSG_NOT_FOUND, path.string()));
    if (kind == SourceKind::other) {
        throw std::runtime_error(format_message(MSG_NOT_MAIL, path.filename().string()));
    }
    std::vector<MailFile> files;
    if (kind == SourceKind::folder) {
        files = _find_mail_files(path);
        if (files.empty()) {
            throw std::runtime_error(format_message(MSG_NO_MAIL_FILES, source_name(path, kind)));
        }
    } else {
        std::error_code error;
        // A size that cannot be read counts as 0.
        auto size = stdfs::file_size(path, error);
        files.push_back({path, single_file_folder(path), kind == SourceKind::mbox_file,
                         error ? 0 : static_cast<std::uint64_t>(size)});
    }

    ingest::FileSource source;
    {
        sql::Connection db = database::get_db();
        sql::Transaction transaction(db);
        source = ingest::ensure_file_source(db, path, source_type::name_of(SOURCE_TYPE),
                                            source_name(path, kind));
        transaction.commit();
    }
    // The lambda moves `files` into the `MailFiles`, so `files` is used only here.
    return ingest::import_into_file_source(source, [&] {
        MailFiles mail_files(source, path.string(), std::move(files));
        return imports::run(mail_files, progress_callback, cancel_event);
    });
}

}  // namespace bh::mbox_import
