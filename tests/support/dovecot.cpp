/*
 * Runs a private Dovecot as a child process inside a fresh folder under /tmp. The constructor
 * creates the folder, hands home/ to the mail user and writes the users file, then start() picks
 * loopback ports, fills the configuration template by replacing markers, launches "dovecot -F" and
 * waits until every configured listener accepts connections. Tests put messages straight into
 * maildir folders with save(), and query through doveadm with the same configuration file.
 * fetched_bodies() reads the totals back from Dovecot's log, and the destructor stops the process
 * before it deletes the folder.
 */
#include "support/dovecot.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/test_tls.hpp"

namespace bh::test {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Everything but the paths, port and certificate, which the markers stand for.
constexpr std::string_view CONFIG_TEMPLATE = R"(protocols = imap
listen = 127.0.0.1
base_dir = @DIR@/run
state_dir = @DIR@/state
instance_name = @INSTANCE@
log_path = @DIR@/dovecot.log
ssl = @SSL@
ssl_cert = <@CERT@
ssl_key = <@KEY@
auth_mechanisms = plain login@OAUTH2_MECHANISMS@
auth_failure_delay = 0
login_trusted_networks = 127.0.0.0/8
first_valid_uid = 1
mail_max_userip_connections = 100
mail_location = maildir:~/Maildir
imap_logout_format = in=%i out=%o bodies=%{fetch_body_count} body_bytes=%{fetch_body_bytes}
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u @DIR@/users
}
@OAUTH2_PASSDB@userdb {
  driver = static
  args = uid=mail gid=mail home=@DIR@/home/%u
}
namespace inbox {
  inbox = yes
  separator = /
@MAILBOXES@}
@QUOTA@service imap-login {
  inet_listener imap {
    port = @PLAIN_PORT@
  }
  inet_listener imaps {
    port = @PORT@
    ssl = yes
  }
}
)";

// Goes in at @MAILBOXES@ inside the inbox namespace block; with "auto = create", Dovecot creates
// these folders for each user when the mailbox is first opened.
constexpr std::string_view SPECIAL_USE_MAILBOXES = R"(  mailbox Drafts {
    special_use = \Drafts
    auto = create
  }
  mailbox Junk {
    special_use = \Junk
    auto = create
  }
  mailbox Trash {
    special_use = \Trash
    auto = create
  }
  mailbox Sent {
    special_use = \Sent
    auto = create
  }
)";

// Goes in at @QUOTA@, ahead of the service block. The count backend lets quota lookups be answered
// without scanning the mail.
constexpr std::string_view QUOTA_PLUGIN = R"(mail_plugins = $mail_plugins quota
protocol imap {
  mail_plugins = $mail_plugins imap_quota
}
plugin {
  quota = count:User quota
  quota_rule = *:storage=100M
  quota_vsizes = yes
}
)";

// Tokens are checked at the introspection endpoint (RFC 7662) whose reply names the user. A token
// is no password of the passwd-file, so that passdb passes it on to this one; passwords never
// reach it.
constexpr std::string_view OAUTH2_PASSDB = R"(passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = @DIR@/oauth2.conf.ext
}
)";

// Written to oauth2.conf.ext, which the OAUTH2_PASSDB block points at; its @URL@ and @DIR@ markers
// are filled in by write_oauth2_settings.
constexpr std::string_view OAUTH2_SETTINGS = R"(introspection_mode = post
introspection_url = @URL@
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
tls_ca_cert_file = @DIR@/oauth2-ca.pem
)";

// Each search resumes after the value just inserted, so a value that itself holds the marker is
// never expanded again. Replacing "@DIR@" with "/tmp/x" at position 10 resumes the search at 16.
// With an empty value the marker is simply removed.
void replace_all(std::string& text, std::string_view marker, const std::string& value) {
    for (auto pos = text.find(marker); pos != std::string::npos;
         pos = text.find(marker, pos + value.size()))
        text.replace(pos, marker.size(), value);
}

// Binding port 0 makes the kernel pick a free port, which getsockname then reads back. The port is
// released again at close, so Dovecot's later bind can lose it to another process; start() retries
// for that case.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        throw std::system_error(err, std::system_category(), "finding a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A single connect attempt, closed right away; it only shows that something is listening on the
// port.
bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// mkdtemp replaces the X's in place, so each server gets its own folder.
stdfs::path make_server_dir() {
    char pattern[] = "/tmp/bh-dovecot-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::system_error(errno, std::system_category(), "mkdtemp");
    // Dovecot's own users must be able to enter it; it is not under root's home either.
    ::chmod(pattern, 0755);
    return pattern;
}

// The userdb runs as the mail user with its homes under home/, so that user must be able to create
// each home/<user> folder there.
void give_to_mail_user(const stdfs::path& path) {
    const passwd* mail = ::getpwnam("mail");
    if (!mail || ::chown(path.c_str(), mail->pw_uid, mail->pw_gid) != 0)
        throw std::runtime_error("cannot hand " + path.string() + " to the mail user");
}

