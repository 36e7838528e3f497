/*
 * Runs a scripted IMAP server for tests. The constructor binds a listener on a free loopback port
 * and starts a thread that accepts connections one at a time, serving each to the end before the
 * next accept. Each connection is wrapped in Connection, which does a TLS handshake when
 * server_context gives a context and buffers input so that lines and literals can be read exactly.
 * serve_one reads each command, folds its literals in, records the text under mutex_ for
 * commands(), and replies from the first matching rule or with a default. The shared stopping_
 * flag is polled every POLL_TICK_MS, so the destructor can end both the accept loop and a blocked
 * read before it joins.
 */
#include "support/fake_imap.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "support/test_tls.hpp"

namespace bh::test {

namespace {

// How long each poll waits before stopping_ is checked again; it bounds how long the destructor's
// join waits on an idle listener or client.
constexpr int POLL_TICK_MS = 50;

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Returns null for plain and reset, which then means no TLS. For the three TLS transports it loads
// a freshly issued or self-signed certificate and key, and throws if OpenSSL cannot use them.
SslCtxPtr server_context(FakeImapScript::Transport transport) {
    using T = FakeImapScript::Transport;
    std::optional<CertificateFiles> cert;
    if (transport == T::tls) cert = issue_certificate("DNS:localhost,IP:127.0.0.1");
    if (transport == T::wrong_name) cert = issue_certificate("DNS:wrong-name.example");
    if (transport == T::self_signed) cert = self_signed_certificate();
    if (!cert) return nullptr;
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), cert->key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("fake IMAP server: cannot load its certificate");
    return ctx;
}

// "{12}" or "{12+}" at the end of a command line: the literal's size and whether the client
// waits for a continuation request.
std::optional<std::pair<size_t, bool>> literal_at_end(const std::string& line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string::npos) return std::nullopt;
    // Takes the characters between the braces: for "A1 LOGIN {5}" (size 12, '{' at index 9),
    // substr(10, 1) gives "5".
    auto digits = line.substr(open + 1, line.size() - open - 2);
    bool plus = !digits.empty() && digits.back() == '+';
    if (plus) digits.pop_back();
    // Rejects "{}", "{+}" and anything with other characters, so a brace in ordinary text is not
    // taken for a literal.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // The flag is true for the synchronizing form {12}, where the client waits for a continuation
    // request, and false for {12+}.
    return std::make_pair(std::stoul(digits), !plus);
}

// An ASCII prefix test that ignores case, used for rule matching and for the LOGOUT default; the
// casts to unsigned char keep tolower defined for bytes above 127.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Replaces each "{tag}" placeholder and appends CRLF, so "{tag} NO x" with tag A3 becomes "A3 NO
// x\r\n".
std::string with_tag(std::string line, const std::string& tag) {
    for (auto pos = line.find("{tag}"); pos != std::string::npos; pos = line.find("{tag}", pos))
        line.replace(pos, 5, tag);
    return line + "\r\n";
}

}  // namespace

// One client connection, over TLS or plain, that gives up when the server stops.
class FakeImapServer::Connection {
  public:
    // With a null ctx the connection stays plain; otherwise the TLS handshake runs here and
    // blocks, and its result is kept for usable(). The descriptor is not owned: serve closes it
    // after serve_one returns.
    Connection(int fd, SSL_CTX* ctx, const std::atomic<bool>& stopping)
        : fd_(fd), stopping_(stopping) {
        if (!ctx) return;
        ssl_.reset(SSL_new(ctx));
        // Fails when the client refuses our certificate, as it should for some scripts.
        failed_ = !ssl_ || SSL_set_fd(ssl_.get(), fd) != 1 || SSL_accept(ssl_.get()) != 1;
    }

    bool usable() const { return !failed_; }

