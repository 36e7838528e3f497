/*
 * Runs the backup of one IMAP account as a job and keeps one `backup_state` row per account. `run`
 * wraps `run_backup` in the job, times it with the passed clock, and turns cancellation, skipped
 * folders and exceptions into a `Finished` record. `record` then loads the previous `State` in one
 * immediate transaction, derives the next state with `after`, saves it, and sends a desktop
 * notification when a row of scheduled failures starts. `overview` turns a state and its schedule
 * text into JSON for the page. `pending_notices` and `dismiss_notice` read and clear the flag that
 * `after` sets.
 */
#include "app/services/backup_job.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "app/config.hpp"
#include "app/database.hpp"
#include "app/services/mailbox_session.hpp"
#include "platform/imap.hpp"
#include "platform/log.hpp"
#include "platform/notify.hpp"

namespace bh::backup_job {

namespace {

namespace chrono = std::chrono;
using backup_schedule::from_db_text;
using backup_schedule::TimePoint;
using backup_schedule::to_db_text;

// The logger is named "api", and every log line of this job goes through it.
const log::Logger logger("api");

// "{}" stands for the folder names.
constexpr std::string_view FOLDER_SKIPPED_MESSAGE =
    "Der Ordner {} konnte nicht vollständig gesichert werden. Bitte versuchen Sie es später "
    "noch einmal.";
// This text is used when more than one folder was skipped, and the singular text when exactly one
// was.
constexpr std::string_view FOLDERS_SKIPPED_MESSAGE =
    "Die Ordner {} konnten nicht vollständig gesichert werden. Bitte versuchen Sie es später "
    "noch einmal.";
// `record` sends this title with APP_NAME as the sender when a row of scheduled failures starts.
constexpr std::string_view NOTIFICATION_TITLE = "Sicherung fehlgeschlagen";
// "{name}" stands for the account's name, "{error}" for the failure.
constexpr std::string_view NOTIFICATION_TEXT =
    "Die automatische Sicherung von „{name}“ ist fehlgeschlagen: {error}";

// The job's error for folders that a backup skipped: their names as people read them, in „“.
std::string skipped_folders_message(const std::vector<std::string>& folders) {
    // The names are joined with ", " and each is wrapped in „“. A name that `decode_mailbox_name`
    // cannot decode is shown raw. For example, {"INBOX", "Archiv"} gives „INBOX“, „Archiv“ inside
    // the plural text.
    std::string names;
    for (const auto& folder : folders) {
        if (!names.empty()) names += ", ";
        names += "„" + imap::decode_mailbox_name(folder).value_or(folder) + "“";
    }
    std::string message(folders.size() == 1 ? FOLDER_SKIPPED_MESSAGE : FOLDERS_SKIPPED_MESSAGE);
    // Only the first "{}" is replaced; each of the two texts contains exactly one.
    return message.replace(message.find("{}"), 2, names);
}

// Only the first occurrence is replaced. The text comes back unchanged when the placeholder is
// absent.
std::string replaced(std::string text, std::string_view placeholder, std::string_view value) {
    if (auto at = text.find(placeholder); at != std::string::npos)
        text.replace(at, placeholder.size(), value);
    return text;
}

// This is the reverse of `name_of`. Unknown text gives no value, so `load_state` then leaves
// `last_result` empty.
std::optional<Result> result_named(std::string_view name) {
    for (Result result : {Result::ok, Result::failed, Result::cancelled}) {
        if (name_of(result) == name) return result;
    }
    return std::nullopt;
}

// A NULL column gives no time. Otherwise the text is parsed by `from_db_text`.
std::optional<TimePoint> time_column(const sql::Row& row, std::string_view column) {
    auto text = row.optional_text(column);
    return text ? from_db_text(*text) : std::nullopt;
}

// This is the reverse of `time_column` for saving; an absent time stays absent.
std::optional<std::string> db_text(const std::optional<TimePoint>& time) {
    return time ? std::optional(to_db_text(*time)) : std::nullopt;
}

// Records the finished backup; the user hears of the first failure of a row of scheduled ones.
// Recording must not change the job's outcome: a failure here is only logged.
void record(const sql::Row& account, const Finished& finished) noexcept {
    try {
        const std::int64_t id = account.integer("id");
        State before, now;
        {
            sql::Connection db = database::get_db();
            // BEGIN IMMEDIATE takes SQLite's write lock before the read. Another writer cannot
            // update the row between `load_state` and `save_state`, so no count of failures is
            // lost.
            sql::Transaction tx(db, "BEGIN IMMEDIATE");
            before = load_state(db, id);
            now = after(before, finished);
            save_state(db, id, now);
            tx.commit();
        }
        // The notification is sent after commit, outside the transaction, and only when `failures`
        // goes from 0 to above 0.
        if (failure_row_started(before, now)) {
            std::string text =
                replaced(std::string(NOTIFICATION_TEXT), "{name}", account.text("display_name"));
            notify::send(std::string(config::APP_NAME), std::string(NOTIFICATION_TITLE),
                         replaced(std::move(text), "{error}", finished.error));
        }
    } catch (const std::exception& e) {
        // The job's result must not depend on this bookkeeping, so the catch-all below also
        // swallows anything else; the function is noexcept.
        logger.warning("Der Stand der Sicherung von Konto %s wurde nicht gespeichert: %s",
                       account.text("email"), std::string(e.what()));
    } catch (...) {
    }
}

}  // namespace

// These names are what `save_state` stores in `last_result` and what `result_named` reads back.
// The empty string is returned only for a value outside the enum.
std::string_view name_of(Result result) {
    switch (result) {
        case Result::ok:
            return "ok";
        case Result::failed:
            return "failed";
        case Result::cancelled:
            return "cancelled";
    }
    return "";
}

// An absent id or 0 selects the IMAP account of tenant 1 with the lowest id. No matching account
// gives no row.
std::optional<sql::Row> load_imap_account(std::optional<std::int64_t> account_id) {
    const std::string columns = "SELECT display_name, email, " +
                                std::string(mailbox_session::ACCOUNT_COLUMNS) +
                                " FROM accounts WHERE tenant_id = 1 AND source_type = 'imap'";
    sql::Connection db = database::get_db();
    if (account_id && *account_id != 0) {
        return db.query_one(columns + " AND id = ?", *account_id);
    }
    return db.query_one(columns + " ORDER BY id LIMIT 1");
}

// The default `Outcome` has zero totals and no failure. A job cancelled before it starts returns
// it unchanged, and `run` records that run as cancelled.
Outcome run_backup(const sql::Row& account, const Request& request,
                   const jobs::ProgressCallback& progress, const Event& cancel) {
    Outcome outcome;
    if (cancel.is_set()) return outcome;
    try {
        auto stats = imap_import::import_account(
            account.integer("id"), account.text("display_name"), account.text("email"),
            mailbox_session::account_login(account), request.keep_on_server, progress, &cancel,
            request.cutoff_date, request.options);
        outcome.totals.imported += stats.imported;
        outcome.totals.skipped += stats.skipped;
        outcome.totals.errors += stats.errors;
        outcome.totals.total += stats.total;
        // Skipped folders make the run fail even though the imported messages count in the totals.
        if (!stats.skipped_folders.empty()) {
            outcome.failure = skipped_folders_message(stats.skipped_folders);
            jobs::record_error(outcome.failure);
        }
    } catch (const std::exception& e) {
        // A full or read-only disk is no failure of the account: the job ends in "error".
        if (ingest::storage_failure_message(e)) throw;
        // Other errors are logged with their causes and become the run's failure. `record_error`
        // also receives a sign-in link taken from the exception by `mailbox_session`.
        logger.error("Import-Fehler für Konto %s: %s%s", account.text("email"),
                     std::string(e.what()), jobs::causes_of(e));
        outcome.failure = e.what();
        jobs::record_error(outcome.failure, mailbox_session::sign_in_url_of(e));
    }
    return outcome;
}

void run(jobs::Start& start, sql::Row account, Request request, NowFunction now) {
    start.run(
        std::nullopt,
        [account = std::move(account), request = std::move(request), now = std::move(now)](
            const jobs::ProgressCallback& progress, const Event& cancel) {
            // Start and end times come from the passed clock, not from the system clock.
            Finished finished;
            finished.started = now();
            finished.trigger = request.trigger;
            Outcome outcome;
            try {
                outcome = run_backup(account, request, progress, cancel);
            } catch (const std::exception& e) {
                // Storage failures that `run_backup` rethrows, and anything else, are recorded as
                // failed and then rethrown so the job itself ends in error. The storage message is
                // preferred over `what()`.
                finished.finished = now();
                finished.result = Result::failed;
                finished.error = ingest::storage_failure_message(e).value_or(e.what());
                record(account, finished);
                throw;
            }
            finished.finished = now();
            // Cancellation wins over a failure, so a cancelled run with skipped folders counts as
            // cancelled and, in `after`, leaves the failure count unchanged.
            finished.result = cancel.is_set()           ? Result::cancelled
                              : outcome.failure.empty() ? Result::ok
                                                        : Result::failed;
            finished.error = outcome.failure;
            // Only imported messages count as new; skipped ones and errors do not.
            finished.new_messages = outcome.totals.imported;
            record(account, finished);
            return outcome.totals;
        },
        "Unerwarteter Import-Fehler: %s");
}

// Example: a scheduled run fails when `failures` is 0. It becomes 1, `retry_at` is `finished +
// retry_delay(1)`, and `notice_pending` turns true. A second scheduled failure gives 2 and leaves
// the notice as it was. A manual failure or a cancellation changes only the last_* fields. Success
// resets the count and the retry time, clears the notice, and sets `last_success` to the start
// time.
State after(const State& before, const Finished& run) {
    State state = before;
    state.last_attempt = run.started;
    state.last_finished = run.finished;
    state.last_result = run.result;
    state.last_error = run.error;
    state.last_new = run.new_messages;
    if (run.result == Result::ok) {
        state.last_success = run.started;
        state.failures = 0;
        state.retry_at.reset();
        state.notice_pending = false;
    } else if (run.result == Result::failed && run.trigger == Trigger::scheduled) {
        state.failures = before.failures + 1;
        state.retry_at = run.finished + backup_schedule::retry_delay(state.failures);
        if (before.failures == 0) state.notice_pending = true;
    }
    return state;
}

// This is true only on the step from 0 failures, so a row of failures notifies once.
bool failure_row_started(const State& before, const State& after) {
    return before.failures == 0 && after.failures > 0;
}

// An unknown account gives a default State. An account without a `backup_state` row takes
// `last_sync` as both its last attempt and its last success.
State load_state(sql::Connection& db, std::int64_t account_id) {
    auto row = db.query_one(
        "SELECT a.last_sync, s.account_id AS recorded, s.last_attempt_at, s.last_finished_at, "
        "s.last_result, s.last_error, s.last_new, s.last_success_at, s.failures, s.retry_at, "
        "s.notice_pending FROM accounts a LEFT JOIN backup_state s ON s.account_id = a.id "
        "WHERE a.id = ?",
        account_id);
    State state;
    if (!row) return state;
    if (row->is_null("recorded")) {
        state.last_attempt = state.last_success = time_column(*row, "last_sync");
        return state;
    }
    state.last_attempt = time_column(*row, "last_attempt_at");
    state.last_finished = time_column(*row, "last_finished_at");
    if (auto result = row->optional_text("last_result")) state.last_result = result_named(*result);
    state.last_error = row->text("last_error");
    state.last_new = row->integer("last_new");
    state.last_success = time_column(*row, "last_success_at");
    // The stored integer is narrowed to int.
    state.failures = static_cast<int>(row->integer("failures"));
    state.retry_at = time_column(*row, "retry_at");
    state.notice_pending = row->integer("notice_pending") != 0;
    return state;
}

// Every column is written together, so the stored row matches the given State as a whole. No
// result is stored as absent.
void save_state(sql::Connection& db, std::int64_t account_id, const State& state) {
    std::optional<std::string> result;
    if (state.last_result) result = std::string(name_of(*state.last_result));
    db.execute(
        "INSERT OR REPLACE INTO backup_state (account_id, last_attempt_at, last_finished_at, "
        "last_result, last_error, last_new, last_success_at, failures, retry_at, notice_pending) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        account_id, db_text(state.last_attempt), db_text(state.last_finished), result,
        state.last_error, state.last_new, db_text(state.last_success), state.failures,
        db_text(state.retry_at), state.notice_pending ? 1 : 0);
}

// Schedule text that cannot be parsed falls back to a default `Schedule`.
nlohmann::ordered_json overview(const State& state, std::string_view schedule_text, TimePoint now) {
    const auto schedule =
        backup_schedule::parse(schedule_text).value_or(backup_schedule::Schedule{});
    const backup_schedule::History history = state.history();
    nlohmann::ordered_json out = {{"schedule", backup_schedule::describe(schedule)}};
    if (state.last_attempt) out["last_at"] = to_db_text(*state.last_attempt);
    if (state.last_result) {
        // These German labels are for the page; `last_result` carries the stored name as well.
        static constexpr std::pair<Result, const char*> LABELS[] = {
            {Result::ok, "erfolgreich"},
            {Result::failed, "fehlgeschlagen"},
            {Result::cancelled, "abgebrochen"},
        };
        for (const auto& [result, label] : LABELS) {
            if (result == *state.last_result) out["last_result_label"] = label;
        }
        out["last_result"] = name_of(*state.last_result);
        out["last_ok"] = *state.last_result == Result::ok;
        out["last_new"] = state.last_new;
        if (!state.last_error.empty()) out["last_error"] = state.last_error;
    }
    // `next_due` is true when the planned time is now or already past.
    if (auto next = backup_schedule::next_planned(schedule, history, now)) {
        out["next_at"] = to_db_text(*next);
        out["next_due"] = *next <= now;
    }
    if (auto warning = backup_schedule::age_warning(schedule, history, now))
        out["warning"] = *warning;
    return out;
}

// This is true only when a pending notice was cleared; a second call for the same account returns
// false.
bool dismiss_notice(std::int64_t account_id) {
    sql::Connection db = database::get_db();
    return db.execute(
               "UPDATE backup_state SET notice_pending = 0 "
               "WHERE account_id = ? AND notice_pending = 1",
               account_id) > 0;
}

// Only tenant 1 is included, ordered by account id, with the last error as the notice text.
std::vector<Notice> pending_notices(sql::Connection& db) {
    std::vector<Notice> notices;
    for (const auto& row :
         db.query("SELECT a.id, a.display_name, s.last_error FROM backup_state s "
                  "JOIN accounts a ON a.id = s.account_id "
                  "WHERE s.notice_pending = 1 AND a.tenant_id = 1 ORDER BY a.id")) {
        notices.push_back({row.integer("id"), row.text("display_name"), row.text("last_error")});
    }
    return notices;
}

}  // namespace bh::backup_job
