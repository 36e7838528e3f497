// Starting an import of mail files from the browser's side: the replies of /api/import/mbox in
// their order, and the job it runs, followed through the shared job endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "unit/route_fixture.hpp"

namespace bh {
namespace {

using json = nlohmann::json;

// Reply for an empty body, a body that is not JSON, a null or non-string path, and a path of only
// spaces.
const std::string NO_PATH =
    "Bitte geben Sie zuerst eine mbox-Datei, eine .eml-Datei oder einen Ordner an.";
const std::string NOT_FOUND = "Unter diesem Pfad wurde nichts gefunden. Bitte prüfen Sie den Pfad.";
const std::string NOT_MAIL =
    "Diese Datei ist weder eine mbox-Datei noch eine .eml-Datei. Bitte wählen Sie eine "
    "mbox-Datei, eine .eml-Datei oder einen Ordner aus.";
const std::string BUSY = "Es läuft bereits eine Sicherung oder ein Import. Bitte warten Sie kurz.";
const std::string STARTED = "Der Import wurde gestartet.";

class MboxImportRoute : public test::JobRouteTest {
  protected:
    // Sends the body as raw text through post_raw_json, the same call the refusal cases use for
    // malformed bodies.
    json start(const json& body) { return post_raw_json("/api/import/mbox", body.dump()); }
};

// Puts a "From " separator line before each message and a newline after it, so two messages give
// two separator lines.
std::string mbox_of(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& message : messages)
        out += "From - Mon Jan 01 00:00:00 2024\n" + message + "\n";
    return out;
}

// The refusal cases run in a fixed order: path checks first, then existence, then file kind. The
// busy check is tried separately, with a valid mailbox path.
TEST_F(MboxImportRoute, RefusalsComeInTheirOrderAndChangeNothing) {
    test::TempDir dir;
    test::write_file(dir / "notes.txt", "Einkaufsliste\n");
    test::write_file(dir / "Inbox", mbox_of({"Subject: x\n\ny\n"}));
    const std::pair<std::string, json> cases[] = {
        {"", refusal(NO_PATH)},
        {"not json", refusal(NO_PATH)},
        {R"({"path": null})", refusal(NO_PATH)},
        {R"({"path": 5})", refusal(NO_PATH)},
        {R"({"path": "  "})", refusal(NO_PATH)},
        {json{{"path", (dir / "missing.mbox").string()}}.dump(), refusal(NOT_FOUND)},
        {json{{"path", (dir / "notes.txt").string()}}.dump(), refusal(NOT_MAIL)},
    };
    // A snapshot of the job record, compared after the refusals to show that none of them touched
    // the job.
    const json before = job_record();
    for (const auto& [body, reply] : cases) {
        EXPECT_EQ(post_raw_json("/api/import/mbox", body), reply) << body;
    }
    EXPECT_EQ(job_record(), before);

    // The job is forced to running, so a valid path is refused as busy. Afterwards it is set to
    // done so it no longer counts as running.
    change_job_to(jobs::State::running);
    EXPECT_EQ(start({{"path", (dir / "Inbox").string()}}), refusal(BUSY));
    change_job_to(jobs::State::done);
}

TEST_F(MboxImportRoute, AnImportRunsAsTheJobAndASecondOneSkipsEverything) {
    auto messages = test::corpus_messages(12);
    std::string file;
    for (const auto& message : messages)
        file += "From - Mon Jan 01 00:00:00 2024\r\n" + message + "\r\n";
    test::write_file(fs::home_dir() / "Takeout" / "Alle Nachrichten.mbox", file);

    // The same file is imported twice. The first run imports 12. The second imports 0 and skips
    // 12, so skipped is always 12 minus imported.
    for (std::int64_t imported : {12, 0}) {
        // The spaces around the path are trimmed and ~ becomes the home directory, or the path
        // would not be found.
        EXPECT_EQ(start({{"path", "  ~/Takeout/Alle Nachrichten.mbox "}}),
                  json({{"ok", true}, {"message", STARTED}}));
        auto status = wait_for_end();
        EXPECT_EQ(status["state"], "done");
        EXPECT_EQ(status["error"], "");
        EXPECT_EQ(status["stats"], json({{"imported", imported},
                                         {"skipped", 12 - imported},
                                         {"errors", 0},
                                         {"total", 12}}));
        EXPECT_EQ(status["current"], json::object());
    }
    // The import leaves an account with source_type mbox. Its display_name is the file name
    // without .mbox, and its imap_host holds the full expanded path.
    auto source = database::get_db().query_one("SELECT * FROM accounts WHERE source_type = 'mbox'");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->text("display_name"), "Alle Nachrichten");
    EXPECT_EQ(source->text("imap_host"),
              (fs::home_dir() / "Takeout" / "Alle Nachrichten.mbox").string());
}

TEST_F(MboxImportRoute, AFolderWithoutMailEndsTheJobInErrorWithAClearText) {
    test::TempDir dir;
    // The folder holds only a .msf file and no mail. The start still replies ok, and the failure
    // shows only in the job's end status.
    test::write_file(dir / "Leer" / "Inbox.msf", "// mork\n");
    EXPECT_EQ(start({{"path", (dir / "Leer").string()}})["ok"], true);
    auto status = wait_for_end();
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["error"],
              "Im Ordner „Leer“ wurden keine E-Mails gefunden (mbox-Dateien oder .eml-Dateien).");
}

}  // namespace
}  // namespace bh
