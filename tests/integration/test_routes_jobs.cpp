// The backup job from the browser's side: /api/sichern, /api/sichern/status, /api/sichern/stop,
// against the running application and a real Dovecot.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include "app/routes/api_jobs.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap.hpp"
#include "unit/route_fixture.hpp"

using namespace bh;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace chrono = std::chrono;

// --- the moment between two steps of an endpoint ----------------------------------------------
// Every mutex unlock of this test program passes through here. A test arms it for one mutex and
// an action; the next unlock of that mutex runs the action right after the mutex was let go, on
// the unlocking thread, so the test can put another request exactly between two steps.
namespace {
// The mutex whose next unlock runs the action, or null when nothing is armed. It holds the native
// handle, so it matches the pthread mutex that the std::mutex wraps.
std::atomic<pthread_mutex_t*> armed_mutex{nullptr};
// Plain storage is enough here: run_after_next_unlock writes the action before the atomic store of
// armed_mutex, so a thread that loads that mutex also sees the action.
std::function<void()> after_unlock;

// Arms the hook for exactly one unlock of the given mutex. Arming again before it fires replaces
// both the mutex and the action.
void run_after_next_unlock(std::mutex& mutex, std::function<void()> action) {
    after_unlock = std::move(action);
    armed_mutex = mutex.native_handle();
}

using Unlock = int (*)(pthread_mutex_t*);

// The unlock this one stands in front of; looked up at the first call, without a lock.
Unlock real_unlock() {
    // The unlock found by dlsym is cached in an atomic, because any thread's unlock may be the
    // first call. Guarding the lookup with a mutex would call back into this very override.
    static std::atomic<Unlock> real{nullptr};
    Unlock found = real.load();
    if (!found) {
        // RTLD_NEXT skips this program's own definition and returns the library's. If two first
        // calls race, each looks the symbol up and both store the same pointer.
        found = reinterpret_cast<Unlock>(::dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
        real.store(found);
    }
    return found;
}
}  // namespace

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) {
    // The real unlock runs before the action, so the action never runs while the mutex is held,
    // and it may lock that mutex again itself.
    const int result = real_unlock()(mutex);
    pthread_mutex_t* expected = mutex;
    // The plain load cheaply skips every unarmed unlock. The compare-exchange disarms the hook
    // atomically: if two threads unlock the armed mutex at once, only one runs the action. An
    // unlock of the same mutex inside the action does not fire the hook again.
    if (armed_mutex.load() == mutex && armed_mutex.compare_exchange_strong(expected, nullptr)) {
        // Runs on the unlocking thread, before that thread continues past its unlock.
        after_unlock();
    }
    return result;
}

namespace {

// The only mail user provisioned by BackupWithDovecot. Its name serves as both login and address.
const test::MailUser ANNA{"anna@example.org", "Sommer 2024!"};

// The messages the routes reply with, compared verbatim. Any change of wording in the application
// must be made here as well.
const std::string LOGIN_FAILED =
    "Die Anmeldung hat noch nicht geklappt. Bitte prüfen Sie Benutzername und Passwort noch "
    "einmal.";
const std::string VERDICT_REFUSED =
    "Die Verbindung wurde abgelehnt. Bitte prüfen Sie Server-Adresse und Port.";
const std::string UNDECRYPTABLE =
    "Das gespeicherte Passwort konnte nicht entschlüsselt werden. Bitte geben Sie es unter "
    "Konten neu ein.";
const std::string BUSY =
    "Es läuft bereits eine Sicherung. Bitte warten Sie kurz, bis sie abgeschlossen ist.";
const std::string NO_ACCOUNT = "Es ist noch kein passendes Konto eingerichtet.";
const std::string WRONG_ACCOUNT = "Das ausgewählte Konto konnte gerade nicht zugeordnet werden.";

// The shape of every refused reply from start and stop: ok false plus a message.
json refusal(const std::string& message) {
    return {{"ok", false}, {"message", message}};
}
// The only reply that means a job thread was started.
const json STARTED = {{"ok", true}, {"message", "Die Sicherung wurde gestartet."}};

// A fixture on the running route server that drives the job endpoints over HTTP and reads or sets
// the global job record directly.
class BackupJob : public test::RouteTest {
  protected:
    // The job record after the job ended (status polled), or the last one seen.
    json wait_for_end(chrono::seconds limit = 120s) {
        // The deadline uses the steady clock, so a change of wall-clock time cannot shorten or
        // stretch the wait.
        auto until = chrono::steady_clock::now() + limit;
        json status;
        do {
            status = get_json("/api/sichern/status");
            // Any state other than running ends the wait, whether it is idle, done or cancelled.
            if (status["state"] != "running") return status;
            std::this_thread::sleep_for(20ms);
        } while (chrono::steady_clock::now() < until);
        // On timeout a failure is recorded but the last status is still returned, so the test's
        // following checks show what was last seen.
        ADD_FAILURE() << "the job did not end: " << status.dump();
        return status;
    }
    json start(const json& body) { return post_json("/api/sichern", body); }

