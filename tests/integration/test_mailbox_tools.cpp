// Quota and clean-up of the server's folders: the service against a real Dovecot (with and
// without special-use folders and the quota plugin) and the scripted server, then the three
// endpoints from the browser's side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/config.hpp"
#include "app/services/mailbox_tools.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap.hpp"
#include "unit/route_fixture.hpp"

namespace bh::imap_import {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test::DovecotServer;
using test::FakeImapScript;
using test::FakeImapServer;
using test::FakeRule;
using test::MailUser;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Both passwords contain a space and punctuation, so a login only works if the service passes them
// to the server unchanged.
const MailUser ANNA{"anna@example.org", "Sommer 2024!"};
const MailUser BERT{"bert@example.org", "Winter 2025?"};

// Seeds `counts` messages into each folder (created unless it exists already).
void seed(DovecotServer& dovecot, const std::string& user,
          const std::vector<std::pair<std::string, size_t>>& counts) {
    // Loaded once for all calls, but `next` restarts at 0 on each call. Counts beyond 40 wrap
    // around through the modulo. Example: {{"INBOX", 3}, {"Projekte", 2}} stores messages 0–2 in
    // INBOX and 3–4 in Projekte.
    static const auto messages = test::corpus_messages(40);
    size_t next = 0;
    for (const auto& [folder, count] : counts) {
        // Every exception from create_mailbox is ignored here, not only the one for a folder that
        // already exists.
        try {
            dovecot.create_mailbox(user, folder);
        } catch (const std::exception&) {
            // INBOX and the special-use folders exist already.
        }
        for (size_t i = 0; i < count; ++i)
            dovecot.save(user, folder, messages.at(next++ % messages.size()));
    }
}

// Removes only trailing line breaks, which doveadm output ends with. An empty string stays empty.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

stdfs::path folder_path(DovecotServer& dovecot, const std::string& user,
                        const std::string& folder) {
    // The folder's directory on disk, as doveadm reports it. The tests use INBOX's path as the
    // root of the user's maildir and the other folders' paths as `left_out`.
    return trimmed(dovecot.doveadm({"mailbox", "path", "-u", user, folder}));
}

// Every message file of a user's maildir (path below the maildir → bytes), except those of the
// folder stored in `left_out`.
std::map<std::string, std::string> message_files(const stdfs::path& maildir,
                                                 const stdfs::path& left_out = {}) {
    // Keyed by the path relative to the maildir, so two snapshots compare both names and contents.
    // Under the Maildir convention a flag change renames the file, so a changed flag also shows up
    // as a difference.
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(maildir)) {
        if (!entry.is_regular_file()) continue;
        const auto parent = entry.path().parent_path();
        // Only files directly in `cur` or `new` are messages. Files in `tmp`, index files and
        // other bookkeeping files are skipped.
        if (parent.filename() != "cur" && parent.filename() != "new") continue;
        // An exact path comparison: only the `cur`/`new` directly below `left_out` are skipped, so
        // `left_out` must be written as folder_path returns it.
        if (!left_out.empty() && parent.parent_path() == left_out) continue;
        // Read as binary so the bytes compare exactly.
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[stdfs::relative(entry.path(), maildir).string()] = bytes.str();
    }
    return files;
}

// The STORAGE value and limit of `doveadm quota get`, in units of 1024 bytes.
std::pair<std::int64_t, std::int64_t> doveadm_storage(DovecotServer& dovecot,
                                                      const std::string& user) {
    // `-f tab` makes doveadm print tab-separated columns. The row whose second cell is STORAGE
    // carries the value in the third cell and the limit in the fourth.
    std::istringstream lines(dovecot.doveadm({"-f", "tab", "quota", "get", "-u", user}));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
        if (cells.size() >= 4 && cells[1] == "STORAGE")
            return {std::stoll(cells[2]), std::stoll(cells[3])};
    }
    // This is reached when no row names STORAGE, for instance when the server has no quota.
    throw std::runtime_error("no STORAGE line in doveadm quota get");
}

// Each entry is turned into JSON by to_json and parsed back from its text, so the matchers compare
// the JSON the endpoints would send, built the same way as by `entry`.
json entries_json(const std::vector<CleanupEntry>& entries) {
    json out = json::array();
    for (const auto& entry : entries) out.push_back(json::parse(to_json(entry).dump()));
    return out;
}

