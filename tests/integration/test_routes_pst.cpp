// Starting a PST import from the browser's side: the replies of /api/pst/import in their order,
// and the job it runs, followed and stopped through the shared job endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "app/routes/api_jobs.hpp"
#include "platform/fs.hpp"
#include "unit/route_fixture.hpp"

namespace bh {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace chrono = std::chrono;

const std::string NO_FILE = "Bitte wählen Sie zuerst eine PST-Datei aus.";
const std::string NOT_A_PST = "Bitte wählen Sie eine Outlook-PST-Datei aus.";
const std::string NOT_FOUND =
    "Die ausgewählte PST-Datei wurde nicht gefunden. Bitte wählen Sie sie noch einmal aus.";
const std::string BUSY = "Es läuft bereits eine Sicherung oder ein Import. Bitte warten Sie kurz.";
const std::string STARTED = "Der PST-Import wurde gestartet.";

std::filesystem::path pst_file(const std::string& name) {
    return test::shared_dir() / "testdata" / "pst" / name;
}

class PstImportRoute : public test::RouteTest {
  protected:
    // Serialises the JSON and sends it through post_body, which also takes raw text so that an
    // empty body or one that is not JSON can be sent as it is.
    json start(const json& body) { return post_body(body.dump()); }
    json post_body(const std::string& body) {
        auto res = client->Post("/api/pst/import", body, "application/json");
        // Refusals are expected with status 200 as well; whether the route accepted the request
        // shows only in the body's "ok" field.
        EXPECT_TRUE(res && res->status == 200) << body;
        // If there is no response, this returns a null JSON, so the caller's comparison fails
        // without dereferencing a missing response.
        return res ? json::parse(res->body) : json();
    }
    static json refusal(const std::string& message) {
        return {{"ok", false}, {"message", message}};
    }

