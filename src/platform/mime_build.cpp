/*
 * Builds outgoing MIME with GMime. Leaf parts, attachments, enclosed messages and multiparts are
 * made as owned Nodes, and serialise writes any of them with CRLF line ends. HeaderWriter collects
 * header fields one at a time, each folded and ending in CRLF. canonical_date and
 * date_from_unix_time write dates in the form of the Date field. BuildAccess is how this file
 * reaches the GMime objects that Message and Node keep private. A multipart hashes its children's
 * bytes to make its boundary, so the boundary matches the parts as they are when multipart is
 * called.
 */
#include "platform/mime_build.hpp"

#include <gmime/gmime.h>

#include <cstdio>
#include <stdexcept>

#include "platform/digest.hpp"
#include "platform/gobject_ref.hpp"
#include "platform/mail_date.hpp"
#include "platform/strings.hpp"

namespace bh::mime {

// Friend of both Message and Node, so this file can use their GMime objects while the headers show
// no GMime type; node_of takes over the reference a GMime constructor returned, and the Node later
// releases it.
struct BuildAccess {
    static GMimeMessage* message_of(const Message& message) { return message.message_.get(); }
    static GMimeObject* object_of(const Node& node) { return node.object_.get(); }
    static Node node_of(GMimeObject* object) { return Node(object); }
};

// Drops the Node's one reference to its GMime object.
void Node::Release::operator()(GMimeObject* object) const noexcept {
    if (object) g_object_unref(object);
}

namespace {

// Line width used by structured() only; unstructured and address lines are folded by GMime with
// the format options.
constexpr size_t FOLD_COLUMNS = 78;

// Owner for the strings that GMime's utility functions return for the caller to g_free.
struct GFree {
    void operator()(char* text) const noexcept { g_free(text); }
};
using GText = std::unique_ptr<char, GFree>;

// Owner for format options, freed with g_mime_format_options_free when the pointer goes.
struct FormatOptionsFree {
    void operator()(GMimeFormatOptions* options) const noexcept {
        g_mime_format_options_free(options);
    }
};
using FormatOptions = std::unique_ptr<GMimeFormatOptions, FormatOptionsFree>;

// Format options that write CRLF line ends.
FormatOptions crlf_format() {
    // Each call makes a fresh set of options, owned by the caller.
    FormatOptions options(g_mime_format_options_new());
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
    return options;
}

// Sets a leaf part's body to `bytes` (not yet transfer-encoded).
void set_content(GMimePart* part, std::string_view bytes) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Ref<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
}

// Writes the object into a memory stream and copies the stream's byte array into a string before
// the stream's reference is dropped on return; a negative result from GMime becomes
// std::runtime_error.
std::string serialise_object(GMimeObject* object, GMimeFormatOptions* format) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    if (g_mime_object_write_to_stream(object, format, stream.get()) < 0) {
        throw std::runtime_error("Nachricht konnte nicht geschrieben werden");
    }
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Either CR or LF counts, so a lone CR is refused as well as LF or CRLF.
bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

void add_mailbox(GMimeMessage* message, GMimeAddressType type, const Mailbox& mailbox,
                 const char* header) {
    // Checked before the address is added: a line break in a name or address would end the header
    // and begin another line.
    if (has_line_break(mailbox.name) || has_line_break(mailbox.address)) {
        throw std::invalid_argument(std::string("line break in the ") + header + " header");
    }
    Ref<InternetAddress> address(
        internet_address_mailbox_new(mailbox.name.c_str(), mailbox.address.c_str()));
    // The list is the message's own list for `type`, so repeated calls with one type add more
    // mailboxes.
    internet_address_list_add(g_mime_message_get_addresses(message, type), address.get());
}

// The domain of an address, for the message id (GMime takes the local host name for none).
std::string domain_of(const std::string& address) {
    // The last '@' splits the address, so "a@b"@example.org still gives example.org; no '@' gives
    // "".
    auto at = address.rfind('@');
    return at == std::string::npos ? std::string() : address.substr(at + 1);
}

}  // namespace

// --- Parts -----------------------------------------------------------------------------------