// `folder` is the name as the server lists it (it may be encoded, like "Entw&APw-rfe").
// `display_name` is the readable form and `label` the category shown to the user.
json entry(const std::string& folder, const std::string& label, int count,
           const std::string& display_name) {
    return {{"folder", folder}, {"label", label}, {"count", count}, {"display_name", display_name}};
}

// --- a server with special-use folders and a storage quota -----------------------------------

class SpecialUseMailbox : public ::testing::Test {
  protected:
    // Twelve messages: 3 in INBOX, 2 in Projekte, 4 in Junk, 2 in Drafts and 1 in Archiv/2023. The
    // trash and sent folders stay empty.
    SpecialUseMailbox() : dovecot({ANNA}) {
        seed(dovecot, ANNA.name,
             {{"INBOX", 3}, {"Projekte", 2}, {"Junk", 4}, {"Drafts", 2}, {"Archiv/2023", 1}});
    }
    // The three helpers send the fixture server's address and ANNA's login to the service
    // functions under test.
    MailboxQuota quota() {
        return get_mailbox_quota(dovecot.host(), dovecot.port(), ANNA.name, ANNA.password);
    }
    std::vector<CleanupEntry> cleanup_info() {
        return get_cleanup_info(dovecot.host(), dovecot.port(), ANNA.name, ANNA.password);
    }
    std::int64_t empty(const std::string& folder) {
        return empty_folder(dovecot.host(), dovecot.port(), ANNA.name, ANNA.password, folder);
    }

    DovecotServer dovecot;
};

// The service must report exactly the numbers doveadm gives. The message total is INBOX 3 +
// Projekte 2 + Archiv/2023 1 = 6.
TEST_F(SpecialUseMailbox, QuotaMatchesDoveadmAndCountsTheFoldersABackupCopies) {
    const auto [used, limit] = doveadm_storage(dovecot, ANNA.name);
    const auto found = quota();
    EXPECT_GT(used, 0);
    EXPECT_EQ(found.used_kb, used);
    EXPECT_EQ(found.total_kb, limit);
    // The storage limit of this server, in units of 1024 bytes.
    EXPECT_EQ(limit, 102400);
    // INBOX, Projekte, Sent, Archiv (\Noselect, its STATUS fails) and Archiv/2023; the trash,
    // junk and drafts folders are not backed up and not counted.
    EXPECT_EQ(found.folder_count, 5);
    EXPECT_EQ(found.total_messages, 3 + 2 + 1);
}

// With its directory unreadable, Projekte's STATUS fails. It still counts as a folder, but its 2
// messages drop out: 6 − 2 = 4.
TEST_F(SpecialUseMailbox, AFolderThatCannotBeCountedLowersOnlyTheTotal) {
    const auto projekte = folder_path(dovecot, ANNA.name, "Projekte");
    ASSERT_EQ(::chmod(projekte.c_str(), 0), 0);
    const auto found = quota();
    ::chmod(projekte.c_str(), 0700);
    EXPECT_EQ(found.folder_count, 5);
    EXPECT_EQ(found.total_messages, 3 + 1);
}

// Only folders flagged as trash, junk or drafts that hold at least one message are listed. The
// label comes from the flag, not from the name.
TEST_F(SpecialUseMailbox, CleanupListsTheFlaggedFoldersThatHoldMessages) {
    const auto found = cleanup_info();
    // Trash is empty and left out.
    EXPECT_THAT(entries_json(found),
                UnorderedElementsAre(entry("Junk", "Spam", 4, "Junk"),
                                     entry("Drafts", "Entwürfe", 2, "Drafts")));
}

// `maildir` is the root, so `before` holds every message outside Junk: INBOX 3 + Projekte 2 +
// Drafts 2 + Archiv/2023 1 = 8 files.
TEST_F(SpecialUseMailbox, EmptyingJunkDeletesExactlyItsMessages) {
    const auto maildir = folder_path(dovecot, ANNA.name, "INBOX");
    const auto junk = folder_path(dovecot, ANNA.name, "Junk");
    const auto before = message_files(maildir, junk);
    ASSERT_EQ(before.size(), 3u + 2 + 2 + 1);

    // The return value is the number of messages deleted, here Junk's 4.
    EXPECT_EQ(empty("Junk"), 4);

    EXPECT_EQ(dovecot.count(ANNA.name, "Junk"), 0u);
    EXPECT_TRUE(message_files(junk).empty());
    // The other folders must keep the same file names and bytes, which means no message was
    // deleted, moved or reflagged.
    EXPECT_EQ(message_files(maildir, junk), before);
    // Nothing left to clean but the drafts.
    EXPECT_THAT(entries_json(cleanup_info()),
                ElementsAre(entry("Drafts", "Entwürfe", 2, "Drafts")));
    // An empty folder: nothing to delete.
    EXPECT_EQ(empty("Junk"), 0);
}

