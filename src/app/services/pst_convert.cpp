// One PST message as RFC 822 bytes: header fields, bodies and attachments, read defensively.
#include <memory>
#include <stdexcept>

#include "app/services/pst_import.hpp"
#include "platform/charset.hpp"
#include "platform/log.hpp"
#include "platform/media_types.hpp"
#include "platform/mime_build.hpp"
#include "platform/rtf.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::pst_import {

// Count of warnings logged so far per field name, kept for the whole process because nothing here
// clears it; the transparent std::less<> lets _log_field_warning look a field up by string_view
// without building a string.
std::map<std::string, int, std::less<>> _FIELD_WARNING_COUNTS;

namespace {

constexpr log::Logger LOG("pst_import");

// Log templates: the first %s takes the field name (or the attachment index), the second the
// exception text.
constexpr const char* MSG_FIELD_TEXT = "PST-Feld %s konnte nicht gelesen werden: %s";
constexpr const char* MSG_FIELD_NUMBER = "PST-Feld %s konnte nicht als Zahl gelesen werden: %s";
constexpr const char* MSG_FIELD_SUPPRESSED =
    "Weitere Warnungen für PST-Feld %s werden unterdrückt.";
constexpr const char* MSG_ATTACHMENT_UNREADABLE = "PST-Anhang %s konnte nicht gelesen werden: %s";
constexpr const char* MSG_TOO_DEEP = "zu tief verschachtelte angehängte Nachricht";

// Per field, the first three failures are logged in full, the fourth logs one suppression notice,
// and later ones log nothing.
constexpr int FIELD_WARNINGS_SHOWN = 3;
// The plain text made from HTML by _html_fallback_text is cut to this many characters.
constexpr size_t HTML_FALLBACK_CHARS = 10000;
// Upper bound for attachment file names; filename_from_text keeps four characters of it free for a
// ".eml" suffix.
constexpr size_t MAX_FILENAME_CHARS = 255;
// Attached messages inside attached messages: deeper nesting is left out.
constexpr int MAX_NESTING = 16;

// --- Text helpers -------------------------------------------------------------------------------

// UTF-16LE decoded strictly: nullopt for an odd length or a lone surrogate.
std::optional<std::string> strict_utf16le(std::string_view bytes) {
    // Each UTF-16 code unit takes two bytes, so an odd byte count cannot be decoded.
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](size_t i) {
        // Little-endian: the first byte is the low byte, so the bytes 0x41 0x00 give U+0041.
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate must be followed by a low one; a high surrogate in the last unit
            // fails.
            if (i + 2 >= bytes.size()) return std::nullopt;
            char16_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Joins the pair into one code point, e.g. D83D DE00 → 0x10000 + (0x3D << 10) + 0x200
            // = U+1F600.
            str::append_utf8(
                out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
            // Skips the low surrogate as well; the loop step then moves past it.
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // A low surrogate with no high one before it makes the whole text invalid.
            return std::nullopt;
        } else {
            str::append_utf8(out, u);
        }
    }
    return out;
}

// The charset name of a Windows code page identifier, when the converters know it.
std::optional<std::string> codepage_charset(int codepage) {
    std::string name;
    // read_field leaves the code page at 0 when the message stores none, so 0 means "no charset".
    if (codepage <= 0) return std::nullopt;
    if (codepage == 65001)
        name = "UTF-8";
    else if (codepage == 1200)
        name = "UTF-16LE";
    else if (codepage == 20127)
        name = "US-ASCII";
    else if (codepage >= 28591 && codepage <= 28606)
        name = "ISO-8859-" + std::to_string(codepage - 28590);
    else if (codepage >= 50220 && codepage <= 50222)
        name = "ISO-2022-JP";
    else if (codepage == 51932)
        name = "EUC-JP";
    else if (codepage == 51949)
        name = "EUC-KR";
    else if (codepage == 54936)
        name = "GB18030";
    else if (codepage == 20866)
        name = "KOI8-R";
    else if (codepage == 21866)
        name = "KOI8-U";
    else
        name = "windows-" + std::to_string(codepage);
    // Only a name the converters accept is returned; otherwise the "cp" spelling is tried, and if
    // neither is known the caller falls back to other decodings.
    if (charset::is_known(name)) return name;
    name = "cp" + std::to_string(codepage);
    if (charset::is_known(name)) return name;
    return std::nullopt;
}