    // Polls the shared status endpoint every 20 ms for at most 120 s and returns the first status
    // whose state is no longer "running", such as done, error or cancelled. On timeout it records
    // a failure and still returns the last status, so the caller's checks run.
    json wait_for_end() {
        auto until = chrono::steady_clock::now() + 120s;
        json status;
        do {
            status = get_json("/api/sichern/status");
            if (status["state"] != "running") return status;
            std::this_thread::sleep_for(20ms);
        } while (chrono::steady_clock::now() < until);
        ADD_FAILURE() << "the job did not end: " << status.dump();
        return status;
    }
    // Reads the job snapshot directly rather than over HTTP, but converts it with the same to_json
    // the job endpoints use, so it can be compared with their replies.
    static json job_record() { return app::routes::to_json(jobs::snapshot()); }
    void TearDown() override {
        // No job thread may outlive the test.
        if (job_record()["state"] == "running") {
            // Cancels through the job's cancel event instead of the stop endpoint, then waits, so
            // the job has ended before RouteTest::TearDown runs.
            jobs::job_state()._cancel_event.set();
            wait_for_end();
        }
        RouteTest::TearDown();
    }
};

// The order of the checks is: an absent or blank path gives NO_FILE, then a wrong extension gives
// NOT_A_PST, and only then a missing file gives NOT_FOUND.
TEST_F(PstImportRoute, RefusalsComeInTheirOrderAndChangeNothing) {
    test::TempDir dir;
    // This file exists, yet it is refused as NOT_A_PST: a name that merely contains ".pst" before
    // another extension does not pass.
    test::write_file(dir / "notes.pst.bak", "x");
    // An empty body, an empty object, text that is not JSON, null and a path of spaces all count
    // as no file. The last case shows that the path is trimmed before it is tested for being
    // empty.
    const std::pair<std::string, json> cases[] = {
        {"", refusal(NO_FILE)},
        {"{}", refusal(NO_FILE)},
        {"not json", refusal(NO_FILE)},
        {R"({"pst_path": null})", refusal(NO_FILE)},
        {R"({"pst_path": "   "})", refusal(NO_FILE)},
        // The extension is checked before the file's existence.
        {json{{"pst_path", (dir / "missing.txt").string()}}.dump(), refusal(NOT_A_PST)},
        {json{{"pst_path", (dir / "notes.pst.bak").string()}}.dump(), refusal(NOT_A_PST)},
        {json{{"pst_path", (dir / "missing.pst").string()}}.dump(), refusal(NOT_FOUND)},
    };
    // Compared after the loop, so no refusal may leave a trace in the job record.
    const json before = job_record();
    for (const auto& [body, reply] : cases) {
        EXPECT_EQ(post_body(body), reply) << body;
    }
    EXPECT_EQ(job_record(), before);

    // A running job of either kind keeps a second one out.
    {
        auto& job = jobs::job_state();
        std::lock_guard lock(job._import_lock);
        // Marks the import job as running under its lock without starting a thread, which
        // simulates a busy job.
        job.import_job.change_to(jobs::State::running);
    }
    // The path names a real sample file, so BUSY cannot come from the file checks. The busy check
    // wins even over a valid file.
    EXPECT_EQ(start({{"pst_path", pst_file("docfetcher-test.pst").string()}}), refusal(BUSY));
    {
        auto& job = jobs::job_state();
        std::lock_guard lock(job._import_lock);
        // Sets the state back to done; otherwise TearDown would see "running" and wait 120 s for a
        // job thread that never existed.
        job.import_job.change_to(jobs::State::done);
    }
}

TEST_F(PstImportRoute, AnImportRunsAsTheJobAndReportsItsCounts) {
    // A path under the home folder, given with "~" and surrounding white space.
    std::filesystem::create_symlink(pst_file("aspose-Outlook.pst"), fs::home_dir() / "Archiv.PST");
    // Surrounding spaces, a leading "~" and the upper-case extension ".PST" are all accepted.
    EXPECT_EQ(start({{"pst_path", "  ~/Archiv.PST "}}), json({{"ok", true}, {"message", STARTED}}));
    auto status = wait_for_end();
    EXPECT_EQ(status["state"], "done");
    EXPECT_EQ(status["error"], "");
    // The total is the sum of the three counts: 14 + 3 + 0 = 17.
    EXPECT_EQ(status["stats"],
              json({{"imported", 14}, {"skipped", 3}, {"errors", 0}, {"total", 17}}));
    EXPECT_EQ(status["current"], json::object());
    // The import leaves an account row with source_type 'pst' as its source.
    auto source = database::get_db().query_one("SELECT * FROM accounts WHERE source_type = 'pst'");
    ASSERT_TRUE(source);
    // The display name is the file name without its extension.
    EXPECT_EQ(source->text("display_name"), "Archiv");
    // The stored location is the expanded home path, without the "~" and the spaces that were
    // sent.
    EXPECT_EQ(source->text("imap_host"), (fs::home_dir() / "Archiv.PST").string());
}

TEST_F(PstImportRoute, ADamagedFileEndsTheJobInErrorWithAClearTextAndNoSource) {
    // The start succeeds because the route checks only the extension and the file's existence;
    // opening the file fails later, inside the job.
    EXPECT_EQ(start({{"pst_path", pst_file("damaged-header-checksum.pst").string()}})["ok"], true);
    auto status = wait_for_end();
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["error"],
              "Die PST-Datei „damaged-header-checksum.pst“ konnte nicht geöffnet werden. Sie ist "
              "beschädigt oder keine Outlook-Datendatei.");
    // A file that cannot be opened ends with all counts at zero.
    EXPECT_EQ(status["stats"],
              json({{"imported", 0}, {"skipped", 0}, {"errors", 0}, {"total", 0}}));
    EXPECT_EQ(status["current"], json::object());
    EXPECT_EQ(database::get_db().query_one("SELECT COUNT(*) AS n FROM emails")->integer("n"), 0);
    // Nothing of the file stands on the pages as an empty source.
    EXPECT_EQ(database::get_db().query_one("SELECT COUNT(*) AS n FROM accounts")->integer("n"), 0);
}

TEST_F(PstImportRoute, TheStopEndpointStopsAnImportMidway) {
    // An ".ost" file passes the route's extension check, like a ".pst" file.
    ASSERT_EQ(start({{"pst_path", pst_file("aspose-SampleOstFile.ost").string()}})["ok"], true);
    // Stop once messages are being stored, so that the stop meets the import on its way.
    json running;
    // Busy-polls without sleeping, so the stop lands while messages are still being stored. The
    // loop also ends if the job finishes first.
    do {
        running = get_json("/api/sichern/status");
    } while (running["state"] == "running" &&
             running["current"].value("phase", "") != "pst_importing");
    ASSERT_EQ(running["state"], "running") << "the import ended before it could be stopped";
    EXPECT_EQ(running["current"]["source_type"], "pst");
    EXPECT_EQ(post_json("/api/sichern/stop", json::object()), json({{"ok", true}}));
    auto status = wait_for_end();
    EXPECT_EQ(status["state"], "cancelled");
    auto total = status["stats"]["total"].get<int>();
    // The total can only grow after the snapshot taken at stop time. Being below the file's full
    // count proves the stop cut the import short.
    EXPECT_GE(total, running["stats"]["total"].get<int>());
    EXPECT_GE(total, 1);
    EXPECT_LT(total, 92);  // the whole file
    // Every stored email is counted as imported, even when the run is cancelled.
    EXPECT_EQ(database::get_db().query_one("SELECT COUNT(*) AS n FROM emails")->integer("n"),
              status["stats"]["imported"].get<int>());
    // A cancelled import does not mark its source as synced.
    EXPECT_TRUE(
        database::get_db().query_one("SELECT last_sync FROM accounts")->is_null("last_sync"));
}

}  // namespace
}  // namespace bh
