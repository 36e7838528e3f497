/*
 * Tests how the data directory is found, how the pointer file is saved and read back, and how the
 * application policy is built from defaults, a policy file and environment variables, in that
 * order of strength. Environment values are set through ScopedEnv objects that live only for the
 * scope they are declared in. The fixtures remove the files they write, so each test starts
 * without a pointer or policy file.
 */
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "platform/fs.hpp"
#include "support/test_env.hpp"

using namespace bh;
using test::ScopedEnv;

// Passes a temporary folder as the home to _resolve_data_dir, and leaves XDG_DATA_HOME unset
// unless a test sets it.
class DataDirResolution : public ::testing::Test {
  protected:
    test::TempDir home;
    ScopedEnv no_xdg{"XDG_DATA_HOME", nullptr};
    std::filesystem::path pointer() { return home / ".briefhort-data-dir"; }
};

// Spaces around the value are trimmed and the tilde is expanded against the given home: "  ~/mein
// archiv  " gives home / "mein archiv", and the pointer file is never read.
TEST_F(DataDirResolution, EnvironmentWinsOverPointerAndDefault) {
    test::write_file(pointer(), "/pointed/archive");
    ScopedEnv env("BRIEFHORT_DATA_DIR", "  ~/mein archiv  ");
    EXPECT_EQ(config::_resolve_data_dir(home.path()), home.path() / "mein archiv");
}

// A relative value is returned as written, not made absolute against the home folder.
TEST_F(DataDirResolution, RelativeEnvironmentValueStaysRelative) {
    ScopedEnv env("BRIEFHORT_DATA_DIR", "archiv");
    EXPECT_EQ(config::_resolve_data_dir(home.path()), "archiv");
}

// A value of only spaces counts as unset; the pointer file's line breaks and spaces are trimmed
// before its tilde is expanded.
TEST_F(DataDirResolution, BlankEnvironmentFallsBackToPointer) {
    ScopedEnv env("BRIEFHORT_DATA_DIR", "   ");
    test::write_file(pointer(), "\n  ~/elsewhere \n");
    EXPECT_EQ(config::_resolve_data_dir(home.path()), home.path() / "elsewhere");
}

// An empty XDG_DATA_HOME is treated like an unset one, and a blank pointer file is skipped,
// leaving home / ".local/share/briefhort".
TEST_F(DataDirResolution, BlankPointerAndEmptyXdgGiveTheDefault) {
    ScopedEnv env("BRIEFHORT_DATA_DIR", nullptr);
    ScopedEnv xdg("XDG_DATA_HOME", "");
    test::write_file(pointer(), "\n");
    EXPECT_EQ(config::_resolve_data_dir(home.path()), home.path() / ".local/share/briefhort");
}

// The XDG base gets "briefhort" appended: "/xdg" gives "/xdg/briefhort".
TEST_F(DataDirResolution, XdgDataHomeIsUsedWhenSet) {
    ScopedEnv env("BRIEFHORT_DATA_DIR", nullptr);
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(config::_resolve_data_dir(home.path()), "/xdg/briefhort");
}

// Bytes that are not valid UTF-8 raise an error instead of falling back to the default.
TEST_F(DataDirResolution, PointerThatIsNotUtf8StopsTheStart) {
    ScopedEnv env("BRIEFHORT_DATA_DIR", nullptr);
    test::write_file(pointer(), "/archiv/\xff\xfe");
    EXPECT_THROW(config::_resolve_data_dir(home.path()), std::runtime_error);
}

// The process's home folder is a fresh temporary one (see the test main).
class Pointer : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove(config::paths().DATA_DIR_POINTER_FILE); }
};

TEST_F(Pointer, SaveResolvesTildeAndDotDotAndReadGivesItBack) {
    EXPECT_FALSE(config::read_data_dir_pointer());
    // The tilde is expanded and "a/.." collapsed, so the saved text is HOME / "neues archiv",
    // exactly what the pointer file holds.
    auto written = config::save_data_dir_pointer("~/a/../neues archiv");
    EXPECT_EQ(written, config::paths().HOME / "neues archiv");
    EXPECT_EQ(fs::read_file(config::paths().DATA_DIR_POINTER_FILE), written.string());
    EXPECT_EQ(config::read_data_dir_pointer(), written);
}

TEST_F(Pointer, SaveResolvesSymbolicLinks) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    auto written = config::save_data_dir_pointer((dir / "link" / "archiv").string());
    // Links in the existing part of the path are resolved, while the last part, which does not
    // exist yet, is kept.
    EXPECT_EQ(written, std::filesystem::canonical(dir / "real") / "archiv");
}

class Policy : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove(config::paths().POLICY_FILE); }
    void write_policy(const std::string& text) {
        test::write_file(config::paths().POLICY_FILE, text);
    }
};

