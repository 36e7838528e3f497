// Building messages: header fields written and folded one by one, MIME parts (UTF-8 text,
// attachments, enclosed messages, multiparts), CRLF serialisation, dates in the form of the
// Date field, and a whole plain-text message. GMime does the writing behind this module.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mime.hpp"

namespace bh::mime {

// A MIME part being built. Owns its GMime object; moved, not copied.
class Node {
  public:
    Node(Node&&) noexcept = default;
    Node& operator=(Node&&) noexcept = default;
    ~Node() = default;

  private:
    friend struct BuildAccess;
    struct Release {
        void operator()(_GMimeObject* object) const noexcept;
    };
    explicit Node(_GMimeObject* object) : object_(object) {}
    std::unique_ptr<_GMimeObject, Release> object_;
};

// A text/`subtype` part holding UTF-8 `text`, labelled charset=utf-8, in the transfer encoding
// that keeps it 7-bit.
Node utf8_text_part(const char* subtype, std::string_view text);

// An attachment: `media_type` ("type/subtype"), disposition attachment with `filename`, the
// data base64-encoded; with a Content-ID when `content_id` (without angle brackets) is not empty,
// so that an HTML body can show it in place.
Node attachment_part(std::string_view media_type, std::string_view filename, std::string_view data,
                     std::string_view content_id = {});

// An attached message: message/rfc822 with disposition attachment and `filename`, enclosing the
// message that `bytes` hold. Throws std::runtime_error when they hold none.
Node enclosed_message_part(std::string_view filename, std::string_view bytes);

// A multipart/`subtype` holding the parts in order; its boundary is drawn from their bytes.
Node multipart(const char* subtype, std::vector<Node> parts);

// The part's bytes, its own header fields first, with CRLF line ends; throws
// std::runtime_error when GMime cannot write it.
std::string serialise(const Node& node);

// Writes header fields one by one, folded at 78 columns, with CRLF line ends; text outside
// ASCII becomes RFC 2047 encoded words in UTF-8.
class HeaderWriter {
  public:
    HeaderWriter();
    ~HeaderWriter();
    HeaderWriter(const HeaderWriter&) = delete;
    HeaderWriter& operator=(const HeaderWriter&) = delete;

    // Free text: encoded words in the value are decoded first and encoded again.
    void unstructured(const char* name, std::string_view value);
    // Message ids and dates: folded only at white space between words, never inside an id.
    void structured(const char* name, std::string_view value);
    // An address list; a mailbox without a name is written as its bare address.
    void addresses(const char* name, const std::vector<Mailbox>& mailboxes);
    // An address header: written as an address list when it reads as one, else as text.
    void address_text(const char* name, std::string_view value);

    // The fields written so far.
    std::string take() { return std::move(text_); }

  private:
    struct Format;
    void append(std::string_view folded);

    std::unique_ptr<Format> format_;
    std::string text_;
};

// A Date value read by GMime's date parser (comments at its end are left out, zone names read
// in any case) and written as "Wed, 26 Feb 2014 08:50:04 +0100" with English names; the zone
// "-0000" when the value names none that is known. nullopt when it cannot be read.
std::optional<std::string> canonical_date(std::string_view value);

// Seconds since the epoch in the same form, in UTC.
std::optional<std::string> date_from_unix_time(std::int64_t seconds);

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
