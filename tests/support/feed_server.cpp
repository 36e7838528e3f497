/*
 * Serves canned HTTP or HTTPS answers through cpp-httplib on a loopback port. A single catch-all
 * GET handler counts each path and answers from the table that serve and redirect fill. Both
 * tables are guarded by mutex_, which the handler thread and the test thread share. The destructor
 * sets stopping_ under the lock and notifies stopping_cv_, so a handler waiting out a delay
 * finishes at once before stop and join.
 */
#include "support/feed_server.hpp"

#include <httplib.h>

#include <stdexcept>

#include "support/test_tls.hpp"

namespace bh::test {

namespace {

// plain_http gets a plain httplib::Server. The two TLS modes get an SSLServer with an issued or
// self-signed certificate, and it throws if that did not load.
std::unique_ptr<httplib::Server> make_server(FeedServer::Mode mode) {
    if (mode == FeedServer::Mode::plain_http) return std::make_unique<httplib::Server>();
    CertificateFiles files = mode == FeedServer::Mode::trusted_tls
                                 ? issue_certificate("DNS:localhost,IP:127.0.0.1")
                                 : self_signed_certificate();
    test_ca_certificate();  // SSL_CERT_FILE points at the test authority from here on
    auto server =
        std::make_unique<httplib::SSLServer>(files.certificate.c_str(), files.key.c_str());
    if (!server->is_valid()) throw std::runtime_error("the feed server's TLS setup failed");
    return server;
}

}  // namespace

FeedServer::FeedServer(Mode mode) : mode_(mode), server_(make_server(mode)) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Answer answer;
        {
            std::unique_lock lock(mutex_);
            ++counts_[req.path];
            if (auto it = answers_.find(req.path); it != answers_.end()) answer = it->second;
            // The wait releases the lock while it sleeps. It returns at once when the delay is
            // zero or the server is stopping. A path with no answer gets the default 404 with an
            // empty body.
            stopping_cv_.wait_for(lock, answer.delay, [this] { return stopping_; });
        }
        res.status = answer.status;
        if (!answer.location.empty()) res.set_header("Location", answer.location);
        res.set_content(answer.body, "application/json");
    });
    // Binding before the thread starts makes port_ known by the time the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the feed server found no port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() before the server runs would not end it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FeedServer::~FeedServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    thread_.join();
}

void FeedServer::answer(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
}

void FeedServer::serve(const std::string& path, std::string body, int status,
                       std::chrono::milliseconds delay) {
    answer(path, {status, std::move(body), {}, delay});
}

void FeedServer::redirect(const std::string& path, std::string location) {
    // A 302 with an empty body and no delay.
    answer(path, {302, {}, std::move(location), {}});
}

int FeedServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

// Uses localhost, which matches the certificate's DNS name, while the server binds 127.0.0.1.
std::string FeedServer::url(const std::string& path) const {
    return std::string(mode_ == Mode::plain_http ? "http" : "https") +
           "://localhost:" + std::to_string(port_) + path;
}

}  // namespace bh::test