// MAPI subjects may begin with U+0001 and one character that gives the length of a prefix
// such as "RE: "; neither is part of the subject.
std::string without_subject_marker(std::string subject) {
    if (!subject.empty() && subject.front() == '\x01') {
        size_t skip = 1;
        if (subject.size() > 1)
            skip += text::slice(std::string_view(subject).substr(1), 0, 1).size();
        subject.erase(0, skip);
    }
    return subject;
}

std::string trimmed(std::string_view text) {
    return std::string(text::strip(text));
}

// --- Reading properties defensively -------------------------------------------------------------

std::optional<std::string> property_text(const pff::Item& message, std::uint32_t tag) {
    // A message without a property set reads as absent, not as an error.
    auto props = message.properties();
    if (!props) return std::nullopt;
    return props->text(tag);
}

// Maps a field name to its reader. `codepage` is an out parameter that only the html_body branch
// sets.
std::optional<std::string> read_field(const pff::Item& message, std::string_view field,
                                      int& codepage) {
    if (field == "transport_headers") return property_text(message, pff::tag::TRANSPORT_HEADERS);
    if (field == "subject") {
        auto subject = property_text(message, pff::tag::SUBJECT);
        // The MAPI prefix marker is removed here, so every caller gets the subject without it.
        if (subject) return without_subject_marker(std::move(*subject));
        return subject;
    }
    if (field == "sender_name") return property_text(message, pff::tag::SENDER_NAME);
    if (field == "plain_text_body") return message.plain_text_body();
    if (field == "html_body") {
        // The HTML is stored as bytes in the message's Internet code page.
        if (auto props = message.properties()) {
            // A missing code page property gives 0, which sends _coerce_text on to its UTF-16LE
            // and ISO-8859-1 fallbacks.
            codepage = static_cast<int>(props->integer(pff::tag::INTERNET_CODEPAGE).value_or(0));
        }
        return message.html_body();
    }
    // An unknown name is a programming error; _safe_message_text rethrows this exception instead
    // of logging it.
    throw std::invalid_argument("unbekanntes PST-Feld " + std::string(field));
}

// A property read for the rebuilt headers: empty when absent or unreadable (reported).
std::string safe_property_text(const pff::Item& message, std::string_view field,
                               std::uint32_t tag) {
    // Absent and failing reads both give an empty string, but only a failure is logged
    // (rate-limited per field).
    try {
        return trimmed(property_text(message, tag).value_or(""));
    } catch (const std::exception& failure) {
        _log_field_warning(field, MSG_FIELD_TEXT, failure.what());
        return {};
    }
}

std::optional<std::int64_t> safe_property_time(const pff::Item& message, std::string_view field,
                                               std::uint32_t tag) {
    try {
        // No property set gives nullopt without a warning; only a thrown read counts as a failure.
        auto props = message.properties();
        if (!props) return std::nullopt;
        return props->unix_time(tag);
    } catch (const std::exception& failure) {
        _log_field_warning(field, MSG_FIELD_NUMBER, failure.what());
        return std::nullopt;
    }
}

// An address the rest of the world can write to: the SMTP address, or the stored address
// when its type is SMTP or it looks like one.
std::string smtp_address(const pff::RecordSet& set, std::uint32_t smtp_tag,
                         std::uint32_t address_tag, std::uint32_t type_tag) {
    // The SMTP property is preferred when it holds something besides whitespace.
    if (auto smtp = set.text(smtp_tag); smtp && !trimmed(*smtp).empty()) return trimmed(*smtp);
    auto address = trimmed(set.text(address_tag).value_or(""));
    auto type = str::lower_ascii(trimmed(set.text(type_tag).value_or("")));
    // The address type is compared case-insensitively. An address without a type is accepted only
    // if it contains '@'. An "EX" type with a directory path gives an empty result, which makes
    // callers leave the recipient out or write From without an address.
    if (type == "smtp" || (type.empty() && address.find('@') != std::string::npos)) return address;
    return {};
}

// --- The header block ---------------------------------------------------------------------------

// --- MIME parts ---------------------------------------------------------------------------------

bool is_plausible_filename(std::string_view name) {
    // Accepts names like "BLUEHI~1.JPG". It rejects ".hidden" (leading dot), "README" (no dot) and
    // anything holding a line break, tab or path separator.
    return !name.empty() && name.front() != '.' && text::length(name) <= MAX_FILENAME_CHARS &&
           name.find('.') != std::string_view::npos &&
           name.find_first_of("\n\r\t/\\") == std::string_view::npos;
}

