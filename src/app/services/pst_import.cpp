/*
 * Imports one Outlook data file into the archive. import_pst_file checks the path and creates or
 * finds the file's source row in a committed transaction. import_file then opens the file, picks
 * the code page for its 8-bit strings from a sample of messages, and walks the folder tree into a
 * flat list of the folders that hold messages. PstFolders hands that list to the import driver,
 * which opens each folder in turn and pulls batches of converted messages through read_next.
 * Failures to open or walk the file become German runtime errors with the library error nested; a
 * failure on a single message only marks that item.
 */
#include "app/services/pst_import.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

#include "app/database.hpp"
#include "app/services/import/driver.hpp"
#include "app/services/pst_folders.hpp"
#include "app/services/source_type.hpp"
#include "platform/charset.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::pst_import {

namespace {

constexpr log::Logger LOG("pst_import");

constexpr const char* MSG_FILE_NOT_FOUND = "Die ausgewählte PST-Datei wurde nicht gefunden.";
constexpr const char* MSG_NOT_A_PST = "Bitte wählen Sie eine Outlook-PST-Datei aus.";
constexpr const char* MSG_CANNOT_OPEN =
    "Die PST-Datei „%s“ konnte nicht geöffnet werden. Sie ist beschädigt oder keine "
    "Outlook-Datendatei.";
constexpr const char* MSG_CANNOT_WALK =
    "Die Ordner der PST-Datei „%s“ konnten nicht gelesen werden. Die Datei ist vermutlich "
    "beschädigt.";
constexpr const char* MSG_MESSAGE_SKIPPED =
    "PST-Nachricht %d im Ordner „%s“ konnte nicht gelesen werden und wurde übersprungen: %s";
constexpr const char* MSG_NOT_MAIL =
    "PST-Element %d im Ordner „%s“ ist keine E-Mail (%s) und wurde übersprungen.";
constexpr const char* MSG_OPEN_DETAIL = "PST-Datei %s nicht lesbar: %s";

using pst_folders::FOLDER_SEPARATOR;
using pst_folders::ROOT_FOLDER_PATH;
// Compared with the ASCII-lowered folder name, so this English top name is dropped from paths in
// any case; top names in other languages stay in the stored path.
constexpr std::string_view TOP_OF_PERSONAL_FOLDERS = "top of personal folders";

// The message classes of mail, lower case; each with its kinds ("ipm.note.smime").
constexpr std::array<std::string_view, 4> MAIL_CLASSES = {
    "ipm.note", "report", "ipm.schedule.meeting", "ipm.taskrequest"};

// 8-bit strings of Outlook 97-2002 files: Windows-1252 unless the messages name a locale or a
// code page of their own. This many messages are asked.
constexpr int CODEPAGE_SAMPLE_MESSAGES = 32;
constexpr int DEFAULT_ANSI_CODEPAGE = 1252;

// Fills the template's %s with the value through the same formatter the logger uses.
std::string format_message(const char* message_template, const std::string& value) {
    return log::detail::format(message_template, value);
}

// Builds the stored path from the ancestor names: {"Posteingang", "Projekte"} gives "Posteingang /
// Projekte". No names at all, as for messages directly in an unnamed root, gives ROOT_FOLDER_PATH.
std::string join_path(const std::vector<std::string>& names) {
    if (names.empty()) return std::string(ROOT_FOLDER_PATH);
    std::string path;
    for (const auto& name : names) {
        if (!path.empty()) path += FOLDER_SEPARATOR;
        path += name;
    }
    return path;
}

// The ANSI code page of a Windows locale (LCID), by its primary language.
int codepage_of_locale(std::int64_t lcid) {
    // Only the low ten bits, the primary language, choose the page; for example 0x0419 & 0x3ff is
    // 0x19, which gives 1251. Any unlisted language falls back to Windows-1252.
    switch (lcid & 0x3ff) {
        case 0x11:
            return 932;  // Japanese
        case 0x12:
            return 949;  // Korean
        case 0x04:
            // Within primary language 0x04, these three full ids give 950 and every other id gives
            // 936, so the unmasked id is compared here.
            return (lcid == 0x0404 || lcid == 0x0c04 || lcid == 0x1404) ? 950 : 936;
        case 0x1e:
            return 874;  // Thai
        case 0x05:
        case 0x0e:
        case 0x15:
        case 0x18:
        case 0x1a:
        case 0x1b:
        case 0x24:
            return 1250;  // Central European
        case 0x19:
        case 0x22:
        case 0x23:
        case 0x02:
        case 0x2f:
            return 1251;  // Cyrillic
        case 0x08:
            return 1253;  // Greek
        case 0x1f:
            return 1254;  // Turkish
        case 0x0d:
            return 1255;  // Hebrew
        case 0x01:
        case 0x20:
        case 0x29:
            return 1256;  // Arabic script
        case 0x25:
        case 0x26:
        case 0x27:
            return 1257;  // Baltic
        case 0x2a:
            return 1258;  // Vietnamese
        default:
            return DEFAULT_ANSI_CODEPAGE;
    }
}

// The code page the file's messages declare, from the first ones that declare one.
std::optional<int> declared_codepage(const pff::Item& folder, int& asked) {
    // asked is shared with the recursive calls, so at most CODEPAGE_SAMPLE_MESSAGES messages are
    // examined over the whole tree, not per folder; an unreadable message still uses up one.
    for (int i = 0; i < folder.sub_message_count() && asked < CODEPAGE_SAMPLE_MESSAGES; ++i) {
        ++asked;
        try {
            pff::Item message = folder.sub_message(i);
            auto props = message.properties();
            if (!props) continue;
            // A declared code page the library does not support is passed over and the message's
            // locale is tried instead; the first message that yields either one ends the search.
            if (auto codepage = props->integer(pff::tag::MESSAGE_CODEPAGE);
                codepage && pff::is_supported_codepage(static_cast<int>(*codepage))) {
                return static_cast<int>(*codepage);
            }
            if (auto locale = props->integer(pff::tag::MESSAGE_LOCALE_ID)) {
                return codepage_of_locale(*locale);
            }
        } catch (const pff::Error&) {
            // an unreadable message says nothing about the file
        }
    }
    // Sub-folders are asked only after this folder's own messages, in store order, and only while
    // the sample is not used up.
    for (int i = 0; i < folder.sub_folder_count() && asked < CODEPAGE_SAMPLE_MESSAGES; ++i) {
        if (auto codepage = declared_codepage(folder.sub_folder(i), asked)) return codepage;
    }
    return std::nullopt;
}

void choose_ansi_codepage(pff::File& file) {
    if (!file.is_ansi()) return;
    int asked = 0;
    std::optional<int> codepage;
    try {
        codepage = declared_codepage(file.root_folder(), asked);
    } catch (const pff::Error&) {
        // the folder walk itself reports a file this broken
    }
    // With no declaration found, or with a walk that failed midway, the code page is Windows-1252.
    // It is set right after opening, before any message text is read during the import.
    file.set_ascii_codepage(codepage.value_or(DEFAULT_ANSI_CODEPAGE));
}

pff::File open_file(const std::filesystem::path& path) {
    try {
        pff::File file = pff::File::open(path);
        choose_ansi_codepage(file);
        return file;
    } catch (const pff::Error& failure) {
        // The log keeps the full path and the library's reason; the user's text names only the
        // file, with the library error nested inside the runtime_error.
        LOG.warning(MSG_OPEN_DETAIL, path.string(), std::string(failure.what()));
        std::throw_with_nested(
            std::runtime_error(format_message(MSG_CANNOT_OPEN, path.filename().string())));
    }
}

// The class of an item that is no mail; nullopt for mail.
std::optional<std::string> non_mail_class(const pff::Item& item) {
    auto message_class = _message_class(item);
    // An absent or unreadable class counts as mail, so only a readable non-mail class makes an
    // item skipped.
    if (_is_mail_class(message_class)) return std::nullopt;
    return message_class;
}

// The folders of an opened PST file that hold messages, as a source of the import driver. Each
// message is read and converted on the read-ahead thread; one that cannot be read or converted
// is logged and counted under errors, and an item that is no mail under skipped.
class PstFolders final : public imports::Source {
  public:
    // Only a reference to source is kept, so it must outlive this object. folders_ is never
    // changed afterwards, which keeps folder_ pointing at valid elements.
    PstFolders(const PstSource& source, std::string path, std::vector<MessageFolder> folders)
        : source_(source), path_(std::move(path)), folders_(std::move(folders)) {
        traits_.name = "PST-Import";
        traits_.batch_size = COMMIT_EVERY;
        traits_.progress_per_message = true;
        traits_.started = jobs::Phase::pst_scanned;
        traits_.importing = jobs::Phase::pst_importing;
    }

