// Backups that start by themselves: the scheduler with a clock of the test's (no test waits for
// real hours) against the running application and a real Dovecot — a due slot, slots missed
// while the program was not running, two mailboxes due together, a due backup while a PST
// import runs, the back-off after failures with its one notification and its notice on the
// pages; then the schedule field of the mailbox forms and the overview's account of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/services/backup_job.hpp"
#include "app/services/scheduler.hpp"
#include "support/dovecot.hpp"
#include "unit/route_fixture.hpp"

using namespace bh;
using namespace std::chrono_literals;
namespace bs = bh::backup_schedule;
using json = nlohmann::json;

namespace {

// Both users exist on the test mail server, and the address serves as the login name.
const test::MailUser ANNA{"anna@example.org", "Sommer 2024!"};
const test::MailUser BERT{"bert@example.org", "Winter 2025!"};

// value() makes a time text that does not parse stop the test instead of yielding some default
// time.
bs::TimePoint utc(const char* text) {
    return bs::from_db_text(text).value();
}

// The test's clock: stands still until the test moves it.
class TestClock {
  public:
    // Keeps whole seconds since the epoch in an atomic. duration_cast truncates any fraction, and
    // the atomic lets the scheduler's own thread read the time while the test sets it.
    explicit TestClock(bs::TimePoint start) : seconds_(seconds_of(start)) {}
    void set(bs::TimePoint time) { seconds_ = seconds_of(time); }
    bs::TimePoint now() const { return bs::TimePoint(std::chrono::seconds(seconds_.load())); }
    // The lambda captures this, so the clock must outlive every Scheduler built from it. The
    // fixture member outlives the schedulers each test creates.
    backup_job::NowFunction function() {
        return [this] { return now(); };
    }

  private:
    static long long seconds_of(bs::TimePoint time) {
        return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    }
    std::atomic<long long> seconds_;
};

class ScheduledBackups : public test::JobRouteTest {
  protected:
    void SetUp() override {
        // The tz member already holds TZ=UTC0 when SetUp runs, because members are built in the
        // constructor. tzset makes the C library follow it, so a schedule time like 02:00 is the
        // same as the UTC texts given to utc().
        tzset();
        JobRouteTest::SetUp();
        dovecot = std::make_unique<test::DovecotServer>(std::vector<test::MailUser>{ANNA, BERT});
    }
    void TearDown() override {
        // The base teardown runs before the mail server is destroyed, the reverse of the order in
        // SetUp.
        JobRouteTest::TearDown();
        dovecot.reset();
        tzset();
    }

    // Creates an IMAP account on the test server, then writes the schedule text straight into the
    // database, bypassing the forms.
    std::int64_t add_mailbox(const test::MailUser& user, const std::string& name,
                             const std::string& schedule) {
        auto id = add_imap_account(user.name, name, dovecot->host(), dovecot->port(), user.name,
                                   user.password);
        database::get_db().execute("UPDATE accounts SET backup_schedule = ? WHERE id = ?", schedule,
                                   id);
        return id;
    }
    // The scheduler counts from last_sync. For example, a last sync at 02:00:10 the day before
    // makes today's 02:00 the next due slot.
    static void set_last_sync(std::int64_t id, const char* time) {
        database::get_db().execute("UPDATE accounts SET last_sync = ? WHERE id = ?", time, id);
    }
    static backup_job::State state(std::int64_t id) {
        auto db = database::get_db();
        return backup_job::load_state(db, id);
    }
    static std::int64_t archived(std::int64_t id) {
        return database::get_db()
            .query_one("SELECT COUNT(*) AS n FROM emails WHERE account_id = ?", id)
            ->integer("n");
    }
    // One look of the scheduler at `time`; the account whose backup it started, which then runs
    // to its end.
    std::optional<std::int64_t> tick_at(scheduler::Scheduler& scheduler, const char* time) {
        clock.set(utc(time));
        auto started = scheduler.tick();
        // Waiting matters here: a tick while the job still runs starts nothing, as the
        // missed-backups test shows.
        if (started) wait_for_end();
        return started;
    }
    std::string page(const std::string& path) {
        auto res = client->Get(path.c_str());
        EXPECT_TRUE(res) << path;
        return res ? res->body : "";
    }