std::string trim_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string read_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// A name that appears twice keeps its last password. A constructor that throws never runs the
// destructor, so the catch stops Dovecot and removes the folder itself before rethrowing.
DovecotServer::DovecotServer(std::vector<MailUser> users, DovecotOptions options)
    : dir_(make_server_dir()), options_(options) {
    for (const auto& u : users) users_[u.name] = u.password;
    try {
        stdfs::create_directories(dir_ / "home");
        give_to_mail_user(dir_ / "home");
        stdfs::create_directories(dir_ / "run");
        stdfs::create_directories(dir_ / "state");
        write_users();
        start();
    } catch (...) {
        process_.reset();
        std::error_code ec;
        stdfs::remove_all(dir_, ec);
        throw;
    }
}

DovecotServer::~DovecotServer() {
    process_.reset();  // stops Dovecot before its folders go
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
}

void DovecotServer::add_user(const MailUser& user) {
    users_[user.name] = user.password;
    write_users();
}

// Each line is "name:{PLAIN}password" followed by six empty fields, e.g.
// "alice:{PLAIN}secret::::::". A password with ':' or a line break throws before anything is
// written, so the file on disk stays as it was.
void DovecotServer::write_users() {
    std::string lines;
    for (const auto& [name, password] : users_) {
        if (password.find_first_of(":\r\n") != std::string::npos)
            throw std::invalid_argument("the passwd-file cannot hold this password");
        lines += name + ":{PLAIN}" + password + "::::::\n";
    }
    // Replaced whole, so that Dovecot never reads half a file.
    auto temp = dir_ / "users.new";
    // The rename replaces the old file in one step.
    std::ofstream(temp, std::ios::binary) << lines;
    stdfs::rename(temp, dir_ / "users");
}

// The instance counter is shared by every server in the process, so together with the pid each one
// gets its own instance name. @OAUTH2_PASSDB@ is replaced before @DIR@ because that block holds
// @DIR@ itself. A new certificate is made on every call, which is what renew_certificate relies
// on.
void DovecotServer::write_config() {
    static std::atomic<unsigned> instances{0};
    const auto cert = options_.self_signed ? self_signed_certificate()
                                           : issue_certificate("DNS:localhost,IP:127.0.0.1");
    std::string config(CONFIG_TEMPLATE);
    // "required": STARTTLS on the plain port, and no login before it; "no": no TLS at all.
    replace_all(config, "@SSL@", options_.plain_port == PlainPort::without_tls ? "no" : "required");
    replace_all(config, "@PLAIN_PORT@", std::to_string(plain_port_));
    replace_all(config, "@MAILBOXES@",
                std::string(options_.special_use ? SPECIAL_USE_MAILBOXES : ""));
    replace_all(config, "@QUOTA@", std::string(options_.quota ? QUOTA_PLUGIN : ""));
    const bool oauth2 = !options_.oauth2_introspection_url.empty();
    replace_all(config, "@OAUTH2_MECHANISMS@", oauth2 ? " xoauth2 oauthbearer" : "");
    replace_all(config, "@OAUTH2_PASSDB@", std::string(oauth2 ? OAUTH2_PASSDB : ""));
    if (oauth2) write_oauth2_settings();
    replace_all(config, "@DIR@", dir_.string());
    replace_all(config, "@PORT@", std::to_string(port_));
    replace_all(config, "@INSTANCE@",
                "bh-test-" + std::to_string(::getpid()) + "-" + std::to_string(++instances));
    replace_all(config, "@CERT@", cert.certificate.string());
    replace_all(config, "@KEY@", cert.key.string());
    std::ofstream(dir_ / "dovecot.conf", std::ios::binary) << config;
}

void DovecotServer::write_oauth2_settings() {
    // Dovecot's auth process reads the authority from its own folder, which its users may enter.
    stdfs::copy_file(test_ca_certificate(), dir_ / "oauth2-ca.pem",
                     stdfs::copy_options::overwrite_existing);
    std::string settings(OAUTH2_SETTINGS);
    replace_all(settings, "@URL@", options_.oauth2_introspection_url);
    replace_all(settings, "@DIR@", dir_.string());
    std::ofstream(dir_ / "oauth2.conf.ext", std::ios::binary) << settings;
}

// Without TLS, port_ stays 0 and only the plain listener is started and checked. Each attempt
// polls for up to 10 s, or until Dovecot exits. A failed attempt stops the process and tries again
// with fresh ports, and the fifth failure throws with Dovecot's output and log.
void DovecotServer::start() {
    // Another process may take the port between our probe and Dovecot's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const bool tls = options_.plain_port != PlainPort::without_tls;
        port_ = tls ? free_loopback_port() : 0;
        plain_port_ = options_.plain_port == PlainPort::none ? 0 : free_loopback_port();
        write_config();
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dovecot", "-F", "-c", (dir_ / "dovecot.conf").string()},
            dir_ / "dovecot.out");
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline && process_->running();
             std::this_thread::sleep_for(20ms)) {
            if ((port_ == 0 || accepts_connections(port_)) &&
                (plain_port_ == 0 || accepts_connections(plain_port_)))
                return;
        }
        process_.reset();
    }
    throw std::runtime_error("Dovecot did not start: " + read_text(dir_ / "dovecot.out") +
                             read_text(dir_ / "dovecot.log"));
}