    const imports::Traits& traits() const override { return traits_; }
    std::int64_t account_id() const override { return source_.id; }
    int folder_count() const override { return static_cast<int>(folders_.size()); }

    jobs::Work started() const override {
        jobs::Work work;
        work.source_type = std::string(source_type::name_of(source_type::Kind::pst));
        work.source_label = source_.display_name;
        work.source_path = path_;
        work.account_id = source_.id;
        work.account_label = source_.display_name;
        work.folder_count = folder_count();
        return work;
    }

    bool open_folder(int index, ImportStats&, const imports::Report&) override {
        // The driver's index is zero-based; the folder number shown is index + 1, and the message
        // counter restarts at 0 for each folder.
        folder_ = &folders_[static_cast<size_t>(index)];
        current_ = started();
        current_.folder = folder_->path;
        current_.folder_index = index + 1;
        current_.folder_total = folder_->message_count;
        next_ = 0;
        // The walk lists only folders with at least one message, so this is true for each folder
        // it produced.
        return folder_->message_count > 0;
    }

    std::optional<std::uint64_t> plan_next() override {
        // nullopt once every message of the open folder has been handed out.
        if (next_ >= folder_->message_count) return std::nullopt;
        return 0;
    }

    imports::Batch read_next() override {
        imports::Batch batch;
        // For example, a folder of 60 messages goes out in three batches whose done counts are 25,
        // 50 and 60.
        const int end = std::min(folder_->message_count, next_ + traits_.batch_size);
        for (; next_ < end; ++next_) batch.items.push_back(read(next_));
        batch.done = next_;
        return batch;
    }