// The snapshot covers every folder, so any deletion elsewhere would make the final comparison
// fail.
TEST_F(SpecialUseMailbox, OnlyTrashJunkAndDraftsCanBeEmptied) {
    const auto maildir = folder_path(dovecot, ANNA.name, "INBOX");
    const auto before = message_files(maildir);
    // Names that are no such folder, also when they are written as the folder list writes
    // the real ones, and a folder that does not exist.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"INBOX", "Ordner 'INBOX' ist kein Papierkorb-, Spam- oder Entwürfe-Ordner"},
        {"inbox", "Ordner 'inbox' konnte nicht geöffnet werden."},
        {"Projekte", "Ordner 'Projekte' ist kein Papierkorb-, Spam- oder Entwürfe-Ordner"},
        {"Archiv/2023", "Ordner 'Archiv/2023' ist kein"},
        {"junk", "Ordner 'junk' konnte nicht geöffnet werden."},
        {"Papierkorb", "Ordner 'Papierkorb' konnte nicht geöffnet werden."},
    };
    // Every name must make empty_folder throw a runtime_error. A name that is emptied is reported
    // by ADD_FAILURE. Names differing only in case are not matched to the real folders; they fail
    // when opened.
    for (const auto& [folder, text] : refused) {
        try {
            empty(folder);
            ADD_FAILURE() << folder << " was emptied";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(text));
        }
    }
    EXPECT_EQ(message_files(maildir), before);
}

// --- a server without special-use flags and without quota ------------------------------------

TEST(PlainMailbox, RecognisesTheUsualNamesAndHasNoQuota) {
    // This server has no special-use flags and no quota plugin, so folders can only be recognised
    // by their usual names.
    DovecotServer dovecot({BERT}, {.special_use = false, .quota = false});
    seed(dovecot, BERT.name,
         {{"INBOX", 2}, {"Papierkorb", 3}, {"Spam", 1}, {"Entwürfe", 2}, {"Trash alt", 1}});
    const auto quota = get_mailbox_quota(dovecot.host(), dovecot.port(), BERT.name, BERT.password);
    // Without quota both values are empty, not zero.
    EXPECT_EQ(quota.used_kb, std::nullopt);
    EXPECT_EQ(quota.total_kb, std::nullopt);
    // The backup's rule goes by flags alone: every folder is backed up and counted.
    EXPECT_EQ(quota.folder_count, 5);
    EXPECT_EQ(quota.total_messages, 2 + 3 + 1 + 2 + 1);

    // "Trash alt" is not a recognised name, so only three folders are listed. Entwürfe is listed
    // under its encoded name, with the readable form as display name.
    const auto found = get_cleanup_info(dovecot.host(), dovecot.port(), BERT.name, BERT.password);
    EXPECT_THAT(entries_json(found),
                UnorderedElementsAre(entry("Papierkorb", "Papierkorb", 3, "Papierkorb"),
                                     entry("Spam", "Spam", 1, "Spam"),
                                     entry("Entw&APw-rfe", "Entwürfe", 2, "Entwürfe")));

    const auto maildir = folder_path(dovecot, BERT.name, "INBOX");
    const auto drafts = folder_path(dovecot, BERT.name, "Entwürfe");
    const auto before = message_files(maildir, drafts);
    // empty_folder takes the encoded name the cleanup list returned, and deletes the folder's 2
    // messages.
    EXPECT_EQ(
        empty_folder(dovecot.host(), dovecot.port(), BERT.name, BERT.password, "Entw&APw-rfe"), 2);
    EXPECT_EQ(dovecot.count(BERT.name, "Entwürfe"), 0u);
    EXPECT_EQ(message_files(maildir, drafts), before);
    // A folder that is not recognised is refused with a runtime_error, and no file changes.
    EXPECT_THROW(
        empty_folder(dovecot.host(), dovecot.port(), BERT.name, BERT.password, "Trash alt"),
        std::runtime_error);
    EXPECT_EQ(message_files(maildir, drafts), before);
}

// --- the conversation, on the scripted server -------------------------------------------------

