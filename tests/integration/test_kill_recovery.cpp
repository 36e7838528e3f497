// Kill at any moment: the real program is ended with SIGKILL at random points of a backup from a
// real Dovecot, a PST import, an index rebuild and a backup copy. After every kill the archive
// must pass SQLite's integrity check, hold every message the last progress event counted, with
// all of its attachments, have the complete file of every blob row, and after the next start
// have an index row for every message; the next uninterrupted run must end with exactly the
// archive that a run without kills gives. A kill during a backup copy must leave the source
// archive as it was.
//
// `make test` runs two kills per job on 60 shared sample messages. BH_LONG_RELIABILITY=1 runs 20
// per job on 301; BH_KILL_RUNS and BH_KILL_CORPUS choose freely:
//   BH_KILL_RUNS=100 BH_KILL_CORPUS=bench/corpus/spamassassin build/test/tests/test_kill_recovery
// (scripts/unpack-spamassassin fills that folder with the 6,046 messages of the real corpus.)
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "support/archive_check.hpp"
#include "support/dovecot.hpp"

namespace bh {
namespace {

using json = nlohmann::json;
using test::ArchiveCheck;
using test::ArchiveSummary;
using test::check_archive;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool long_runs() {
    return std::getenv("BH_LONG_RELIABILITY") != nullptr;
}

int kill_runs() {
    const char* runs = std::getenv("BH_KILL_RUNS");
    if (runs) return std::max(1, std::atoi(runs));
    return long_runs() ? 20 : 2;
}

std::mt19937& random_engine() {
    static std::mt19937 engine = [] {
        const char* seed = std::getenv("BH_KILL_SEED");
        const unsigned value =
            seed ? static_cast<unsigned>(std::atoll(seed)) : std::random_device{}();
        std::printf("kill seed %u (BH_KILL_SEED repeats it)\n", value);
        return std::mt19937(value);
    }();
    return engine;
}

// The messages of BH_KILL_CORPUS (a folder of .eml files), or the shared sample.
std::vector<std::string> corpus() {
    const char* folder = std::getenv("BH_KILL_CORPUS");
    if (!folder) return test::corpus_messages(long_runs() ? 301 : 60);
    std::vector<stdfs::path> files;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        if (entry.path().extension() == ".eml") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> messages;
    for (const auto& file : files) messages.push_back(fs::read_file(file));
    return messages;
}

std::chrono::microseconds random_moment(std::chrono::microseconds span) {
    std::uniform_int_distribution<std::int64_t> pick(0, span.count());
    return std::chrono::microseconds(pick(random_engine()));
}

struct KillFigures {
    int runs = 0;
    int integrity_failures = 0;
    int lost_or_half_stored = 0;
};

void print_figures(const char* job, const KillFigures& figures) {
    std::printf("%s: %d kills, %d integrity failures, %d lost or half-stored messages\n", job,
                figures.runs, figures.integrity_failures, figures.lost_or_half_stored);
}

class KillRecovery : public ::testing::Test {
  protected:
    // Checks the archive right after a kill, against the uninterrupted run's archive: sound, and
    // each message it holds has exactly the attachments it should. Index rows may still be
    // missing; the next start completes them.
    void expect_sound_after_kill(const stdfs::path& data_dir, const ArchiveSummary& reference,
                                 std::int64_t at_least, KillFigures& figures) {
        ++figures.runs;
        ArchiveCheck check = check_archive(data_dir);
        if (check.integrity != "ok" || !check.blob_faults.empty()) ++figures.integrity_failures;
        EXPECT_EQ(check.integrity, "ok");
        EXPECT_TRUE(check.blob_faults.empty()) << check.blob_faults.front();
        const auto half_stored = test::half_stored_messages(check.summary, reference);
        EXPECT_GE(check.emails, at_least) << "messages counted by the last progress event are gone";
        EXPECT_TRUE(half_stored.empty())
            << "half-stored or unknown message " << half_stored.front();
        const bool whole = check.emails >= at_least && half_stored.empty();
        if (!whole) ++figures.lost_or_half_stored;
    }

    // After a start: every message has its index row.
    static void expect_fully_indexed(const stdfs::path& data_dir) {
        for (const auto& [hash, message] : check_archive(data_dir).summary) {
            EXPECT_TRUE(message.indexed) << "no index row after the start for " << hash;
        }
    }