    jobs::Work position(std::int64_t done, std::string_view) const override {
        jobs::Work work = current_;
        work.folder_done = static_cast<int>(done);
        return work;
    }

    bool folder_failed(int, const std::exception&, ImportStats&) override { return false; }

  private:
    // Does not throw for a bad message: a non-mail item is marked skip, and any std::exception
    // from reading, converting or preparing is logged with its one-based number and marked error.
    // The item keeps its folder and done count in every case.
    imports::Item read(int index) const {
        imports::Item item;
        item.folder = folder_->path;
        item.done = index + 1;
        try {
            const pff::Item message = folder_->folder.sub_message(index);
            // The class is checked first, so contacts, appointments and other non-mail items are
            // never converted.
            if (auto other = non_mail_class(message)) {
                LOG.info(MSG_NOT_MAIL, index + 1, folder_->path, *other);
                item.delivery = imports::Delivery::skip;
            } else {
                item.prepared = ingest::prepare_message(_message_to_eml_bytes(message));
            }
        } catch (const std::exception& failure) {
            LOG.warning(MSG_MESSAGE_SKIPPED, index + 1, folder_->path, std::string(failure.what()));
            item.delivery = imports::Delivery::error;
        }
        return item;
    }  // namespace

    const PstSource& source_;
    const std::string path_;
    const std::vector<MessageFolder> folders_;
    imports::Traits traits_;
    const MessageFolder* folder_ = nullptr;  // the open one
    jobs::Work current_;
    int next_ = 0;  // the read-ahead thread's
};                  // namespace

// Opens the file, walks its folders and stores their messages into the source.
ImportStats import_file(const PstSource& source, const std::filesystem::path& path,
                        const ProgressCallback& progress_callback, const Event* cancel_event) {
    // open_file already turns an open failure into a runtime_error. Only a pff::Error from the
    // walk is wrapped here; other exceptions pass unchanged.
    pff::File file = open_file(path);
    std::vector<MessageFolder> folders;
    try {
        folders = _iter_message_folders(file.root_folder(), {});
    } catch (const pff::Error&) {
        std::throw_with_nested(
            std::runtime_error(format_message(MSG_CANNOT_WALK, path.filename().string())));
    }
    // The reference kept by PstFolders points at import_pst_file's local source, which lives for
    // the whole run.
    PstFolders folders_source(source, path.string(), std::move(folders));
    return imports::run(folders_source, progress_callback, cancel_event);
}

}  // namespace

