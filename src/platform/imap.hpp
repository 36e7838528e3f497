// IMAP4rev1 client over implicit TLS, and the reader of the server's replies.
//
// The reader is built from small pieces that work without a network: ResponseFramer cuts the
// byte stream into whole responses (a line plus the literals it announces), parse_response turns
// one response into tag, status and data values, and the *_of functions read the data of one
// command kind out of its responses. Client puts them on a verified TLS connection.
//
// Errors: a status reply (NO, BAD) is an answer and comes back in Reply; a failure to talk at all
// (name resolution, TCP, TLS, time limit, a reply that breaks the protocol, a closed connection)
// is thrown as imap::Error with a kind that tells which. A refused access token is a status reply
// too. Nothing here logs; no error text ever contains a password or an access token.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bh::imap {

// ---- Errors ---------------------------------------------------------------------------------

enum class ErrorKind {
    resolve,   // the host name does not resolve
    refused,   // the peer refused the TCP connection
    timeout,   // connecting, or one wait for data, took longer than the time limit
    tls,       // TLS handshake, certificate or host-name verification, TLS record failure
    network,   // any other failure of the operating system's network layer (reset, unreachable)
    protocol,  // the server broke the protocol: a bad greeting, a malformed or oversized reply,
               // or it closed the connection in the middle of the exchange
    argument,  // a value the client cannot send (a port out of range, CR/LF/NUL in an argument)
    mechanism_missing,  // the server offers no SASL mechanism for an access token; nothing was sent
    starttls_missing,   // STARTTLS was asked for and the server does not offer it
    starttls_refused,   // the server answered STARTTLS with something but OK
    untrusted_certificate,  // self-signed, or from an authority the trust store does not know
    certificate_changed,    // not the certificate the account trusts
};

// The server's certificate as people compare it.
struct CertificateInfo {
    std::string sha256;      // of the DER form, upper-case hex pairs joined by ":"
    std::string subject;     // one line, RFC 2253: "CN=mail.example.org,O=Example"
    std::string issuer;      // the same form
    std::string not_before;  // "YYYY-MM-DD HH:MM:SS" UTC
    std::string not_after;
};

class Error : public std::runtime_error {
  public:
    Error(ErrorKind kind, const std::string& text, std::optional<CertificateInfo> certificate = {})
        : std::runtime_error(text),
          kind_(kind),
          certificate_(certificate
                           ? std::make_shared<const CertificateInfo>(std::move(*certificate))
                           : nullptr) {}
    ErrorKind kind() const { return kind_; }
    // The server's certificate, for untrusted_certificate and certificate_changed.
    const CertificateInfo* certificate() const { return certificate_.get(); }

  private:
    ErrorKind kind_;
    std::shared_ptr<const CertificateInfo> certificate_;
};

// ---- Responses ------------------------------------------------------------------------------

enum class Status { ok, no, bad, preauth, bye };

// A status response: the tagged end of a command, a greeting, or an untagged OK/NO/BAD/BYE.
struct StatusResponse {
    Status status = Status::ok;
    std::string code;       // response code, upper-cased: "ALERT", "AUTHENTICATIONFAILED"; or empty
    std::string code_args;  // what follows the code inside the brackets, e.g. a capability list
    std::string text;       // everything after the status word, bracketed code included
};

// One data item of a response.
struct Value {
    enum class Kind { atom, string, nil, list };
    Kind kind = Kind::atom;
    std::string text;          // atom or string content ("NIL" for nil)
    std::vector<Value> items;  // members of a list
    bool literal = false;      // a string that came as a literal
};

struct Response {
    enum class Kind { untagged, tagged, continuation };
    Kind kind = Kind::untagged;
    std::string tag;                       // tagged responses only
    std::optional<StatusResponse> status;  // OK, NO, BAD, PREAUTH, BYE
    std::optional<uint32_t> number;        // the number in front of EXISTS, EXPUNGE, FETCH
    std::string name;                      // upper-cased data name: "LIST", "SEARCH", "FETCH"...
    std::vector<Value> data;               // the values after the name
    std::string wire;  // the response as received, without the final line end; the text of a
                       // continuation request is wire minus its "+ "
};

struct ReaderLimits {
    size_t max_line = 64u << 20;      // one line of a response, literals excluded
    uint64_t max_literal = 1u << 30;  // one literal
};

// Cuts the server's byte stream into whole responses. A line that ends with a literal marker
// "{n}" continues after the n bytes that follow it. Bytes may arrive in pieces of any size.
class ResponseFramer {
  public:
    explicit ResponseFramer(ReaderLimits limits = {}) : limits_(limits) {}

    // Throws Error(protocol) for a line or literal beyond the limits.
    void feed(std::string_view bytes);
    // The next complete response (wire form: line ends removed, except the CRLF that follows
    // each literal marker), or nullopt when more bytes are needed.
    std::optional<std::string> next();
    // Whether any byte was fed that next() has not handed out.
    bool holds_bytes() const { return !current_.empty() || !ready_.empty(); }

