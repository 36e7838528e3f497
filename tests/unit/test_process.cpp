// Starting programs by argument vector: output, exit codes, missing programs, and what the child
// inherits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace bh::process {
namespace {

TEST(Process, CollectsOutputErrorAndExitCodeWithoutAShell) {
    // The argument reaches the program as one piece: no shell splits or expands it.
    auto result = run(
        {"sh", "-c", "printf '%s' \"$1\"; printf 'Fehler' >&2; exit 3", "sh", "$HOME; echo x | *"});
    EXPECT_EQ(result.out, "$HOME; echo x | *");
    EXPECT_EQ(result.err, "Fehler");
    EXPECT_EQ(result.exit_code, 3);

    EXPECT_EQ(run({"sh", "-c", "kill -TERM $$"}).exit_code, -1);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotBlock) {
    auto result = run({"sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
    EXPECT_EQ(result.out.size(), 300000u);
    EXPECT_EQ(result.err.size(), 200000u);
    EXPECT_EQ(result.exit_code, 0);
}

TEST(Process, AMissingProgramCannotBeStarted) {
    try {
        run({"bh-no-such-program"});
        FAIL() << "started";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_THROW(start({"bh-no-such-program"}), std::system_error);
}

TEST(Process, AHelperLeftRunningDoesNotKeepTheCallWaiting) {
    // The helper holds both outputs open for half a minute; the program itself ends at once.
    auto result = run({"sh", "-c", "sleep 30 & echo fertig"});
    EXPECT_EQ(result.out, "fertig\n");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(Process, TheChildGetsNoInputAndNoneOfOurSockets) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // without close-on-exec
    ASSERT_GE(listener, 0);
    auto result =
        run({"sh", "-c", "cat; for f in /proc/$$/fd/*; do readlink \"$f\" || true; done"});
    ::close(listener);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.find("socket:"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("/dev/null"), std::string::npos) << result.out;
}

TEST(Process, TheChildGetsOurEnvironmentWithoutOurCredentials) {
    test::ScopedEnv password("FEEDBACK_SMTP_PASSWORD", "geheim=1");
    test::ScopedEnv user("FEEDBACK_SMTP_USERNAME", "relay@example.org");
    test::ScopedEnv feed("BRIEFHORT_UPDATES_FEED_URL", "https://anna:geheim@updates.example.org/");
    test::ScopedEnv host("FEEDBACK_SMTP_HOST", "smtp.example.org");
    test::ScopedEnv similar("FEEDBACK_SMTP_PASSWORD_HINT", "kein Geheimnis");
    test::ScopedEnv display("DISPLAY", ":7");
    auto result = run({"env"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.find("geheim"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("relay@example.org"), std::string::npos) << result.out;
    for (const char* kept : {"\nFEEDBACK_SMTP_HOST=smtp.example.org\n",
                             "\nFEEDBACK_SMTP_PASSWORD_HINT=kein Geheimnis\n", "\nDISPLAY=:7\n",
                             "\nPATH=", "\nHOME="}) {
        EXPECT_NE(("\n" + result.out).find(kept), std::string::npos) << kept;
    }
}

}  // namespace
}  // namespace bh::process