TEST(ScriptedCleanup, NamesGoBackEscapedAndALiteralNameWorks) {
    // LIST delivers one name as an IMAP literal: {10} announces the 10 bytes `Spam "alt"` on the
    // next line. It delivers another as a quoted string with an escaped backslash and escaped
    // quotes. INBOX has no flag and gets no STATUS. The empty trash/drafts folder is left out of
    // the result.
    FakeImapServer fake(FakeImapScript::answering({
        {"LIST",
         {"* LIST (\\HasNoChildren) \"/\" INBOX", "* LIST (\\Junk) \"/\" {10}", "Spam \"alt\"",
          "* LIST (\\Trash \\Drafts) \"/\" \"M\\\\ll \\\"neu\\\"\"", "{tag} OK LIST done"}},
        {"STATUS \"Spam", {"* STATUS \"Spam \\\"alt\\\"\" (MESSAGES 47)", "{tag} OK done"}},
        {"STATUS \"M", {"* STATUS \"M\\\\ll \\\"neu\\\"\" (MESSAGES 0)", "{tag} OK done"}},
        {"SEARCH", {"* SEARCH 1 2 3 5", "{tag} OK done"}},
    }));
    const auto found = get_cleanup_info("localhost", fake.port(), "user", "pw");
    EXPECT_THAT(entries_json(found),
                ElementsAre(entry("Spam \"alt\"", "Spam", 47, "Spam \"alt\"")));
    // The count comes from the SEARCH result (1, 2, 3, 5 gives 4), not from STATUS's 47. The
    // recorded STORE shows these numbers joined into the set 1:3,5.
    EXPECT_EQ(empty_folder("localhost", fake.port(), "user", "pw", "Spam \"alt\""), 4);
    // Each call logs in and lists anew. Both names go back as quoted strings with their backslash
    // and quotes escaped again.
    EXPECT_THAT(
        fake.commands(),
        ElementsAre("LOGIN \"user\" \"pw\"", "LIST \"\" \"*\"",
                    "STATUS \"Spam \\\"alt\\\"\" (MESSAGES)",
                    "STATUS \"M\\\\ll \\\"neu\\\"\" (MESSAGES)", "LOGOUT", "LOGIN \"user\" \"pw\"",
                    "LIST \"\" \"*\"", "SELECT \"Spam \\\"alt\\\"\"", "SEARCH ALL",
                    "STORE 1:3,5 +FLAGS (\\Deleted)", "EXPUNGE", "LOGOUT"));
}

// The server answers the STORE with NO, so empty_folder must throw and send no EXPUNGE. LOGOUT
// still follows, as the recorded commands show.
TEST(ScriptedCleanup, RefusalsAndFailuresEndWithLogout) {
    FakeImapServer fake(FakeImapScript::answering({
        {"LIST", {"* LIST (\\Junk) \"/\" Junk", "{tag} OK LIST done"}},
        {"SELECT", {"{tag} OK [READ-WRITE] done"}},
        {"SEARCH", {"* SEARCH 1 2", "{tag} OK done"}},
        {"STORE", {"{tag} NO [CANNOT] read-only"}},
        {"GETQUOTAROOT",
         {"* QUOTAROOT INBOX \"\"", "* QUOTA \"\" (MESSAGE 3 100 STORAGE 10 512)",
          "{tag} OK done"}},
        {"STATUS", {"{tag} NO no such folder"}},
    }));
    try {
        empty_folder("localhost", fake.port(), "user", "pw", "Junk");
        ADD_FAILURE() << "marking refused was taken as success";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Die Nachrichten konnten noch nicht zum Löschen vorgemerkt werden.");
    }
    // Several quota resources: only STORAGE counts; every STATUS failed.
    const auto quota = get_mailbox_quota("localhost", fake.port(), "user", "pw");
    EXPECT_EQ(quota.used_kb, 10);
    EXPECT_EQ(quota.total_kb, 512);
    EXPECT_EQ(quota.total_messages, 0);
    EXPECT_EQ(quota.folder_count, 1);
    EXPECT_THAT(fake.commands(),
                ElementsAre("LOGIN \"user\" \"pw\"", "LIST \"\" \"*\"", "SELECT \"Junk\"",
                            "SEARCH ALL", "STORE 1:2 +FLAGS (\\Deleted)", "LOGOUT",
                            "LOGIN \"user\" \"pw\"", "LIST \"\" \"*\"",
                            "STATUS \"INBOX\" (MESSAGES)", "GETQUOTAROOT \"INBOX\"", "LOGOUT"));
}

