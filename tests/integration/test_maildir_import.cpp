// Importing a Maildir: a mailbox as Dovecot and mbsync keep it (cur/, new/, tmp/, Maildir++
// sub-folders named ".Sent", ".Archiv.Entw&APw-rfe", Dovecot's own index files), written by the
// test with real messages of the shared test data. Every message must arrive byte-equal to its
// CRLF form under its folder, once, and the Maildir must stay exactly as it was. The import is
// started through the mail files' field of the overview, /api/import/mbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "app/database.hpp"
#include "app/services/maildir_import.hpp"
#include "platform/fs.hpp"
#include "platform/mbox.hpp"
#include "unit/route_fixture.hpp"

namespace bh::maildir_import {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

std::string lf_lines(const std::string& crlf_message) {
    std::string out;
    for (std::size_t i = 0; i < crlf_message.size(); ++i) {
        if (crlf_message[i] == '\r' && i + 1 < crlf_message.size() && crlf_message[i + 1] == '\n')
            continue;
        out += crlf_message[i];
    }
    return out;
}

// Every file below `root` with its bytes and modification time.
std::map<stdfs::path, std::pair<std::string, stdfs::file_time_type>> snapshot(
    const stdfs::path& root) {
    std::map<stdfs::path, std::pair<std::string, stdfs::file_time_type>> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[entry.path()] = {fs::read_file(entry.path()), entry.last_write_time()};
    }
    return files;
}

class MaildirImportTest : public test::JobRouteTest {
  protected:
    // A Maildir with messages in the inbox's cur/ and new/, a half-delivered one in tmp/, and
    // two sub-folders; the messages as Maildir files hold them, with LF line ends.
    void SetUp() override {
        test::JobRouteTest::SetUp();
        messages = test::corpus_messages(9);
        root = fs::home_dir() / "Mail" / "Maildir";
        const std::pair<std::string, std::vector<int>> layout[] = {
            {"cur", {0, 1, 2}},
            {"new", {3}},
            {".Sent/cur", {4, 5}},
            {".Archiv.Entw&APw-rfe/new", {6, 7}},
        };
        for (const auto& [folder, numbers] : layout) {
            for (int n : numbers) {
                const auto name = "17000000" + std::to_string(n) + ".M1P1.host:2,S";
                test::write_file(root / folder / name, lf_lines(messages[n]));
            }
        }
        for (const char* empty : {".Sent/new", ".Archiv.Entw&APw-rfe/cur"})
            stdfs::create_directories(root / empty);
        for (const char* folder : {"tmp", ".Sent/tmp", ".Archiv.Entw&APw-rfe/tmp"})
            stdfs::create_directories(root / folder);
        test::write_file(root / "tmp" / "1700000099.M9P9.host", lf_lines(messages[8]));
        test::write_file(root / "dovecot-uidlist", "3 V1700000000 N5\n");
        test::write_file(root / "dovecot.index.log", "index");
        stdfs::create_directories(root / ".NoMaildir");  // no cur/ and new/: no folder
    }

    std::vector<std::pair<std::string, std::string>> stored() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& row :
             database::get_db().query("SELECT folder_original, raw_eml FROM emails"))
            out.emplace_back(row.text("folder_original"), row.text("raw_eml"));
        return out;
    }

    json start(const std::string& path) {
        return post_raw_json("/api/import/mbox", json{{"path", path}}.dump());
    }

    std::vector<std::string> messages;
    stdfs::path root;
};

TEST_F(MaildirImportTest, EveryFolderArrivesOnceAndTheMaildirStaysAsItWas) {
    const auto before = snapshot(root);
    for (std::int64_t imported : {8, 0}) {
        EXPECT_EQ(start("~/Mail/Maildir/"),
                  json({{"ok", true}, {"message", "Der Import wurde gestartet."}}));
        const auto status = wait_for_end();
        EXPECT_EQ(status["state"], "done") << status.dump();
        EXPECT_EQ(
            status["stats"],
            json({{"imported", imported}, {"skipped", 8 - imported}, {"errors", 0}, {"total", 8}}));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"INBOX", messages[0]},
        {"INBOX", messages[1]},
        {"INBOX", messages[2]},
        {"INBOX", messages[3]},
        {"Sent", messages[4]},
        {"Sent", messages[5]},
        {"Archiv / Entwürfe", messages[6]},
        {"Archiv / Entwürfe", messages[7]},
    };
    EXPECT_THAT(stored(), UnorderedElementsAreArray(expected));
    EXPECT_EQ(snapshot(root), before);

    const auto source = database::get_db().query_one("SELECT * FROM accounts");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->text("source_type"), "maildir");
    EXPECT_EQ(source->text("display_name"), "Maildir");
    EXPECT_FALSE(source->is_null("last_sync"));
}

TEST_F(MaildirImportTest, ProgressNamesEachFolderAndCountsItsMessages) {
    std::vector<json> events;
    import_maildir(root.string(), [&](const jobs::Progress& event) {
        events.push_back(jobs::to_json(event.current));
    });
    ASSERT_EQ(events.size(), 9u);  // the start and one per message
    EXPECT_EQ(events[0]["phase"], "mbox_scanned");
    EXPECT_EQ(events[0]["source_type"], "maildir");
    EXPECT_EQ(events[0]["folder_count"], 3);
    const json& last = events.back();
    EXPECT_EQ(last["phase"], "mbox_importing");
    EXPECT_EQ(events[5]["folder"], "Archiv / Entwürfe");  // sub-folders in name order
    EXPECT_EQ(events[5]["folder_index"], 2);
    EXPECT_EQ(last["folder"], "Sent");
    EXPECT_EQ(last["folder_index"], 3);
    EXPECT_EQ(last["folder_total"], 2);
    EXPECT_EQ(last["folder_done"], 2);
}

TEST_F(MaildirImportTest, AFolderWithoutCurAndNewIsNoMaildir) {
    // Through the field it is a folder of mail files, which holds none.
    const auto reply = start((root / ".NoMaildir").string());
    EXPECT_EQ(reply["ok"], true);
    const auto status = wait_for_end();
    EXPECT_EQ(status["state"], "error");
    try {
        import_maildir((root / ".NoMaildir").string());
        ADD_FAILURE();
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(),
                     "„.NoMaildir“ ist kein Maildir-Ordner (mit den Unterordnern cur und new).");
    }
    EXPECT_EQ(database::get_db().query_one("SELECT COUNT(*) AS n FROM accounts")->integer("n"), 0);
}

TEST(MaildirFolders, SubFoldersAreNamedByTheirLevelsAndEmptyOnesLeftOut) {
    test::TempDir dir;
    for (const char* folder : {"cur", "new", ".Sent/cur", ".Sent/new", ".A.B/cur", ".A.B/new",
                               ".Leer/cur", ".Leer/new"}) {
        stdfs::create_directories(dir / folder);
    }
    test::write_file(dir / ".Sent/cur/1", "x");
    test::write_file(dir / ".A.B/new/2", "x");
    test::write_file(dir / ".A.B/new/.hidden", "x");
    std::vector<std::string> names;
    for (const auto& folder : _maildir_folders(dir.path())) names.push_back(folder.name);
    EXPECT_THAT(names, ElementsAre("A / B", "Sent"));
}

}  // namespace
}  // namespace bh::maildir_import