    // Returns the next line without its LF or a trailing CR, and reads more only when the buffer
    // holds no complete line. Returns false when the peer closes, a read fails, or the server
    // stops.
    bool read_line(std::string& line) {
        for (;;) {
            auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                line = buffer_.substr(0, lf);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                buffer_.erase(0, lf + 1);
                return true;
            }
            if (!fill()) return false;
        }
    }

    // Appends exactly n bytes to out and leaves any extra buffered bytes for the next read; this
    // is used for literal contents, which may hold line breaks.
    bool read_exact(size_t n, std::string& out) {
        while (buffer_.size() < n)
            if (!fill()) return false;
        out += buffer_.substr(0, n);
        buffer_.erase(0, n);
        return true;
    }

    // Plain sends use MSG_NOSIGNAL so that a closed peer gives an error instead of SIGPIPE; the
    // TLS path relies on serve blocking SIGPIPE on this thread.
    void write(std::string_view bytes) {
        if (ssl_)
            SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
        else
            (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

  private:
    bool fill() {
        // Bytes that OpenSSL has already decrypted are not visible to poll on the socket, so
        // SSL_pending skips the wait. Otherwise it polls in POLL_TICK_MS steps and gives up once
        // stopping_ is set.
        bool pending = ssl_ && SSL_pending(ssl_.get()) > 0;
        pollfd p{fd_, POLLIN, 0};
        while (!pending && ::poll(&p, 1, POLL_TICK_MS) == 0)
            if (stopping_) return false;
        char chunk[16384];
        int n = ssl_ ? SSL_read(ssl_.get(), chunk, sizeof chunk)
                     : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
        // End of stream and read errors both end the connection.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    // Refers to the server's flag, so a Connection must not outlive the server; serve_one keeps it
    // on its stack.
    const std::atomic<bool>& stopping_;
    std::unique_ptr<SSL, SslFree> ssl_;
    bool failed_ = false;
    std::string buffer_;
};

// Binding port 0 on loopback lets the kernel choose a free port, which getsockname reads back. The
// serving thread starts only after listener_ and port_ are set.
FakeImapServer::FakeImapServer(FakeImapScript script) : script_(std::move(script)) {
    test_ca_certificate();  // our clients trust the test authority, whatever this server shows
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved before close can overwrite it.
        int err = errno;
        if (listener_ >= 0) ::close(listener_);
        throw std::system_error(err, std::system_category(), "fake IMAP server");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// Sets stopping_ first so that the thread's polls notice it within one tick. It then joins before
// closing the listener that the thread polls.
FakeImapServer::~FakeImapServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

// Returns a copy under the lock, because the serving thread appends at the same time.
std::vector<std::string> FakeImapServer::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

void FakeImapServer::serve() {
    // A client that hangs up makes our writes fail; that must not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    // Built once per server and shared by every connection; null for plain and reset.
    auto ctx = server_context(script_.transport);
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // Timeouts and poll errors just loop back to check stopping_ again.
        if (::poll(&p, 1, POLL_TICK_MS) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // For reset, SO_LINGER with a zero timeout makes the close below abort the connection
        // without serving it.
        if (script_.transport == FakeImapScript::Transport::reset) {
            linger abort{1, 0};  // closing now sends a reset
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else {
            serve_one(fd, ctx.get());
        }
        ::close(fd);
    }
}

// Handles one connection until the client closes, the server stops, a rule closes, or LOGOUT
// arrives.
void FakeImapServer::serve_one(int fd, SSL_CTX* ctx) {
    Connection client(fd, ctx, stopping_);
    if (!client.usable()) return;
    if (!script_.greeting.empty()) client.write(script_.greeting + "\r\n");
    std::string line;
    while (client.read_line(line)) {
        // Loops because the text after one literal can end with another {n}. For "A2 LOGIN {5}",
        // then "alice", then " pw", the line becomes "A2 LOGIN {5}alice pw".
        while (auto literal = literal_at_end(line)) {
            if (literal->second) client.write("+ go ahead\r\n");
            std::string rest;
            if (!client.read_exact(literal->first, line) || !client.read_line(rest)) return;
            line += rest;
        }
        // The tag is everything before the first space; a line with no space gives the whole line
        // as tag and empty text.
        auto space = line.find(' ');
        const auto tag = line.substr(0, space);
        const auto text = space == std::string::npos ? std::string() : line.substr(space + 1);
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(text);
        }
        // Rules are tried in order and the first prefix match wins, so a specific rule must come
        // before a broader one.
        const FakeRule* rule = nullptr;
        for (const auto& r : script_.rules)
            if (starts_with_ignoring_case(text, r.command)) {
                rule = &r;
                break;
            }
        if (rule) {
            for (const auto& reply : rule->lines) client.write(with_tag(reply, tag));
            // Each entry of responses consumes one more client line, records it as a command of
            // its own, and answers with the original command's tag.
            for (const auto& answer : rule->responses) {
                std::string response;
                if (!client.read_line(response)) return;
                {
                    std::lock_guard lock(mutex_);
                    commands_.push_back(response);
                }
                for (const auto& reply : answer) client.write(with_tag(reply, tag));
            }
            // Returning lets serve close the socket.
            if (rule->close) return;
        } else if (starts_with_ignoring_case(text, "LOGOUT")) {
            client.write("* BYE fake server logging out\r\n" + tag + " OK done\r\n");
            return;
        } else {
            client.write(tag + " OK done\r\n");
        }
    }
}

}  // namespace bh::test
