// A deterministic generator of realistic mail for scale benchmarks: German and English text with
// the word frequencies of real mail (topics, a Zipf-distributed vocabulary, frequent and rare
// correspondents), threads of replies, HTML alternatives, encoded subjects and names, 10% of the
// messages with attachments (some of them the same file again), sizes from a few hundred bytes
// to megabytes.
#pragma once

#include <array>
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
    using Topics = std::array<std::size_t, 2>;  // a message's topics (the same one twice: one)
    struct Thread {
        std::string subject;
        std::string references;  // message ids of the thread, oldest first
        bool german;
        Topics topics;
    };
    struct Contact {
        std::uint8_t first, last, domain;  // indexes into the name and domain lists
    };

    std::uint64_t random();                    // splitmix64
    std::uint64_t below(std::uint64_t bound);  // uniform in [0, bound)
    double unit();                             // uniform in [0, 1)
    std::size_t lognormal(double median, double sigma, std::size_t cap);
    bool chance(double p) { return unit() < p; }

    std::size_t draw(const std::vector<double>& cdf);  // a rank of a Zipf law

    std::string person(bool german, bool encoded);
    std::string word(bool german, const Topics& topics);
    std::string sentence(bool german, const Topics& topics, std::size_t length);
    std::string paragraphs(bool german, const Topics& topics, std::size_t bytes);
    std::string attachment_part(const std::string& boundary);
    std::string random_bytes(std::size_t count);

    std::uint64_t state_;
    std::uint64_t count_ = 0;
    std::int64_t clock_ = 1104537600;  // 2005-01-01, advancing by minutes to hours
    std::deque<Thread> threads_;
    std::vector<std::pair<std::string, std::string>> shared_files_;  // name, content
    std::array<std::vector<std::string>, 2> vocabulary_;  // [german]: made-up background words
    std::array<std::vector<Contact>, 2> contacts_;        // [german]: correspondents
    std::vector<double> word_cdf_, function_cdf_, contact_cdf_;
};

}  // namespace bh::bench