  private:
    void end_line();

    ReaderLimits limits_;
    std::string current_;    // the response being assembled
    size_t line_start_ = 0;  // where its current line begins
    uint64_t literal_left_ = 0;
    std::deque<std::string> ready_;
};

// Parses one framed response; throws Error(protocol) when it is malformed.
Response parse_response(std::string wire);

// ---- Reading typed data out of a command's untagged responses -------------------------------

// The completion of a command and what its untagged responses carried.
template <class T = std::monostate>
struct Reply {
    StatusResponse done;  // the tagged status
    T data;
    bool ok() const { return done.status == Status::ok; }
};

using Responses = std::vector<Response>;

struct ListEntry {
    std::vector<std::string> flags;  // as sent, e.g. "\\HasNoChildren"
    std::string delimiter;           // hierarchy delimiter; empty for NIL
    std::string name;                // as sent (modified UTF-7), quoting removed
    bool name_literal = false;       // the name came as a literal
    std::string line;                // the response after "* ", when it holds no literal

    bool has_flag(std::string_view flag) const;  // ignoring case
};

struct MailboxInfo {
    uint32_t exists = 0;
    bool read_only = false;
    std::optional<uint32_t> uidvalidity;  // from [UIDVALIDITY n]; absent when the server sent none
};

struct FetchResponse {
    uint32_t seq = 0;
    std::vector<std::pair<std::string, Value>> items;  // item names upper-cased: "RFC822", "FLAGS"

    const Value* find(std::string_view name) const;
};

struct FetchedMessage {
    uint32_t seq = 0;
    std::string bytes;
};

struct StatusInfo {
    std::string mailbox;
    std::map<std::string, uint64_t> items;  // upper-cased: "MESSAGES", "UNSEEN"
};

struct QuotaResource {
    std::string name;  // upper-cased: "STORAGE" (in units of 1024 bytes), "MESSAGE"
    uint64_t usage = 0;
    uint64_t limit = 0;
};

struct Quota {
    std::string root;
    std::vector<QuotaResource> resources;
};

// Each throws Error(protocol) when a response of its kind is malformed; other responses are
// passed over.
std::vector<std::string> capabilities_of(const Responses& responses);
// Whether `name` ("STARTTLS", "AUTH=XOAUTH2") is among the capabilities, ignoring case.
bool offers(const std::vector<std::string>& capabilities, std::string_view name);
std::vector<ListEntry> list_entries_of(const Responses& responses);
MailboxInfo mailbox_info_of(const Responses& responses, const StatusResponse& done);
std::vector<uint32_t> search_numbers_of(const Responses& responses);
std::vector<FetchResponse> fetch_responses_of(Responses&& responses);
StatusInfo status_info_of(const Responses& responses);
std::vector<Quota> quotas_of(const Responses& responses);

// ---- Helpers --------------------------------------------------------------------------------

// A mailbox name in IMAP's modified UTF-7 as UTF-8; nullopt when it is not valid modified UTF-7.
std::optional<std::string> decode_mailbox_name(std::string_view name);

// The text with " and \ escaped: what goes between the quotes of a quoted string.
std::string escape_quoted(std::string_view text);

// "1,2,3": message numbers joined into one sequence set.
std::string sequence_set(std::span<const uint32_t> numbers);
// "1:5,8,10:12": the same set with ascending runs written as ranges, short enough for one
// command line however many messages a folder holds.
std::string sequence_ranges(std::span<const uint32_t> numbers);

// One command argument.
class Arg {
  public:
    // An IMAP string: quoted (with \" and \\ escaped), or a literal when it holds bytes the
    // quoted form cannot carry (8-bit, CR, LF). A NUL cannot be sent at all.
    static Arg string(std::string_view text) { return Arg(true, text); }
    // Sent exactly as it stands, e.g. a search key or a flag list; must not hold CR, LF or NUL.
    static Arg raw(std::string_view text) { return Arg(false, text); }

    bool is_string() const { return string_; }
    const std::string& text() const { return text_; }

  private:
    Arg(bool string, std::string_view text) : string_(string), text_(text) {}
    bool string_;
    std::string text_;
};

// ---- Signing in with an OAuth 2.0 access token ----------------------------------------------

// The SASL mechanisms that carry a bearer token.
enum class BearerMechanism {
    oauthbearer,  // RFC 7628
    xoauth2,      // the older form Microsoft and Google introduced
};

// The mechanism for a server with these capabilities: OAUTHBEARER, the standard, when offered,
// else XOAUTH2; nullopt when it offers neither.
std::optional<BearerMechanism> bearer_mechanism_of(const std::vector<std::string>& capabilities);

// The mechanism's client response (before base64) for `user` with `access_token`; OAUTHBEARER
// also names the server's `host` and `port`. Throws Error(argument), naming neither user nor
// token, when the user holds a control character or the token is not visible ASCII: either
// could end a field early.
std::string bearer_response(BearerMechanism mechanism, std::string_view user,
                            std::string_view access_token, std::string_view host, long long port);