Node utf8_text_part(const char* subtype, std::string_view text) {
    init();
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
    g_mime_text_part_set_charset(part, "utf-8");
    set_content(GMIME_PART(part), text);
    // Asked for after set_content, because GMime picks the encoding by looking at the content; the
    // 7-bit constraint keeps the written body 7-bit.
    g_mime_part_set_content_encoding(
        GMIME_PART(part),
        g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
    return BuildAccess::node_of(GMIME_OBJECT(part));
}

Node attachment_part(std::string_view media_type, std::string_view filename, std::string_view data,
                     std::string_view content_id) {
    init();
    const std::string type(media_type);
    // "image/png" gives type image and subtype png; a value without '/' becomes the whole type,
    // with an empty subtype.
    auto slash = type.find('/');
    GMimePart* part =
        g_mime_part_new_with_type(type.substr(0, slash).c_str(),
                                  slash == std::string::npos ? "" : type.substr(slash + 1).c_str());
    set_content(part, data);
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
    g_mime_part_set_filename(part, std::string(filename).c_str());
    // Base64 whatever the data, so binary attachments pass 7-bit transports unchanged.
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    // An empty id leaves the part without a Content-ID header.
    if (!content_id.empty()) {
        g_mime_object_set_content_id(GMIME_OBJECT(part), std::string(content_id).c_str());
    }
    return BuildAccess::node_of(GMIME_OBJECT(part));
}

Node enclosed_message_part(std::string_view filename, std::string_view bytes) {
    // Message::parse reads the bytes as stored messages are read, leading white-space lines passed
    // over, and sets GMime up as well.
    auto parsed = Message::parse(bytes);
    if (!parsed) throw std::runtime_error("angehängte Nachricht nicht lesbar");
    GMimeMessagePart* part =
        g_mime_message_part_new_with_message("rfc822", BuildAccess::message_of(*parsed));
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
    // Here the file name goes only on the Content-Disposition, as its filename parameter.
    g_mime_object_set_content_disposition_parameter(GMIME_OBJECT(part), "filename",
                                                    std::string(filename).c_str());
    return BuildAccess::node_of(GMIME_OBJECT(part));
}

Node multipart(const char* subtype, std::vector<Node> parts) {
    init();
    GMimeMultipart* multipart = g_mime_multipart_new_with_subtype(subtype);
    // Hashes the serialised bytes of each part in order, so the same parts in another order give
    // another boundary.
    digest::Sha256 content;
    for (const Node& part : parts) {
        g_mime_multipart_add(multipart, BuildAccess::object_of(part));
        content.update(serialise(part));
    }
    // Drawn from the parts' bytes instead of by chance: the same parts always give the same
    // message, so that a message converted twice gives the same stored bytes and attachment
    // blobs. No part can hold a digest of itself.
    g_mime_multipart_set_boundary(multipart, ("=-" + content.hex().substr(0, 40)).c_str());
    return BuildAccess::node_of(GMIME_OBJECT(multipart));
}

std::string serialise(const Node& node) {
    // Each call makes its own CRLF options, so serialising a part does not depend on any
    // HeaderWriter.
    return serialise_object(BuildAccess::object_of(node), crlf_format().get());
}

// --- Header fields ---------------------------------------------------------------------------

struct HeaderWriter::Format {
    // One set of options serves all of a writer's fields for its whole life; declaring Format here
    // keeps GMime types out of the header.
    FormatOptions options = crlf_format();
};

namespace {

// Sets UTF-8 on each address, and recursively on each group member, so names outside ASCII are
// written as UTF-8 encoded words.
void use_utf8(InternetAddressList* list) {
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        internet_address_set_charset(address, "utf-8");
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            use_utf8(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)));
        }
    }
}

// Starts the line with "Name: " and lets GMime append the encoded, folded list; the text is copied
// out before the GString and its buffer are freed.
std::string address_line(const char* name, InternetAddressList* list, GMimeFormatOptions* format) {
    use_utf8(list);
    GString* line = g_string_new(name);
    g_string_append(line, ": ");
    internet_address_list_encode(list, format, line);
    std::string text(line->str, line->len);
    g_string_free(line, TRUE);
    return text;
}

}  // namespace

HeaderWriter::HeaderWriter() : format_(std::make_unique<Format>()) {
    init();
}

HeaderWriter::~HeaderWriter() = default;

void HeaderWriter::unstructured(const char* name, std::string_view value) {
    GMimeFormatOptions* format = format_->options.get();
    // Decoding first keeps encoded words already in the value from being encoded twice; a word in
    // another charset comes out as a UTF-8 encoded word.
    GText decoded(g_mime_utils_header_decode_text(nullptr, std::string(value).c_str()));
    GText encoded(g_mime_utils_header_encode_text(format, decoded.get(), "utf-8"));
    std::string line = std::string(name) + ": " + encoded.get();
    // The whole line is folded, name included, so the name's length counts toward the first line's
    // width.
    GText folded(g_mime_utils_unstructured_header_fold(nullptr, format, line.c_str()));
    append(folded.get());
}

