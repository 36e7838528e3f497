/*
 * Imports a Maildir tree from disk into the archive as a file source. The path is checked for cur/
 * and new/ first. Its folders are then collected: the root as INBOX and each dot-named Maildir
 * directly inside it, with their message files sorted by name. After that the source is recorded
 * in a committed transaction. The import driver then walks MaildirFolders: open_folder picks a
 * folder, and plan_next and read_next hand out batches of prepared messages, while position
 * reports progress from the per-folder state that open_folder resets.
 */
#include "app/services/maildir_import.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "app/database.hpp"
#include "app/services/import/driver.hpp"
#include "app/services/source_type.hpp"
#include "platform/fs.hpp"
#include "platform/imap.hpp"
#include "platform/log.hpp"
#include "platform/mbox.hpp"

namespace bh::maildir_import {

namespace {

namespace stdfs = std::filesystem;

constexpr log::Logger LOG("maildir_import");

constexpr const char* MSG_NOT_A_MAILDIR =
    "„%s“ ist kein Maildir-Ordner (mit den Unterordnern cur und new).";
constexpr const char* MSG_FILE_SKIPPED =
    "Die Datei „%s“ konnte nicht gelesen werden und wurde übersprungen: %s";
constexpr const char* MSG_TOO_LARGE =
    "Die Nachricht „%s“ ist größer als %zu MB und wurde übersprungen.";

constexpr source_type::Kind SOURCE_TYPE = source_type::Kind::maildir;
constexpr std::string_view FOLDER_SEPARATOR = " / ";
constexpr std::string_view MESSAGE_FOLDERS[] = {"cur", "new"};

bool is_folder(const stdfs::path& path) {
    std::error_code error;
    return stdfs::is_directory(path, error);
}

// The regular files of a Maildir's cur/ and new/, by name.
std::vector<stdfs::path> message_files(const stdfs::path& maildir) {
    std::vector<stdfs::path> files;
    for (std::string_view sub : MESSAGE_FOLDERS) {
        std::error_code error;
        // An unreadable or missing cur/ or new/ stops only that directory's loop; it adds no files
        // and throws nothing.
        for (stdfs::directory_iterator it(maildir / sub, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code entry_error;
            if (!it->is_regular_file(entry_error)) continue;
            // Hidden files are skipped; non-regular entries, and entries whose type cannot be
            // read, are skipped too.
            if (it->path().filename().string().starts_with('.')) continue;
            files.push_back(it->path());
        }
    }
    // The files of cur/ and new/ are sorted together by file name, not by directory.
    std::sort(files.begin(), files.end(), [](const stdfs::path& a, const stdfs::path& b) {
        return a.filename() < b.filename();
    });
    return files;
}

// ".Archiv.Entw&APw-rfe" → "Archiv / Entwürfe".
std::string folder_name(std::string_view dotted) {
    // Drops the leading dot; each dot-separated level is decoded from modified UTF-7 separately
    // and kept as it is when decoding fails, so ".Sent" gives "Sent".
    dotted.remove_prefix(1);
    std::string name;
    while (true) {
        const auto dot = dotted.find('.');
        const auto level = dotted.substr(0, dot);
        if (!name.empty()) name += FOLDER_SEPARATOR;
        name += imap::decode_mailbox_name(level).value_or(std::string(level));
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    return name;
}

// The name the Maildir stands under: the last name of its path.
std::string source_name(const stdfs::path& path) {
    stdfs::path normal = path.lexically_normal();
    // A trailing slash leaves an empty file name, so "~/Mail/Maildir/" is named after its parent
    // entry, "Maildir".
    if (!normal.has_filename()) normal = normal.parent_path();  // "…/Maildir/"
    return normal.filename().string();
}

// The folders of a Maildir as a source of the import driver. Each message file is read and
// prepared on the read-ahead thread.
class MaildirFolders final : public imports::Source {
  public:
    MaildirFolders(ingest::FileSource source, std::string path, std::vector<MaildirFolder> folders)
        : source_(std::move(source)), path_(std::move(path)), folders_(std::move(folders)) {
        traits_.name = "Maildir-Import";
        // A batch holds up to this many files; see read_next.
        traits_.batch_size = COMMIT_EVERY;
        traits_.progress_per_message = true;
        traits_.started = jobs::Phase::mbox_scanned;
        traits_.importing = jobs::Phase::mbox_importing;
    }

    const imports::Traits& traits() const override { return traits_; }
    std::int64_t account_id() const override { return source_.id; }
    int folder_count() const override { return static_cast<int>(folders_.size()); }

    jobs::Work started() const override {
        jobs::Work work;
        work.source_type = std::string(source_type::name_of(SOURCE_TYPE));
        work.source_label = source_.display_name;
        work.source_path = path_;
        work.account_id = source_.id;
        work.account_label = source_.display_name;
        work.folder_count = folder_count();
        return work;
    }

    // The driver's index counts from 0; folder_index shows it counted from 1. Resetting next_
    // starts the folder from its first file.
    bool open_folder(int index, ImportStats&, const imports::Report&) override {
        folder_ = &folders_[static_cast<size_t>(index)];
        current_ = started();
        current_.folder = folder_->name;
        current_.folder_index = index + 1;
        current_.folder_total = static_cast<int>(folder_->files.size());
        next_ = 0;
        // Folders without files were already removed by _maildir_folders, so this is normally
        // true.
        return !folder_->files.empty();
    }

    std::optional<std::uint64_t> plan_next() override {
        // Signals another batch while files remain, always with the value 0; nullopt ends the
        // folder.
        if (next_ >= folder_->files.size()) return std::nullopt;
        return 0;
    }

    imports::Batch read_next() override {
        imports::Batch batch;
        // With a batch size of 100 and 250 files, the batches cover files 0–99, 100–199 and
        // 200–249, with done 100, 200 and 250.
        const size_t end =
            std::min(folder_->files.size(), next_ + static_cast<size_t>(traits_.batch_size));
        for (; next_ < end; ++next_) {
            batch.items.push_back(read(folder_->files[next_]));
            // Each item carries its 1-based position in the folder, so progress can advance
            // message by message.
            batch.items.back().done = static_cast<std::int64_t>(next_ + 1);
        }
        batch.done = static_cast<std::int64_t>(next_);
        return batch;
    }

    jobs::Work position(std::int64_t done, std::string_view) const override {
        jobs::Work work = current_;
        work.folder_done = static_cast<int>(done);
        return work;
    }

    bool folder_failed(int, const std::exception&, ImportStats&) override { return false; }

  private:
    imports::Item read(const stdfs::path& file) const {
        imports::Item item;
        item.folder = folder_->name;
        try {
            std::error_code error;
            const auto size = stdfs::file_size(file, error);
            // A size that cannot be read does not stop the read; the file is still tried. The
            // limit in the message is given in MB by shifting out 20 bits.
            if (!error && size > mbox::MAX_MESSAGE_BYTES) {
                LOG.warning(MSG_TOO_LARGE, file.string(), mbox::MAX_MESSAGE_BYTES >> 20);
                item.delivery = imports::Delivery::error;
                return item;
            }
            // Line ends are converted to CRLF before the message is prepared.
            item.prepared = ingest::prepare_message(mbox::crlf(fs::read_file(file)));
        } catch (const std::exception& failure) {
            LOG.warning(MSG_FILE_SKIPPED, file.string(), std::string(failure.what()));
            // A failed file still yields an item, marked as an error, so the positions in the
            // batch stay in step with next_.
            item.delivery = imports::Delivery::error;
        }
        return item;
    }  // namespace

    const ingest::FileSource source_;
    const std::string path_;
    const std::vector<MaildirFolder> folders_;
    imports::Traits traits_;
    // Points into folders_, which is const and never reallocated after construction.
    const MaildirFolder* folder_ = nullptr;  // the open one
    jobs::Work current_;
    size_t next_ = 0;  // the read-ahead thread's
};                     // namespace

}  // namespace

// Only the presence of cur/ and new/ as directories is checked; tmp/ is not required.
bool _is_maildir(const stdfs::path& path) {
    return is_folder(path / "cur") && is_folder(path / "new");
}

std::vector<MaildirFolder> _maildir_folders(const stdfs::path& root) {
    std::vector<MaildirFolder> folders;
    // The root's own messages form INBOX and come first; it is dropped like any other folder when
    // empty.
    folders.push_back({std::string(INBOX_FOLDER), message_files(root)});
    std::vector<stdfs::path> subfolders;
    std::error_code error;
    for (stdfs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        // Only direct children are scanned, so Maildir++ folders such as ".a.b" are siblings at
        // the root; folder_name turns their dots into levels.
        if (name.size() > 1 && name.starts_with('.') && name != ".." && _is_maildir(it->path())) {
            subfolders.push_back(it->path());
        }
    }
    // Subfolders are sorted by path, so the import order does not depend on directory order.
    std::sort(subfolders.begin(), subfolders.end());
    for (const auto& sub : subfolders) {
        folders.push_back({folder_name(sub.filename().string()), message_files(sub)});
    }
    std::erase_if(folders, [](const MaildirFolder& folder) { return folder.files.empty(); });
    return folders;
}

ImportStats import_maildir(std::string_view path_text, const ProgressCallback& progress_callback,
                           const Event* cancel_event) {
    // A leading "~" is expanded against the home directory before anything is checked.
    const stdfs::path path = fs::expand_user(path_text, fs::home_dir());
    if (!_is_maildir(path)) {
        throw std::runtime_error(log::detail::format(MSG_NOT_A_MAILDIR, source_name(path)));
    }
    // Folders are collected before the database is touched, so an empty or unreadable tree does
    // not wait on the database.
    auto folders = _maildir_folders(path);
    ingest::FileSource source;
    {
        sql::Connection db = database::get_db();
        // The source row is committed before the import runs, so the import works on a source that
        // already exists.
        sql::Transaction transaction(db);
        source = ingest::ensure_file_source(db, path, source_type::name_of(SOURCE_TYPE),
                                            source_name(path));
        transaction.commit();
    }
    return ingest::import_into_file_source(source, [&] {
        MaildirFolders maildir(source, path.string(), std::move(folders));
        return imports::run(maildir, progress_callback, cancel_event);
    });
}

}  // namespace bh::maildir_import
