// Building messages with GMime: part content, UTF-8 text parts, CRLF serialisation, and a
// whole plain-text message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mime.hpp"

namespace bh::mime {

struct FormatOptionsFree {
    void operator()(GMimeFormatOptions* options) const noexcept {
        g_mime_format_options_free(options);
    }
};
using FormatOptions = std::unique_ptr<GMimeFormatOptions, FormatOptionsFree>;

// Format options that write CRLF line ends.
FormatOptions crlf_format();

// Sets a leaf part's body to `bytes` (not yet transfer-encoded).
void set_content(GMimePart* part, std::string_view bytes);

// A text/`subtype` part holding UTF-8 `text`, labelled charset=utf-8, in the transfer encoding
// that keeps it 7-bit.
Ref<GMimeObject> utf8_text_part(const char* subtype, std::string_view text);

// The object's bytes in `format`; throws std::runtime_error when GMime cannot write it.
std::string serialise(GMimeObject* object, GMimeFormatOptions* format);

struct TextMessage {
    std::string subject;
    Mailbox from;
    Mailbox to;
    std::optional<Mailbox> reply_to;
    std::string text;  // UTF-8
};

// RFC 5322 bytes with CRLF line ends: From, To, Reply-To (when given), Subject (RFC 2047 where
// it needs to be), Date (now), Message-ID (at the sender's domain), MIME-Version and one
// text/plain UTF-8 part. Throws std::invalid_argument when a header value holds a line break:
// a header is never split.
std::string compose_text_message(const TextMessage& message);

}  // namespace bh::mime
