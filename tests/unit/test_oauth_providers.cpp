// The sign-in settings of the mail providers: the build's, replaced member by member by the
// installation's policy file.
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/oauth_providers.hpp"
#include "support/test_env.hpp"

using namespace bh;
using oauth_providers::find_provider;
using Policy = config::Policy;

namespace {

Policy with_oauth(const Policy& oauth) {
    return {{"oauth", oauth}};
}

TEST(OAuthProviders, APolicyClientIdOffersTheProviderWithTheBuildsEndpointsAndScopes) {
    auto microsoft = find_provider(with_oauth({{"microsoft", {{"client_id", "ms-app"}}}}),
                                   oauth_providers::MICROSOFT);
    ASSERT_TRUE(microsoft);
    EXPECT_EQ(microsoft->label, "Microsoft");
    EXPECT_EQ(microsoft->client.client_id, "ms-app");
    EXPECT_EQ(microsoft->client.client_secret, "");
    EXPECT_EQ(microsoft->client.authorize_url,
              "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
    EXPECT_EQ(microsoft->client.token_url,
              "https://login.microsoftonline.com/common/oauth2/v2.0/token");
    EXPECT_EQ(microsoft->client.scopes,
              (std::vector<std::string>{"https://outlook.office.com/IMAP.AccessAsUser.All",
                                        "offline_access"}));

    auto google = find_provider(
        with_oauth({{"google", {{"client_id", "g-app"}, {"client_secret", "g-secret"}}}}),
        oauth_providers::GOOGLE);
    ASSERT_TRUE(google);
    EXPECT_EQ(google->client.client_secret, "g-secret");
    EXPECT_EQ(google->client.token_url, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(google->client.scopes, std::vector<std::string>{"https://mail.google.com/"});
    EXPECT_EQ(google->client.authorize_extras,
              (https::Form{{"access_type", "offline"}, {"prompt", "consent"}}));
}

TEST(OAuthProviders, ThePolicyPointsAProviderAtOtherEndpoints) {
    auto provider =
        find_provider(with_oauth({{"google",
                                   {{"client_id", "local"},
                                    {"authorize_url", "https://localhost:4443/authorize"},
                                    {"token_url", "HTTPS://localhost:4443/token"},
                                    {"scopes", "mail  offline"}}}}),
                      oauth_providers::GOOGLE);
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->client.authorize_url, "https://localhost:4443/authorize");
    EXPECT_EQ(provider->client.token_url, "HTTPS://localhost:4443/token");
    EXPECT_EQ(provider->client.scopes, (std::vector<std::string>{"mail", "offline"}));
    provider = find_provider(with_oauth({{"google", {{"client_id", "x"}, {"scopes", {"a", "b"}}}}}),
                             oauth_providers::GOOGLE);
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->client.scopes, (std::vector<std::string>{"a", "b"}));
}

TEST(OAuthProviders, SettingsThatCannotWorkOfferNoSignIn) {
    const Policy unusable[] = {
        with_oauth({{"microsoft", {{"client_id", ""}}}}),
        with_oauth({{"microsoft", {{"client_id", 17}}}}),
        with_oauth({{"microsoft", {{"client_id", "x"}, {"token_url", "http://localhost/token"}}}}),
        with_oauth({{"microsoft", {{"client_id", "x"}, {"authorize_url", "https://"}}}}),
        with_oauth({{"microsoft", {{"client_id", "x"}, {"scopes", Policy::array()}}}}),
        with_oauth({{"microsoft", {{"client_id", "x"}, {"scopes", {"a", 2}}}}}),
        with_oauth({{"microsoft", "x"}}),
        Policy{{"oauth", "microsoft"}},
    };
    for (const auto& policy : unusable)
        EXPECT_FALSE(find_provider(policy, oauth_providers::MICROSOFT)) << policy.dump();
    EXPECT_FALSE(find_provider(with_oauth({{"yahoo", {{"client_id", "x"}}}}), "yahoo"));
}

TEST(OAuthProviders, ComeFromThePolicyFile) {
    test::write_file(config::paths().POLICY_FILE,
                     R"({"oauth": {"google": {"client_id": "from-file"}}})");
    const auto providers = oauth_providers::available_providers(config::load_app_policy());
    std::filesystem::remove(config::paths().POLICY_FILE);
    ASSERT_FALSE(providers.empty());
    EXPECT_EQ(providers.back().id, "google");
    EXPECT_EQ(providers.back().client.client_id, "from-file");
}

}  // namespace
