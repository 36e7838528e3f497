// The backup of one mailbox as a background job, whoever asks for it: the browser ("Jetzt
// sichern") or the schedule. The body runs the IMAP import on the job thread and records what
// the backup did in `backup_state` (time, result, new messages); a scheduled backup that fails
// is retried with a back-off, leaves a notice for the pages and one desktop notification.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/backup_schedule.hpp"
#include "app/services/imap_import.hpp"
#include "app/services/jobs.hpp"
#include "platform/sqlite.hpp"

namespace bh::backup_job {

using NowFunction = std::function<backup_schedule::TimePoint()>;

// The IMAP account with this id, or the first one by id when the id is absent or 0. PST and
// other file sources are never returned. Columns: id, display_name, email, imap_host,
// imap_port, imap_security, imap_cert_sha256, imap_user, imap_pass_enc.
std::optional<sql::Row> load_imap_account(std::optional<std::int64_t> account_id);

enum class Trigger { manual, scheduled };

struct Request {
    bool keep_on_server = true;
    std::optional<std::chrono::year_month_day> cutoff_date;
    imap_import::ImportOptions options;
    Trigger trigger = Trigger::manual;
};

// Runs the backup of `account` as the job of the accepted `start` (no job runs). `now` gives the
// times recorded for the backup.
void run(jobs::Start& start, sql::Row account, Request request,
         NowFunction now = backup_schedule::Clock::now);

// What the backup of one account brought: its counters, and the failure the job reports (the
// account's failure, or the folders it had to skip); empty when it went through.
struct Outcome {
    imap_import::ImportStats totals;
    std::string failure;
};

// The backup of one account, on the job thread. A failure of the account is logged and recorded
// as the job's error; the job still ends "done" (or "cancelled") and the account's counts are
// left out of the totals. A full or read-only disk escapes and fails the job.
Outcome run_backup(const sql::Row& account, const Request& request,
                   const jobs::ProgressCallback& progress, const Event& cancel);

enum class Result { ok, failed, cancelled };

// What the archive records of the account's backups (one row of `backup_state`).
struct State {
    std::optional<backup_schedule::TimePoint> last_attempt;
    std::optional<backup_schedule::TimePoint> last_finished;
    std::optional<Result> last_result;
    std::string last_error;
    std::int64_t last_new = 0;
    std::optional<backup_schedule::TimePoint> last_success;
    int failures = 0;
    std::optional<backup_schedule::TimePoint> retry_at;
    bool notice_pending = false;

    // What the schedule needs of it.
    backup_schedule::History history() const {
        return {last_attempt, last_success, failures, retry_at};
    }
};

// One finished backup.
struct Finished {
    backup_schedule::TimePoint started;
    backup_schedule::TimePoint finished;
    Result result = Result::ok;
    std::string error;
    std::int64_t new_messages = 0;
    Trigger trigger = Trigger::manual;
};

// The state after `run`: a success clears failures, retry and notice; a failed scheduled backup
// counts one more failure in a row and plans its retry; the first of a row of failures leaves a
// notice. A failure by hand or a stopped backup changes no retry.
State after(const State& before, const Finished& run);

// Whether `after` starts a row of failed scheduled backups (the user hears of it once).
bool failure_row_started(const State& before, const State& after);

std::string_view name_of(Result result);

// The account's recorded state; before its first recorded backup, its last_sync stands for the
// last attempt and success.
State load_state(sql::Connection& db, std::int64_t account_id);
void save_state(sql::Connection& db, std::int64_t account_id, const State& state);

// The overview's facts about the account's backups, for its schedule text and `now`:
// "schedule" (its German name), "last_at" and "next_at" (UTC text, absent when none), "next_due"
// (true when the next one is due now), "last_result" ("ok", "failed", "cancelled"),
// "last_result_label", "last_new", "last_error", "warning" (absent when all is well).
nlohmann::ordered_json overview(const State& state, std::string_view schedule_text,
                                backup_schedule::TimePoint now);

// Removes the notice of the account's failed scheduled backup (the user has seen it). Whether
// there was one.
bool dismiss_notice(std::int64_t account_id);

// The notices of failed scheduled backups not yet seen: account id, name and failure.
struct Notice {
    std::int64_t account_id = 0;
    std::string display_name;
    std::string error;
};
std::vector<Notice> pending_notices(sql::Connection& db);

}  // namespace bh::backup_job
