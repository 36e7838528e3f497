// GMime helpers: parsing a message from bytes, raw header values, the part tree, decoded
// content, parameters (RFC 2231), address lists and RFC 2047 encoded words.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bh::mime {

template <class T>
struct Unref {
    void operator()(T* object) const noexcept {
        if (object) g_object_unref(object);
    }
};
// Owns one GObject reference.
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// Initialises GMime once per process; every function here calls it.
void init();

// A message parsed from bytes. The bytes are not copied: they must outlive the Message, and
// header offsets refer to them.
class Message {
  public:
    // nullopt when GMime finds no message in the bytes (no header block at all). Lines at the
    // start that begin with white space are passed over when GMime would otherwise give up;
    // bytes() then begins after them.
    static std::optional<Message> parse(std::string_view bytes);

    GMimeMessage* get() const { return message_.get(); }
    GMimeObject* header_block() const { return GMIME_OBJECT(message_.get()); }
    // The message's own MIME part (its content); may be null for an empty message.
    GMimeObject* body() const { return g_mime_message_get_mime_part(message_.get()); }
    std::string_view bytes() const { return bytes_; }

  private:
    Message(std::string_view bytes, Ref<GMimeMessage> message)
        : bytes_(bytes), message_(std::move(message)) {}
    std::string_view bytes_;
    Ref<GMimeMessage> message_;
};

// The first `name` header of the object's own header block (names match without regard to
// case), as it stands in the message: leading spaces and tabs and the final line break
// removed, continuation lines kept, nothing decoded. A message's Content-* headers belong to
// its body part.
std::optional<std::string> raw_header(GMimeObject* object, const char* name);

// Lower-case "type/subtype". A part without Content-Type gets the MIME default (text/plain, or
// message/rfc822 inside multipart/digest); one whose Content-Type has no usable type/subtype
// gets text/plain.
std::string media_type(GMimeObject* object);

// A multipart or an enclosed message: a part without a body of its own.
bool is_container(GMimeObject* object);

// The Content-Type parameter `name`, RFC 2231 and RFC 2047 encodings decoded.
std::optional<std::string> content_type_param(GMimeObject* object, const char* name);
// The Content-Disposition parameter `name`, decoded the same way.
std::optional<std::string> disposition_param(GMimeObject* object, const char* name);
// The disposition type in lower case ("attachment", "inline"), empty when there is none.
std::string disposition_type(GMimeObject* object);

// The direct children: a multipart's parts, or an enclosed message's body part.
std::vector<GMimeObject*> children(GMimeObject* object);

// The object and all parts below it, depth-first, each container before its children,
// enclosed messages entered. Iterative: depth costs no stack.
std::vector<GMimeObject*> walk(GMimeObject* root);

// A leaf part's body with its Content-Transfer-Encoding undone (base64, quoted-printable,
// uuencode); other encodings give the bytes as they stand.
std::string decoded_content(GMimePart* part);

// The enclosed message of a message/rfc822 child of `parent`, as its bytes stand in `source`
// (the part's body up to the parent's next boundary). Falls back to GMime's rendering when
// the bytes cannot be located.
std::string enclosed_message_bytes(const Message& source, GMimeMessagePart* part,
                                   GMimeMultipart* parent);

struct Mailbox {
    std::string name;     // display name, quotes and escapes removed, encoded words decoded
    std::string address;  // addr-spec; empty for "<>"
};

// The address lists of one or more header fields (say To, then Cc) read as one RFC 5322 list,
// strictly: nullopt when it cannot be taken apart cleanly (a field with unbalanced
// parentheses, or an element that is no mailbox or group). Group members are listed in place
// of their group; empty elements and the null address "<>" name nobody and are left out.
std::optional<std::vector<Mailbox>> parse_address_list(const std::vector<std::string_view>& fields);

// A header value split into RFC 2047 encoded words and the plain stretches between them, each
// piece decoded to UTF-8 (raw 8-bit text is read as UTF-8 when it is valid UTF-8, else as
// Windows-1252; bad bytes in encoded words become U+FFFD). Line by line: the first stretch of a
// line loses its leading white space, empty stretches are dropped, and so is white space
// between two encoded words. Consecutive words in one charset form one piece; consecutive
// plain stretches form one piece, joined by a space. A value without encoded words is one
// piece as it stands.
std::vector<std::string> decode_header_pieces(std::string_view value);

}  // namespace bh::mime
