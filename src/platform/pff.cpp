/*
 * Wraps libpff's C handle API in objects that own their handles, and turns its status codes into
 * values, nullopt or exceptions. Every libpff call goes through call_optional or call_required,
 * which give the call an ErrorSlot's out-pointer and map 1 to success, 0 to absence and -1 to an
 * Error whose text joins `what` with libpff's backtrace lines. File::open yields the root folder
 * Item. Items (folders, messages, attachments, recipient tables) yield child Items and RecordSets.
 * A RecordSet finds an entry by MAPI tag, checks its value type and reads it as text, raw bytes,
 * an integer or a Unix time. Strings, names and bodies are read in two calls: first the size, then
 * a buffer of exactly that size is filled.
 */
#include "platform/pff.hpp"

#include <libpff.h>

#include <array>
#include <cstdio>
#include <limits>
#include <vector>

namespace bh::pff {

namespace {

// MAPI value types of record entries.
constexpr std::uint32_t VALUE_INT16 = 0x0002;
// Only these value types are interpreted; integer(), unix_time() and entry_text() answer nullopt
// for an entry of any other type instead of throwing.
constexpr std::uint32_t VALUE_INT32 = 0x0003;
constexpr std::uint32_t VALUE_BOOLEAN = 0x000b;
constexpr std::uint32_t VALUE_INT64 = 0x0014;
constexpr std::uint32_t VALUE_STRING8 = 0x001e;
constexpr std::uint32_t VALUE_UNICODE = 0x001f;
constexpr std::uint32_t VALUE_FILETIME = 0x0040;

// Seconds between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr std::int64_t FILETIME_EPOCH_OFFSET = 11644473600;

// Owns the error a libpff call reports and turns it into an exception.
class ErrorSlot {
  public:
    ErrorSlot() = default;
    // Not copyable, so the libpff error it holds is freed by exactly one destructor.
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    // Runs after raise() too, because the slot is a local that is destroyed during unwinding; the
    // message text has already been copied into the exception by then.
    ~ErrorSlot() {
        if (error_) libpff_error_free(&error_);
    }
    // libpff allocates an error object at this address only when a call fails, so a slot that saw
    // only success frees nothing.
    libpff_error_t** out() { return &error_; }

    [[noreturn]] void raise(const char* what) {
        std::string text = what;
        if (error_) {
            // Zero-filled so the string_view built over data() ends at the first NUL the sprint
            // call leaves.
            std::array<char, 4096> buffer{};
            // The backtrace names the cause ("mismatch in file header checksum"), the last
            // message only the failed call.
            if (libpff_error_backtrace_sprint(error_, buffer.data(), buffer.size()) > 0) {
                std::string_view trace(buffer.data());
                // The first line is joined with ": " and later ones with "; ". For example, `what`
                // "X" and a trace "a\r\nb" give "X: a; b"; the empty piece between '\r' and '\n'
                // is skipped.
                const char* separator = ": ";
                while (!trace.empty()) {
                    auto end = trace.find_first_of("\r\n");
                    auto line = trace.substr(0, end);
                    if (!line.empty()) {
                        text.append(separator).append(line);
                        separator = "; ";
                    }
                    if (end == std::string_view::npos) break;
                    // Drops the line and its one line-break character; a following '\n' becomes an
                    // empty line that the check above ignores.
                    trace.remove_prefix(end + 1);
                }
            }
        }
        throw Error(text);
    }

