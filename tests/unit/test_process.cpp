// Starting programs by argument vector: output, exit codes, missing programs, and what the child
// inherits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "platform/process.hpp"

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

}  // namespace
}  // namespace bh::process
