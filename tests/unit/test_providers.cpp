#include <gtest/gtest.h>

#include <filesystem>

#include "app/config.hpp"
#include "app/providers.hpp"
#include "unit/route_fixture.hpp"

using namespace bh;
using json = nlohmann::json;

TEST(Providers, TablesHaveTheirFixedSizesAndOrder) {
    const auto& named = providers::NAMED_PROVIDER_PRESETS();
    std::vector<std::string> ids;
    for (const auto& [id, preset] : named) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"ionos", "gmx", "webde", "gmail", "applemail",
                                             "protonmail", "tonline", "outlook", "exchange"}));
    EXPECT_EQ(providers::PROVIDER_PRESETS().size(), 27u);
    EXPECT_EQ(providers::DOMAIN_OVERRIDES().size(), 7u);
    for (const auto& [domain, id] : providers::PROVIDER_PRESETS()) {
        EXPECT_TRUE(providers::lookup_provider(id)) << domain;
        EXPECT_FALSE(providers::DOMAIN_OVERRIDES().count(domain)) << domain;
    }
    for (const auto& [domain, record] : providers::DOMAIN_OVERRIDES()) {
        EXPECT_EQ(record["provider_name"], "IONOS");
        EXPECT_EQ(record["smtp_port"], 587);
        EXPECT_EQ(record["smtp_security"], "STARTTLS");
        EXPECT_EQ(record["smtp_port_alt"], 465);
        EXPECT_EQ(record["smtp_security_alt"], "SSL/TLS");
    }
    // Both Microsoft presets use the same servers.
    auto outlook = *providers::lookup_provider("outlook");
    auto exchange = *providers::lookup_provider("exchange");
    EXPECT_EQ(outlook["imap_host"], exchange["imap_host"]);
    EXPECT_EQ(outlook["smtp_host"], exchange["smtp_host"]);
}

TEST(Providers, PresetBuilderAddsOptionalFieldsOnlyWhenGiven) {
    auto bare = providers::_imap_preset("X", "imap.x");
    EXPECT_EQ(bare.dump(), R"({"provider_name":"X","imap_host":"imap.x","imap_port":993,)"
                           R"("imap_security":"SSL/TLS"})");
    auto full = providers::_imap_preset("X", "imap.x", 143, "STARTTLS", "smtp.x", 0, "", "Hinweis");
    EXPECT_EQ(full.dump(), R"({"provider_name":"X","imap_host":"imap.x","imap_port":143,)"
                           R"("imap_security":"STARTTLS","smtp_host":"smtp.x","smtp_port":0,)"
                           R"("setup_warning":"Hinweis"})");
}

TEST(Providers, ChoicesAreFreshCopiesInTheirOrder) {
    auto first = providers::get_provider_choices();
    auto second = providers::get_provider_choices();
    ASSERT_EQ(first.size(), 7u);
    EXPECT_EQ(first, second);
    std::vector<std::pair<std::string, std::string>> labels;
    for (const auto& choice : first) labels.emplace_back(choice["id"], choice["label"]);
    EXPECT_EQ(labels, (std::vector<std::pair<std::string, std::string>>{
                          {"ionos", "IONOS"},
                          {"gmx", "GMX"},
                          {"gmail", "Gmail / Googlemail"},
                          {"applemail", "Apple Mail / iCloud"},
                          {"protonmail", "Proton Mail (Bridge)"},
                          {"outlook", "Hotmail / Outlook"},
                          {"exchange", "Exchange / Microsoft 365"}}));
    // id and label, then the preset's fields in the preset's order.
    auto gmail = first[2];
    std::vector<std::string> keys;
    for (const auto& [key, value] : gmail.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "provider_name", "imap_host",
                                              "imap_port", "imap_security", "smtp_host",
                                              "smtp_port", "smtp_security", "setup_warning"}));
    first[0]["imap_host"] = "verändert";
    EXPECT_NE(providers::get_provider_choices()[0]["imap_host"], "verändert");
    EXPECT_NE((*providers::lookup_provider("ionos"))["imap_host"], "verändert");
}

TEST(Providers, LookupProviderTrimsAndLowerCasesTheId) {
    EXPECT_EQ((*providers::lookup_provider("  GMX "))["provider_name"], "GMX");
    EXPECT_EQ((*providers::lookup_provider("webde"))["provider_name"], "WEB.DE");
    EXPECT_FALSE(providers::lookup_provider("gmx.de"));
}

// /api/domain-lookup against the running application, with and without a user file.
class DomainLookup : public test::RouteTest {
  protected:
    void write_user_file(const std::string& text) {
        test::write_file(config::paths().PROVIDER_CONFIG_FILE, text);
    }
    json lookup(const json& email) {
        return post_json("/api/domain-lookup", json{{"email", email}});
    }
    // The reply as sent, members in their order.
    std::string lookup_text(const std::string& email) {
        return client->Post("/api/domain-lookup", json{{"email", email}}.dump(), "application/json")
            ->body;
    }
    std::string builtin_domain() { return providers::DOMAIN_OVERRIDES().begin()->first; }
};

