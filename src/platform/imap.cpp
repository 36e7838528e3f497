// The IMAP client: a TCP connection with time limits, TLS over memory buffers (so that every
// socket call is ours: time limits, MSG_NOSIGNAL, errno kept apart from TLS failures), and the
// command/response exchange on top.
#include "platform/imap.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "platform/codec.hpp"

namespace bh::imap {

namespace {

// Size of the session's read buffer and of the stack buffers in flush and receive, so one call
// moves at most 64 KiB.
constexpr size_t IO_CHUNK = 64 * 1024;

// Only ECONNREFUSED and ETIMEDOUT get their own kinds; any other errno, such as ECONNRESET or
// ENETUNREACH, becomes ErrorKind::network.
ErrorKind kind_of_errno(int err) {
    switch (err) {
        case ECONNREFUSED:
            return ErrorKind::refused;
        case ETIMEDOUT:
            return ErrorKind::timeout;
        default:
            return ErrorKind::network;
    }
}

// The text reads "what: system message", for example "connecting to <host>: Connection refused".
Error os_error(int err, const std::string& what) {
    return Error(kind_of_errno(err), what + ": " + std::system_category().message(err));
}

// Owns one file descriptor, with -1 meaning none. Declaring the move constructor removes copying,
// so a descriptor is closed once.
class Socket {
  public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        // Swapping instead of closing hands this socket's old descriptor to other, which closes it
        // when it is destroyed.
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct AddrinfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// Waits for one poll event on fd. A poll interrupted by a signal is retried with the full ms
// again.
void wait_for(int fd, short events, std::chrono::milliseconds timeout, const char* what) {
    pollfd p{fd, events, 0};
    // poll takes int milliseconds, so a negative limit becomes 0, which returns at once, and a
    // huge one becomes INT_MAX.
    auto ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
    for (;;) {
        int r = ::poll(&p, 1, ms);
        if (r > 0) return;  // also on POLLERR/POLLHUP: the next socket call reports the cause
        if (r == 0) throw Error(ErrorKind::timeout, std::string("timed out ") + what);
        if (errno != EINTR) throw os_error(errno, "poll");
    }
}

// Starts a non-blocking connect to one address: the socket when it is on its way (or already
// connected), nullopt with `last` set when it failed at once.
std::optional<Socket> start_connect(const addrinfo* ai, const std::string& host,
                                    std::optional<Error>& last) {
    // SOCK_NONBLOCK makes connect return at once with EINPROGRESS, so its wait happens in
    // connect_tcp's poll under one limit. It also makes later send and recv report EAGAIN, which
    // is what lets wait_for apply the time limit. On an early return, s closes the descriptor.
    Socket s(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (s.fd() < 0) {
        last = os_error(errno, "socket");
        return std::nullopt;
    }
    // connect may finish at once, for example to a local address. Otherwise the outcome is learned
    // later from POLLOUT and SO_ERROR.
    if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS) return s;
    last = os_error(errno, "connecting to " + host);
    return std::nullopt;
}

// The addresses of a host are tried like a browser does: the next one starts when the previous
// has not answered within a moment, all run side by side, and the first to connect wins. One
// time limit covers them all, so a black-holed address (an IPv6 route that drops everything)
// costs a moment, not a whole time limit. The last failure is the one reported.
Socket connect_tcp(const std::string& host, long long port, std::chrono::milliseconds timeout) {
    // The stagger between starting one address and the next.
    constexpr std::chrono::milliseconds NEXT_ADDRESS_AFTER{250};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    // With EAI_SYSTEM the cause is in errno, so it is reported like any system error. Other codes
    // are resolve failures with getaddrinfo's own text.
    if (rc == EAI_SYSTEM) throw os_error(errno, "resolving " + host);
    if (rc != 0)
        throw Error(ErrorKind::resolve, "cannot resolve " + host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, AddrinfoFree> addresses(found);

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    std::optional<Error> last;
    std::vector<Socket> pending;
    const addrinfo* next = addresses.get();
    auto next_start = clock::now();
    for (;;) {
        const auto now = clock::now();
        // Example with addresses A, B and C: A starts at 0 ms. If A neither connects nor fails, B
        // starts at 250 ms and C at 500 ms. If A fails at once, pending is empty and B starts
        // without waiting. The continue re-enters the loop, so an immediate failure moves straight
        // on.
        if (next && (pending.empty() || now >= next_start)) {
            if (auto s = start_connect(next, host, last)) pending.push_back(std::move(*s));
            next = next->ai_next;
            next_start = now + NEXT_ADDRESS_AFTER;
            continue;
        }
        // Reached only when every started address has failed and none is left to start; value_or
        // covers the case where no failure was recorded.
        if (pending.empty())
            throw last.value_or(Error(ErrorKind::resolve, "no address for " + host));
        // Checked after starting addresses, so one deadline covers all attempts together.
        if (now >= deadline) throw Error(ErrorKind::timeout, "timed out connecting");

        // poll wakes at the earlier of the deadline and the next stagger time, so the next address
        // starts on schedule.
        auto until = next ? std::min(deadline, next_start) : deadline;
        std::vector<pollfd> polls;
        for (const auto& s : pending) polls.push_back({s.fd(), POLLOUT, 0});
        // Rounding up keeps a remainder such as 0.4 ms from becoming 0, which would make poll
        // return at once and spin.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        int r = ::poll(polls.data(), polls.size(),
                       static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX)));
        if (r < 0 && errno != EINTR) throw os_error(errno, "poll");
        // On a timeout or EINTR the loop starts over, where the next address starts or the
        // deadline throws.
        if (r <= 0) continue;
        // polls and pending share indices; walking backwards lets pending[i] be erased without
        // shifting entries not yet visited.
        for (size_t i = polls.size(); i-- > 0;) {
            if (polls[i].revents == 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            // SO_ERROR holds the outcome of the non-blocking connect, whether poll reported
            // POLLOUT, POLLERR or POLLHUP.
            if (::getsockopt(pending[i].fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            // The first socket without an error wins; the other pending sockets close when pending
            // is destroyed.
            if (err == 0) return std::move(pending[i]);
            last = os_error(err, "connecting to " + host);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// The reason of the oldest queued OpenSSL failure; empties the thread's queue.
std::string openssl_error_text() {
    // Takes the oldest queued code, then clears the rest so a later call does not report a stale
    // failure.
    unsigned long code = ERR_get_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? reason : "unknown TLS failure";
}

bool is_ip_address(const std::string& host) {
    // Sized for an IPv6 address, which also holds an IPv4 one.
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Uppercase hex bytes joined by colons, for example {0x0A, 0xFF} gives "0A:FF". A pinned
// fingerprint is compared against this exact text, so it must be in the same form.
std::string hex_pairs(const unsigned char* bytes, unsigned size) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        if (i) out += ':';
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 15];
    }
    return out;
}

std::string name_text(const X509_NAME* name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // Returns an empty string when the BIO cannot be made or printing fails; otherwise the RFC
    // 2253 form of the name.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO, so it is copied before bio frees it.
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string time_text(const ASN1_TIME* time) {
    std::tm tm{};
    // A missing time or one that cannot be converted gives an empty string; "YYYY-MM-DD HH:MM:SS"
    // needs 19 of the 32 chars.
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string sha256_of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // A SHA-256 digest is 32 bytes, giving 95 characters of text; empty when the digest fails.
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return {};
    return hex_pairs(digest, size);
}

// Reads the server certificate's fingerprint, subject, issuer and validity dates in that order;
// any part that cannot be read becomes an empty string.
CertificateInfo info_of(X509* certificate) {
    return {sha256_of(certificate), name_text(X509_get_subject_name(certificate)),
            name_text(X509_get_issuer_name(certificate)),
            time_text(X509_get0_notBefore(certificate)),
            time_text(X509_get0_notAfter(certificate))};
}

// Verification failures that a user may overrule by trusting the one certificate: nothing is
// wrong with it but that no authority of the trust store vouches for it.
bool unknown_authority(long verify_result) {
    switch (verify_result) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return true;
        // Any other failure, such as an expired certificate or a name mismatch, is not offered for
        // trust and is reported as a plain TLS error.
        default:
            return false;
    }
}

// The connection to the server: a socket with time limits, plain until start_tls, then TLS over
// memory buffers (so that every socket call is ours: time limits, MSG_NOSIGNAL, errno kept apart
// from TLS failures).
class Stream {
  public:
    Stream(Socket socket, std::chrono::milliseconds timeout)
        : socket_(std::move(socket)), timeout_(timeout) {}

    Stream(Stream&&) = default;

    // The TLS handshake, verified against the trust store with host-name checking, or accepting
    // exactly the pinned certificate.
    void start_tls(const std::string& host, const std::string& pinned_sha256) {
        // Stored before the handshake because the verify callback reads it through the SSL app
        // data.
        pinned_sha256_ = pinned_sha256;
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx_) throw Error(ErrorKind::tls, "TLS setup: " + openssl_error_text());
        SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
        // With SSL_VERIFY_PEER, the handshake fails whenever the verify callback returns 0.
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, &Stream::verify);
        if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1)
            throw Error(ErrorKind::tls, "loading trusted certificates: " + openssl_error_text());

        ssl_.reset(SSL_new(ctx_.get()));
        // Memory BIOs: TLS reads incoming bytes from in, which receive fills, and writes outgoing
        // bytes to out, which flush drains. If any allocation failed, the BIOs made so far are
        // freed here because SSL does not own them yet.
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (!ssl_ || !in || !out) {
            BIO_free(in);
            BIO_free(out);
            throw Error(ErrorKind::tls, "TLS setup: " + openssl_error_text());
        }
        // SSL now owns both BIOs, so the raw pointers kept below are for access only and are never
        // freed here.
        SSL_set_bio(ssl_.get(), in, out);
        network_in_ = in;
        network_out_ = out;

        // An IP literal is checked against the certificate's IP addresses and sends no SNI, since
        // SNI carries only host names. A name is both sent as SNI and checked against the
        // certificate.
        bool host_set =
            is_ip_address(host)
                ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) == 1
                : SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1 &&
                      SSL_set1_host(ssl_.get(), host.c_str()) == 1;
        if (!host_set) throw Error(ErrorKind::tls, "cannot check the name " + host);
        // A wildcard is accepted only as a whole leftmost label, not as part of a label.
        SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set_connect_state(ssl_.get());
        handshake();
    }