    // An account whose stored password belongs to no key of this archive.
    static std::int64_t add_account_with_foreign_token(const std::string& email) {
        auto id = add_imap_account(email, "Fremd");
        // The token is encrypted under a key generated here and thrown away. Decrypting it with
        // the archive's own key therefore fails once the job reads the account.
        database::get_db().execute("UPDATE accounts SET imap_pass_enc = ? WHERE id = ?",
                                   crypto::Fernet(crypto::Fernet::generate_key()).encrypt("x"), id);
        return id;
    }
    // Makes the record look like a running job without starting any thread. It takes the same
    // _import_lock the routes take. No thread will ever end this state, so the tests that use it
    // call reset_job_record before they finish.
    static void set_job_running(std::optional<jobs::Work> current = std::nullopt) {
        auto& job = jobs::job_state();
        std::lock_guard lock(job._import_lock);
        job.import_job.change_to(jobs::State::running);
        job.import_job.current = std::move(current);
    }
    // Uses the same conversion that the status route replies with, but reads a snapshot directly
    // instead of going over HTTP.
    static json job_record() { return app::routes::to_json(jobs::snapshot()); }
    void TearDown() override {
        // No job thread may outlive the test.
        if (job_record()["state"] == "running") {
            jobs::job_state()._cancel_event.set();
            wait_for_end();
        }
        RouteTest::TearDown();
    }
};

}  // namespace