// A limit that does not fit in 64 bits leaves both quota values empty, not just the limit. The
// message count is unaffected.
TEST(ScriptedQuota, AStorageNumberBeyond64BitsMeansNoQuota) {
    FakeImapServer fake(FakeImapScript::answering({
        {"LIST", {"* LIST () \"/\" INBOX", "{tag} OK LIST done"}},
        {"STATUS", {"* STATUS INBOX (MESSAGES 4)", "{tag} OK done"}},
        {"GETQUOTAROOT",
         {"* QUOTAROOT INBOX \"\"", "* QUOTA \"\" (STORAGE 10 99999999999999999999999)",
          "{tag} OK done"}},
    }));
    const auto quota = get_mailbox_quota("localhost", fake.port(), "user", "pw");
    EXPECT_FALSE(quota.used_kb);
    EXPECT_FALSE(quota.total_kb);
    EXPECT_EQ(quota.total_messages, 4);
}

// --- the endpoints ---------------------------------------------------------------------------

const std::string NO_ACCOUNT = "Es ist noch kein passendes Konto eingerichtet.";

// The body every endpoint returns when it refuses.
json refusal(const std::string& message) {
    return {{"ok", false}, {"message", message}};
}

class MailboxRoutes : public test::RouteTest {
  protected:
    // The account's label is always "Anna privat". A non-empty `password` stores a different
    // password than the server knows, for login failures.
    std::int64_t add_account(const DovecotServer& dovecot, const MailUser& user,
                             const std::string& password = "") {
        return add_imap_account(user.name, "Anna privat", dovecot.host(), dovecot.port(), user.name,
                                password.empty() ? user.password : password);
    }
};

// Only a PST source exists, and it does not count as an account for these endpoints.
TEST_F(MailboxRoutes, WithoutAnImapAccountEveryEndpointSaysSo) {
    add_pst_source("outlook");
    EXPECT_EQ(get_json("/api/sichern/quota"), refusal(NO_ACCOUNT));
    EXPECT_EQ(get_json("/api/cleanup/info"), refusal(NO_ACCOUNT));
    EXPECT_EQ(post_json("/api/cleanup/empty", {{"folder", "Junk"}}), refusal(NO_ACCOUNT));
    // The request's own faults come first, the empty folder before the account.
    EXPECT_EQ(post_json("/api/cleanup/empty", {{"folder", "  "}, {"account_id", "x"}}),
              refusal("Es wurde noch kein Ordner ausgewählt."));
    EXPECT_EQ(post_raw_json("/api/cleanup/empty", "folder=Junk"),
              refusal("Es wurde noch kein Ordner ausgewählt."));
    // In the POST body a non-numeric account_id is refused. In a GET query ("abc" in the next
    // test) it falls back to the first account.
    EXPECT_EQ(post_json("/api/cleanup/empty", {{"folder", "Junk"}, {"account_id", "x"}}),
              refusal("Das ausgewählte Konto konnte gerade nicht zugeordnet werden."));
}