// A file name made of free text (a subject): path and control characters become spaces.
std::string filename_from_text(std::string_view text) {
    std::string name;
    for (char c : text) {
        // Only control bytes and slashes are replaced; bytes from 0x80 upward are kept, so UTF-8
        // sequences stay whole.
        bool unsafe = static_cast<unsigned char>(c) < 0x20 || c == '/' || c == '\\';
        name += unsafe ? ' ' : c;
    }
    // Collapses runs of whitespace, including the spaces made above, and drops leading and
    // trailing ones.
    name = _clean_header_value(name);
    // Cut to 251 characters, so the ".eml" added by read_attachment keeps the name within 255.
    return std::string(text::slice(name, 0, MAX_FILENAME_CHARS - 4));
}

// --- The message --------------------------------------------------------------------------------

std::string build_message(const pff::Item& message, int nesting);

// Recipients sorted by the MAPI recipient type into the three address headers.
struct Recipients {
    std::vector<mime::Mailbox> to, cc, bcc;
};

// The recipient table; recipients without an address the mail world can use are left out.
Recipients read_recipients(const pff::Item& message) {
    Recipients result;
    // A failure while reading ends the loop, but the recipients already collected are still
    // returned.
    try {
        auto table = message.recipients();
        if (!table) return result;
        for (int i = 0; i < table->record_set_count(); ++i) {
            auto set = table->record_set(i);
            auto address = smtp_address(set, pff::tag::SMTP_ADDRESS, pff::tag::EMAIL_ADDRESS,
                                        pff::tag::ADDRESS_TYPE);
            if (address.empty()) continue;
            auto name = trimmed(set.text(pff::tag::DISPLAY_NAME).value_or(""));
            // A display name equal to the address is dropped, so the header shows the address
            // alone.
            if (name == address) name.clear();
            std::vector<mime::Mailbox>* list = &result.to;
            // Type 2 goes to Cc and 3 to Bcc; every other value, and a missing one (read as 1),
            // goes to To.
            switch (set.integer(pff::tag::RECIPIENT_TYPE).value_or(1)) {
                case 2:
                    list = &result.cc;
                    break;
                case 3:
                    list = &result.bcc;
                    break;
                default:
                    break;
            }
            list->push_back({name, address});
        }
    } catch (const std::exception& failure) {
        _log_field_warning("recipients", MSG_FIELD_TEXT, failure.what());
    }
    return result;
}

// From without transport headers: the sender's name with the sender's address when the
// message stores one.
void write_sender(mime::HeaderWriter& headers, const pff::Item& message) {
    // The name is read through the code page and UTF-16 fallbacks of _safe_message_text and has
    // its whitespace collapsed.
    std::string name = _clean_header_value(_safe_message_text(message, "sender_name"));
    std::string address;
    try {
        if (auto props = message.properties()) {
            address = smtp_address(*props, pff::tag::SENDER_SMTP_ADDRESS,
                                   pff::tag::SENDER_EMAIL_ADDRESS, pff::tag::SENDER_ADDRESS_TYPE);
        }
    } catch (const std::exception& failure) {
        _log_field_warning("sender_email_address", MSG_FIELD_TEXT, failure.what());
    }
    // Without a usable address, From carries the bare name as unstructured text; with no name
    // either, no From is written.
    if (address.empty()) {
        if (!name.empty()) headers.unstructured("From", name);
        return;
    }
    headers.addresses("From", {{name == address ? "" : name, address}});
}

// The Date field: the transport headers' date in canonical form; the submit, delivery or
// creation time when they have none or an unreadable one; an empty field for an unreadable date
// without either time.
void write_date(mime::HeaderWriter& headers, const pff::Item& message,
                const std::string& header_date) {
    // A transport date counts only if mime::canonical_date can parse it; otherwise the stored
    // times are tried.
    if (!header_date.empty()) {
        if (auto date = _canonical_date(header_date)) return headers.structured("Date", *date);
    }
    // The stored times are tried in order: submit time, then delivery time, then creation time.
    auto time = safe_property_time(message, "client_submit_time", pff::tag::CLIENT_SUBMIT_TIME);
    if (!time) time = safe_property_time(message, "delivery_time", pff::tag::DELIVERY_TIME);
    if (!time) time = safe_property_time(message, "creation_time", pff::tag::CREATION_TIME);
    if (time) {
        if (auto date = mime::date_from_unix_time(*time)) return headers.structured("Date", *date);
    }
    // An unparseable transport date with no stored time leaves an empty Date field. With no
    // transport date at all, no Date is written.
    if (!header_date.empty()) headers.structured("Date", "");
}