    // Received bytes into `buffer`; 0 when the server closed the connection.
    size_t read(char* buffer, size_t capacity) {
        // Before start_tls, including a STARTTLS session before its upgrade, bytes pass through
        // unencrypted.
        if (!ssl_) return receive_plain(buffer, capacity);
        for (;;) {
            // Clearing first means SSL_get_error and openssl_error_text see only this call's
            // failure.
            ERR_clear_error();
            size_t n = 0;
            int r = SSL_read_ex(ssl_.get(), buffer, capacity, &n);
            if (r == 1) return n;
            int e = SSL_get_error(ssl_.get(), r);
            // The server's close notice ends the stream the same way as a plain recv returning 0.
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            if (e == SSL_ERROR_WANT_READ) {
                // TLS may have queued bytes of its own to send before the server will answer, so
                // they go out before waiting to receive.
                flush();
                if (!receive()) return 0;
                continue;
            }
            throw Error(ErrorKind::tls, "TLS failure: " + openssl_error_text());
        }
    }

    // SSL_write_ex only fills the memory BIO; flush then sends it under the socket time limit. The
    // loop repeats until every byte is consumed.
    void write(std::string_view bytes) {
        if (!ssl_) return send_all(bytes);
        while (!bytes.empty()) {
            ERR_clear_error();
            size_t n = 0;
            if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n) != 1)
                throw Error(ErrorKind::tls, "TLS failure: " + openssl_error_text());
            bytes.remove_prefix(n);
            flush();
        }
    }

    // Sends the TLS close notice if the socket takes it at once; never waits.
    void close() noexcept {
        // Nothing to close without TLS; the socket itself is closed by Socket's destructor.
        if (!ssl_) return;
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        char buffer[512];
        // One read of up to 512 bytes collects the close notice. MSG_DONTWAIT keeps the destructor
        // and logout from blocking, and the send result is ignored.
        int n = BIO_read(network_out_, buffer, sizeof buffer);
        if (n > 0)
            (void)::send(socket_.fd(), buffer, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        ERR_clear_error();
    }

  private:
    // With a pinned certificate the trust store and the name play no part: the server's own
    // certificate must be the pinned one, whatever else the check found. The first certificate
    // looked at is kept for the error that tells the user about it.
    static int verify(int preverify_ok, X509_STORE_CTX* store) {
        // The SSL object is reached through the store context, and the Stream through the app data
        // that handshake set.
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self = static_cast<Stream*>(SSL_get_app_data(ssl));
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        // Returning 0 fails the handshake.
        if (!self || !leaf) return 0;
        // X509_STORE_CTX_get0_cert is the certificate the whole chain check is for, the server's,
        // not the one currently examined. So peer_ describes the server on every call.
        if (!self->peer_) self->peer_ = info_of(leaf);
        if (self->pinned_sha256_.empty()) return preverify_ok;
        // With a pin this runs for every certificate of the chain. A match accepts even when the
        // trust store rejected the chain, for example a self-signed certificate, and a mismatch
        // fails it.
        return self->peer_->sha256 == self->pinned_sha256_ ? 1 : 0;
    }

    void handshake() {
        // Set before the first step so the verify callback can find this Stream.
        SSL_set_app_data(ssl_.get(), this);
        for (;;) {
            ERR_clear_error();
            int r = SSL_do_handshake(ssl_.get());
            // Flushed after every step, including a failing one, so handshake records and any
            // alert reach the server.
            flush();
            if (r == 1) return;
            // Writes go to a memory BIO and never block, so only WANT_READ means the handshake can
            // continue; anything else is a failure.
            if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) throw handshake_error();
            if (!receive())
                throw Error(ErrorKind::tls,
                            "the server closed the connection during the TLS handshake");
        }
    }

    // Checks run in a fixed order. A pin mismatch comes first, with the certificate attached. A
    // handshake with X509_V_OK failed for a reason other than the certificate. An unknown
    // authority with a seen certificate becomes untrusted_certificate, so the caller can offer to
    // pin it. Every other case is a plain TLS error.
    Error handshake_error() {
        if (!pinned_sha256_.empty() && peer_ && peer_->sha256 != pinned_sha256_)
            return Error(ErrorKind::certificate_changed,
                         "the server's certificate is not the trusted one", peer_);
        long verify = SSL_get_verify_result(ssl_.get());
        if (verify == X509_V_OK)
            return Error(ErrorKind::tls, "TLS handshake failed: " + openssl_error_text());
        std::string text =
            std::string("certificate not accepted: ") + X509_verify_cert_error_string(verify);
        if (unknown_authority(verify) && peer_)
            return Error(ErrorKind::untrusted_certificate, text, peer_);
        return Error(ErrorKind::tls, text);
    }

    // Sends everything TLS has written to its outgoing buffer.
    void flush() {
        char buffer[IO_CHUNK];
        for (;;) {
            // BIO_read returns 0 or less once the outgoing buffer is empty, which ends the loop.
            int n = BIO_read(network_out_, buffer, sizeof buffer);
            if (n <= 0) return;
            send_all(std::string_view(buffer, static_cast<size_t>(n)));
        }
    }

    void send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a closed connection into EPIPE, reported through os_error,
            // instead of a SIGPIPE that would end the process.
            ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Each wait gets the full timeout_, so the limit is per stall, not for the whole
                // send.
                wait_for(socket_.fd(), POLLOUT, timeout_, "sending to the server");
            } else if (errno != EINTR) {
                throw os_error(errno, "sending to the server");
            }
        }
    }

    // The next bytes from the socket; 0 when the server closed.
    size_t receive_plain(char* buffer, size_t capacity) {
        for (;;) {
            // recv returns 0 only on an orderly close by the server, which callers treat as end of
            // stream.
            ssize_t n = ::recv(socket_.fd(), buffer, capacity, 0);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(socket_.fd(), POLLIN, timeout_, "waiting for the server");
            } else if (errno != EINTR) {
                throw os_error(errno, "receiving from the server");
            }
        }
    }

    // Moves the next bytes from the socket into TLS; false when the server closed.
    bool receive() {
        char buffer[IO_CHUNK];
        size_t n = receive_plain(buffer, sizeof buffer);
        if (n == 0) return false;
        // n is at most IO_CHUNK, so it fits the int that BIO_write takes.
        BIO_write(network_in_, buffer, static_cast<int>(n));
        return true;
    }

    Socket socket_;
    std::chrono::milliseconds timeout_;
    std::string pinned_sha256_;
    std::optional<CertificateInfo> peer_;  // the server's certificate, once seen
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* network_in_ = nullptr;   // owned by ssl_
    BIO* network_out_ = nullptr;  // owned by ssl_
};