TEST_F(DomainLookup, AnswersFromThePresetTables) {
    struct Case {
        json email;
        std::string provider;  // "" for found false
    };
    const std::vector<Case> cases = {
        {"Anna@GMX.DE", "GMX"},
        {"  anna@gmx.net  ", "GMX"},
        {"anna@ gmail.com", "Gmail"},                // the domain is stripped
        {"anna@googlemail.com@andere.de", "Gmail"},  // text between the first two "@"
        {"x@proton.me", "Proton Mail"},
        {"x@hotmail.de", "Outlook"},
        {"firma@contoso.onmicrosoft.com", ""},  // a subdomain is another domain
        {"anna@mail.gmx.de", ""},
        {"anna@", ""},
        {"anna.gmx.de", ""},
        {"", ""},
        {42, ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        json reply = lookup(c.email);
        if (c.provider.empty()) {
            EXPECT_EQ(reply, json({{"found", false}})) << c.email;
        } else {
            EXPECT_EQ(reply["found"], true) << c.email;
            EXPECT_EQ(reply["provider_name"], c.provider) << c.email;
            EXPECT_FALSE(reply.contains("ok")) << c.email;
        }
    }

    EXPECT_EQ(lookup_text("ANNA@GMX.DE"),
              R"({"found":true,"provider_name":"GMX","imap_host":"imap.gmx.net",)"
              R"("imap_port":993,"imap_security":"SSL/TLS","smtp_host":"mail.gmx.net",)"
              R"("smtp_port":587,"smtp_security":"STARTTLS"})");

    json proton = lookup("x@pm.me");
    EXPECT_EQ(proton["imap_host"], "127.0.0.1");
    EXPECT_EQ(proton["imap_port"], 1143);
    EXPECT_EQ(proton["imap_security"], "STARTTLS");
    EXPECT_EQ(proton["setup_warning"],
              "Für Proton Mail ist die Proton Mail Bridge erforderlich. Die Verbindung läuft lokal "
              "über 127.0.0.1, und Sie müssen das von der Bridge erzeugte Passwort verwenden, "
              "nicht Ihr normales Login-Passwort.");
    EXPECT_FALSE(proton.contains("smtp_host"));
    EXPECT_FALSE(proton.contains("smtp_port"));

    json builtin = lookup("info@" + builtin_domain());
    EXPECT_EQ(builtin["imap_host"], "imap.ionos.de");
    EXPECT_EQ(builtin["smtp_port_alt"], 465);

    auto res = client->Post("/api/domain-lookup", "kein json", "application/json");
    EXPECT_EQ(res->body, R"({"found":false})");
}

TEST_F(DomainLookup, UserFileAddsDomainsButNeverOverridesTheTables) {
    write_user_file(R"({
        "firma.example": {"provider_name": "Firma", "imap_host": "mail.firma.example",
                          "imap_port": 1993, "eigenes_feld": [1, 2]},
        "gmx.de": {"provider_name": "Falsch", "imap_host": "falsch.example"},
        ")" + builtin_domain() +
                    R"(": {"provider_name": "Falsch"},
        "leer.example": {},
        "Gross.Example": {"provider_name": "Gross", "imap_host": "imap.gross.example"},
        "": {"provider_name": "Ohne Domain", "imap_host": "leer.example"}
    })");
    EXPECT_EQ(lookup_text("a@firma.example"),
              R"({"found":true,"provider_name":"Firma","imap_host":"mail.firma.example",)"
              R"("imap_port":1993,"eigenes_feld":[1,2]})");
    EXPECT_EQ(lookup("a@gmx.de")["provider_name"], "GMX");
    EXPECT_EQ(lookup("a@" + builtin_domain())["provider_name"], "IONOS");
    EXPECT_EQ(lookup("a@leer.example"), json({{"found", false}}));
    EXPECT_EQ(lookup("a@Gross.Example"), json({{"found", false}}));  // lookups use lower case
    EXPECT_EQ(lookup("anna@")["provider_name"], "Ohne Domain");

    // Edits take effect at once.
    write_user_file(R"({"firma.example": {"provider_name": "Neu", "imap_host": "neu.example"}})");
    EXPECT_EQ(lookup("a@firma.example")["provider_name"], "Neu");
}

TEST_F(DomainLookup, BrokenUserFilesAreIgnored) {
    for (const char* text : {"[1, 2, 3]", "{ kein json", "", "\"text\"",
                             R"({"liste.example": [1, 2], "zahl.example": 5})"}) {
        write_user_file(text);
        EXPECT_EQ(lookup("a@liste.example"), json({{"found", false}})) << text;
        EXPECT_EQ(lookup("a@zahl.example"), json({{"found", false}})) << text;
        EXPECT_EQ(lookup("a@gmx.de")["found"], true) << text;
    }
    std::filesystem::remove(config::paths().PROVIDER_CONFIG_FILE);
    std::filesystem::create_directory(config::paths().PROVIDER_CONFIG_FILE);  // unreadable
    EXPECT_EQ(lookup("a@gmx.de")["found"], true);
    EXPECT_EQ(lookup("a@firma.example"), json({{"found", false}}));
    std::filesystem::remove(config::paths().PROVIDER_CONFIG_FILE);
}
