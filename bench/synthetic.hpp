// A deterministic generator of realistic mail for scale benchmarks: German and English text,
// threads of replies, HTML alternatives, encoded subjects and names, 10% of the messages with
// attachments (some of them the same file again), sizes from a few hundred bytes to megabytes.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace bh::bench {

class SyntheticMail {
  public:
    explicit SyntheticMail(std::uint64_t seed = 20240101);

    // The next message as RFC 5322 bytes with CRLF line ends. The same seed gives the same
    // sequence on every machine.
    std::string next();

  private:
    struct Thread {
        std::string subject;
        std::string references;  // message ids of the thread, oldest first
        bool german;
    };

    std::uint64_t random();                    // splitmix64
    std::uint64_t below(std::uint64_t bound);  // uniform in [0, bound)
    double unit();                             // uniform in [0, 1)
    std::size_t lognormal(double median, double sigma, std::size_t cap);
    bool chance(double p) { return unit() < p; }

    std::string person(bool german, bool encoded);
    std::string sentence(bool german);
    std::string paragraphs(bool german, std::size_t bytes);
    std::string attachment_part(const std::string& boundary);
    std::string random_bytes(std::size_t count);

    std::uint64_t state_;
    std::uint64_t count_ = 0;
    std::int64_t clock_ = 1104537600;  // 2005-01-01, advancing by minutes to hours
    std::deque<Thread> threads_;
    std::vector<std::pair<std::string, std::string>> shared_files_;  // name, content
};

}  // namespace bh::bench
