// A small web server on a free loopback port for the update feed tests: HTTPS with a
// certificate from the test authority (or a self-signed one, or plain HTTP), answers set per
// path, and a count of the requests each path received.
//
//   FeedServer feed;
//   feed.serve("/feed.json", R"({"version": "0.2.0"})");
//   ... check_for_update with feed.url("/feed.json") ...
//   EXPECT_EQ(feed.requests("/feed.json"), 1);
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace bh::test {

class FeedServer {
  public:
    enum class Mode { trusted_tls, self_signed_tls, plain_http };

    explicit FeedServer(Mode mode = Mode::trusted_tls);
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    // Answers GET `path` with `body` and `status`, after `delay` (cut short when the server
    // stops).
    void serve(const std::string& path, std::string body, int status = 200,
               std::chrono::milliseconds delay = {});
    // Answers GET `path` with a 302 to `location`.
    void redirect(const std::string& path, std::string location);

    int requests(const std::string& path) const;
    // "https://localhost:{port}{path}" (http:// for plain_http).
    std::string url(const std::string& path) const;

  private:
    struct Answer {
        int status = 404;
        std::string body;
        std::string location;
        std::chrono::milliseconds delay{};
    };
    void answer(const std::string& path, Answer answer);

    Mode mode_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> counts_;
};

}  // namespace bh::test