// Only text without NUL, CR, LF or 8-bit bytes may go as a quoted string. For example "a b" is
// quoted, while text with "é" or a line break goes as a literal.
bool quotable(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == 0 || b == '\r' || b == '\n' || b >= 0x80;
    });
}

// Throws before anything is sent when an argument cannot go over the wire.
void check_sendable(const Arg& arg) {
    // A string argument may hold CR or LF because run sends it as a literal. A raw argument is
    // written verbatim, so a line end would end the command early. NUL fits neither form.
    const auto& t = arg.text();
    bool nul = t.find('\0') != std::string::npos;
    bool line_end = t.find_first_of("\r\n") != std::string::npos;
    if (nul || (!arg.is_string() && line_end))
        throw Error(ErrorKind::argument, "a command argument holds a character IMAP cannot carry");
}

}  // namespace

// ---- Session --------------------------------------------------------------------------------

struct Client::Session {
    Stream stream;
    // Collects received bytes and hands out one complete response at a time, literals included.
    ResponseFramer framer;
    std::string host;  // as connected to
    long long port = 0;
    StatusResponse greeting;
    std::optional<std::string> bye;  // text of an untagged BYE
    // Once set, guarded rethrows it for every later command.
    std::optional<Error> failure;    // an earlier failure that left the exchange unusable
    // Counter for command tags; each command takes the next value.
    unsigned tags = 0;
    std::vector<char> buffer = std::vector<char>(IO_CHUNK);