std::string header_block(const pff::Item& message) {
    std::string transport = trimmed(_safe_message_text(message, "transport_headers"));
    // The blank line ends the header section, so the parser sees headers with an empty body.
    std::string block_bytes = transport + "\r\n\r\n";
    std::optional<mime::Message> block;
    // Without transport headers `block` stays empty, header() then yields "" for every name, and
    // each field falls back to the stored properties.
    if (!transport.empty()) block = mime::Message::parse(block_bytes);
    auto header = [&](const char* name) { return _clean_header_value(_header_value(block, name)); };

    mime::HeaderWriter headers;
    // Each field is taken from the transport headers first and only then from the MAPI properties.
    std::string subject = header("Subject");
    if (subject.empty()) subject = _clean_header_value(_safe_message_text(message, "subject"));
    if (!subject.empty()) headers.unstructured("Subject", subject);

    if (auto from = header("From"); !from.empty())
        headers.address_text("From", from);
    else
        write_sender(headers, message);

    std::string to = header("To"), cc = header("Cc");
    // If the transport headers name either To or Cc, the recipient table is not read, so its Bcc
    // entries are not written either.
    if (!to.empty() || !cc.empty()) {
        if (!to.empty()) headers.address_text("To", to);
        if (!cc.empty()) headers.address_text("Cc", cc);
    } else {
        Recipients recipients = read_recipients(message);
        if (!recipients.to.empty()) headers.addresses("To", recipients.to);
        if (!recipients.cc.empty()) headers.addresses("Cc", recipients.cc);
        if (!recipients.bcc.empty()) headers.addresses("Bcc", recipients.bcc);
    }

    write_date(headers, message, header("Date"));

    // Message ids: the transport headers', else the ones the message stores.
    const std::pair<const char*, std::uint32_t> ids[] = {
        {"Message-ID", pff::tag::INTERNET_MESSAGE_ID},
        {"In-Reply-To", pff::tag::IN_REPLY_TO},
        {"References", pff::tag::INTERNET_REFERENCES},
    };
    for (const auto& [name, tag] : ids) {
        std::string value = header(name);
        // The header name doubles as the field name in warnings about an unreadable property.
        if (value.empty()) value = _clean_header_value(safe_property_text(message, name, tag));
        if (!value.empty()) headers.structured(name, value);
    }
    return headers.take();
}

// The RTF body's content, for a message that stores neither text nor HTML.
rtf::Content safe_rtf_content(const pff::Item& message) {
    // A message without an RTF body, or one whose RTF body cannot be read, gives empty content.
    try {
        auto document = message.rtf_body();
        if (document) return rtf::read(*document);
    } catch (const std::exception& failure) {
        _log_field_warning("rtf_body", MSG_FIELD_TEXT, failure.what());
    }
    return {};
}

mime::Node body_part(const pff::Item& message) {
    std::string plain = trimmed(_safe_message_text(message, "plain_text_body"));
    std::string html = trimmed(_safe_message_text(message, "html_body"));
    // RTF is read only when both plain text and HTML are empty; the content's html flag decides
    // which of the two gets its text.
    if (plain.empty() && html.empty()) {
        auto content = safe_rtf_content(message);
        (content.html ? html : plain) = trimmed(content.text);
    }
    // HTML alone still gets a plain part, made by turning <br> tags into line breaks.
    if (plain.empty() && !html.empty()) plain = _html_fallback_text(html);
    // The plain part is always built, even when it is empty, so every message has a text body.
    auto text = mime::utf8_text_part("plain", plain);
    if (html.empty()) return text;
    std::vector<mime::Node> alternatives;
    alternatives.push_back(std::move(text));
    alternatives.push_back(mime::utf8_text_part("html", html));
    // With HTML present, the body is multipart/alternative with plain text first and HTML last.
    return mime::multipart("alternative", std::move(alternatives));
}