    test::TempDir root;
};

TEST_F(KillRecovery, BackupKilledAtRandomMomentsLosesNothingAndEndsWithoutDuplicates) {
    test::DovecotServer dovecot({test::ANNA});
    dovecot.create_mailbox(test::ANNA.name, "Archiv");
    const auto messages = corpus();
    for (size_t i = 0; i < messages.size(); ++i) {
        dovecot.save(test::ANNA.name, i % 3 == 0 ? "Archiv" : "INBOX", messages[i]);
    }

    // The uninterrupted run: what the archive must end as, and how long a backup takes.
    ArchiveSummary reference;
    std::chrono::microseconds duration;
    {
        test::RunningProgram life(root, root / "reference");
        life.add_account(dovecot.port());
        const auto start = Clock::now();
        ASSERT_EQ(life.post("/api/sichern")["ok"], true);
        json done = life.wait_for_job();
        duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        ASSERT_EQ(done["state"], "done") << done.dump();
        life.kill_now();
        reference = check_archive(root / "reference").summary;
        ASSERT_GT(reference.size(), messages.size() / 2);
    }

    const stdfs::path data_dir = root / "killed";
    KillFigures figures;
    for (int run = 0; run < kill_runs(); ++run) {
        test::RunningProgram life(root, data_dir);
        if (run == 0) life.add_account(dovecot.port());
        expect_fully_indexed(data_dir);
        const std::int64_t before = check_archive(data_dir).emails;
        ASSERT_EQ(life.post("/api/sichern")["ok"], true);
        const std::int64_t imported = life.kill_at(Clock::now() + random_moment(duration));
        expect_sound_after_kill(data_dir, reference, before + imported, figures);
    }

    test::RunningProgram last(root, data_dir);
    expect_fully_indexed(data_dir);
    ASSERT_EQ(last.post("/api/sichern")["ok"], true);
    EXPECT_EQ(last.wait_for_job()["state"], "done");
    last.kill_now();
    EXPECT_EQ(check_archive(data_dir).summary, reference);
    print_figures("backup", figures);
}

TEST_F(KillRecovery, PstImportKilledAtRandomMomentsLosesNothingAndEndsWithoutDuplicates) {
    const std::string pst =
        (test::shared_dir() / "testdata" / "pst" / "aspose-Outlook.pst").string();
    ArchiveSummary reference;
    std::chrono::microseconds duration;
    {
        test::RunningProgram life(root, root / "reference");
        const auto start = Clock::now();
        ASSERT_EQ(life.post("/api/pst/import", {{"pst_path", pst}})["ok"], true);
        EXPECT_EQ(life.wait_for_job()["state"], "done");
        duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        life.kill_now();
        reference = check_archive(root / "reference").summary;
        ASSERT_FALSE(reference.empty());
    }

    const stdfs::path data_dir = root / "killed";
    KillFigures figures;
    for (int run = 0; run < kill_runs(); ++run) {
        test::RunningProgram life(root, data_dir);
        expect_fully_indexed(data_dir);
        const std::int64_t before = check_archive(data_dir).emails;
        ASSERT_EQ(life.post("/api/pst/import", {{"pst_path", pst}})["ok"], true);
        const std::int64_t imported = life.kill_at(Clock::now() + random_moment(duration));
        expect_sound_after_kill(data_dir, reference, before + imported, figures);
    }

    test::RunningProgram last(root, data_dir);
    expect_fully_indexed(data_dir);
    ASSERT_EQ(last.post("/api/pst/import", {{"pst_path", pst}})["ok"], true);
    EXPECT_EQ(last.wait_for_job()["state"], "done");
    last.kill_now();
    EXPECT_EQ(check_archive(data_dir).summary, reference);
    print_figures("PST import", figures);
}

// An archive to rebuild and copy: the shared sample stored by a PST import and a backup.
class KillDuringCare : public KillRecovery {
  protected:
    void SetUp() override {
        dovecot.emplace(std::vector<test::MailUser>{test::ANNA});
        for (const auto& message : corpus()) dovecot->save(test::ANNA.name, "INBOX", message);
        test::RunningProgram life(root, data_dir);
        life.add_account(dovecot->port());
        ASSERT_EQ(life.post("/api/sichern")["ok"], true);
        ASSERT_EQ(life.wait_for_job()["state"], "done");
        life.kill_now();
        reference = check_archive(data_dir).summary;
    }

    // How long `request` takes on a living program.
    std::chrono::microseconds time_of(const std::string& path, const json& body) {
        test::RunningProgram life(root, data_dir);
        const auto start = Clock::now();
        life.post(path, body);
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        life.kill_now();
        return took;
    }

    // Sends `request` and kills the program at a random moment before it would have answered.
    void kill_during(const std::string& path, const json& body, std::chrono::microseconds span) {
        test::RunningProgram life(root, data_dir);
        expect_fully_indexed(data_dir);
        std::thread request([&] {
            try {
                life.post(path, body);
            } catch (const std::exception&) {
                // The kill ends the connection.
            }
        });
        std::this_thread::sleep_for(random_moment(span));
        life.kill_now();
        request.join();
    }

    std::optional<test::DovecotServer> dovecot;
    stdfs::path data_dir = root / "archive";
    ArchiveSummary reference;
};

TEST_F(KillDuringCare, IndexRebuildKilledAtRandomMomentsIsCompletedByTheNextStart) {
    const auto span = time_of("/api/maintenance/reindex", json::object());
    KillFigures figures;
    for (int run = 0; run < kill_runs(); ++run) {
        kill_during("/api/maintenance/reindex", json::object(), span);
        expect_sound_after_kill(data_dir, reference, static_cast<std::int64_t>(reference.size()),
                                figures);
    }
    test::RunningProgram last(root, data_dir);
    last.kill_now();
    EXPECT_EQ(check_archive(data_dir).summary, reference);
    print_figures("index rebuild", figures);
}

TEST_F(KillDuringCare, BackupCopyKilledAtRandomMomentsLeavesTheSourceUntouched) {
    const stdfs::path dest = root / "copies";
    stdfs::create_directories(dest);
    const json body = {{"dest_dir", dest.string()}};
    const auto span = time_of("/api/backup/copy", body);
    KillFigures figures;
    for (int run = 0; run < kill_runs(); ++run) {
        kill_during("/api/backup/copy", body, span);
        expect_sound_after_kill(data_dir, reference, static_cast<std::int64_t>(reference.size()),
                                figures);
        EXPECT_EQ(check_archive(data_dir).summary, reference);
    }
    print_figures("backup copy", figures);
}

}  // namespace
}  // namespace bh