    test::ScopedEnv tz{"TZ", "UTC0"};
    // The clock starts at 01:00, before the 02:00 slot used by the daily schedules.
    TestClock clock{utc("2026-12-17 01:00:00")};
    std::unique_ptr<test::DovecotServer> dovecot;
};

}  // namespace

TEST_F(ScheduledBackups, ADailyBackupRunsAtItsTimeOnceADay) {
    for (const auto& message : test::corpus_messages(3)) dovecot->save(ANNA.name, "INBOX", message);
    auto id = add_mailbox(ANNA, "Anna", "daily@02:00");
    set_last_sync(id, "2026-12-16 02:00:10");
    scheduler::Scheduler scheduler(clock.function());

    // One second before the slot, nothing starts; at 02:00:00 exactly the backup starts.
    EXPECT_EQ(tick_at(scheduler, "2026-12-17 01:59:59"), std::nullopt);
    EXPECT_EQ(tick_at(scheduler, "2026-12-17 02:00:00"), id);
    EXPECT_EQ(job_record()["state"], "done");
    EXPECT_EQ(archived(id), 3);
    auto after_first = state(id);
    EXPECT_EQ(after_first.last_result, backup_job::Result::ok);
    EXPECT_EQ(after_first.last_new, 3);
    // The attempt time comes from the test clock, not from wall time.
    EXPECT_EQ(after_first.last_attempt, utc("2026-12-17 02:00:00"));

    // A second look on the same day, after the slot has already run, starts nothing.
    EXPECT_EQ(tick_at(scheduler, "2026-12-17 02:05:00"), std::nullopt);
    EXPECT_EQ(tick_at(scheduler, "2026-12-18 01:59:00"), std::nullopt);
    dovecot->save(ANNA.name, "INBOX", test::corpus_messages(4).back());
    // Twenty seconds past the next day's slot still counts, and only the one new message is
    // fetched: last_new is 1 and the archive holds 4.
    EXPECT_EQ(tick_at(scheduler, "2026-12-18 02:00:20"), id);
    EXPECT_EQ(state(id).last_new, 1);
    EXPECT_EQ(archived(id), 4);
}

TEST_F(ScheduledBackups, MissedAndNeverRunBackupsRunOnceAfterTheStartOneAfterTheOther) {
    dovecot->save(ANNA.name, "INBOX", test::corpus_messages(1).front());
    dovecot->save(BERT.name, "INBOX", test::corpus_messages(2).back());
    // Anna missed five daily slots while the program was not running; Bert was never backed up.
    auto bert = add_mailbox(BERT, "Bert", "hourly");
    auto anna = add_mailbox(ANNA, "Anna", "daily@02:00");
    set_last_sync(anna, "2026-12-12 02:00:05");
    // The clock is set before the Scheduler is built, so the first minute, which belongs to the
    // user, is counted from 12:00:00. The other tests pass 0s to switch that minute off.
    clock.set(utc("2026-12-17 12:00:00"));
    scheduler::Scheduler scheduler(clock.function());

    // The first minute after the start belongs to the user.
    EXPECT_EQ(tick_at(scheduler, "2026-12-17 12:00:59"), std::nullopt);
    // Anna is due longest; Bert waits for her backup, then runs.
    clock.set(utc("2026-12-17 12:01:00"));
    // Anna is due since a slot five days back, while Bert has no last sync at all, and Anna goes
    // first.
    ASSERT_EQ(scheduler.tick(), anna);
    // Asked again while Anna's job still runs, the scheduler does not start Bert alongside her.
    EXPECT_EQ(scheduler.tick(), std::nullopt);
    wait_for_end();
    EXPECT_EQ(tick_at(scheduler, "2026-12-17 12:01:15"), bert);
    // Once each, not once per missed slot.
    EXPECT_EQ(tick_at(scheduler, "2026-12-17 12:30:00"), std::nullopt);
    EXPECT_EQ(archived(anna), 1);
    EXPECT_EQ(archived(bert), 1);
    EXPECT_EQ(state(anna).last_result, backup_job::Result::ok);
    EXPECT_EQ(state(bert).last_attempt, utc("2026-12-17 12:01:15"));
    // Bert's next hour comes.
    EXPECT_EQ(tick_at(scheduler, "2026-12-17 13:00:00"), bert);
}