std::string DovecotServer::doveadm(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"doveadm", "-c", (dir_ / "dovecot.conf").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_checked(argv);
}

void DovecotServer::create_mailbox(const std::string& user, const std::string& name) {
    doveadm({"mailbox", "create", "-u", user, name});
}

// Results are cached per (user, mailbox); an empty path means the mailbox has not been looked up
// yet. If doveadm throws, the entry stays empty, so the next call tries again.
stdfs::path DovecotServer::mailbox_dir(const std::string& user, const std::string& mailbox) {
    auto& dir = mailbox_dirs_[{user, mailbox}];
    if (dir.empty()) {
        // Opening the mailbox once creates INBOX's maildir, and fails for a missing mailbox.
        doveadm({"mailbox", "status", "-u", user, "messages", mailbox});
        dir = trim_line_end(doveadm({"mailbox", "path", "-u", user, mailbox}));
    }
    return dir;
}

void DovecotServer::save(const std::string& user, const std::string& mailbox,
                         std::string_view message,
                         std::optional<std::chrono::system_clock::time_point> received) {
    // A maildir file's modification time is the message's received date; it is set before the
    // file moves into new/, where Dovecot finds it at its next look.
    const auto dir = mailbox_dir(user, mailbox);
    // Whole seconds only, since time_t drops any fraction.
    const auto when =
        std::chrono::system_clock::to_time_t(received.value_or(std::chrono::system_clock::now()));
    // Dovecot numbers new files by the time and the "M" count of their names.
    char name[64];
    // For example, when = 100, a third save and pid 42 give "100.M000003P42.bhtest". The counter
    // keeps names unique within one second.
    std::snprintf(name, sizeof name, "%lld.M%06uP%d.bhtest", static_cast<long long>(when), ++saved_,
                  static_cast<int>(::getpid()));
    const auto temp = dir / "tmp" / name;
    std::ofstream out(temp, std::ios::binary);
    out.write(message.data(), static_cast<std::streamsize>(message.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + temp.string());
    // Access and modification times both get the received date, with zero nanoseconds.
    const timespec times[2] = {{when, 0}, {when, 0}};
    struct stat owner {};
    // The file takes the owner of the mailbox folder so that Dovecot, which runs as that user, can
    // rename and change it later.
    if (::utimensat(AT_FDCWD, temp.c_str(), times, 0) != 0 || ::stat(dir.c_str(), &owner) != 0 ||
        ::chown(temp.c_str(), owner.st_uid, owner.st_gid) != 0)
        throw std::system_error(errno, std::system_category(), "preparing " + temp.string());
    // A rename within one maildir happens in one step, so Dovecot never finds half a message in
    // new/.
    stdfs::rename(temp, dir / "new" / name);
}

// The old process must be stopped first, since start() writes a new configuration, with a new
// certificate and fresh ports, over the old one.
void DovecotServer::renew_certificate() {
    process_.reset();
    start();
}

size_t DovecotServer::count(const std::string& user, const std::string& mailbox) {
    auto out = doveadm({"-f", "tab", "mailbox", "status", "-u", user, "messages", mailbox});
    // A header line, then "<mailbox>\t<messages>".
    auto row = trim_line_end(out.substr(out.find('\n') + 1));
    return std::stoul(row.substr(row.rfind('\t') + 1));
}

std::vector<std::string> DovecotServer::flags(const std::string& user, const std::string& mailbox) {
    auto out = doveadm({"-f", "tab", "fetch", "-u", user, "flags", "mailbox", mailbox, "all"});
    std::vector<std::string> result;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) result.push_back(trim_line_end(line));
    return result;
}

// Every pass adds up all the "bodies=" values in the whole log, so `sessions` counts every session
// since the server started, not just the latest ones. The offset 8 is the length of " bodies=",
// and stoul stops at the next space. Two lines with bodies=2 and bodies=5 and sessions = 2 return
// 7.
size_t DovecotServer::fetched_bodies(size_t sessions) const {
    // Each session ends with a line that holds "bodies=N" (imap_logout_format), written a moment
    // after the client has gone.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        size_t ended = 0, total = 0;
        const auto text = log();
        for (auto pos = text.find(" bodies="); pos != std::string::npos;
             pos = text.find(" bodies=", pos + 1)) {
            ++ended;
            total += std::stoul(text.substr(pos + 8));
        }
        // Reaching `sessions` ends the wait; finding more sessions than asked for returns as well.
        if (ended >= sessions) return total;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("only " + std::to_string(ended) + " IMAP sessions ended");
        std::this_thread::sleep_for(20ms);
    }
}

// Read fresh on every call, so the text includes whatever Dovecot has written up to that moment.
std::string DovecotServer::log() const {
    return read_text(dir_ / "dovecot.log");
}

}  // namespace bh::test