bool _is_mail_class(std::optional<std::string_view> message_class) {
    // An absent or blank class counts as mail.
    if (!message_class || text::strip(*message_class).empty()) return true;
    const std::string lower = str::lower_ascii(text::strip(*message_class));
    return std::any_of(MAIL_CLASSES.begin(), MAIL_CLASSES.end(), [&](std::string_view mail) {
        // A prefix counts only at a dot boundary: "IPM.Note.SMIME" and "REPORT.IPM.Note.NDR"
        // match, but "ipm.notes" matches nothing.
        return lower == mail || (lower.starts_with(mail) && lower[mail.size()] == '.');
    });
}

std::optional<std::string> _message_class(const pff::Item& item) {
    try {
        auto props = item.properties();
        if (!props) return std::nullopt;
        return props->text(pff::tag::MESSAGE_CLASS);
    } catch (const pff::Error&) {
        return std::nullopt;
    }
}

bool _is_outlook_data_file(const std::filesystem::path& path) {
    // Only the last extension counts: "Archiv.PST" is accepted and "mail.pst.bak" is refused.
    auto extension = str::lower_ascii(path.extension().string());
    return extension == ".pst" || extension == ".ost";
}

std::string _safe_folder_name(const pff::Item& folder) {
    try {
        std::string name(text::strip(folder.folder_name().value_or("")));
        // An empty result means the folder adds no name to the paths below it. This happens for
        // the English top folder and for an unreadable name.
        if (str::lower_ascii(name) == TOP_OF_PERSONAL_FOLDERS) return {};
        return name;
    } catch (const pff::Error&) {
        return {};
    }
}

std::vector<MessageFolder> _iter_message_folders(pff::Item folder,
                                                 const std::vector<std::string>& ancestors) {
    struct Pending {
        pff::Item folder;
        std::vector<std::string> ancestors;
    };
    // An explicit stack keeps deep trees off the call stack; sub-folders are pushed in reverse
    // so that they come out in store order.
    std::vector<Pending> stack;
    // Each stack entry carries its own copy of the ancestor names, so a folder's name never leaks
    // into its siblings' paths.
    stack.push_back({std::move(folder), ancestors});
    std::vector<MessageFolder> found;
    while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        std::vector<std::string> names = std::move(current.ancestors);
        if (auto name = _safe_folder_name(current.folder); !name.empty()) {
            names.push_back(std::move(name));
        }
        int messages = current.folder.sub_message_count();
        // Pushing from the last index down leaves sub-folder 0 on top. With children A, B and C,
        // the order pushed is C, B, A, so A and all of A's sub-folders come out before B. A folder
        // is listed before any of its sub-folders.
        for (int i = current.folder.sub_folder_count() - 1; i >= 0; --i) {
            stack.push_back({current.folder.sub_folder(i), names});
        }
        // A folder without messages is not listed, but its sub-folders are still walked.
        if (messages > 0) found.push_back({std::move(current.folder), join_path(names), messages});
    }
    return found;
}

PstSource _ensure_pst_account(sql::Connection& db, const std::filesystem::path& path) {
    // The file's stem becomes the source's display name; an empty stem falls back to the whole
    // file name.
    std::string display_name = path.stem().string();
    if (display_name.empty()) display_name = path.filename().string();
    return ingest::ensure_file_source(db, path, source_type::name_of(source_type::Kind::pst),
                                      std::move(display_name));
}

ImportStats import_pst_file(std::string_view pst_path, const ProgressCallback& progress_callback,
                            const Event* cancel_event) {
    // A leading "~" is resolved against the home directory before any check.
    const std::filesystem::path path = fs::expand_user(pst_path, fs::home_dir());
    std::error_code error;
    // The error_code overload makes an inaccessible location count as missing instead of throwing.
    // The extension is checked only on a path that exists.
    if (!std::filesystem::exists(path, error)) throw std::runtime_error(MSG_FILE_NOT_FOUND);
    if (!_is_outlook_data_file(path)) throw std::runtime_error(MSG_NOT_A_PST);

    PstSource source;
    {
        sql::Connection db = database::get_db();
        sql::Transaction transaction(db);
        source = _ensure_pst_account(db, path);
        transaction.commit();
    }
    // The lambda captures source, path and the callbacks by reference; all of them stay alive for
    // this call.
    return ingest::import_into_file_source(
        source, [&] { return import_file(source, path, progress_callback, cancel_event); });
}

}  // namespace bh::pst_import