// The Content-ID by which the message's HTML shows a picture in place ("image001.png@01CC…"),
// without angle brackets; empty when the attachment has none or it cannot be read.
std::string attachment_content_id(const pff::Item& attachment) {
    // Only pff::Error is swallowed here; other exceptions reach the caller.
    try {
        if (auto props = attachment.properties()) {
            const std::string id = trimmed(props->text(pff::tag::ATTACH_CONTENT_ID).value_or(""));
            // mime::bare_id strips the angle brackets stored around the id.
            return std::string(mime::bare_id(id));
        }
    } catch (const pff::Error&) {
    }
    return {};
}

// The attachment at `index` as a MIME part; nullopt when it is left out.
std::optional<mime::Node> read_attachment(const pff::Item& message, int index, int nesting) {
    // Held in an optional so the attachment outlives the try block and can be read below for plain
    // file data.
    std::optional<pff::Item> attachment;
    try {
        attachment.emplace(message.attachment(index));
        if (attachment->attachment_kind() == pff::AttachmentKind::item) {
            // Deeper nesting throws, which the catch below turns into a warning and leaves the
            // attachment out. With the top message at 0, at most 16 levels of enclosed messages
            // are built.
            if (nesting >= MAX_NESTING) throw std::runtime_error(MSG_TOO_DEEP);
            pff::Item enclosed = attachment->attached_item();
            // Recursion: the enclosed message is built exactly like a top-level one, one level
            // deeper.
            std::string bytes = build_message(enclosed, nesting + 1);
            std::string name = filename_from_text(_safe_message_text(enclosed, "subject"));
            // Fallback names count from 1, so the attachment at index 0 becomes
            // "attachment-1.eml".
            if (name.empty()) name = "attachment-" + std::to_string(index + 1);
            return mime::enclosed_message_part(name + ".eml", bytes);
        }
    } catch (const std::exception& failure) {
        // The logged index is zero-based, unlike the fallback names.
        LOG.warning(MSG_ATTACHMENT_UNREADABLE, std::to_string(index), std::string(failure.what()));
        return std::nullopt;
    }
    auto data = _read_attachment_bytes(*attachment);
    // Empty or unreadable data leaves the attachment out without a warning.
    if (!data) return std::nullopt;
    const std::string filename = _guess_attachment_filename(*attachment, index);
    return mime::attachment_part(media_types::type_or_octet_stream(filename), filename, *data,
                                 attachment_content_id(*attachment));
}

std::string build_message(const pff::Item& message, int nesting) {
    std::string headers = header_block(message);
    std::vector<mime::Node> parts;
    parts.push_back(body_part(message));
    // A failed count reads as 0, so the message is built with its body only.
    auto count = _safe_message_int(message, "number_of_attachments");
    for (int index = 0; index < count; ++index) {
        if (auto part = read_attachment(message, index, nesting)) parts.push_back(std::move(*part));
    }
    // A lone body part is used as the whole content without a multipart/mixed wrapper.
    const mime::Node content =
        parts.size() == 1 ? std::move(parts.front()) : mime::multipart("mixed", std::move(parts));
    // The result is the rebuilt header block, then MIME-Version, then the serialised content.
    return headers + "MIME-Version: 1.0\r\n" + mime::serialise(content);
}

}  // namespace

std::optional<std::string> _canonical_date(std::string_view value) {
    return mime::canonical_date(value);
}

// --- Public helpers -----------------------------------------------------------------------------

std::string _message_to_eml_bytes(const pff::Item& message) {
    // Entry point for a top-level message: nesting starts at 0.
    return build_message(message, 0);
}

std::string _header_value(const std::optional<mime::Message>& block, const char* name) {
    if (!block) return {};
    auto value = block->header(name);
    // A missing header and a missing block both give "", which callers treat as "use the stored
    // property".
    return value ? trimmed(*value) : std::string();
}

// Drops leading and trailing whitespace and turns each inner run into one space: "  Re:\r\n\tHallo
// " → "Re: Hallo".
std::string _clean_header_value(std::string_view text) {
    std::string out;
    bool in_space = false;
    for (char c : text) {
        if (str::is_ascii_space(c)) {
            in_space = true;
            continue;
        }
        if (in_space && !out.empty()) out += ' ';
        in_space = false;
        out += c;
    }
    return out;
}