    Session(Stream s, ReaderLimits limits) : stream(std::move(s)), framer(limits) {}

    Response read_response() {
        for (;;) {
            // A complete response already held by the framer is returned before anything new is
            // read.
            if (auto wire = framer.next()) {
                auto r = parse_response(std::move(*wire));
                // An untagged BYE is remembered for the close error below, but still returned like
                // any other response.
                if (r.kind == Response::Kind::untagged && r.status &&
                    r.status->status == Status::bye)
                    bye = r.status->text;
                return r;
            }
            size_t n = stream.read(buffer.data(), buffer.size());
            if (n == 0) {
                // The server's farewell says more than our own words could.
                throw Error(ErrorKind::protocol,
                            bye && !bye->empty() ? *bye : "the server closed the connection");
            }
            // Only the n bytes actually read are fed.
            framer.feed(std::string_view(buffer.data(), n));
        }
    }

    // Reads until the server asks for a literal's bytes (nullopt) or ends the command.
    std::optional<StatusResponse> await_continuation(const std::string& tag, Responses& out) {
        // Untagged responses that arrive meanwhile are kept in out, so the caller's reply still
        // has them.
        for (;;) {
            auto r = read_response();
            if (r.kind == Response::Kind::continuation) return std::nullopt;
            if (r.kind == Response::Kind::untagged) {
                out.push_back(std::move(r));
                continue;
            }
            // A tagged reply may only answer the current command.
            if (r.tag != tag) throw Error(ErrorKind::protocol, "reply to an unknown command tag");
            return std::move(*r.status);
        }
    }

