// /api/verbindungstest from the browser's side: the running application against the scripted
// IMAP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_imap.hpp"
#include "unit/route_fixture.hpp"

namespace bh {
namespace {

using test::FakeImapScript;
using test::FakeImapServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds nothing to RouteTest; post_json, inherited from it, sends the request to the running
// application and returns the JSON reply.
class ConnectionRoute : public test::RouteTest {};

TEST_F(ConnectionRoute, TestsTheLoginAndLogsWithoutThePassword) {
    FakeImapServer fake(
        FakeImapScript::answering({{"LOGIN", {"{tag} NO [ALERT] Konto gesperrt"}}}));
    ::testing::internal::CaptureStderr();
    // Host and username carry surrounding spaces that the checks below expect to be trimmed (LOGIN
    // "anna", host=localhost in the log), while the password " geheim " must reach the server with
    // its spaces kept.
    const auto reply = post_json("/api/verbindungstest", nlohmann::json{{"host", " localhost "},
                                                                        {"port", fake.port()},
                                                                        {"username", " anna "},
                                                                        {"password", " geheim "}});
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply, (nlohmann::json{{"ok", false},
                                     {"message",
                                      "Der Server hat die Anmeldung abgelehnt. Hinweis vom Server: "
                                      "[ALERT] Konto gesperrt"}}));
    // The server receives LOGIN and then LOGOUT, even though LOGIN was refused.
    EXPECT_THAT(fake.commands(), ElementsAre("LOGIN \"anna\" \" geheim \"", "LOGOUT"));
    EXPECT_THAT(log, HasSubstr("Verbindungstest → host=localhost port=" +
                               std::to_string(fake.port()) + " user=anna\n"));
    EXPECT_THAT(log, HasSubstr("Verbindungstest ← ok=False msg=Der Server hat"));
    // The password must not appear anywhere in what the route wrote to stderr.
    EXPECT_THAT(log, Not(HasSubstr("geheim")));
}

// A form-encoded body is not JSON, so it gets the same fill-in answer as a request with no fields.
TEST_F(ConnectionRoute, ABodyThatIsNotJsonIsAnEmptyRequest) {
    EXPECT_EQ(post_json("/api/verbindungstest", std::string("host=localhost")),
              (nlohmann::json{{"ok", false},
                              {"message", "Bitte füllen Sie die Angaben vollständig aus."}}));
}

}  // namespace
}  // namespace bh
