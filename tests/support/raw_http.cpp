/*
 * Sends hand-written HTTP requests over a bare loopback TCP connection and picks apart the raw
 * reply. raw_exchange collects what the server sends into one string; status_of and body_of only
 * inspect that string, so they can be used on the same reply in any order.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace bh::test {

std::string raw_exchange(int port, const std::string& request, std::chrono::seconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The same whole-second timeout bounds each send and each recv call, so a server that
        // never answers ends the loop instead of blocking the test.
        timeval tv{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        static const std::regex length(R"(\r\nContent-Length: (\d+)\r\n)", std::regex::icase);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            reply.append(buffer, static_cast<size_t>(n));
            // A reply is complete once the head has ended and the Content-Length bytes after the
            // blank line are in: a head ending at offset 100 with length 5 needs 100 + 4 + 5 = 109
            // bytes. Without a Content-Length the loop runs until the server closes or the timeout
            // passes.
            const size_t head_end = reply.find("\r\n\r\n");
            std::smatch m;
            const std::string head = reply.substr(0, head_end + 2);
            if (head_end != std::string::npos && std::regex_search(head, m, length) &&
                reply.size() >= head_end + 4 + std::stoul(m[1])) {
                reply.resize(head_end + 4 + std::stoul(m[1]));  // a reply that follows is not ours
                break;
            }
        }
    }
    ::close(fd);
    return reply;
}

int status_of(const std::string& raw_reply) {
    static const std::regex status_line(R"(^HTTP/1\.[01] (\d{3}))");
    std::smatch m;
    // Only a status line at the very start of the reply counts; a reply without one gives 0.
    return std::regex_search(raw_reply, m, status_line) ? std::stoi(m[1]) : 0;
}

std::string body_of(const std::string& raw_reply) {
    const size_t head_end = raw_reply.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : raw_reply.substr(head_end + 4);
}

}  // namespace bh::test