    // STARTTLS on a plain connection whose greeting was read. Nothing that came before the
    // handshake is trusted: bytes the server sent after its OK are refused, not read as replies.
    void upgrade(const std::string& host, const std::string& pinned_sha256, Status greeted) {
        // PREAUTH means the session is already logged in over the plain connection, so a later
        // STARTTLS could not protect it.
        if (greeted == Status::preauth)
            throw Error(ErrorKind::starttls_refused, "the server logged in before STARTTLS");
        // CAPABILITY is asked over the plain connection, only to learn whether STARTTLS is
        // offered.
        auto capability = run("CAPABILITY", {});
        if (capability.done.status != Status::ok ||
            !offers(capabilities_of(capability.data), "STARTTLS"))
            throw Error(ErrorKind::starttls_missing, "the server does not offer STARTTLS");
        auto reply = run("STARTTLS", {});
        if (reply.done.status != Status::ok)
            throw Error(ErrorKind::starttls_refused,
                        reply.done.text.empty() ? "STARTTLS refused" : reply.done.text);
        // Bytes buffered after the tagged OK arrived in plaintext; reading them after the
        // handshake would treat them as if they came over TLS.
        if (framer.holds_bytes())
            throw Error(ErrorKind::protocol, "the server sent data before the TLS handshake");
        stream.start_tls(host, pinned_sha256);
    }