void HeaderWriter::structured(const char* name, std::string_view value) {
    std::string line = std::string(name) + ":";
    // line_start marks where the current folded line begins, so the width check measures only that
    // line.
    size_t line_start = 0;
    bool line_has_word = false;
    for (std::string_view word : str::words(value)) {
        // The first word always stays on the name's line, however long it is. Later words move
        // down when they would pass 78 columns: a line of 70 characters and a word of 10 give 70 +
        // 1 + 10 = 81, so the word starts a new line. Words are never split.
        if (line_has_word && line.size() - line_start + 1 + word.size() > FOLD_COLUMNS) {
            line += "\r\n";
            // The space added next begins the continuation line, and line_start points at it so it
            // counts toward the new line's width.
            line_start = line.size();
        }
        line += ' ';
        line += word;
        line_has_word = true;
    }
    append(line);
}

void HeaderWriter::addresses(const char* name, const std::vector<Mailbox>& mailboxes) {
    Ref<InternetAddressList> list(internet_address_list_new());
    for (const Mailbox& mailbox : mailboxes) {
        Ref<InternetAddress> address(
            internet_address_mailbox_new(mailbox.name.c_str(), mailbox.address.c_str()));
        internet_address_list_add(list.get(), address.get());
    }
    // Goes through address_line, so names outside ASCII become UTF-8 encoded words.
    append(address_line(name, list.get(), format_->options.get()));
}

void HeaderWriter::address_text(const char* name, std::string_view value) {
    // Parsed with GMime's default options; the result is null or empty when the text yields no
    // address.
    Ref<InternetAddressList> list(internet_address_list_parse(nullptr, std::string(value).c_str()));
    if (list && internet_address_list_length(list.get()) > 0) {
        append(address_line(name, list.get(), format_->options.get()));
    } else {
        // Text with no address in it is written as free text, so the value is kept rather than
        // dropped.
        unstructured(name, value);
    }
}

// Appends folded header text with CRLF line ends.
void HeaderWriter::append(std::string_view folded) {
    for (char c : folded) {
        // Line ends are made uniform whatever the input had: LF and CRLF both become CRLF, and a
        // lone CR is dropped.
        if (c == '\r') continue;
        if (c == '\n')
            text_ += "\r\n";
        else
            text_ += c;
    }
    // Each field ends with exactly one CRLF: "Subject: a\n b" becomes "Subject: a\r\n b\r\n", and
    // text that already ends in CRLF gets nothing more.
    if (text_.size() < 2 || text_.compare(text_.size() - 2, 2, "\r\n") != 0) text_ += "\r\n";
}

// --- Dates -----------------------------------------------------------------------------------