// The server refused a bearer token: its error challenge (RFC 7628 section 3.2.2), the JSON text
// decoded from base64, e.g. {"status":"invalid_token"}; empty when it sent none.
using BearerChallenge = std::string;

// ---- Client ---------------------------------------------------------------------------------

// How the connection becomes secure.
enum class Security {
    ssl_tls,   // TLS from the first byte (port 993)
    starttls,  // plain greeting, then STARTTLS before anything else (port 143); required
};

struct TlsPolicy {
    Security security = Security::ssl_tls;
    // The SHA-256 fingerprint (CertificateInfo::sha256 form) of the one certificate the user
    // trusted for this server; empty: the trust store decides, with host-name checking.
    std::string pinned_sha256;
};

struct ConnectOptions {
    std::string host;
    long long port = 993;
    std::chrono::milliseconds timeout{30000};  // connecting (all addresses together), each wait
    ReaderLimits limits{};                     // a longer reply breaks the exchange
    TlsPolicy tls{};
};

// One IMAP session over TLS, verified against the system's trusted certificates (SSL_CERT_FILE /
// SSL_CERT_DIR are honoured) with host-name checking and SNI, or, when a certificate is pinned,
// accepting exactly that certificate. Commands block the calling thread. Closing (or
// destroying) drops the connection without LOGOUT.
class Client {
  public:
    // Resolves, connects, secures the connection and reads the greeting. With STARTTLS the plain
    // greeting and capabilities are read first; a server that does not offer STARTTLS, or refuses
    // it, throws (starttls_missing, starttls_refused) before anything else is sent, and
    // capabilities learnt before the upgrade are forgotten. A greeting other than OK or PREAUTH
    // throws Error(protocol) with the greeting's text. A certificate that verification refuses
    // as self-signed or of an unknown authority throws untrusted_certificate, a certificate
    // other than the pinned one certificate_changed, both with the certificate.
    static Client connect(const ConnectOptions& options);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    const StatusResponse& greeting() const;

    Reply<std::vector<std::string>> capability();
    Reply<> login(std::string_view user, std::string_view password);
    // AUTHENTICATE with an access token by the mechanism bearer_mechanism_of chooses from the
    // server's capabilities (asked with CAPABILITY); throws Error(mechanism_missing) when there
    // is none. A refused token is the reply NO, with the server's error challenge answered as the
    // mechanism requires, so that the session stays usable.
    Reply<BearerChallenge> authenticate(std::string_view user, std::string_view access_token);
    // The same with the mechanism given; the token goes with the command when the server
    // offers SASL-IR (`initial_response`), else after the server's continuation request.
    Reply<BearerChallenge> authenticate(BearerMechanism mechanism, std::string_view user,
                                        std::string_view access_token, bool initial_response);
    // LIST with the reference name and pattern sent as strings.
    Reply<std::vector<ListEntry>> list(std::string_view reference = "",
                                       std::string_view pattern = "*");
    Reply<MailboxInfo> examine(const Arg& mailbox);
    Reply<MailboxInfo> select(const Arg& mailbox);
    // Sequence numbers in the server's order; `criteria` is sent raw ("ALL", "SINCE 1-Feb-2024").
    Reply<std::vector<uint32_t>> search(std::string_view criteria);
    // `sequence_set` and `items` are sent raw: fetch("1,2", "(FLAGS RFC822.SIZE)").
    Reply<std::vector<FetchResponse>> fetch(std::string_view sequence_set, std::string_view items);
    // FETCH RFC822 of the given sequence numbers: the whole messages, in the order the server
    // sent them; responses without message bytes (flag updates) are passed over.
    Reply<std::vector<FetchedMessage>> fetch_rfc822(std::span<const uint32_t> numbers);
    // `items` is sent raw, e.g. "(MESSAGES)".
    Reply<StatusInfo> status(const Arg& mailbox, std::string_view items);
    Reply<std::vector<Quota>> getquotaroot(const Arg& mailbox);
    // `action` is sent raw, e.g. "+FLAGS (\\Deleted)".
    Reply<> store(std::string_view sequence_set, std::string_view action);
    Reply<> expunge();
    // Sends LOGOUT and closes the connection; true when the server confirmed. Never throws.
    bool logout() noexcept;

    // Any command; returns its completion and every untagged response before it.
    Reply<Responses> command(std::string_view name, std::span<const Arg> args = {});

  private:
    struct Session;
    explicit Client(std::unique_ptr<Session> session);
    Session& session();
    std::unique_ptr<Session> session_;
};

// Ends a session with LOGOUT when it goes out of scope; a failing LOGOUT is ignored.
class LogoutOnExit {
  public:
    explicit LogoutOnExit(Client& imap) : imap_(imap) {}
    LogoutOnExit(const LogoutOnExit&) = delete;
    LogoutOnExit& operator=(const LogoutOnExit&) = delete;
    ~LogoutOnExit() { imap_.logout(); }

  private:
    Client& imap_;
};

}  // namespace bh::imap
