// The one background job of the process — a mailbox backup, a PST import, or any other kind
// that stores messages — as a typed record: its state, its counters and its current work. The
// record is guarded by `_import_lock`; the engines report through a progress callback and test
// `_cancel_event`. Every kind of job starts and ends through the same few calls here, so a new
// kind only brings its body. The record turns into JSON where the status endpoint replies.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/ingest.hpp"
#include "platform/event.hpp"

namespace bh::jobs {

// idle until the first job of the process starts; a finished state stays until the next start.
enum class State { idle, running, done, cancelled, error };
std::string_view name_of(State state);

// The step a job's progress event reports.
enum class Phase {
    account_started,
    folder_selected,
    folder_scanned,
    fetching_messages,
    pst_preparing,
    pst_scanned,
    pst_importing,
    mbox_preparing,
    mbox_scanned,
    mbox_importing,
};
std::string_view name_of(Phase phase);

// What a job is working on. Members left empty are not reported; `folder` holding an empty
// optional is reported as null (an account whose folders are not opened yet).
struct Work {
    std::optional<std::string> source_type;
    std::optional<std::string> source_label;
    std::optional<std::string> source_path;
    std::optional<std::int64_t> account_id;
    std::optional<std::string> account_label;
    std::optional<std::string> account_email;
    std::optional<std::optional<std::string>> folder;
    std::optional<int> folder_index;
    std::optional<int> folder_count;
    std::optional<int> folder_total;
    std::optional<int> folder_done;
    std::optional<int> folder_new;  // of folder_total, the messages an earlier backup did not keep
    std::optional<std::int64_t> file_index;
    std::optional<std::int64_t> file_count;
    std::optional<std::int64_t> file_bytes_done;
    std::optional<std::int64_t> file_bytes_total;
    Phase phase = Phase::account_started;
};

// The reported members in the order above, "phase" last.
nlohmann::ordered_json to_json(const Work& work);

// One progress event of an engine: its counters so far and what it works on.
struct Progress {
    ingest::ImportStats stats;
    Work current;
};

// Receives one progress event at a time, on the job thread.
using ProgressCallback = std::function<void(const Progress&)>;

// The job record (`import_job`).
struct Record {
    State state = State::idle;
    std::optional<ingest::ImportStats> stats;  // none before the first job
    std::string error;                         // the last failure's text; empty when none
    // Where the failure's account signs in anew through its provider; empty when that is not
    // what the failure needs.
    std::string sign_in_url;
    std::optional<Work> current;  // none while no job is working

    // Every change of state goes through here and is logged. Entering "running" starts with
    // zero counters and no error; every change leaves no current work.
    void change_to(State next);
};

// The job state of the process. Hold `_import_lock` to read or change the record.
struct JobState {
    std::mutex _import_lock;
    Event _cancel_event;
    Record import_job;
};

JobState& job_state();

// The body of a job, run on the job thread: it reports through `progress`, tests `cancel`
// before each step, and returns the counters the job ends with. What escapes it fails the job.
using Body =
    std::function<ingest::ImportStats(const ProgressCallback& progress, const Event& cancel)>;

// A start of a job: holds the job lock from the check that no job runs to the start.
class Start {
  public:
    Start() : lock_(job_state()._import_lock) {}

    bool job_running() const { return job_state().import_job.state == State::running; }

    // Clears the cancel event, sets the record running with `current` as the work, lets go of
    // the lock and runs `body` on a daemon thread. When the body returns, the job ends
    // "cancelled" if the cancel event is set then and "done" otherwise, with the body's
    // counters. A failure that escapes the body is logged at error level with `failure_format`
    // (one "%s" for the failure's text) and ends the job "error" with that text; the counters
    // stay as last reported. Throws std::system_error (the job then ends "error") when no
    // thread can be started. Call at most once, and only when no job runs.
    void run(std::optional<Work> current, Body body, const char* failure_format);

  private:
    std::unique_lock<std::mutex> lock_;
};

// Sets the cancel event if a job runs, under the job lock (so that a job started after the
// check cannot be hit). Whether one ran.
bool request_stop();

// A copy of the record, taken under the job lock.
Record snapshot();

// Records `text` as the job's error without changing its state; for failures a job survives.
// `sign_in_url`: where the account signs in anew, when the failure needs that.
void record_error(const std::string& text, const std::string& sign_in_url = {});

// The causes nested in a failure, one line each, for the error log.
std::string causes_of(const std::exception& failure);

// Merges one progress event into the record: its counters and its current work.
void _update_stats(Record& job, const Progress& event);

// Ends the running job with `stats`: "cancelled" when the cancel event is set, "done"
// otherwise. Takes the job lock.
void _finish_job(const ingest::ImportStats& stats);

}  // namespace bh::jobs