TEST_F(ScheduledBackups, ADueBackupWaitsWhileAPstImportRuns) {
    dovecot->save(ANNA.name, "INBOX", test::corpus_messages(1).front());
    auto id = add_mailbox(ANNA, "Anna", "hourly");
    // Passing 0s switches off the start minute, so only the running import holds the tick back.
    scheduler::Scheduler scheduler(clock.function(), 0s);
    const auto pst = test::shared_dir() / "testdata" / "pst" / "aspose-SampleOstFile.ost";
    ASSERT_EQ(post_json("/api/pst/import", {{"pst_path", pst.string()}})["ok"], true);

    // The PST import occupies the single job slot, so the due backup is not started.
    EXPECT_EQ(scheduler.tick(), std::nullopt);
    EXPECT_EQ(job_record()["current"].value("source_type", "pst"), "pst");
    wait_for_end();
    // Once the import has ended, the same tick starts the waiting backup.
    EXPECT_EQ(scheduler.tick(), id);
    EXPECT_EQ(wait_for_end()["state"], "done");
    EXPECT_EQ(archived(id), 1);
}

TEST_F(ScheduledBackups, FailuresAreRetriedWithABackOffAndReportedOnce) {
    // A stand-in for notify-send that writes down each notification.
    test::TempDir bin;
    const auto notes = bin / "notifications.txt";
    // Each call appends every argument followed by "|" and then one newline. The file's line count
    // is therefore the number of notifications, and the arguments can be matched as one text.
    test::write_file(bin / "notify-send", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + notes.string() +
                                              "'\necho >> '" + notes.string() + "'\n");
    ::chmod((bin / "notify-send").c_str(), 0755);
    // Putting the script's folder first on PATH makes it the notify-send that gets found.
    test::ScopedEnv path("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str());

    // Each test process starts its search at a different pid-based port, so parallel runs do not
    // collide. For example, pid 1234 gives 1234 % 400 = 34, so the search starts at 47000 + 136 =
    // 47136. The free port it finds has nothing listening, so the backup fails to connect.
    const int closed_port = desktop::_find_free_port(47000 + (::getpid() % 400) * 4);
    auto id = add_imap_account("anna@example.org", "Anna", "127.0.0.1", closed_port);
    // There is no WHERE clause; this test has only the one account.
    database::get_db().execute("UPDATE accounts SET backup_schedule = 'daily@02:00'");
    scheduler::Scheduler scheduler(clock.function(), 0s);

    EXPECT_EQ(tick_at(scheduler, "2026-12-17 02:00:00"), id);
    auto failed = state(id);
    EXPECT_EQ(failed.last_result, backup_job::Result::failed);
    EXPECT_EQ(failed.failures, 1);
    EXPECT_FALSE(failed.last_error.empty());
    // The first failure at 02:00 schedules a retry 5 minutes later.
    EXPECT_EQ(failed.retry_at, utc("2026-12-17 02:05:00"));

    // 5, 10, 20, 40 minutes, then hourly: never earlier than planned.
    for (int minutes : {10, 20, 40, 60, 60}) {
        auto retry = *state(id).retry_at;
        // One second before the planned retry, nothing starts.
        clock.set(retry - 1s);
        EXPECT_EQ(scheduler.tick(), std::nullopt);
        clock.set(retry);
        ASSERT_EQ(scheduler.tick(), id);
        wait_for_end();
        EXPECT_EQ(state(id).retry_at, retry + std::chrono::minutes(minutes));
    }
    EXPECT_EQ(state(id).failures, 6);

    // One notification for the row of failures, naming the account and the cause.
    std::string written;
    // The notification may be written after the job ends, so the test polls for up to 200 × 20 ms
    // = 4 s until the file is no longer empty.
    for (int i = 0; i < 200 && written.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        std::ifstream in(notes);
        written.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Six failures in a row produce exactly one line, that is, one notification.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
    // The arguments carry the app-name option, a "--" separator before the texts, and then the
    // title.
    EXPECT_TRUE(test::page_has(written, "--app-name=Orvalo Briefhort|--|Sicherung fehlgeschlagen|"))
        << written;
    EXPECT_TRUE(test::page_has(written, "„Anna“")) << written;

    // The notice stays on every page until it is seen.
    for (const char* path : {"/", "/suche", "/konten"}) {
        EXPECT_TRUE(
            test::page_has(page(path), "Die automatische Sicherung von „Anna“ ist fehlgeschlagen."))
            << path;
    }
    const std::string seen = "/konten/" + std::to_string(id) + "/sicherung-gesehen";
    const httplib::Headers cross_site = {{"Sec-Fetch-Site", "cross-site"}};
    // A POST marked as cross-site is refused with 403 and leaves the notice pending.
    auto refused = client->Post(seen.c_str(), cross_site, "", "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_TRUE(state(id).notice_pending);
    // The notice's form carries the current path, query included, as "back".
    EXPECT_TRUE(test::page_has(page("/suche?q=x"), R"(name="back" value="/suche?q=x")"));
    // Protocol-relative, absolute, backslash-led targets, and targets with a space or a control
    // character all lead back to "/" instead of to the given target.
    for (const char* elsewhere :
         {"//evil.example/", "https://evil.example/", "/\\evil.example", "/a b", "/x\x01"}) {
        auto res = post_form(seen, {{"back", elsewhere}});
        EXPECT_EQ(res->get_header_value("Location"), "/") << elsewhere;
    }
    // A local path with its query is kept as the redirect target.
    auto res = post_form(seen, {{"back", "/suche?q=x"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/suche?q=x");
    EXPECT_FALSE(state(id).notice_pending);
    EXPECT_FALSE(test::page_has(page("/suche"), "data-backup-notice"));

    // Once the mailbox answers, the retry succeeds and the row ends.
    database::get_db().execute(
        "UPDATE accounts SET imap_host = ?, imap_port = ?, imap_user = ?, "
        "imap_pass_enc = ? WHERE id = ?",
        dovecot->host(), dovecot->port(), ANNA.name, crypto::encrypt_password(ANNA.password), id);
    clock.set(*state(id).retry_at);
    ASSERT_EQ(scheduler.tick(), id);
    wait_for_end();
    auto ok = state(id);
    EXPECT_EQ(ok.last_result, backup_job::Result::ok);
    // A success resets the failure count to zero and removes the pending retry.
    EXPECT_EQ(ok.failures, 0);
    EXPECT_FALSE(ok.retry_at);
}

TEST_F(ScheduledBackups, TheThreadStartsDueBackupsAndStopsWithTheApplication) {
    auto id = add_mailbox(ANNA, "Anna", "hourly");
    {
        // With 0s there is no start minute, and an hourly schedule with no last sync is due at
        // once.
        scheduler::Scheduler scheduler(clock.function(), 0s);
        scheduler.start();
        auto until = std::chrono::steady_clock::now() + 60s;
        // Waits up to 60 s for the scheduler's thread to record a result.
        while (!state(id).last_result && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        // stop() is called before the scheduler goes out of scope, ending its thread first.
        scheduler.stop();
    }
    EXPECT_EQ(state(id).last_result, backup_job::Result::ok);
}

// --- the form field and the overview ---------------------------------------------------------

TEST_F(ScheduledBackups, TheMailboxFormsTakeAValidScheduleAndRefuseOthers) {
    auto id = add_imap_account("anna@example.org", "Anna");
    const std::string edit = "/konten/" + std::to_string(id) + "/bearbeiten";
    auto stored = [&] {
        return database::get_db()
            .query_one("SELECT backup_schedule FROM accounts WHERE id = ?", id)
            ->text("backup_schedule");
    };
    // Passing nullopt leaves the field out of the form entirely, which differs from sending it
    // empty.
    auto post_edit = [&](std::optional<std::string> schedule) {
        httplib::Params fields = {{"display_name", "Anna"},
                                  {"email", "anna@example.org"},
                                  {"imap_host", "imap.example.org"}};
        if (schedule) fields.emplace("backup_schedule", *schedule);
        return post_form(edit, fields);
    };
    // A new account starts with "off".
    EXPECT_EQ(stored(), "off");
    for (const char* value : {"weekly@1@02:00", " daily@23:59 ", "hourly", "off"}) {
        auto res = post_edit(value);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 302) << value;
        // What is stored is the canonical form of the parsed value, so the spaces around "
        // daily@23:59 " never reach the database.
        EXPECT_EQ(stored(), bs::format(*bs::parse(value))) << value;
    }
    // A known value, used by the checks that follow.
    post_edit("daily@06:30");
    // A form without the field keeps the schedule.
    EXPECT_EQ(post_edit(std::nullopt)->status, 302);
    EXPECT_EQ(stored(), "daily@06:30");
    // An empty value, an unknown word, hour 25 and weekday 0 are all refused. The form comes back
    // with status 200 and the stored schedule stays as it was. "weekly@1" and "weekly@7" are
    // accepted.
    for (const char* bad : {"", "täglich", "daily@25:00", "weekly@0@02:00"}) {
        auto res = post_edit(bad);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << bad;
        EXPECT_TRUE(test::page_has(res->body, "Bitte folgende Felder prüfen: gültiger Zeitplan."))
            << bad;
        EXPECT_EQ(stored(), "daily@06:30");
    }
    auto page = client->Get(edit.c_str());
    EXPECT_TRUE(test::page_has(page->body, R"(name="backup_schedule" value="daily@06:30")"));

    // The wizard's last step stores it with the new account.
    auto res = post_form("/setup/konto", {{"display_name", "Bert"},
                                          {"email", "bert@example.org"},
                                          {"imap_host", "imap.example.org"},
                                          {"imap_pass", "x"},
                                          {"backup_schedule", "weekly@7@18:00"}});
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(
        database::get_db()
            .query_one("SELECT backup_schedule FROM accounts WHERE email = ?", "bert@example.org")
            ->text("backup_schedule"),
        "weekly@7@18:00");
    res = post_form("/setup/konto", {{"display_name", "Cora"},
                                     {"email", "cora@example.org"},
                                     {"imap_host", "imap.example.org"},
                                     {"imap_pass", "x"},
                                     {"backup_schedule", "monthly"}});
    // The wizard refuses "monthly" and uses its own wording for the message, different from the
    // edit form's.
    EXPECT_TRUE(test::page_has(res->body, "Bitte folgende Felder ausfüllen: gültiger Zeitplan."));
}

TEST_F(ScheduledBackups, TheOverviewShowsLastAndNextBackupAndWarnsWhenItIsStale) {
    auto id = add_imap_account("anna@example.org", "Anna");
    database::get_db().execute("UPDATE accounts SET backup_schedule = 'daily@02:00'");
    auto db = database::get_db();
    // Uses the real clock, because the pages render against real time and not the test clock.
    const auto now = bs::Clock::now();
    backup_job::State stale;
    // A success 9 days and 1 hour ago is reported as 9 days old.
    stale.last_attempt = stale.last_success = now - std::chrono::days(9) - 1h;
    stale.last_result = backup_job::Result::ok;
    stale.last_new = 12;
    backup_job::save_state(db, id, stale);

    auto overview = page("/");
    EXPECT_TRUE(test::page_has(overview, "Die letzte erfolgreiche Sicherung ist 9 Tage alt."));
    EXPECT_TRUE(test::page_has(overview, "täglich um 02:00 Uhr"));
    EXPECT_TRUE(test::page_has(overview, R"(<span data-last-new>12</span> neue E-Mails)"));
    // Its slots were missed: the next backup comes right away.
    EXPECT_TRUE(test::page_has(overview, R"(<dd data-next-backup>in Kürze</dd>)"));

    // An attempt just now and a success an hour ago leave no warning. The next backup is then
    // shown as a time element instead of "in Kürze".
    stale.last_attempt = now;
    stale.last_success = now - 1h;
    backup_job::save_state(db, id, stale);
    overview = page("/");
    EXPECT_FALSE(test::page_has(overview, "data-backup-warning"));
    EXPECT_TRUE(test::page_has(overview, "data-next-backup><time datetime="));
}
