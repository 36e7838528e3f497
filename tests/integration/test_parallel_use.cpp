// Reading while the archive is written: searches, message pages and attachment downloads from
// several threads while a backup from a real Dovecot stores messages, and while the index is
// rebuilt. Every request must be answered, within the 5 s that a writer waits for the lock plus
// the request's own work, without a 5xx; a message page must show the message whole (all of
// its attachments) or not at all; a search must find during a rebuild what it finds before.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "support/dovecot.hpp"
#include "unit/route_fixture.hpp"

namespace bh {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const test::MailUser ANNA{"anna@example.org", "Sommer 2024!"};
constexpr int READERS = 4;
// `make test` keeps it short; BH_LONG_RELIABILITY=1 reads beside more messages and rebuilds.
const bool LONG_RUN = std::getenv("BH_LONG_RELIABILITY") != nullptr;
const size_t MESSAGES = LONG_RUN ? 301 : 100;
const int REBUILDS = LONG_RUN ? 3 : 1;
// The lock wait of a writer, and room for the request's own work on a busy test machine.
constexpr auto ANSWER_WITHIN = 5s + 10s;

struct Figures {
    std::atomic<int> requests{0};
    std::atomic<int> failures{0};
    std::atomic<long long> slowest_ms{0};
};

class ParallelUse : public test::RouteTest {
  protected:
    void SetUp() override {
        RouteTest::SetUp();
        dovecot.emplace(std::vector<test::MailUser>{ANNA});
        for (const auto& message : test::corpus_messages(MESSAGES))
            dovecot->save(ANNA.name, "INBOX", message);
        account_id = add_imap_account(ANNA.name, "Anna", dovecot->host(), dovecot->port(),
                                      ANNA.name, ANNA.password);
    }
    void TearDown() override {
        jobs::job_state()._cancel_event.set();
        wait_for_job();
        RouteTest::TearDown();
    }

    json wait_for_job() {
        json status;
        for (auto until = Clock::now() + 5min; Clock::now() < until;) {
            status = get_json("/api/sichern/status");
            if (status["state"] != "running") break;
            std::this_thread::sleep_for(20ms);
        }
        return status;
    }

    // The number of attachment links a message page shows.
    static int attachment_links(const std::string& page, std::int64_t email_id) {
        const std::regex link("/mail/" + std::to_string(email_id) + "/anhang/(\\d+)\"");
        std::set<std::string> seen;
        for (auto it = std::sregex_iterator(page.begin(), page.end(), link);
             it != std::sregex_iterator(); ++it) {
            seen.insert((*it)[1]);
        }
        return static_cast<int>(seen.size());
    }

    // One reader: random searches, message pages and downloads until `stop`. Pages it saw are
    // recorded as (id, attachment links) to compare with the finished archive.
    void read_until(const std::atomic<bool>& stop, unsigned seed) {
        httplib::Client reader("127.0.0.1", port);
        reader.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
        reader.set_read_timeout(60, 0);
        std::mt19937 random(seed);
        const char* queries[] = {"the", "list", "mailing", "Rechnung", "free", "linux"};
        while (!stop) {
            std::string path;
            std::int64_t email_id = 0;
            switch (random() % 3) {
                case 0:
                    path = std::string("/suche?q=") + queries[random() % 6];
                    break;
                case 1:
                    email_id = 1 + static_cast<std::int64_t>(random() % (MESSAGES + 20));
                    path = "/mail/" + std::to_string(email_id);
                    break;
                default:
                    path = "/mail/" + std::to_string(1 + random() % (MESSAGES + 20)) + "/anhang/0";
            }
            const auto start = Clock::now();
            auto res = reader.Get(path.c_str());
            const auto took = Clock::now() - start;
            ++figures.requests;
            const long long ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
            for (long long slowest = figures.slowest_ms; ms > slowest;) {
                if (figures.slowest_ms.compare_exchange_weak(slowest, ms)) break;
            }
            if (!res || res->status >= 500 || took > ANSWER_WITHIN) {
                ++figures.failures;
                ADD_FAILURE() << path << ": " << (res ? std::to_string(res->status) : "no reply");
                continue;
            }
            if (email_id != 0 && res->status == 200) {
                std::lock_guard lock(seen_mutex);
                seen_pages.emplace_back(email_id, attachment_links(res->body, email_id));
            }
        }
    }