// Only the exact lower-case <br> spellings become line breaks; all other markup is kept as it
// stands. The result is then cut to HTML_FALLBACK_CHARS characters.
std::string _html_fallback_text(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    for (size_t i = 0; i < html.size();) {
        bool replaced = false;
        for (std::string_view tag : {"<br>", "<br/>", "<br />"}) {
            // compare() with a count past the end only compares the remaining characters, so a tag
            // near the end is never misread.
            if (html.compare(i, tag.size(), tag) == 0) {
                out += '\n';
                i += tag.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += html[i++];
    }
    return std::string(text::slice(out, 0, HTML_FALLBACK_CHARS));
}

// Decoding order: valid UTF-8 is kept; then the code page's charset is used; then strict UTF-16LE;
// then ISO-8859-1, which decodes any bytes. Only html_body supplies a code page, so other fields
// skip the second step.
std::string _coerce_text(const std::optional<std::string>& value, int codepage) {
    if (!value) return {};
    if (str::is_valid_utf8(*value)) return *value;
    if (auto charset_name = codepage_charset(codepage))
        return charset::to_utf8(*value, *charset_name);
    if (auto text = strict_utf16le(*value)) return *text;
    return charset::to_utf8(*value, "ISO-8859-1");
}

std::string _safe_message_text(const pff::Item& message, std::string_view field) {
    try {
        int codepage = 0;
        auto value = read_field(message, field, codepage);
        return _coerce_text(value, codepage);
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::exception& failure) {
        _log_field_warning(field, MSG_FIELD_TEXT, failure.what());
        return {};
    }
}

std::int64_t _safe_message_int(const pff::Item& message, std::string_view field) {
    // Only the attachment count is known. Any other name is a programming error and throws like
    // read_field does.
    if (field != "number_of_attachments") {
        throw std::invalid_argument("unbekanntes PST-Feld " + std::string(field));
    }
    try {
        return message.attachment_count();
    } catch (const std::exception& failure) {
        _log_field_warning(field, MSG_FIELD_NUMBER, failure.what());
        return 0;
    }
}

void _log_field_warning(std::string_view field, const char* log_template,
                        std::string_view failure) {
    // The string key is built only the first time a field fails.
    auto found = _FIELD_WARNING_COUNTS.find(field);
    if (found == _FIELD_WARNING_COUNTS.end()) {
        found = _FIELD_WARNING_COUNTS.emplace(std::string(field), 0).first;
    }
    // Counts grow across messages. The fourth "subject" failure logs the suppression notice; the
    // fifth and later log nothing.
    int count = ++found->second;
    if (count <= FIELD_WARNINGS_SHOWN) {
        LOG.warning(log_template, std::string(field), std::string(failure));
    } else if (count == FIELD_WARNINGS_SHOWN + 1) {
        LOG.warning(MSG_FIELD_SUPPRESSED, std::string(field));
    }
}

std::optional<std::string> _read_attachment_bytes(const pff::Item& attachment) {
    try {
        std::uint64_t size = attachment.data_size();
        // An attachment with no data is left out, just like one that cannot be read.
        if (size == 0) return std::nullopt;
        return attachment.read_data(size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string _guess_attachment_filename(const pff::Item& attachment, int index) {
    // Candidates are kept in the order found; the first plausible one wins.
    std::vector<std::string> candidates;
    auto keep = [&](const std::optional<std::string>& value) {
        if (value && !trimmed(*value).empty()) candidates.push_back(trimmed(*value));
    };
    try {
        // The long file name first: the short one is an 8.3 form ("BLUEHI~1.JPG").
        try {
            if (auto props = attachment.properties())
                keep(props->text(pff::tag::ATTACH_FILENAME_LONG));
        } catch (const pff::Error&) {
        }
        // After the long name, every text entry of every record set is tried; an entry that fails
        // to read is skipped, not fatal.
        for (int s = 0; s < attachment.record_set_count(); ++s) {
            auto set = attachment.record_set(s);
            for (int e = 0; e < set.entry_count(); ++e) {
                try {
                    keep(set.text_at(e));
                } catch (const pff::Error&) {
                }
            }
        }
    } catch (const std::exception&) {
        // What was found so far still counts.
    }
    for (const auto& candidate : candidates) {
        // A candidate without a dot, such as "report", is skipped in favour of a later one.
        if (is_plausible_filename(candidate)) return candidate;
    }
    // With no plausible name, the attachment at index 2 becomes "attachment-3.bin".
    return "attachment-" + std::to_string(index + 1) + ".bin";
}

}  // namespace bh::pst_import