// Accepts calendar and ISO week dates, each in extended and basic form. A week date without a
// weekday means its Monday. Worked example: 2024 begins on a Monday, so week 10 starts 63 days
// after 2024-01-01, on 2024-03-04, and day 2 of that week is 03-05. 2020 has 53 ISO weeks and 2021
// does not, so 2021-W53-1 is refused. Ordinal dates, mixed forms, year 0 and times are refused.
TEST(ParseIsoDate, CalendarAndWeekDatesButNoOrdinalDates) {
    using chrono::year_month_day, chrono::year, chrono::month, chrono::day;
    auto date = [](int y, unsigned m, unsigned d) {
        return std::optional(year_month_day{year{y}, month{m}, day{d}});
    };
    const std::vector<std::pair<std::string, std::optional<year_month_day>>> cases = {
        {"2024-03-05", date(2024, 3, 5)},   {"20240305", date(2024, 3, 5)},
        {"2024-02-29", date(2024, 2, 29)},  {"2024-W10-2", date(2024, 3, 5)},
        {"2024W102", date(2024, 3, 5)},     {"2024-W10", date(2024, 3, 4)},
        {"2024W10", date(2024, 3, 4)},      {"2020-W53-7", date(2021, 1, 3)},
        {"2019-W01-1", date(2018, 12, 31)}, {"9999-12-31", date(9999, 12, 31)},
        {"2024-02-30", std::nullopt},       {"2023-02-29", std::nullopt},
        {"2024-13-01", std::nullopt},       {"2024-00-10", std::nullopt},
        {"2021-W53-1", std::nullopt},       {"2024-W00-1", std::nullopt},
        {"2024-W10-8", std::nullopt},       {"2024-065", std::nullopt},
        {"2024065", std::nullopt},          {"2024-0305", std::nullopt},
        {"2024W10-2", std::nullopt},        {"0000-01-01", std::nullopt},
        {"2024-3-5", std::nullopt},         {"05.03.2024", std::nullopt},
        {"2024-03-05T10:00", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The streamed text names the failing input in the test output.
        EXPECT_EQ(app::routes::_parse_iso_date(text), expected) << text;
    }
}

TEST(JobStatusReply, TheTypedRecordAsTheReplyKeepsItsMembersAndOrder) {
    jobs::Record job;
    // A fresh record dumps with its members in the fixed order state, stats, error, current, with
    // empty objects for stats and current.
    EXPECT_EQ(app::routes::to_json(job).dump(),
              R"({"state":"idle","stats":{},"error":"","current":{}})");

    job.error = "alt";
    // The error set just before has gone from the next dump, so changing to running clears it.
    job.change_to(jobs::State::running);
    jobs::Work work;
    work.account_id = 7;
    work.account_label = "Anna";
    work.account_email = "anna@example.org";
    // A folder set to an empty optional dumps as null. Members never set, such as the source
    // fields here and the account fields of the PST work below, are left out altogether.
    work.folder = std::optional<std::string>();  // no folder opened yet: null
    work.folder_index = 0;
    work.folder_count = 3;
    // The counters are imported 1, skipped 2, errors 3 and total 6. The folder list that goes with
    // them does not appear in the reply. The phase was never set on the work, yet it appears as
    // account_started.
    jobs::_update_stats(job, {{1, 2, 3, 6, {"Spam"}}, work});
    EXPECT_EQ(app::routes::to_json(job).dump(),
              R"({"state":"running","stats":{"imported":1,"skipped":2,"errors":3,"total":6},)"
              R"("error":"","current":{"account_id":7,"account_label":"Anna",)"
              R"("account_email":"anna@example.org","folder":null,"folder_index":0,)"
              R"("folder_count":3,"phase":"account_started"}})");

    // A PST import's work begins with its source; an ended job keeps counters and error.
    jobs::Work pst;
    pst.source_type = "pst";
    pst.source_path = "/a.pst";
    pst.folder = "Posteingang";
    pst.folder_done = 4;
    pst.phase = jobs::Phase::pst_importing;
    EXPECT_EQ(jobs::to_json(pst).dump(),
              R"({"source_type":"pst","source_path":"/a.pst","folder":"Posteingang",)"
              R"("folder_done":4,"phase":"pst_importing"})");
    job.error = "Verbindung verloren";
    job.change_to(jobs::State::done);
    // Changing to done keeps the counters and the error set just before, and empties current to
    // {}.
    EXPECT_EQ(app::routes::to_json(job).dump(),
              R"({"state":"done","stats":{"imported":1,"skipped":2,"errors":3,"total":6},)"
              R"("error":"Verbindung verloren","current":{}})");
}

TEST_F(BackupJob, StatusBeforeAnyJobIsIdle) {
    auto res = client->Get("/api/sichern/status");
    // Before any job, the raw body is exactly the dump of a default Record.
    EXPECT_EQ(res->body, R"({"state":"idle","stats":{},"error":"","current":{}})");
    EXPECT_EQ(post_raw_json("/api/sichern/stop", "").dump(),
              refusal("Im Moment läuft keine Sicherung.").dump());
}

TEST_F(BackupJob, RefusedStartsChangeNothing) {
    // The date is trimmed before it is echoed, so "  2024-02-30 " gives the same message as the
    // bare date. A number is echoed as its JSON text.
    const json bad_date = refusal("Das Datum sieht noch nicht richtig aus: 2024-02-30");
    // Without any IMAP account.
    EXPECT_EQ(start(json::object()), refusal(NO_ACCOUNT));
    auto pst = add_pst_source("Archiv");
    // A PST source's id counts as no IMAP account, whether it is sent as a number or as a string.
    // Text that is not a whole number, arrays, objects and the out-of-range 1e30 all give
    // WRONG_ACCOUNT.
    const std::vector<std::pair<json, json>> cases = {
        {{{"cutoff_date", "2024-02-30"}}, bad_date},
        {{{"cutoff_date", "  2024-02-30 "}}, bad_date},
        {{{"cutoff_date", "gestern"}}, refusal("Das Datum sieht noch nicht richtig aus: gestern")},
        {{{"cutoff_date", 20240301}}, refusal("Das Datum sieht noch nicht richtig aus: 20240301")},
        {json::object(), refusal(NO_ACCOUNT)},
        {{{"account_id", pst}}, refusal(NO_ACCOUNT)},
        {{{"account_id", std::to_string(pst)}}, refusal(NO_ACCOUNT)},
        {{{"account_id", "abc"}}, refusal(WRONG_ACCOUNT)},
        {{{"account_id", "1.5"}}, refusal(WRONG_ACCOUNT)},
        {{{"account_id", json::array({1})}}, refusal(WRONG_ACCOUNT)},
        {{{"account_id", json::object()}}, refusal(WRONG_ACCOUNT)},
        {{{"account_id", 1e30}}, refusal(WRONG_ACCOUNT)},
    };
    for (const auto& [body, reply] : cases) EXPECT_EQ(start(body), reply) << body.dump();
    // A body that is not JSON, or is JSON but not an object, is handled like an empty object and
    // also gives NO_ACCOUNT.
    EXPECT_EQ(post_raw_json("/api/sichern", "kein json"), refusal(NO_ACCOUNT));
    EXPECT_EQ(post_raw_json("/api/sichern", "[1, 2]"), refusal(NO_ACCOUNT));
    EXPECT_EQ(job_record()["state"], "idle");

    // While a job runs (a PST import here): busy, but a bad date is named first.
    add_imap_account("anna@example.org", "Anna");
    jobs::Work preparing;
    preparing.source_type = "pst";
    preparing.source_path = "/a.pst";
    preparing.phase = jobs::Phase::pst_preparing;
    set_job_running(preparing);
    const auto before = job_record();
    // The busy check comes before account parsing, so "abc" now gives BUSY rather than
    // WRONG_ACCOUNT. The date check comes before the busy check.
    EXPECT_EQ(start(json::object()), refusal(BUSY));
    EXPECT_EQ(start({{"account_id", "abc"}}), refusal(BUSY));
    EXPECT_EQ(start({{"cutoff_date", "2024-02-30"}}), bad_date);
    // Refused starts during a run leave the whole record unchanged, current included.
    EXPECT_EQ(job_record(), before);

    // A stop during the PST import asks it to stop.
    EXPECT_EQ(post_raw_json("/api/sichern/stop", "").dump(), R"({"ok":true})");
    EXPECT_TRUE(jobs::job_state()._cancel_event.is_set());
    RouteTest::reset_job_record();
}

TEST_F(BackupJob, AStopCannotCancelAJobThatStartedAfterItsCheck) {
    set_job_running();
    // The stop saw this job running. Right after the stop lets go of the job lock, the job ends
    // and the next one starts, as a start request does.
    auto& job = jobs::job_state();
    std::string first_job_ended;
    // The action runs after the stop's check has released _import_lock. _finish_job finds the
    // cancel event that the stop set, so the first job ends cancelled. The action then clears the
    // event and marks a new job running. The event therefore stays clear only if the stop sets it
    // before releasing the lock.
    run_after_next_unlock(job._import_lock, [&] {
        jobs::_finish_job({});
        first_job_ended = job_record()["state"];
        // Locking again inside the action is possible: the real unlock has already run, and the
        // hook is already disarmed, so this unlock runs nothing.
        std::lock_guard lock(job._import_lock);
        job._cancel_event.clear();
        job.import_job.change_to(jobs::State::running);
    });
    EXPECT_EQ(post_raw_json("/api/sichern/stop", "").dump(), R"({"ok":true})");
    EXPECT_EQ(first_job_ended, "cancelled");
    EXPECT_FALSE(job._cancel_event.is_set()) << "the stop reached the job started after it";
    RouteTest::reset_job_record();
}

TEST_F(BackupJob, OfStartsThatArriveTogetherExactlyOneStartsAJob) {
    // A server that never greets keeps the one job running while the other starts arrive.
    auto silent = std::make_unique<test::FakeImapServer>(test::FakeImapScript::greeting_with(""));
    add_imap_account("anna@example.org", "Anna", "localhost", silent->port());
    // The shared future acts as a starting gun: all eight threads have their clients ready and
    // then post together once go is set.
    std::promise<void> go;
    std::shared_future<void> together = go.get_future().share();
    std::vector<std::future<json>> replies;
    for (int i = 0; i < 8; ++i) {
        replies.push_back(std::async(std::launch::async, [this, together] {
            // Each thread has a client of its own, so the eight requests travel on separate
            // connections.
            httplib::Client own("127.0.0.1", port);
            own.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
            together.wait();
            auto res = own.Post("/api/sichern", "{}", "application/json");
            // A failed request yields a null JSON value, which matches neither STARTED nor BUSY,
            // so it makes one of the counts fail.
            return res ? json::parse(res->body) : json();
        }));
    }
    go.set_value();
    // A multiset is used because seven of the replies are identical.
    std::multiset<json> seen;
    for (auto& reply : replies) seen.insert(reply.get());
    EXPECT_EQ(seen.count(STARTED), 1u);
    EXPECT_EQ(seen.count(refusal(BUSY)), 7u);
    // Destroying the server closes its connection. The job then ends done rather than cancelled.
    silent.reset();  // its connection closes, and the job ends
    EXPECT_EQ(wait_for_end()["state"], "done");
}

TEST_F(BackupJob, AnUndecryptablePasswordEndsTheJobWithAClearMessage) {
    add_account_with_foreign_token("anna@example.org");
    EXPECT_EQ(start(json::object()), STARTED);
    auto status = wait_for_end();
    // An undecryptable password does not refuse the start. The job starts and ends done, with the
    // message, zero counters and an empty current.
    EXPECT_EQ(status["state"], "done");
    EXPECT_EQ(status["error"], UNDECRYPTABLE);
    EXPECT_EQ(status["stats"],
              json({{"imported", 0}, {"skipped", 0}, {"errors", 0}, {"total", 0}}));
    EXPECT_EQ(status["current"], json::object());
}

TEST_F(BackupJob, AServerThatRefusesTheConnectionIsNotBlamedOnThePassword) {
    int closed_port = 0;
    {
        test::FakeImapServer gone(test::FakeImapScript{});
        closed_port = gone.port();
    }
    add_imap_account("anna@example.org", "Anna", "127.0.0.1", closed_port);
    EXPECT_EQ(start(json::object()), STARTED);
    auto status = wait_for_end();
    EXPECT_EQ(status["state"], "done");
    // A refused connection is reported with its own message, not with LOGIN_FAILED.
    EXPECT_EQ(status["error"], VERDICT_REFUSED);
}

TEST_F(BackupJob, FoldersThatCouldNotBeCopiedAreNamedInTheResult) {
    // A server that calls two names malformed however they are sent.
    test::FakeImapServer fake(test::FakeImapScript::answering(
        {{"CAPABILITY", {"* CAPABILITY IMAP4rev1", "{tag} OK done"}},
         {"LIST",
          {"* LIST () \"/\" INBOX", "* LIST () \"/\" \"Gr&APwA3w-e\"", "* LIST () \"/\" Alt",
           "{tag} OK done"}},
         {"EXAMINE \"INBOX\"", {"{tag} OK [READ-ONLY] done"}},
         {"EXAMINE", {"{tag} BAD Invalid characters"}},
         {"SEARCH", {"* SEARCH", "{tag} OK done"}}}));
    add_imap_account("anna@example.org", "Anna", "localhost", fake.port());
    EXPECT_EQ(start(json::object()), STARTED);
    auto status = wait_for_end();
    EXPECT_EQ(status["state"], "done");
    // The failed folders appear in LIST order, under the names the user sees.
    EXPECT_EQ(status["error"],
              "Die Ordner „Grüße“, „Alt“ konnten nicht vollständig gesichert werden. Bitte "
              "versuchen Sie es später noch einmal.");
}

// Each test gets a fresh real mail server that has only ANNA as a user.
class BackupWithDovecot : public BackupJob {
  protected:
    void SetUp() override {
        BackupJob::SetUp();
        dovecot = std::make_unique<test::DovecotServer>(std::vector<test::MailUser>{ANNA});
    }
    void TearDown() override {
        // The base TearDown ends any running job before the server it talks to is destroyed.
        BackupJob::TearDown();
        dovecot.reset();
    }
    std::int64_t add_dovecot_account(const std::string& password = ANNA.password) {
        return add_imap_account(ANNA.name, "Anna", dovecot->host(), dovecot->port(), ANNA.name,
                                password);
    }
    // Counts the archived emails stored under one account id.
    std::int64_t archived(std::int64_t account_id) {
        return database::get_db()
            .query_one("SELECT COUNT(*) AS n FROM emails WHERE account_id = ?", account_id)
            ->integer("n");
    }
    std::unique_ptr<test::DovecotServer> dovecot;
};

TEST_F(BackupWithDovecot, ABackupCopiesTheMailboxAndReportsItsProgress) {
    // 36 messages are stored: the first 25 in INBOX and the remaining 11 in "Alte Post".
    dovecot->create_mailbox(ANNA.name, "Alte Post");
    const auto messages = test::corpus_messages(36);
    for (size_t i = 0; i < messages.size(); ++i) {
        dovecot->save(ANNA.name, i < 25 ? "INBOX" : "Alte Post", messages[i]);
    }
    // This account is added first, so it has the lower id and becomes the "first IMAP account"
    // used at the end of this test.
    auto foreign = add_account_with_foreign_token("zuerst@example.org");
    auto id = add_dovecot_account();

    // The id is sent as a string padded with spaces and is still accepted. keep_on_server is
    // false, yet INBOX still holds 25 messages afterwards.
    EXPECT_EQ(start({{"account_id", " " + std::to_string(id) + " "}, {"keep_on_server", false}}),
              STARTED);
    std::set<std::string> phases;
    json status;
    // Polls every 2 ms so that short phases are also seen.
    for (;;) {
        status = get_json("/api/sichern/status");
        if (status["state"] != "running") break;
        if (status["current"].contains("phase")) phases.insert(status["current"]["phase"]);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(status["state"], "done");
    EXPECT_EQ(status["error"], "");
    EXPECT_EQ(status["stats"],
              json({{"imported", 36}, {"skipped", 0}, {"errors", 0}, {"total", 36}}));
    EXPECT_EQ(status["current"], json::object());
    EXPECT_TRUE(phases.count("fetching_messages")) << json(phases).dump();
    EXPECT_EQ(archived(id), 36);
    EXPECT_EQ(archived(foreign), 0);
    EXPECT_FALSE(database::get_db()
                     .query_one("SELECT last_sync FROM accounts WHERE id = ?", id)
                     ->is_null("last_sync"));
    EXPECT_EQ(dovecot->count(ANNA.name, "INBOX"), 25u);  // nothing left the server

    // Once more: everything is there already and nothing is downloaded. 2.9 is cut to 2, the
    // second account.
    EXPECT_EQ(start({{"account_id", static_cast<double>(id) + 0.9}}), STARTED);
    status = wait_for_end();
    EXPECT_EQ(status["stats"],
              json({{"imported", 0}, {"skipped", 36}, {"errors", 0}, {"total", 36}}));
    // fetched_bodies stays at 36 from the first run, so the rerun skipped everything without
    // downloading a body. After the full check it is 72, which is 36 more.
    EXPECT_EQ(dovecot->fetched_bodies(2), 36u);

    // A full check downloads every message again and finds it archived.
    EXPECT_EQ(start({{"account_id", id}, {"full_check", true}}), STARTED);
    EXPECT_EQ(wait_for_end()["stats"],
              json({{"imported", 0}, {"skipped", 36}, {"errors", 0}, {"total", 36}}));
    EXPECT_EQ(dovecot->fetched_bodies(3), 72u);

    // No id, 0 and true all mean the first IMAP account by id, here the undecryptable one.
    for (const json& first : {json::object(), json({{"account_id", 0}}),
                              json({{"account_id", nullptr}}), json({{"account_id", true}})}) {
        EXPECT_EQ(start(first), STARTED) << first.dump();
        // Each of these forms picks the foreign account, which has the lowest id, so each run ends
        // with UNDECRYPTABLE.
        EXPECT_EQ(wait_for_end()["error"], UNDECRYPTABLE) << first.dump();
    }
}

TEST_F(BackupWithDovecot, AnAccountEditedToAnotherMailboxCopiesThatMailboxWhole) {
    // Two mailboxes provisioned together: their inboxes share the UIDVALIDITY and the UIDs 1 to 3.
    const test::MailUser bert{"bert@example.org", "Winter 2025!"};
    dovecot->add_user(bert);
    const auto messages = test::corpus_messages(6);
    for (size_t i = 0; i < messages.size(); ++i) {
        dovecot->save(i < 3 ? ANNA.name : bert.name, "INBOX", messages[i]);
    }
    // With the same UIDVALIDITY and the same UIDs 1 to 3 in both inboxes, only the changed login
    // tells the two mailboxes apart.
    for (const auto& user : {ANNA.name, bert.name}) {
        dovecot->doveadm(
            {"mailbox", "update", "-u", user, "--uid-validity", "1700000000", "INBOX"});
    }
    auto id = add_dovecot_account();
    EXPECT_EQ(start(json::object()), STARTED);
    EXPECT_EQ(wait_for_end()["stats"]["imported"], 3);

    // The edit keeps the account id but switches the login to bert. A 302 reply means the edit was
    // saved.
    auto res = post_form("/konten/" + std::to_string(id) + "/bearbeiten",
                         {{"display_name", "Anna"},
                          {"email", ANNA.name},
                          {"imap_host", dovecot->host()},
                          {"imap_port", std::to_string(dovecot->port())},
                          {"imap_user", bert.name},
                          {"imap_pass", bert.password}});
    ASSERT_EQ(res->status, 302);
    EXPECT_EQ(start(json::object()), STARTED);
    EXPECT_EQ(wait_for_end()["stats"],
              json({{"imported", 3}, {"skipped", 0}, {"errors", 0}, {"total", 3}}));
    // Three messages from each inbox gives 3 + 3 = 6, all under the same account id.
    EXPECT_EQ(archived(id), 6);
}

TEST_F(BackupWithDovecot, TheCutoffDateSelectsMailReceivedBeforeThatDay) {
    const auto messages = test::corpus_messages(4);
    const auto day = [](int y, unsigned m, unsigned d) {
        return chrono::sys_days{chrono::year{y} / chrono::month{m} / chrono::day{d}} + 12h;
    };
    // Each message is dated at noon on its day.
    dovecot->save(ANNA.name, "INBOX", messages[0], day(2023, 12, 30));
    dovecot->save(ANNA.name, "INBOX", messages[1], day(2023, 12, 31));
    dovecot->save(ANNA.name, "INBOX", messages[2], day(2024, 1, 1));
    dovecot->save(ANNA.name, "INBOX", messages[3], day(2024, 6, 1));
    add_dovecot_account();
    // The padded cutoff is trimmed. Only the mail of 12-30 and 12-31 lies before 2024-01-01; the
    // mail of that day itself is excluded, so 2 are imported.
    EXPECT_EQ(start({{"cutoff_date", " 2024-01-01 "}}), STARTED);
    EXPECT_EQ(wait_for_end()["stats"]["imported"], 2);
}

TEST_F(BackupWithDovecot, StoppingEndsTheJobCancelledWithTheCountsSoFar) {
    for (const auto& message : test::corpus_messages(300))
        dovecot->save(ANNA.name, "INBOX", message);
    auto id = add_dovecot_account();
    EXPECT_EQ(start(json::object()), STARTED);
    // Stop once the first batch is in.
    json status;
    // A busy poll with no sleep, so the stop arrives soon after 10 messages are in.
    do {
        status = get_json("/api/sichern/status");
    } while (status["state"] == "running" && status["stats"].value("imported", 0) < 10);
    // If the backup finished before 10 messages could be observed, there is nothing to stop, and
    // the test ends here.
    ASSERT_EQ(status["state"], "running") << "the backup ended before it could be stopped";
    EXPECT_EQ(post_raw_json("/api/sichern/stop", "").dump(), R"({"ok":true})");
    status = wait_for_end();
    EXPECT_EQ(status["state"], "cancelled");
    EXPECT_EQ(status["error"], "");
    const auto imported = status["stats"]["imported"].get<std::int64_t>();
    EXPECT_GE(imported, 10);
    EXPECT_LT(imported, 300);
    // The total counts all 300 messages even though the import was cut short.
    EXPECT_EQ(status["stats"]["total"], 300);
    EXPECT_EQ(archived(id), imported);  // what was counted was kept

    // The cancel stays set until the next start clears it.
    EXPECT_TRUE(jobs::job_state()._cancel_event.is_set());
    EXPECT_EQ(start(json::object()), STARTED);
    EXPECT_FALSE(jobs::job_state()._cancel_event.is_set());
    status = wait_for_end();
    EXPECT_EQ(status["state"], "done");
    // The second run imports exactly the messages the cancelled run had not counted, so the two
    // imported counts add up to 300.
    EXPECT_EQ(status["stats"]["imported"].get<std::int64_t>() + imported, 300);
}

TEST_F(BackupWithDovecot, AWrongPasswordEndsDoneWithTheLoginMessage) {
    dovecot->save(ANNA.name, "INBOX", test::corpus_messages(1)[0]);
    auto id = add_dovecot_account("falsch");
    EXPECT_EQ(start(json::object()), STARTED);
    auto status = wait_for_end();
    EXPECT_EQ(status["state"], "done");
    EXPECT_EQ(status["error"], LOGIN_FAILED);
    EXPECT_EQ(status["stats"],
              json({{"imported", 0}, {"skipped", 0}, {"errors", 0}, {"total", 0}}));
    // A failed login leaves last_sync null.
    EXPECT_TRUE(database::get_db()
                    .query_one("SELECT last_sync FROM accounts WHERE id = ?", id)
                    ->is_null("last_sync"));
}