    // Runs READERS readers while `work` runs, then checks every page they saw.
    void read_while(const std::function<void()>& work) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < READERS; ++i) readers.emplace_back([&, i] { read_until(stop, 7 + i); });
        work();
        stop = true;
        for (auto& reader : readers) reader.join();

        auto db = database::get_db();
        for (const auto& [email_id, links] : seen_pages) {
            const auto row =
                db.query_one("SELECT count(*) AS n FROM attachments WHERE email_id = ?", email_id);
            EXPECT_EQ(links, row->integer("n"))
                << "message " << email_id << " was seen half-written";
        }
    }

    std::optional<test::DovecotServer> dovecot;
    std::int64_t account_id = 0;
    Figures figures;
    std::mutex seen_mutex;
    std::vector<std::pair<std::int64_t, int>> seen_pages;
};

TEST_F(ParallelUse, ReadersDuringABackupAndItsAccountEdits) {
    std::atomic<int> slow_writes{0};
    read_while([&] {
        ASSERT_EQ(post_json("/api/sichern", {{"account_id", account_id}})["ok"], true);
        // A writer beside the job: editing the account waits for the lock, briefly.
        for (int i = 0; get_json("/api/sichern/status")["state"] == "running"; ++i) {
            const auto start = Clock::now();
            auto res = post_form("/konten/" + std::to_string(account_id) + "/bearbeiten",
                                 {{"display_name", "Anna " + std::to_string(i)},
                                  {"email", ANNA.name},
                                  {"imap_host", dovecot->host()},
                                  {"imap_port", std::to_string(dovecot->port())},
                                  {"imap_user", ANNA.name},
                                  {"imap_pass", ""}});
            ASSERT_TRUE(res);
            EXPECT_LT(res->status, 500);
            if (Clock::now() - start > ANSWER_WITHIN) ++slow_writes;
            std::this_thread::sleep_for(100ms);
        }
    });
    EXPECT_EQ(wait_for_job()["state"], "done");
    EXPECT_EQ(slow_writes, 0);
    EXPECT_EQ(figures.failures, 0);
    // How many pages the readers see depends on how fast the backup runs; one shows that they
    // read while it wrote.
    EXPECT_GT(seen_pages.size(), 0u);
    std::printf("during a backup: %d requests, %d failed, slowest %lld ms, %zu message pages\n",
                figures.requests.load(), figures.failures.load(), figures.slowest_ms.load(),
                seen_pages.size());
}

TEST_F(ParallelUse, SearchesFindTheSameDuringAnIndexRebuild) {
    ASSERT_EQ(post_json("/api/sichern", {{"account_id", account_id}})["ok"], true);
    ASSERT_EQ(wait_for_job()["state"], "done");
    const std::string before = client->Get("/suche?q=mailing")->body;
    const auto hits = [](const std::string& page) {
        const std::regex link("href=\"/mail/(\\d+)[?\"]");
        return std::distance(std::sregex_iterator(page.begin(), page.end(), link),
                             std::sregex_iterator());
    };
    ASSERT_GT(hits(before), 0);

    std::atomic<int> changed{0};
    read_while([&] {
        std::thread rebuild([&] {
            for (int i = 0; i < REBUILDS; ++i) {
                EXPECT_EQ(post_json("/api/maintenance/reindex", json::object())["ok"], true);
            }
        });
        httplib::Client searcher("127.0.0.1", port);
        searcher.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
        for (int i = 0; i < 10 * REBUILDS; ++i) {
            auto res = searcher.Get("/suche?q=mailing");
            if (!res || res->status != 200 || hits(res->body) != hits(before)) ++changed;
        }
        rebuild.join();
    });
    EXPECT_EQ(changed, 0) << "a search during the rebuild found something else";
    EXPECT_EQ(figures.failures, 0);
    std::printf("during index rebuilds: %d requests, %d failed, slowest %lld ms\n",
                figures.requests.load(), figures.failures.load(), figures.slowest_ms.load());
}

}  // namespace
}  // namespace bh
