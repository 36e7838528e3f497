#include "platform/mime_build.hpp"

#include <stdexcept>

namespace bh::mime {

namespace {

struct GFree {
    void operator()(char* text) const noexcept { g_free(text); }
};

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

void add_mailbox(GMimeMessage* message, GMimeAddressType type, const Mailbox& mailbox,
                 const char* header) {
    if (has_line_break(mailbox.name) || has_line_break(mailbox.address)) {
        throw std::invalid_argument(std::string("line break in the ") + header + " header");
    }
    Ref<InternetAddress> address(
        internet_address_mailbox_new(mailbox.name.c_str(), mailbox.address.c_str()));
    internet_address_list_add(g_mime_message_get_addresses(message, type), address.get());
}

// The domain of an address, for the message id (GMime takes the local host name for none).
std::string domain_of(const std::string& address) {
    auto at = address.rfind('@');
    return at == std::string::npos ? std::string() : address.substr(at + 1);
}

}  // namespace

FormatOptions crlf_format() {
    FormatOptions options(g_mime_format_options_new());
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
    return options;
}

void set_content(GMimePart* part, std::string_view bytes) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Ref<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
}

Ref<GMimeObject> utf8_text_part(const char* subtype, std::string_view text) {
    init();
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
    g_mime_text_part_set_charset(part, "utf-8");
    set_content(GMIME_PART(part), text);
    g_mime_part_set_content_encoding(
        GMIME_PART(part),
        g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
    return Ref<GMimeObject>(GMIME_OBJECT(part));
}

std::string serialise(GMimeObject* object, GMimeFormatOptions* format) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    if (g_mime_object_write_to_stream(object, format, stream.get()) < 0) {
        throw std::runtime_error("Nachricht konnte nicht geschrieben werden");
    }
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string compose_text_message(const TextMessage& content) {
    init();
    if (has_line_break(content.subject)) throw std::invalid_argument("line break in the subject");
    Ref<GMimeMessage> message(g_mime_message_new(TRUE));
    add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, content.from, "From");
    add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, content.to, "To");
    if (content.reply_to) {
        add_mailbox(message.get(), GMIME_ADDRESS_TYPE_REPLY_TO, *content.reply_to, "Reply-To");
    }
    g_mime_message_set_subject(message.get(), content.subject.c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);
    std::string domain = domain_of(content.from.address);
    std::unique_ptr<char, GFree> id(
        g_mime_utils_generate_message_id(domain.empty() ? nullptr : domain.c_str()));
    g_mime_message_set_message_id(message.get(), id.get());
    g_mime_message_set_mime_part(message.get(), utf8_text_part("plain", content.text).get());
    return serialise(GMIME_OBJECT(message.get()), crlf_format().get());
}

}  // namespace bh::mime
