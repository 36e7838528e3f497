// The update notice against a real HTTPS feed server on loopback (certificates from the test
// authority), through the service and through the running application's pages and endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "app/services/updates.hpp"
#include "support/feed_server.hpp"
#include "unit/route_fixture.hpp"

using namespace bh;
using namespace std::chrono_literals;
using test::FeedServer;
using test::ScopedEnv;

namespace {

// Builds a policy that sets only the feed address.
config::Policy policy_for(const std::string& url) {
    return {{"updates", {{"feed_url", url}}}};
}

// Produces a feed body holding nothing but a version.
std::string feed_of(const std::string& version) {
    return nlohmann::json{{"version", version}}.dump();
}

// Longer than the fetch may take; the server cuts the wait short when the test ends.
constexpr auto SLOW_FEED_DELAY = 6s;

}  // namespace

TEST(UpdateFeed, VersionsAnnouncedByTheFeedAgainstOurs) {
    FeedServer feed;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0.1.1", true},  {"V0.2", true}, {"1", true},         {"0.1.1-beta", true},
        {"0.1.0", false}, {"0.1", false}, {"V0.1.0.0", false}, {"0.1.0-rc1", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [version, newer] = cases[i];
        // Each case gets its own path, because results are cached per address and a shared path
        // would reuse the first answer.
        std::string path = "/table-" + std::to_string(i) + ".json";
        feed.serve(path, feed_of(version));
        auto notice = updates::check_for_update(policy_for(feed.url(path)));
        EXPECT_EQ(notice.has_value(), newer) << version;
        EXPECT_EQ(feed.requests(path), 1) << version;
    }
}

TEST(UpdateFeed, ResultsAndFailuresStandForSixHoursUnlessForced) {
    FeedServer feed;
    feed.serve("/good.json", R"({"version": "0.2.0", "title": "Frühling"})");
    feed.serve("/broken.json", "Wartung", 503);
    const auto good = policy_for(feed.url("/good.json"));
    const auto broken = policy_for(feed.url("/broken.json"));

    auto first = updates::check_for_update(good);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["title"], "Frühling");
    // The second call returns the same notice without a new request.
    EXPECT_EQ(updates::check_for_update(good), first);
    EXPECT_EQ(feed.requests("/good.json"), 1);

    EXPECT_FALSE(updates::check_for_update(broken));
    // The feed is now fixed, but the cached failure still stands.
    feed.serve("/broken.json", feed_of("0.3.0"));
    EXPECT_FALSE(updates::check_for_update(broken));  // the failure is cached too
    EXPECT_EQ(feed.requests("/broken.json"), 1);
    // force fetches again past the cache.
    auto forced = updates::check_for_update(broken, /*force=*/true);
    ASSERT_TRUE(forced);
    EXPECT_EQ((*forced)["version"], "0.3.0");
    EXPECT_EQ(feed.requests("/broken.json"), 2);
    EXPECT_EQ(updates::check_for_update(broken), forced);  // the forced result is cached
    EXPECT_EQ(feed.requests("/broken.json"), 2);

    // The cache key is the stripped address.
    EXPECT_EQ(updates::check_for_update(policy_for("  " + feed.url("/good.json") + "\n")), first);
    EXPECT_EQ(feed.requests("/good.json"), 1);
}

TEST(UpdateFeed, RefusedOrBrokenFeedsGiveNoNotice) {
    FeedServer feed;
    FeedServer untrusted(FeedServer::Mode::self_signed_tls);
    FeedServer plain(FeedServer::Mode::plain_http);
    for (auto* server : {&feed, &untrusted, &plain}) server->serve("/feed.json", feed_of("9.0"));
    feed.redirect("/to-plain.json", plain.url("/feed.json"));
    feed.redirect("/to-https.json", feed.url("/feed.json"));
    // The summary alone has MAX_FEED_BYTES bytes, so the whole body exceeds the limit.
    feed.serve("/huge.json", R"({"version": "9.0", "summary": ")" +
                                 std::string(updates::MAX_FEED_BYTES, 'x') + "\"}");
    // A body that is not valid UTF-8.
    feed.serve("/latin1.json", "{\"version\": \"9.0\", \"title\": \"M\xe4rz\"}");
    feed.serve("/not-json.json", "version: 9.0");
    feed.serve("/array.json", R"([{"version": "9.0"}])");
    std::string unreachable;
    {
        FeedServer gone;
        // The server is destroyed at the end of this block, leaving an address with nothing
        // listening.
        unreachable = gone.url("/feed.json");
    }

    for (const std::string& url :
         {untrusted.url("/feed.json"), plain.url("/feed.json"), feed.url("/to-plain.json"),
          feed.url("/huge.json"), feed.url("/latin1.json"), feed.url("/not-json.json"),
          feed.url("/array.json"), unreachable, std::string("ftp://localhost/feed.json")}) {
        // force keeps cached results of earlier addresses from deciding these cases.
        EXPECT_FALSE(updates::check_for_update(policy_for(url), /*force=*/true)) << url;
    }
    EXPECT_EQ(untrusted.requests("/feed.json"), 0);  // the TLS handshake already failed
    EXPECT_EQ(plain.requests("/feed.json"), 0);      // neither asked directly nor redirected to

    // A redirect to another https address is followed.
    EXPECT_TRUE(updates::check_for_update(policy_for(feed.url("/to-https.json"))));
    EXPECT_EQ(feed.requests("/feed.json"), 1);
}