  private:
    libpff_error_t* error_ = nullptr;
};

// Runs a libpff call that answers 1 (ok), 0 (absent) or -1 (error); true when ok.
template <class Call>
bool call_optional(const char* what, Call&& call) {
    // A fresh slot per call, so an error from an earlier call never leaks into this one's message.
    ErrorSlot error;
    int result = call(error.out());
    if (result == -1) error.raise(what);
    return result == 1;
}

// Runs a libpff call that must succeed.
template <class Call>
void call_required(const char* what, Call&& call) {
    // A result of 0 here means a required value was absent; a new empty slot is raised, so the
    // text is `what` alone with no backtrace.
    if (!call_optional(what, std::forward<Call>(call))) {
        ErrorSlot none;
        none.raise(what);
    }
}

// A string of `size` bytes that ends in NUL, without the NUL.
std::string without_terminator(std::vector<std::uint8_t> buffer) {
    // Takes the buffer by value so callers can move it in. Every trailing NUL is removed, not only
    // the terminator: a reported size of 6 for "hello" plus NUL gives 5 characters.
    std::string text(buffer.begin(), buffer.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

struct EntryFree {
    // Passes no error slot, so a failure to free is ignored; this keeps the deleter noexcept.
    void operator()(libpff_record_entry_t* entry) const noexcept {
        libpff_record_entry_free(&entry, nullptr);
    }
};
using Entry = std::unique_ptr<libpff_record_entry_t, EntryFree>;

Entry entry_by_type(libpff_record_set_t* set, std::uint32_t tag) {
    libpff_record_entry_t* entry = nullptr;
    // The match-any flag finds the tag whatever its stored value type, so each caller checks
    // value_type() itself. An absent tag returns nullptr rather than throwing.
    bool found = call_optional("Eigenschaft nicht lesbar", [&](libpff_error_t** error) {
        return libpff_record_set_get_entry_by_type(
            set, tag, 0, &entry, LIBPFF_ENTRY_VALUE_FLAG_MATCH_ANY_VALUE_TYPE, error);
    });
    if (!found) return nullptr;
    return Entry(entry);
}

std::uint32_t value_type(libpff_record_entry_t* entry) {
    std::uint32_t type = 0;
    call_required("Typ der Eigenschaft nicht lesbar", [&](libpff_error_t** error) {
        return libpff_record_entry_get_value_type(entry, &type, error);
    });
    return type;
}

std::optional<std::string> entry_text(libpff_record_entry_t* entry) {
    auto type = value_type(entry);
    // Only 8-bit and Unicode strings are converted; libpff produces UTF-8 from either.
    if (type != VALUE_STRING8 && type != VALUE_UNICODE) return std::nullopt;
    size_t size = 0;
    call_required("Textlänge nicht lesbar", [&](libpff_error_t** error) {
        return libpff_record_entry_get_data_as_utf8_string_size(entry, &size, error);
    });
    // A size of 0 skips the read call, which would otherwise get an empty buffer.
    if (size == 0) return std::string();
    std::vector<std::uint8_t> buffer(size);
    call_required("Text nicht lesbar", [&](libpff_error_t** error) {
        return libpff_record_entry_get_data_as_utf8_string(entry, buffer.data(), buffer.size(),
                                                           error);
    });
    // The reported size includes the NUL terminator, which is stripped here.
    return without_terminator(std::move(buffer));
}

// A body of a message: the size call and the read call of one kind.
template <class SizeCall, class ReadCall>
std::optional<std::string> read_body(const char* what, SizeCall&& size_call, ReadCall&& read_call) {
    size_t size = 0;
    // A size call that answers 0 (no such body or name) gives nullopt; only an error throws.
    if (!call_optional(what, [&](libpff_error_t** error) { return size_call(&size, error); })) {
        return std::nullopt;
    }
    if (size == 0) return std::string();
    std::vector<std::uint8_t> buffer(size);
    call_required(what, [&](libpff_error_t** error) {
        return read_call(buffer.data(), buffer.size(), error);
    });
    return without_terminator(std::move(buffer));
}

}  // namespace

namespace detail {
void FileCloser::operator()(libpff_file_t* file) const noexcept {
    // Closes before freeing; both calls drop their errors so the deleter cannot throw.
    libpff_file_close(file, nullptr);
    libpff_file_free(&file, nullptr);
}
void ItemFree::operator()(libpff_item_t* item) const noexcept {
    libpff_item_free(&item, nullptr);
}
void RecordSetFree::operator()(libpff_record_set_t* record_set) const noexcept {
    libpff_record_set_free(&record_set, nullptr);
}
}  // namespace detail

// --- RecordSet ----------------------------------------------------------------------------------

int RecordSet::entry_count() const {
    int count = 0;
    call_required("Anzahl der Eigenschaften nicht lesbar", [&](libpff_error_t** error) {
        return libpff_record_set_get_number_of_entries(handle_.get(), &count, error);
    });
    return count;
}

std::optional<std::string> RecordSet::text_at(int index) const {
    libpff_record_entry_t* raw = nullptr;
    call_required("Eigenschaft nicht lesbar", [&](libpff_error_t** error) {
        return libpff_record_set_get_entry_by_index(handle_.get(), index, &raw, error);
    });
    // Ownership is taken before entry_text runs, so the entry is freed even when reading it
    // throws.
    Entry entry(raw);
    return entry_text(entry.get());
}

std::optional<std::string> RecordSet::text(std::uint32_t tag) const {
    auto entry = entry_by_type(handle_.get(), tag);
    if (!entry) return std::nullopt;
    return entry_text(entry.get());
}

std::optional<std::string> RecordSet::bytes(std::uint32_t tag) const {
    auto entry = entry_by_type(handle_.get(), tag);
    if (!entry) return std::nullopt;
    size_t size = 0;
    call_required("Datenlänge nicht lesbar", [&](libpff_error_t** error) {
        return libpff_record_entry_get_data_size(entry.get(), &size, error);
    });
    // The string is sized first and libpff writes straight into its storage; no terminator is
    // involved, so nothing is stripped.
    std::string data(size, '\0');
    if (size > 0) {
        call_required("Daten nicht lesbar", [&](libpff_error_t** error) {
            return libpff_record_entry_get_data(
                entry.get(), reinterpret_cast<std::uint8_t*>(data.data()), size, error);
        });
    }
    return data;
}

std::optional<std::int64_t> RecordSet::integer(std::uint32_t tag) const {
    auto entry = entry_by_type(handle_.get(), tag);
    if (!entry) return std::nullopt;
    switch (value_type(entry.get())) {
        case VALUE_BOOLEAN: {
            std::uint8_t value = 0;
            call_required("Wert nicht lesbar", [&](libpff_error_t** error) {
                return libpff_record_entry_get_data_as_boolean(entry.get(), &value, error);
            });
            // The stored byte is returned as it is, not folded to 0 or 1.
            return value;
        }
        case VALUE_INT16: {
            std::uint16_t value = 0;
            call_required("Wert nicht lesbar", [&](libpff_error_t** error) {
                return libpff_record_entry_get_data_as_16bit_integer(entry.get(), &value, error);
            });
            // Cast through the signed type so the value is sign-extended: a stored 0xFFFF gives
            // -1, not 65535.
            return static_cast<std::int16_t>(value);
        }
        case VALUE_INT32: {
            std::uint32_t value = 0;
            call_required("Wert nicht lesbar", [&](libpff_error_t** error) {
                return libpff_record_entry_get_data_as_32bit_integer(entry.get(), &value, error);
            });
            return static_cast<std::int32_t>(value);
        }
        case VALUE_INT64: {
            std::uint64_t value = 0;
            call_required("Wert nicht lesbar", [&](libpff_error_t** error) {
                return libpff_record_entry_get_data_as_64bit_integer(entry.get(), &value, error);
            });
            // The 64-bit pattern is reinterpreted as signed, keeping negative values that were
            // stored as such.
            return static_cast<std::int64_t>(value);
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::int64_t> RecordSet::unix_time(std::uint32_t tag) const {
    auto entry = entry_by_type(handle_.get(), tag);
    if (!entry || value_type(entry.get()) != VALUE_FILETIME) return std::nullopt;
    std::uint64_t filetime = 0;
    call_required("Zeitangabe nicht lesbar", [&](libpff_error_t** error) {
        return libpff_record_entry_get_data_as_filetime(entry.get(), &filetime, error);
    });
    // A FILETIME of 0 counts as unset rather than as the year 1601.
    if (filetime == 0) return std::nullopt;
    // Ticks are 100 ns, so dividing by 10,000,000 gives seconds since 1601 and truncates any
    // fraction. For example, 116444736000000000 gives 11644473600, which minus the offset gives 0
    // (1970-01-01); earlier times give negative results.
    return static_cast<std::int64_t>(filetime / 10000000) - FILETIME_EPOCH_OFFSET;
}

// --- Item ---------------------------------------------------------------------------------------

int Item::record_set_count() const {
    int count = 0;
    call_required("Anzahl der Datensätze nicht lesbar", [&](libpff_error_t** error) {
        return libpff_item_get_number_of_record_sets(handle_.get(), &count, error);
    });
    return count;
}

RecordSet Item::record_set(int index) const {
    libpff_record_set_t* set = nullptr;
    call_required("Datensatz nicht lesbar", [&](libpff_error_t** error) {
        return libpff_item_get_record_set_by_index(handle_.get(), index, &set, error);
    });
    return RecordSet(set);
}

std::optional<RecordSet> Item::properties() const {
    // A set count of 0 is reported as nullopt; any count of 1 or more makes set 0 the item's own
    // properties.
    if (record_set_count() < 1) return std::nullopt;
    return record_set(0);
}

std::optional<std::string> Item::folder_name() const {
    return read_body(
        "Ordnername nicht lesbar",
        [&](size_t* size, libpff_error_t** error) {
            return libpff_folder_get_utf8_name_size(handle_.get(), size, error);
        },
        [&](std::uint8_t* data, size_t size, libpff_error_t** error) {
            return libpff_folder_get_utf8_name(handle_.get(), data, size, error);
        });
}

int Item::sub_folder_count() const {
    int count = 0;
    // Uses call_optional, so a libpff answer of 0 leaves the count at 0 instead of throwing; only
    // a -1 result throws.
    call_optional("Anzahl der Unterordner nicht lesbar", [&](libpff_error_t** error) {
        return libpff_folder_get_number_of_sub_folders(handle_.get(), &count, error);
    });
    return count;
}

Item Item::sub_folder(int index) const {
    libpff_item_t* item = nullptr;
    call_required("Unterordner nicht lesbar", [&](libpff_error_t** error) {
        return libpff_folder_get_sub_folder(handle_.get(), index, &item, error);
    });
    return Item(item);
}

int Item::sub_message_count() const {
    int count = 0;
    // Same as the folder count: a folder with no message list reports 0.
    call_optional("Anzahl der Nachrichten nicht lesbar", [&](libpff_error_t** error) {
        return libpff_folder_get_number_of_sub_messages(handle_.get(), &count, error);
    });
    return count;
}

Item Item::sub_message(int index) const {
    libpff_item_t* item = nullptr;
    call_required("Nachricht nicht lesbar", [&](libpff_error_t** error) {
        return libpff_folder_get_sub_message(handle_.get(), index, &item, error);
    });
    return Item(item);
}

std::optional<std::string> Item::plain_text_body() const {
    return read_body(
        "Textinhalt nicht lesbar",
        [&](size_t* size, libpff_error_t** error) {
            return libpff_message_get_plain_text_body_size(handle_.get(), size, error);
        },
        [&](std::uint8_t* data, size_t size, libpff_error_t** error) {
            return libpff_message_get_plain_text_body(handle_.get(), data, size, error);
        });
}

std::optional<std::string> Item::html_body() const {
    return read_body(
        "HTML-Inhalt nicht lesbar",
        [&](size_t* size, libpff_error_t** error) {
            return libpff_message_get_html_body_size(handle_.get(), size, error);
        },
        [&](std::uint8_t* data, size_t size, libpff_error_t** error) {
            return libpff_message_get_html_body(handle_.get(), data, size, error);
        });
}

std::optional<std::string> Item::rtf_body() const {
    return read_body(
        "RTF-Inhalt nicht lesbar",
        [&](size_t* size, libpff_error_t** error) {
            return libpff_message_get_rtf_body_size(handle_.get(), size, error);
        },
        [&](std::uint8_t* data, size_t size, libpff_error_t** error) {
            return libpff_message_get_rtf_body(handle_.get(), data, size, error);
        });
}

int Item::attachment_count() const {
    int count = 0;
    // A message without an attachment list reports 0 attachments.
    call_optional("Anzahl der Anhänge nicht lesbar", [&](libpff_error_t** error) {
        return libpff_message_get_number_of_attachments(handle_.get(), &count, error);
    });
    return count;
}

Item Item::attachment(int index) const {
    libpff_item_t* item = nullptr;
    call_required("Anhang nicht lesbar", [&](libpff_error_t** error) {
        return libpff_message_get_attachment(handle_.get(), index, &item, error);
    });
    return Item(item);
}

std::optional<Item> Item::recipients() const {
    libpff_item_t* item = nullptr;
    // A message without a recipient table gives nullopt instead of an Error.
    if (!call_optional("Empfänger nicht lesbar", [&](libpff_error_t** error) {
            return libpff_message_get_recipients(handle_.get(), &item, error);
        })) {
        return std::nullopt;
    }
    return Item(item);
}

AttachmentKind Item::attachment_kind() const {
    int type = 0;
    call_required("Art des Anhangs nicht lesbar", [&](libpff_error_t** error) {
        return libpff_attachment_get_type(handle_.get(), &type, error);
    });
    // Any type value not listed here, including future libpff types, maps to undefined.
    switch (type) {
        case LIBPFF_ATTACHMENT_TYPE_DATA:
            return AttachmentKind::data;
        case LIBPFF_ATTACHMENT_TYPE_ITEM:
            return AttachmentKind::item;
        case LIBPFF_ATTACHMENT_TYPE_REFERENCE:
            return AttachmentKind::reference;
        default:
            return AttachmentKind::undefined;
    }
}

std::uint64_t Item::data_size() const {
    size64_t size = 0;
    // An attachment that has no data reports 0, the same as empty data.
    if (!call_optional("Größe des Anhangs nicht lesbar", [&](libpff_error_t** error) {
            return libpff_attachment_get_data_size(handle_.get(), &size, error);
        })) {
        return 0;
    }
    return size;
}

std::string Item::read_data(std::uint64_t size) const {
    // Each read call returns an ssize_t, so a larger request could not be reported back; it is
    // refused before anything is allocated.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<ssize_t>::max())) {
        throw Error("Anhang zu groß");
    }
    {
        ErrorSlot error;
        // Seeks to the start in its own scope, so every call reads from offset 0 whatever an
        // earlier read left behind, and this slot is freed before the loop begins.
        if (libpff_attachment_data_seek_offset(handle_.get(), 0, SEEK_SET, error.out()) < 0) {
            error.raise("Anhang nicht lesbar");
        }
    }
    std::string data(size, '\0');
    size_t done = 0;
    while (done < size) {
        // A new slot each round, since every read call may set its own error.
        ErrorSlot error;
        ssize_t count = libpff_attachment_data_read_buffer(
            handle_.get(), reinterpret_cast<std::uint8_t*>(data.data() + done), size - done,
            error.out());
        if (count < 0) error.raise("Anhang nicht lesbar");
        // A read that makes no progress before `size` bytes are in means the data is shorter than
        // requested; throwing here keeps the loop from spinning forever.
        if (count == 0) throw Error("Anhang kürzer als angegeben");
        done += static_cast<size_t>(count);
    }
    return data;
}

Item Item::attached_item() const {
    libpff_item_t* item = nullptr;
    call_required("Angehängte Nachricht nicht lesbar", [&](libpff_error_t** error) {
        return libpff_attachment_get_item(handle_.get(), &item, error);
    });
    return Item(item);
}

// --- File ---------------------------------------------------------------------------------------

File File::open(const std::filesystem::path& path) {
    libpff_file_t* raw = nullptr;
    // Creates an unopened handle; ownership is taken on the next lines.
    call_required("libpff nicht bereit",
                  [&](libpff_error_t** error) { return libpff_file_initialize(&raw, error); });
    // Frees without closing, because the handle has not been opened yet. If libpff_file_open
    // throws, this deleter runs during unwinding.
    struct Free {
        void operator()(libpff_file_t* file) const noexcept { libpff_file_free(&file, nullptr); }
    };
    std::unique_ptr<libpff_file_t, Free> unopened(raw);
    call_required("Datei nicht lesbar", [&](libpff_error_t** error) {
        return libpff_file_open(unopened.get(), path.c_str(), LIBPFF_OPEN_READ, error);
    });
    // Only after a successful open is the handle given to File, whose FileCloser both closes and
    // frees it.
    return File(unopened.release());
}

bool File::is_ansi() const {
    std::uint8_t type = 0;
    call_required("Dateityp nicht lesbar", [&](libpff_error_t** error) {
        return libpff_file_get_type(handle_.get(), &type, error);
    });
    // Any other file type counts as not ANSI, so set_ascii_codepage matters only when this is
    // true.
    return type == LIBPFF_FILE_TYPE_32BIT;
}

void File::set_ascii_codepage(int codepage) {
    call_required("Codepage nicht einstellbar", [&](libpff_error_t** error) {
        return libpff_file_set_ascii_codepage(handle_.get(), codepage, error);
    });
}

Item File::root_folder() const {
    libpff_item_t* item = nullptr;
    call_required("Stammordner nicht lesbar", [&](libpff_error_t** error) {
        return libpff_file_get_root_folder(handle_.get(), &item, error);
    });
    return Item(item);
}

bool is_supported_codepage(int codepage) {
    // LIBPFF_CODEPAGE_ASCII plus the listed Windows code pages are accepted; any other number
    // gives false, so a caller can check before set_ascii_codepage would throw.
    switch (codepage) {
        case LIBPFF_CODEPAGE_ASCII:
        case 874:
        case 932:
        case 936:
        case 949:
        case 950:
        case 1250:
        case 1251:
        case 1252:
        case 1253:
        case 1254:
        case 1255:
        case 1256:
        case 1257:
        case 1258:
            return true;
        default:
            return false;
    }
}

}  // namespace bh::pff
