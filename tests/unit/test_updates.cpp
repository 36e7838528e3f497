// The update notice without the network: version order, and what a feed document announces.
#include <gtest/gtest.h>

#include "app/services/updates.hpp"
#include "platform/https.hpp"

using namespace bh;
using json = nlohmann::json;
using updates::Platform;

TEST(VersionKey, OrdersNumbersThenReleaseThenSuffix) {
    // {older, newer}
    const std::vector<std::pair<std::string, std::string>> ordered = {
        {"1.0.0-rc10", "1.0.0-rc2"},    // suffixes compare as text
        {"1.0.0-rc2", "1.0.0"},         // a release beats its pre-releases
        {"0.1.9", "0.1.10"},            // pieces compare as numbers
        {"9", "99999999999999999999"},  // of any length
        {"1.0.0-beta", "1.0.0-ß"},      // by code, beyond ASCII too
        {"1.2.3.4", "1.2.3.5.0"},
    };
    for (const auto& [older, newer] : ordered) {
        EXPECT_TRUE(updates::_is_newer(newer, older)) << newer << " > " << older;
        EXPECT_FALSE(updates::_is_newer(older, newer)) << older << " < " << newer;
    }
    const std::vector<std::pair<std::string, std::string>> equal = {
        {"1.0.0.0.9", "1.0.0"},  // only four numbers count
        {"1.x", "1.0"},          // a piece that is no number counts as 0
        {"1..2", "1.0.2"},      {" V01.002 ", "1.2"}, {"1.0-RC1", "v1-rc1"},
    };
    for (const auto& [a, b] : equal) {
        EXPECT_EQ(updates::_version_key(a), updates::_version_key(b)) << a << " = " << b;
    }
    auto key = updates::_version_key("v2.5-beta-3");
    EXPECT_EQ(key.numbers, (std::array<std::string, 4>{"2", "5", "0", "0"}));
    EXPECT_EQ(key.release, 0);
    EXPECT_EQ(key.suffix, "-beta-3");
}

TEST(BuildNotice, FillsDefaultsAndStripsMembers) {
    auto notice = updates::_build_notice(
        json{{"version", " 0.2.0 "}, {"url", " https://example.org/dl "}, {"extra", 1}}, "stable");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->dump(), nlohmann::ordered_json(
                                  {{"version", "0.2.0"},
                                   {"url", "https://example.org/dl"},
                                   {"notes_url", ""},
                                   {"title", "Version 0.2.0 verfügbar"},
                                   {"summary", "Es gibt eine neuere Version von Orvalo Briefhort."},
                                   {"channel", "stable"}})
                                  .dump());

    auto given = updates::_build_notice(json{{"version", 1},
                                             {"title", "Neu!"},
                                             {"summary", "Schneller."},
                                             {"notes_url", "https://example.org/notes"},
                                             {"url", nullptr}},
                                        "stable");
    ASSERT_TRUE(given);
    EXPECT_EQ((*given)["version"], "1");
    EXPECT_EQ((*given)["title"], "Neu!");
    EXPECT_EQ((*given)["summary"], "Schneller.");
    EXPECT_EQ((*given)["notes_url"], "https://example.org/notes");
    EXPECT_EQ((*given)["url"], "");
}

TEST(BuildNotice, NothingForOtherDocumentsVersionsOrChannels) {
    const std::vector<std::pair<json, std::string>> none = {
        {json::array({{{"version", "9"}}}), "stable"},
        {json("9.0"), "stable"},
        {json{{"title", "ohne Version"}}, "stable"},
        {json{{"version", "   "}}, "stable"},
        {json{{"version", {{"major", 9}}}}, "stable"},
        {json{{"version", "0.1.0"}}, "stable"},
        {json{{"version", "0.1.0-rc1"}}, "stable"},
        {json{{"version", "9"}, {"channel", "beta"}}, "stable"},
        {json{{"version", "9"}}, "beta"},
    };
    for (const auto& [feed, channel] : none) {
        EXPECT_FALSE(updates::_build_notice(feed, channel)) << feed.dump() << " " << channel;
    }
}

TEST(BuildNotice, ChannelsMatchWithoutRegardToCase) {
    auto stable = updates::_build_notice(json{{"version", "9"}, {"channel", "Stable"}}, "");
    ASSERT_TRUE(stable);
    EXPECT_EQ((*stable)["channel"], "stable");
    auto beta = updates::_build_notice(json{{"version", "9"}, {"channel", " beta "}}, "BETA");
    ASSERT_TRUE(beta);
    EXPECT_EQ((*beta)["channel"], "beta");
    EXPECT_TRUE(updates::_build_notice(json{{"version", "9"}, {"channel", nullptr}}, "Stable"));
}