TEST_F(MailboxRoutes, QuotaCleanupAndEmptyingForTheChosenAccount) {
    DovecotServer dovecot({ANNA});
    seed(dovecot, ANNA.name, {{"INBOX", 2}, {"Junk", 3}});
    const auto pst = add_pst_source("outlook");
    const auto id = add_account(dovecot, ANNA);

    // The id surrounded by encoded spaces (%20) still selects the account.
    auto quota = get_json("/api/sichern/quota?account_id=%20" + std::to_string(id) + "%20");
    const auto [used, limit] = doveadm_storage(dovecot, ANNA.name);
    // `folder_count` 2 follows the fixture test's rule: INBOX and the sent folder are counted,
    // while Junk and the empty trash and drafts are not.
    EXPECT_EQ(quota, (json{{"ok", true},
                           {"account_id", id},
                           {"account_label", "Anna privat"},
                           {"account_email", ANNA.name},
                           {"db_size_bytes", stdfs::file_size(config::paths().DB_PATH)},
                           {"used_kb", used},
                           {"total_kb", limit},
                           {"total_messages", 2},
                           {"folder_count", 2}}));
    // Not a number, or 0: the first account; an unknown id or a PST source: none.
    EXPECT_EQ(get_json("/api/sichern/quota?account_id=abc")["account_id"], id);
    EXPECT_EQ(get_json("/api/cleanup/info?account_id=0")["account_id"], id);
    // An id one past the only account matches nothing. The PST source's id is no IMAP account
    // either, so both are refused.
    EXPECT_EQ(get_json("/api/sichern/quota?account_id=" + std::to_string(id + 1)),
              refusal(NO_ACCOUNT));
    EXPECT_EQ(get_json("/api/cleanup/info?account_id=" + std::to_string(pst)), refusal(NO_ACCOUNT));

    // The empty trash and drafts folders are left out, so only Junk is listed.
    EXPECT_EQ(get_json("/api/cleanup/info"),
              (json{{"ok", true},
                    {"account_id", id},
                    {"account_label", "Anna privat"},
                    {"folders", {entry("Junk", "Spam", 3, "Junk")}}}));

    // A crafted request for INBOX is refused and logged; nothing is deleted.
    ::testing::internal::CaptureStderr();
    // The client gets only a general refusal. The reason goes to stderr, and INBOX keeps its 2
    // messages.
    EXPECT_EQ(post_json("/api/cleanup/empty", {{"folder", "INBOX"}, {"account_id", id}}),
              refusal("Der Ordner konnte gerade nicht geleert werden."));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Cleanup-Empty-Fehler: Ordner 'INBOX' ist kein Papierkorb-, Spam- oder "
                          "Entwürfe-Ordner des Servers und wird nicht geleert.\n"));
    EXPECT_EQ(dovecot.count(ANNA.name, "INBOX"), 2u);

    // The blanks around the folder are ignored, and an id with a fraction (id + 0.7) still selects
    // the account.
    EXPECT_EQ(post_json("/api/cleanup/empty",
                        {{"folder", " Junk "}, {"account_id", static_cast<double>(id) + 0.7}}),
              (json{{"ok", true}, {"deleted", 3}}));
    EXPECT_EQ(dovecot.count(ANNA.name, "Junk"), 0u);
    EXPECT_EQ(dovecot.count(ANNA.name, "INBOX"), 2u);
}

// Each endpoint says what failed, then why, in the words of the connection test.
TEST_F(MailboxRoutes, AFailedLoginHasAMessageForEachEndpointThatSaysWhy) {
    const std::string wrong_password =
        "Die Anmeldung hat noch nicht geklappt. Bitte prüfen Sie Benutzername und Passwort noch "
        "einmal.";
    const std::string refused =
        "Die Verbindung wurde abgelehnt. Bitte prüfen Sie Server-Adresse und Port.";
    DovecotServer dovecot({ANNA});
    add_account(dovecot, ANNA, "falsch");
    // The server is destroyed at the end of the block, so its port no longer accepts connections
    // and the account below is refused.
    int closed_port = 0;
    {
        test::FakeImapServer gone(test::FakeImapScript{});
        closed_port = gone.port();
    }
    const auto unreachable =
        add_imap_account("ben@example.org", "Ben", "127.0.0.1", closed_port, "ben", "geheim");
    const std::string other = "?account_id=" + std::to_string(unreachable);
    struct Case {
        std::string query;
        std::string why;
    };
    ::testing::internal::CaptureStderr();
    // The empty query means the first account, which has the wrong password. `other` selects the
    // unreachable one, and the POST body carries the same choice as null or the id.
    for (const auto& [query, why] : {Case{"", wrong_password}, Case{other, refused}}) {
        EXPECT_EQ(get_json("/api/sichern/quota" + query),
                  refusal("Die Postfachgröße konnte gerade nicht abgefragt werden. " + why));
        EXPECT_EQ(get_json("/api/cleanup/info" + query),
                  refusal("Die Ordner konnten gerade nicht geladen werden. " + why));
        const auto account = query.empty() ? json() : json(unreachable);
        EXPECT_EQ(post_json("/api/cleanup/empty", {{"folder", "Junk"}, {"account_id", account}}),
                  refusal("Der Ordner konnte gerade nicht geleert werden. " + why));
    }
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Quota-Anmeldung fehlgeschlagen: "));
    EXPECT_THAT(log, HasSubstr("Cleanup-Anmeldung fehlgeschlagen: "));
    EXPECT_THAT(log, HasSubstr("Cleanup-Empty-Fehler: "));
    // The logs name the failure but never contain the stored wrong password.
    EXPECT_THAT(log, Not(HasSubstr("falsch")));
}

}  // namespace
}  // namespace bh::imap_import
