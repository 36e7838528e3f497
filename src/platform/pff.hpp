// Reading Outlook data files (PST, OST) with libpff: files, folders, messages, attachments,
// recipients and their properties, each handle owned by one object. Property values are read
// through record sets and record entries. A libpff call that fails throws pff::Error with
// libpff's own description; a property or part that is simply not there gives nullopt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

typedef intptr_t libpff_file_t;
typedef intptr_t libpff_item_t;
typedef intptr_t libpff_record_set_t;

namespace bh::pff {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// MAPI property tags (the entry types of record entries) that the readers here need.
namespace tag {
inline constexpr std::uint32_t MESSAGE_CLASS = 0x001a;
inline constexpr std::uint32_t SUBJECT = 0x0037;
inline constexpr std::uint32_t CLIENT_SUBMIT_TIME = 0x0039;
inline constexpr std::uint32_t TRANSPORT_HEADERS = 0x007d;
inline constexpr std::uint32_t RECIPIENT_TYPE = 0x0c15;
inline constexpr std::uint32_t SENDER_NAME = 0x0c1a;
inline constexpr std::uint32_t SENDER_ADDRESS_TYPE = 0x0c1e;
inline constexpr std::uint32_t SENDER_EMAIL_ADDRESS = 0x0c1f;
inline constexpr std::uint32_t DELIVERY_TIME = 0x0e06;
inline constexpr std::uint32_t CREATION_TIME = 0x3007;
inline constexpr std::uint32_t INTERNET_MESSAGE_ID = 0x1035;
inline constexpr std::uint32_t INTERNET_REFERENCES = 0x1039;
inline constexpr std::uint32_t IN_REPLY_TO = 0x1042;
inline constexpr std::uint32_t DISPLAY_NAME = 0x3001;
inline constexpr std::uint32_t ADDRESS_TYPE = 0x3002;
inline constexpr std::uint32_t EMAIL_ADDRESS = 0x3003;
inline constexpr std::uint32_t ATTACH_FILENAME_SHORT = 0x3704;
inline constexpr std::uint32_t ATTACH_FILENAME_LONG = 0x3707;
inline constexpr std::uint32_t ATTACH_CONTENT_ID = 0x3712;
inline constexpr std::uint32_t SMTP_ADDRESS = 0x39fe;
inline constexpr std::uint32_t INTERNET_CODEPAGE = 0x3fde;
inline constexpr std::uint32_t MESSAGE_LOCALE_ID = 0x3ff1;
inline constexpr std::uint32_t MESSAGE_CODEPAGE = 0x3ffd;
inline constexpr std::uint32_t SENDER_SMTP_ADDRESS = 0x5d01;
}  // namespace tag

// How an attachment holds its content.
enum class AttachmentKind { data, item, reference, undefined };

namespace detail {
struct FileCloser {
    void operator()(libpff_file_t* file) const noexcept;
};
struct ItemFree {
    void operator()(libpff_item_t* item) const noexcept;
};
struct RecordSetFree {
    void operator()(libpff_record_set_t* record_set) const noexcept;
};
}  // namespace detail

// One set of property values of an item: a message's own properties, one recipient's, one
// attachment's. It must not outlive the item it was read from.
class RecordSet {
  public:
    int entry_count() const;
    // The value of the entry at `index` as text; nullopt when the value is not text.
    std::optional<std::string> text_at(int index) const;
    // The property `tag` as UTF-8 text (8-bit strings through the file's code page); nullopt
    // when absent or not text.
    std::optional<std::string> text(std::uint32_t tag) const;
    // The property's raw value bytes (binary and string properties alike).
    std::optional<std::string> bytes(std::uint32_t tag) const;
    // A 16-, 32- or 64-bit integer property.
    std::optional<std::int64_t> integer(std::uint32_t tag) const;
    // A FILETIME property as seconds since 1970-01-01 UTC.
    std::optional<std::int64_t> unix_time(std::uint32_t tag) const;

  private:
    friend class Item;
    explicit RecordSet(libpff_record_set_t* handle) : handle_(handle) {}
    std::unique_ptr<libpff_record_set_t, detail::RecordSetFree> handle_;
};

// A folder, message, attachment or recipient table. Each method suits the kinds of item its
// comment names; libpff refuses the others with an Error. Must not outlive its File.
class Item {
  public:
    int record_set_count() const;
    RecordSet record_set(int index) const;
    // Record set 0: the item's own properties. Absent for an item without any.
    std::optional<RecordSet> properties() const;

    // Folders.
    std::optional<std::string> folder_name() const;
    int sub_folder_count() const;
    Item sub_folder(int index) const;
    int sub_message_count() const;
    Item sub_message(int index) const;

    // Messages. The bodies are the stored bytes: plain text as UTF-8, HTML in the message's
    // own code page, RTF decompressed.
    std::optional<std::string> plain_text_body() const;
    std::optional<std::string> html_body() const;
    std::optional<std::string> rtf_body() const;
    int attachment_count() const;
    Item attachment(int index) const;
    // The recipient table: one record set per recipient.
    std::optional<Item> recipients() const;

    // Attachments.
    AttachmentKind attachment_kind() const;
    std::uint64_t data_size() const;
    // Reads exactly `size` bytes of the attachment's data from its start.
    std::string read_data(std::uint64_t size) const;
    // The message an attachment of kind `item` holds.
    Item attached_item() const;

  private:
    friend class File;
    explicit Item(libpff_item_t* handle) : handle_(handle) {}
    std::unique_ptr<libpff_item_t, detail::ItemFree> handle_;
};

class File {
  public:
    // Opens the file for reading; throws Error when libpff cannot open it.
    static File open(const std::filesystem::path& path);

    // Outlook 97-2002 (32-bit) files keep 8-bit strings in a Windows code page.
    bool is_ansi() const;
    // The Windows code page (1252, 932, …) of the file's 8-bit strings; 20127 for ASCII.
    void set_ascii_codepage(int codepage);
    Item root_folder() const;

  private:
    explicit File(libpff_file_t* handle) : handle_(handle) {}
    std::unique_ptr<libpff_file_t, detail::FileCloser> handle_;
};

// Whether libpff accepts `codepage` for 8-bit strings.
bool is_supported_codepage(int codepage);

}  // namespace bh::pff