    std::string next_tag() {
        char tag[16];
        // The first command is "A0001"; past 9999 the tag simply grows, as in "A10000".
        std::snprintf(tag, sizeof tag, "A%04u", ++tags);
        return tag;
    }

    // Builds one command line and sends it, split at each literal. Example: LOGIN with "user" and
    // "pä" sends 'A0001 LOGIN "user" {3}\r\n'. After the server's "+" it sends "pä" (3 UTF-8
    // bytes) followed by "\r\n".
    Reply<Responses> run(std::string_view name, std::span<const Arg> args) {
        // Every argument is checked before a tag is taken or a byte sent, so a refused argument
        // leaves the exchange usable.
        for (const auto& arg : args) check_sendable(arg);
        const std::string tag = next_tag();

        Responses responses;
        std::string line = tag + ' ' + std::string(name);
        for (const auto& arg : args) {
            line += ' ';
            // A raw argument, such as a sequence set or search criteria, is written verbatim.
            if (!arg.is_string()) {
                line += arg.text();
            } else if (quotable(arg.text())) {
                line += '"' + escape_quoted(arg.text()) + '"';
            } else {
                // A synchronizing literal: the line so far is sent, and the bytes wait for the
                // server's continuation request.
                line += '{' + std::to_string(arg.text().size()) + "}\r\n";
                stream.write(line);
                // If the server ends the command instead of inviting the literal, its status and
                // the untagged responses so far are the reply.
                if (auto refused = await_continuation(tag, responses))
                    return {std::move(*refused), std::move(responses)};
                // The line restarts with the literal's bytes; later arguments and the final CRLF
                // follow them.
                line = arg.text();
            }
        }
        line += "\r\n";
        stream.write(line);

        for (;;) {
            auto r = read_response();
            switch (r.kind) {
                case Response::Kind::untagged:
                    responses.push_back(std::move(r));
                    break;
                case Response::Kind::continuation:
                    // After the whole command is sent, the server has nothing left to ask for.
                    throw Error(ErrorKind::protocol, "unexpected continuation request");
                case Response::Kind::tagged:
                    if (r.tag != tag)
                        throw Error(ErrorKind::protocol, "reply to an unknown command tag");
                    return {std::move(*r.status), std::move(responses)};
            }
        }
    }

    // AUTHENTICATE with one client response (`response`, in base64): with the command when
    // `initial_response` (SASL-IR), else after the server's first continuation request. A
    // continuation request after the response is the server's error challenge; it is answered
    // with `challenge_answer`, after which the server ends the command with its status.
    Reply<BearerChallenge> sasl(std::string_view mechanism, const std::string& response,
                                bool initial_response, std::string_view challenge_answer) {
        // Uses the same tag counter as run.
        const std::string tag = next_tag();
        const std::string command = tag + " AUTHENTICATE " + std::string(mechanism);
        Responses untagged;
        // With SASL-IR the base64 response follows the mechanism on the command line, which saves
        // one round trip.
        if (initial_response) {
            stream.write(command + ' ' + response + "\r\n");
        } else {
            stream.write(command + "\r\n");
            if (auto refused = await_continuation(tag, untagged)) return {std::move(*refused), {}};
            stream.write(response + "\r\n");
        }
        std::optional<BearerChallenge> challenge;
        for (;;) {
            auto r = read_response();
            // Untagged responses during authentication are dropped; the reply carries only the
            // challenge.
            if (r.kind == Response::Kind::untagged) continue;
            if (r.kind == Response::Kind::tagged) {
                if (r.tag != tag)
                    throw Error(ErrorKind::protocol, "reply to an unknown command tag");
                return {std::move(*r.status), challenge.value_or("")};
            }
            // A second continuation would follow the error answer already sent.
            if (challenge)
                throw Error(ErrorKind::protocol, "the server asked for more than one response");
            // A continuation reads "+ " then the text, so two characters are skipped; min keeps
            // substr within a shorter line.
            const auto text = std::string_view(r.wire).substr(std::min<size_t>(r.wire.size(), 2));
            // A challenge that is not valid base64 is kept as the text itself.
            challenge = codec::base64_decode(text).value_or(std::string(text));
            stream.write(std::string(challenge_answer) + "\r\n");
        }
    }
};