class UpdatePages : public test::RouteTest {
  protected:
    // Adds an account, so "/" is served with status 200 instead of the redirect to setup that a
    // fresh start gives.
    void SetUp() override {
        RouteTest::SetUp();
        add_imap_account("anna@example.org", "Privat");
    }
    std::string get_page(const std::string& path) {
        auto res = client->Get(path.c_str());
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->status, 200) << path;
        return res->body;
    }
    // Posts an empty body to the check endpoint and returns its JSON reply.
    nlohmann::json check_now() { return post_raw_json("/api/update/check", ""); }

    FeedServer feed;
};

TEST_F(UpdatePages, EveryPageShowsTheNoticeFromOneFetch) {
    feed.serve("/pages.json", R"({"version": "0.3.0", "summary": "Schneller suchen.",
        "url": "https://example.org/briefhort.tar.gz", "notes_url": "https://example.org/neu"})");
    ScopedEnv url("BRIEFHORT_UPDATES_FEED_URL", feed.url("/pages.json").c_str());
    for (const std::string path : {"/", "/suche", "/konten", "/setup/"}) {
        std::string page = get_page(path);
        EXPECT_TRUE(test::page_has(page, "Version 0.3.0 verfügbar")) << path;
        EXPECT_TRUE(test::page_has(page, "Schneller suchen.")) << path;
        EXPECT_TRUE(test::page_has(
            page, R"(<a href="https://example.org/briefhort.tar.gz" target="_blank")"))
            << path;
        EXPECT_TRUE(test::page_has(page, R"(<a href="https://example.org/neu" target="_blank")"))
            << path;
    }
    // Four pages were rendered, and they used a single fetch.
    EXPECT_EQ(feed.requests("/pages.json"), 1);
}

TEST_F(UpdatePages, SlowFeedNeverHoldsPagesLongerThanTheLimitNorTwice) {
    feed.serve("/slow.json", feed_of("0.3.0"), 200, SLOW_FEED_DELAY);
    ScopedEnv url("BRIEFHORT_UPDATES_FEED_URL", feed.url("/slow.json").c_str());
    auto started = std::chrono::steady_clock::now();
    std::vector<std::future<std::string>> renders;
    for (int i = 0; i < 3; ++i) {
        // Three renders run in parallel, each on its own client.
        renders.push_back(std::async(std::launch::async, [this] {
            httplib::Client browser("127.0.0.1", port);
            browser.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
            // The client waits up to 60 s, so any limit measured here comes from the server, not
            // from the client.
            browser.set_read_timeout(60, 0);
            auto res = browser.Get("/suche");
            return res && res->status == 200 ? res->body : std::string("failed");
        }));
    }
    for (auto& render : renders) {
        std::string page = render.get();
        EXPECT_TRUE(test::page_has(page, "</html>"));
        EXPECT_FALSE(test::page_has(page, "verfügbar"));
    }
    // All three pages were finished in under SLOW_FEED_DELAY - 1s, that is 5 s, and none of them
    // shows a notice.
    EXPECT_LT(std::chrono::steady_clock::now() - started, SLOW_FEED_DELAY - 1s);
    EXPECT_EQ(feed.requests("/slow.json"), 1);  // the renders shared one check

    get_page("/");
    EXPECT_EQ(feed.requests("/slow.json"), 1);  // and its failure stands
}

TEST_F(UpdatePages, EndpointChecksAtOnceEvenWhenPagesDoNot) {
    feed.serve("/manual.json", feed_of("0.2.0"));
    ScopedEnv url("BRIEFHORT_UPDATES_FEED_URL", feed.url("/manual.json").c_str());
    // The value is written with spaces and mixed case, and it still switches off the check on page
    // render.
    ScopedEnv auto_check("BRIEFHORT_UPDATES_AUTO_CHECK", " Off ");
    EXPECT_FALSE(test::page_has(get_page("/"), "verfügbar"));
    EXPECT_EQ(feed.requests("/manual.json"), 0);

    auto reply = check_now();
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["current_version"], "0.1.0");
    EXPECT_EQ(reply["update"]["version"], "0.2.0");
    EXPECT_EQ(reply["update"]["title"], "Version 0.2.0 verfügbar");
    check_now();
    // Two calls to the endpoint made two requests, so the endpoint does not answer from the cache.
    EXPECT_EQ(feed.requests("/manual.json"), 2);
    // Even after the endpoint has found an update, pages stay without a notice while the automatic
    // check is off.
    EXPECT_FALSE(test::page_has(get_page("/"), "verfügbar"));

    feed.serve("/manual.json", feed_of("0.1.0"));
    auto current = check_now();
    EXPECT_EQ(current["ok"], true);
    // A feed that announces the current version gives a null update.
    EXPECT_TRUE(current["update"].is_null());
}

TEST_F(UpdatePages, EndpointExplainsWhyItDidNotCheck) {
    feed.serve("/off.json", feed_of("0.2.0"));
    {
        ScopedEnv url("BRIEFHORT_UPDATES_FEED_URL", feed.url("/off.json").c_str());
        ScopedEnv enabled("BRIEFHORT_UPDATES_ENABLED", "false");
        // Turned off, the endpoint answers with a reason key instead of checking.
        EXPECT_EQ(check_now()["message_key"], "updates.disabled");
        EXPECT_FALSE(test::page_has(get_page("/"), "verfügbar"));
    }
    // Once the block has ended, no feed address is set, which gives a different key; neither case
    // reached the feed.
    EXPECT_EQ(check_now()["message_key"], "updates.not_configured");
    EXPECT_EQ(feed.requests("/off.json"), 0);
}