TEST(BuildNotice, PicksThePlatformsDownloadElseTheGeneralOne) {
    const json mac_and_linux = {
        {"version", "9"},
        {"url", "https://example.org/all"},
        {"downloads",
         {{"mac", "https://example.org/mac"}, {"linux", " https://example.org/linux "}}}};
    auto url = [](const json& feed, Platform platform) {
        return (*updates::_build_notice(feed, "stable", platform))["url"].get<std::string>();
    };
    EXPECT_EQ(url(mac_and_linux, Platform::macos), "https://example.org/mac");
    EXPECT_EQ(url(mac_and_linux, Platform::windows), "https://example.org/all");
    EXPECT_EQ(url(mac_and_linux, Platform::other), "https://example.org/linux");

    const json preferred = {{"version", "9"},
                            {"downloads",
                             {{"macos", "https://example.org/macos"},
                              {"mac", "https://example.org/mac"},
                              {"windows", ""},
                              {"win", "https://example.org/win"}}}};
    EXPECT_EQ(url(preferred, Platform::macos), "https://example.org/macos");
    EXPECT_EQ(url(preferred, Platform::windows), "https://example.org/win");
    EXPECT_EQ(url(preferred, Platform::other), "");

    const json not_an_object = {{"version", "9"},
                                {"url", "https://example.org/all"},
                                {"downloads", "https://example.org/linux"}};
    EXPECT_EQ(url(not_an_object, Platform::other), "https://example.org/all");
}

TEST(UpdateStatus, ReportsSettingsWithoutCheckingWhenThereIsNothingToCheck) {
    config::Policy policy = {{"updates",
                              {{"enabled", false},
                               {"auto_check", 0},
                               {"auto_download", true},
                               {"feed_url", " https://example.invalid/feed.json "},
                               {"channel", " Beta"}}}};
    EXPECT_EQ(updates::get_update_status(policy).dump(),
              nlohmann::ordered_json({{"enabled", false},
                                      {"auto_check", false},
                                      {"auto_download", true},
                                      {"feed_url", "https://example.invalid/feed.json"},
                                      {"channel", "Beta"},
                                      {"current_version", "0.1.0"},
                                      {"available_update", nullptr}})
                  .dump());

    // An absent or empty updates member counts as empty: the defaults, and no feed.
    for (const config::Policy& empty :
         {config::Policy::object(), config::Policy{{"updates", config::Policy::object()}}}) {
        auto status = updates::get_update_status(empty, /*force=*/true);
        EXPECT_EQ(status["enabled"], true);
        EXPECT_EQ(status["auto_check"], true);
        EXPECT_EQ(status["auto_download"], false);
        EXPECT_EQ(status["channel"], "stable");
        EXPECT_EQ(status["available_update"], nullptr);
    }
}

TEST(UpdateCheckReply, DisabledComesBeforeNotConfigured) {
    auto disabled = updates::update_check_reply({{"updates", {{"enabled", false}}}});
    EXPECT_EQ(disabled.dump(),
              nlohmann::ordered_json(
                  {{"ok", false},
                   {"message", "Die Update-Pruefung ist in dieser Installation ausgeschaltet."},
                   {"message_key", "updates.disabled"}})
                  .dump());
    auto blank = updates::update_check_reply({{"updates", {{"feed_url", " \t "}}}});
    EXPECT_EQ(blank.dump(),
              nlohmann::ordered_json(
                  {{"ok", false},
                   {"message", "Fuer diese Installation ist noch kein Update-Feed hinterlegt."},
                   {"message_key", "updates.not_configured"}})
                  .dump());
}

TEST(FeedAddressForLog, LeavesOutTheLoginOfAnAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://updates.example.org/feed.json", "https://updates.example.org/feed.json"},
        {"https://anna:geheim@updates.example.org:8443/feed.json?channel=beta",
         "https://updates.example.org:8443/feed.json?channel=beta"},
        {"https://token@updates.example.org/feed.json", "https://updates.example.org/feed.json"},
        {"https://anna:geheim;AUTH=*@updates.example.org/", "https://updates.example.org/"},
        {"https://an na:geh eim@updates example", "<unreadable address>"},
    };
    for (const auto& [url, logged] : cases) {
        EXPECT_EQ(https::address_for_log(url), logged) << url;
    }
}