namespace {

// Runs one exchange of a session. Nothing was sent when an argument is refused; any other failure
// leaves the exchange broken, and every later command fails with it.
template <class Session, class Exchange>
auto guarded(Session& s, Exchange&& exchange) {
    // A broken exchange cannot resync, so the stored failure is thrown before anything is sent.
    if (s.failure) throw *s.failure;
    try {
        return exchange();
    } catch (const Error& e) {
        // Argument errors are thrown before any byte is written, so they leave the session usable.
        if (e.kind() != ErrorKind::argument) s.failure = e;
        throw;
    } catch (...) {
        // Any other exception, such as an allocation failure, may have stopped mid-command, so the
        // session is marked broken too.
        s.failure = Error(ErrorKind::protocol, "the exchange with the server was interrupted");
        throw;
    }
}

}  // namespace

// ---- Client ---------------------------------------------------------------------------------

Client::Client(std::unique_ptr<Session> session) : session_(std::move(session)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() {
    // Sends the TLS close notice without waiting; Socket closes the descriptor when session_ is
    // destroyed.
    if (session_) session_->stream.close();
}

Client Client::connect(const ConnectOptions& options) {
    // Checked before any network work. A NUL would cut the name short where it is passed as a C
    // string.
    if (options.port < 1 || options.port > 65535)
        throw Error(ErrorKind::argument, "port out of range: " + std::to_string(options.port));
    if (options.host.find('\0') != std::string::npos)
        throw Error(ErrorKind::argument, "host name holds a NUL character");

    auto socket = connect_tcp(options.host, options.port, options.timeout);
    auto session =
        std::make_unique<Session>(Stream(std::move(socket), options.timeout), options.limits);
    session->host = options.host;
    session->port = options.port;
    const bool starttls = options.tls.security == Security::starttls;
    // With implicit TLS the handshake comes before the greeting, so the greeting itself arrives
    // encrypted.
    if (!starttls) session->stream.start_tls(options.host, options.tls.pinned_sha256);
    auto greeting = session->read_response();
    // The first response must be an untagged status such as "* OK".
    if (greeting.kind != Response::Kind::untagged || !greeting.status)
        throw Error(ErrorKind::protocol, "the server's greeting is not an IMAP greeting");
    auto status = greeting.status->status;
    if (status != Status::ok && status != Status::preauth) {
        const auto& text = greeting.status->text;
        throw Error(ErrorKind::protocol, text.empty() ? "the server refused the session" : text);
    }
    // With STARTTLS the greeting was read in plaintext; upgrade runs only after it was accepted,
    // and the greeting stored below is that plaintext one.
    if (starttls) session->upgrade(options.host, options.tls.pinned_sha256, status);
    session->greeting = std::move(*greeting.status);
    return Client(std::move(session));
}

Client::Session& Client::session() {
    // After logout or a move, session_ is null and every command throws here.
    if (!session_) throw Error(ErrorKind::protocol, "the connection is closed");
    return *session_;
}

const StatusResponse& Client::greeting() const {
    // A closed client returns this empty status instead of throwing.
    static const StatusResponse none{};
    return session_ ? session_->greeting : none;
}

Reply<Responses> Client::command(std::string_view name, std::span<const Arg> args) {
    auto& s = session();
    return guarded(s, [&] { return s.run(name, args); });
}

Reply<std::vector<std::string>> Client::capability() {
    auto r = command("CAPABILITY");
    return {std::move(r.done), capabilities_of(r.data)};
}

Reply<> Client::login(std::string_view user, std::string_view password) {
    // Both go as strings, so each is quoted or sent as a literal according to its bytes.
    const Arg args[] = {Arg::string(user), Arg::string(password)};
    return {command("LOGIN", args).done, {}};
}

Reply<BearerChallenge> Client::authenticate(std::string_view user, std::string_view access_token) {
    // CAPABILITY is asked first to choose a mechanism; an unsuccessful status is returned as it
    // is, without authenticating.
    auto offered = capability();
    if (!offered.ok()) return {std::move(offered.done), {}};
    const auto mechanism = bearer_mechanism_of(offered.data);
    if (!mechanism)
        throw Error(ErrorKind::mechanism_missing,
                    "the server offers neither OAUTHBEARER nor XOAUTH2 for an access token");
    // The initial response goes on the command line only when the server offers SASL-IR.
    return authenticate(*mechanism, user, access_token, offers(offered.data, "SASL-IR"));
}

Reply<BearerChallenge> Client::authenticate(BearerMechanism mechanism, std::string_view user,
                                            std::string_view access_token, bool initial_response) {
    auto& s = session();
    // The host and port as connected to go into the bearer response; the result is base64 before
    // it is sent.
    const std::string response =
        codec::base64_encode(bearer_response(mechanism, user, access_token, s.host, s.port));
    const bool oauthbearer = mechanism == BearerMechanism::oauthbearer;
    // A failed OAUTHBEARER exchange ends with the one byte %x01 (RFC 7628 section 3.2.3), a
    // failed XOAUTH2 exchange with an empty response.
    return guarded(s, [&] {
        return s.sasl(oauthbearer ? "OAUTHBEARER" : "XOAUTH2", response, initial_response,
                      oauthbearer ? "AQ==" : "");
    });
}

Reply<std::vector<ListEntry>> Client::list(std::string_view reference, std::string_view pattern) {
    const Arg args[] = {Arg::string(reference), Arg::string(pattern)};
    auto r = command("LIST", args);
    return {std::move(r.done), list_entries_of(r.data)};
}

Reply<MailboxInfo> Client::examine(const Arg& mailbox) {
    // A span of the one argument, so the mailbox name is quoted, sent as a literal or sent raw
    // according to the Arg.
    auto r = command("EXAMINE", std::span(&mailbox, 1));
    auto info = mailbox_info_of(r.data, r.done);
    return {std::move(r.done), info};
}

Reply<MailboxInfo> Client::select(const Arg& mailbox) {
    auto r = command("SELECT", std::span(&mailbox, 1));
    auto info = mailbox_info_of(r.data, r.done);
    return {std::move(r.done), info};
}

Reply<std::vector<uint32_t>> Client::search(std::string_view criteria) {
    // Criteria go verbatim; a CR or LF in them is refused by check_sendable before anything is
    // sent.
    const Arg args[] = {Arg::raw(criteria)};
    auto r = command("SEARCH", args);
    return {std::move(r.done), search_numbers_of(r.data)};
}

Reply<std::vector<FetchResponse>> Client::fetch(std::string_view sequence_set,
                                                std::string_view items) {
    const Arg args[] = {Arg::raw(sequence_set), Arg::raw(items)};
    auto r = command("FETCH", args);
    return {std::move(r.done), fetch_responses_of(std::move(r.data))};
}

Reply<std::vector<FetchedMessage>> Client::fetch_rfc822(std::span<const uint32_t> numbers) {
    // Refused before any exchange, so the session stays usable.
    if (numbers.empty()) throw Error(ErrorKind::argument, "FETCH needs at least one message");
    auto r = fetch(sequence_set(numbers), "RFC822");
    std::vector<FetchedMessage> messages;
    messages.reserve(r.data.size());
    for (auto& f : r.data) {
        for (auto& [name, value] : f.items) {
            // Only RFC822 items holding a string are kept; a FETCH response without one adds no
            // message.
            if (name == "RFC822" && value.kind == Value::Kind::string)
                messages.push_back({f.seq, std::move(value.text)});
        }
    }
    return {std::move(r.done), std::move(messages)};
}

Reply<StatusInfo> Client::status(const Arg& mailbox, std::string_view items) {
    const Arg args[] = {mailbox, Arg::raw(items)};
    auto r = command("STATUS", args);
    return {std::move(r.done), status_info_of(r.data)};
}

Reply<std::vector<Quota>> Client::getquotaroot(const Arg& mailbox) {
    auto r = command("GETQUOTAROOT", std::span(&mailbox, 1));
    return {std::move(r.done), quotas_of(r.data)};
}

Reply<> Client::store(std::string_view sequence_set, std::string_view action) {
    const Arg args[] = {Arg::raw(sequence_set), Arg::raw(action)};
    return {command("STORE", args).done, {}};
}

Reply<> Client::expunge() {
    return {command("EXPUNGE").done, {}};
}

bool Client::logout() noexcept {
    bool confirmed = false;
    try {
        // LOGOUT is attempted only on an unbroken exchange; any exception is swallowed, and the
        // result is true only on a tagged OK.
        if (session_ && !session_->failure) confirmed = command("LOGOUT").ok();
    } catch (...) {
    }
    // Closed and reset in every case, so later commands throw "the connection is closed".
    if (session_) session_->stream.close();
    session_.reset();
    return confirmed;
}

}  // namespace bh::imap
