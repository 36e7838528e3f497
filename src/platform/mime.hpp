// The MIME wall: parsing a message from bytes and reading it through typed accessors — raw and
// decoded headers, the date, the part tree with decoded content and parameters (RFC 2231),
// address lists and RFC 2047 encoded words. GMime does the parsing; its types stay inside
// this module (and the message builder of mime_build).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _GMimeObject;
struct _GMimeMessage;

namespace bh::mime {

// Initialises GMime once per process; every function here calls it.
void init();

// One node of a message's part tree: a leaf part (with a body of its own), a multipart or an
// enclosed message (message/rfc822). A view into its Message, valid while that lives; a
// default Part is no part at all.
class Part {
  public:
    Part() = default;
    explicit operator bool() const { return object_ != nullptr; }
    bool operator==(const Part&) const = default;

    // The first `name` header of the part's own header block (names match without regard to
    // case), as it stands: leading spaces and tabs and the final line break removed,
    // continuation lines kept, nothing decoded.
    std::optional<std::string> raw_header(const char* name) const;

    // The Content-ID without white space and angle brackets around it; "" when there is none.
    std::string content_id() const;

    // Lower-case "type/subtype". A part without Content-Type gets the MIME default
    // (text/plain, or message/rfc822 inside multipart/digest); one whose Content-Type has no
    // usable type/subtype gets text/plain.
    std::string media_type() const;

    bool is_leaf() const;
    bool is_multipart() const;
    bool is_enclosed_message() const;
    // A multipart or an enclosed message: a part without a body of its own.
    bool is_container() const { return is_multipart() || is_enclosed_message(); }

    // The Content-Type parameter `name`, RFC 2231 and RFC 2047 encodings decoded.
    std::optional<std::string> content_type_param(const char* name) const;
    // The Content-Disposition parameter `name`, decoded the same way.
    std::optional<std::string> disposition_param(const char* name) const;
    // The disposition type in lower case ("attachment", "inline"), empty when there is none.
    std::string disposition_type() const;

    // The direct children: a multipart's parts, or an enclosed message's body part.
    std::vector<Part> children() const;

    // A leaf part's body with its Content-Transfer-Encoding undone (base64, quoted-printable,
    // uuencode); other encodings give the bytes as they stand. Empty for a container.
    std::string decoded_content() const;

  private:
    friend class Message;
    explicit Part(_GMimeObject* object) : object_(object) {}
    _GMimeObject* object_ = nullptr;
};

// The part and all parts below it, depth-first, each container before its children, enclosed
// messages entered. Iterative: depth costs no stack.
std::vector<Part> walk(Part root);

// A Content-ID or Message-ID as written, without the white space and angle brackets around it.
std::string_view bare_id(std::string_view id);

// How the decoded pieces of a header value are joined: with one space (display text such as
// Subject and From) or with nothing (file names, whose words were split by the sender's mailer).
enum class Joining { space, none };

// A header value with RFC 2047 words decoded (see decode_header_pieces), the pieces joined as
// asked and Unicode white space trimmed at both ends.
std::string decode_header(std::string_view value, Joining joining);

struct Mailbox {
    std::string name;     // display name, quotes and escapes removed, encoded words decoded
    std::string address;  // addr-spec; empty for "<>"
};

// A message parsed from bytes. The bytes are not copied: they must outlive the Message, and
// header offsets refer to them.
class Message {
  public:
    // nullopt when GMime finds no message in the bytes (no header block at all). Lines at the
    // start that begin with white space are passed over when GMime would otherwise give up;
    // bytes() then begins after them.
    static std::optional<Message> parse(std::string_view bytes);

    std::string_view bytes() const { return bytes_; }

    // A header of the message's own header block, raw as Part::raw_header gives it. The
    // message's Content-* headers belong to its body part.
    std::optional<std::string> header(const char* name) const;
    // The header decoded as display text (Joining::space); "" when absent.
    std::string decoded_header(const char* name) const;
    // The Date header as "YYYY-MM-DDTHH:MM:SS" in UTC (see mail_date::to_utc_text).
    std::optional<std::string> date() const;
    // To and Cc read as one address list (see parse_address_list).
    std::optional<std::vector<Mailbox>> recipients() const;

    // The message's own MIME part (its content); no part for an empty message.
    Part body() const;

    // The bytes of the enclosed message `part`, a child of the multipart `parent`, as they
    // stand in bytes() (the part's body up to the parent's next boundary). Falls back to
    // GMime's rendering when they cannot be located.
    std::string enclosed_message_bytes(Part part, Part parent) const;

  private:
    friend struct BuildAccess;  // the message builder encloses parsed messages
    struct Release {
        void operator()(_GMimeMessage* message) const noexcept;
    };
    Message(std::string_view bytes, _GMimeMessage* message) : bytes_(bytes), message_(message) {}
    _GMimeObject* header_block() const;

    std::string_view bytes_;
    std::unique_ptr<_GMimeMessage, Release> message_;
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