namespace {

// Monday first, to match GLib's day of week, which runs from 1 (Monday) to 7 (Sunday).
constexpr std::string_view DAY_NAMES[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// The value without the comments at its end: "+0200 (CEST)" ends with its zone.
std::string_view without_trailing_comments(std::string_view value) {
    value = str::strip_ascii(value);
    // Comments are taken off the end one at a time, so "+0200 (CEST) (x)" loses both of them.
    while (value.ends_with(')')) {
        int depth = 0;
        size_t open = value.size();
        // Scans back from the closing parenthesis, counting depth, so a nested comment such as (a
        // (b)) comes off whole.
        while (open > 0) {
            const char c = value[--open];
            if (c == ')') ++depth;
            if (c == '(' && --depth == 0) break;
        }
        if (depth != 0) return value;  // unbalanced: no comment
        value = str::strip_ascii(value.substr(0, open));
    }
    return value;
}

// RFC 5322's zone names, which the date parser knows in upper case only.
constexpr std::string_view ZONE_NAMES[] = {"UT",  "UTC", "GMT", "Z",   "EST", "EDT",
                                           "CST", "CDT", "MST", "MDT", "PST", "PDT"};

// A Date value in the form the date parser reads as written: without the comments at its end
// (it reads no zone that a comment follows without a space) and with a zone name in upper case.
struct ReadableDate {
    std::string text;
    bool zone_known = false;  // it ends with a numeric zone other than -0000 or a zone name
};

ReadableDate readable_date(std::string_view value) {
    ReadableDate date{std::string(without_trailing_comments(value))};
    // The zone is the last token after a space or tab; a value without either is taken whole as
    // the zone.
    const auto space = date.text.find_last_of(" \t");
    const size_t start = space == std::string::npos ? 0 : space + 1;
    const std::string zone = date.text.substr(start);
    // A numeric zone is a sign and four digits. -0000 says there is no zone information and stays
    // unknown, while +0000 is known.
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        bool digits = zone.find_first_not_of("0123456789", 1) == std::string::npos;
        date.zone_known = digits && zone != "-0000";
        return date;
    }
    for (auto name : ZONE_NAMES) {
        if (str::lower_ascii(zone) == str::lower_ascii(name)) {
            // The name written is replaced by its upper-case form, so gmt becomes GMT.
            date.text.replace(start, std::string::npos, name);
            date.zone_known = true;
        }
    }
    return date;
}

// "Wed, 26 Feb 2014 08:50:04 +0100" with English names whatever the locale.
std::string format_date(GDateTime* date, bool zone_known) {
    const auto months = mail_date::MONTH_ABBREVIATIONS;
    // GLib gives the offset in microseconds; dividing by one minute gives minutes, so -5400000000
    // becomes -90.
    std::int64_t offset = zone_known ? g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE : 0;
    char zone[8];
    if (zone_known) {
        std::int64_t minutes = offset < 0 ? -offset : offset;
        // An offset of -90 minutes prints as -0130: the sign comes from the offset, then the hours
        // and minutes of its size.
        std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+',
                      static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
    } else {
        // An unknown zone is written -0000, RFC 5322's form for a time with no zone information.
        std::snprintf(zone, sizeof zone, "-0000");
    }
    char text[64];
    // Fixed English name tables, not locale formatting, supply the names; GLib's day of week and
    // month both start at 1, hence the -1 on each.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %s",
                  std::string(DAY_NAMES[g_date_time_get_day_of_week(date) - 1]).c_str(),
                  g_date_time_get_day_of_month(date),
                  std::string(months[static_cast<size_t>(g_date_time_get_month(date) - 1)]).c_str(),
                  g_date_time_get_year(date), g_date_time_get_hour(date),
                  g_date_time_get_minute(date), g_date_time_get_second(date), zone);
    return text;
}

}  // namespace

std::optional<std::string> date_from_unix_time(std::int64_t seconds) {
    // GLib returns null for seconds outside the range it can represent, which becomes nullopt.
    GDateTime* date = g_date_time_new_from_unix_utc(seconds);
    if (!date) return std::nullopt;
    // A UTC date has a known zone, so it is written with +0000.
    std::string formatted = format_date(date, true);
    g_date_time_unref(date);
    return formatted;
}

std::optional<std::string> canonical_date(std::string_view value) {
    init();
    const ReadableDate readable = readable_date(value);
    GDateTime* date = g_mime_utils_header_decode_date(readable.text.c_str());
    // A value GMime cannot read gives nullopt; no date is made up.
    if (!date) return std::nullopt;
    // The offset written is the one carried by the parsed date, or -0000 when the zone was not
    // known.
    std::string formatted = format_date(date, readable.zone_known);
    g_date_time_unref(date);
    return formatted;
}

// --- A plain-text message --------------------------------------------------------------------

std::string compose_text_message(const TextMessage& content) {
    init();
    // Checked before anything is built, so a subject with a line break throws before a message
    // exists.
    if (has_line_break(content.subject)) throw std::invalid_argument("line break in the subject");
    Ref<GMimeMessage> message(g_mime_message_new(TRUE));
    add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, content.from, "From");
    add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, content.to, "To");
    if (content.reply_to) {
        add_mailbox(message.get(), GMIME_ADDRESS_TYPE_REPLY_TO, *content.reply_to, "Reply-To");
    }
    g_mime_message_set_subject(message.get(), content.subject.c_str(), "utf-8");
    // Local time, so the Date field carries the local offset.
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);
    std::string domain = domain_of(content.from.address);
    GText id(g_mime_utils_generate_message_id(domain.empty() ? nullptr : domain.c_str()));
    g_mime_message_set_message_id(message.get(), id.get());
    // The single text part becomes the message's whole content, which is then written with CRLF
    // line ends like any part.
    Node text = utf8_text_part("plain", content.text);
    g_mime_message_set_mime_part(message.get(), BuildAccess::object_of(text));
    return serialise_object(GMIME_OBJECT(message.get()), crlf_format().get());
}

}  // namespace bh::mime