TEST_F(Policy, DefaultsWithoutFileOrEnvironment) {
    EXPECT_EQ(config::load_app_policy(), config::DEFAULT_APP_POLICY());
    EXPECT_EQ(config::load_app_policy()["updates"]["channel"], "stable");
}

TEST_F(Policy, UnusableFilesGiveTheDefaults) {
    // Anything whose top level is not a readable JSON object, including text that is not UTF-8, is
    // ignored in favour of the defaults.
    for (const char* text : {"[1, 2]", "{ not json", "\"text\"", "\xff\xfe{}"}) {
        write_policy(text);
        EXPECT_EQ(config::load_app_policy(), config::DEFAULT_APP_POLICY()) << text;
    }
}

TEST_F(Policy, FileMergesMemberByMember) {
    // Only channel is replaced inside "updates"; enabled and auto_download keep their defaults,
    // and unknown members are kept.
    write_policy(R"({"updates": {"channel": "beta"}, "extra": {"x": 1}, "edition": "pro"})");
    auto policy = config::load_app_policy();
    EXPECT_EQ(policy["updates"]["channel"], "beta");
    EXPECT_EQ(policy["updates"]["enabled"], true);
    EXPECT_EQ(policy["updates"]["auto_download"], false);
    EXPECT_EQ(policy["extra"]["x"], 1);
    EXPECT_EQ(policy["edition"], "pro");
}

TEST_F(Policy, FileThatReplacesUpdatesWithANonObjectKeepsDefaultUpdates) {
    // A non-object "updates" is dropped, and the environment's channel is still applied and
    // lowercased.
    write_policy(R"({"updates": false})");
    ScopedEnv channel("BRIEFHORT_UPDATES_CHANNEL", "Beta");
    auto policy = config::load_app_policy();
    EXPECT_EQ(policy["updates"]["enabled"], true);
    EXPECT_EQ(policy["updates"]["channel"], "beta");
}

TEST_F(Policy, EnvironmentOverridesFile) {
    write_policy(R"({"managed_mode": true, "updates": {"enabled": true}})");
    ScopedEnv edition("BRIEFHORT_EDITION", " Business ");
    // The environment can switch managed mode on but not off, so the file's true stays.
    ScopedEnv managed("BRIEFHORT_MANAGED_MODE", "false");  // cannot switch it off
    ScopedEnv enabled("BRIEFHORT_UPDATES_ENABLED", "  OFF ");
    // A word that is neither yes nor no leaves auto_check at its default of true.
    ScopedEnv auto_check("BRIEFHORT_UPDATES_AUTO_CHECK", "vielleicht");  // no effect
    // The feed URL is trimmed but keeps its case, unlike edition and channel.
    ScopedEnv feed("BRIEFHORT_UPDATES_FEED_URL", " https://Example.org/Feed.json ");
    ScopedEnv channel("BRIEFHORT_UPDATES_CHANNEL", "NIGHTLY");
    auto policy = config::load_app_policy();
    EXPECT_EQ(policy["edition"], "business");
    EXPECT_EQ(policy["managed_mode"], true);
    EXPECT_EQ(policy["updates"]["enabled"], false);
    EXPECT_EQ(policy["updates"]["auto_check"], true);
    EXPECT_EQ(policy["updates"]["feed_url"], "https://Example.org/Feed.json");
    EXPECT_EQ(policy["updates"]["channel"], "nightly");
}

TEST_F(Policy, EnvironmentSwitchesManagedModeOnAndAutomaticChecksOff) {
    write_policy(R"({"managed_mode": false, "updates": {"auto_check": true}})");
    for (const char* yes : {"1", "on", " YES ", "true"}) {
        ScopedEnv managed("BRIEFHORT_MANAGED_MODE", yes);
        EXPECT_EQ(config::load_app_policy()["managed_mode"], true) << yes;
    }
    // A trailing no-break space is trimmed like an ordinary one.
    for (const char* no : {"0", "no", "Off", " false\u00a0"}) {
        ScopedEnv auto_check("BRIEFHORT_UPDATES_AUTO_CHECK", no);
        EXPECT_EQ(config::load_app_policy()["updates"]["auto_check"], false) << no;
    }
}

// Objects are merged member by member; a non-object in base is replaced whole by the object from
// over, and base stays unchanged.
TEST(DeepMerge, MergesNestedObjectsAndLeavesInputsAlone) {
    const config::Policy base = {{"a", {{"x", 1}, {"y", 2}}}, {"b", 1}};
    const config::Policy over = {{"a", {{"y", 3}, {"z", 4}}}, {"b", {{"now", "object"}}}};
    auto merged = config::_deep_merge(base, over);
    EXPECT_EQ(merged,
              (config::Policy{{"a", {{"x", 1}, {"y", 3}, {"z", 4}}}, {"b", {{"now", "object"}}}}));
    EXPECT_EQ(base["a"]["y"], 2);
}
