/*
 * Keeps one process-wide import job record and runs each job's body on a detached thread.
 * Start::run marks the record running and hands the body a progress callback and the cancel event.
 * Progress events and the final statistics are written into the record under `_import_lock`. The
 * job ends as done, as cancelled when a stop was requested, or as error when the body threw.
 * request_stop only sets the cancel event, which the body must observe; snapshot copies the record
 * for readers.
 */
#include "app/services/jobs.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "app/services/ingest.hpp"
#include "platform/log.hpp"

namespace bh::jobs {

namespace {

const log::Logger LOG("jobs");

constexpr std::string_view UNKNOWN_FAILURE = "unbekannter Fehler";
constexpr const char* MSG_CHANGE = "Auftrag: %s -> %s";

// Stores the user's text and moves the record to error, which also drops `current`. It takes
// `_import_lock` itself, so a caller must not already hold it.
void fail_job(const std::string& text) {
    auto& job = job_state();
    std::lock_guard lock(job._import_lock);
    job.import_job.error = text;
    job.import_job.change_to(State::error);
}

// Runs `body` to its end on the job thread; nothing escapes.
void run_to_end(const Body& body, const char* failure_format) noexcept {
    auto& job = job_state();
    try {
        try {
            // Each event replaces the record's stats and current work together under the lock, so
            // a snapshot never shows one without the other.
            auto progress = [&job](const Progress& event) {
                std::lock_guard lock(job._import_lock);
                _update_stats(job.import_job, event);
            };
            // The body's statistics reach the record only when it returns normally; a throw leaves
            // the last progress values in place.
            _finish_job(body(progress, job._cancel_event));
        } catch (const std::exception& e) {
            LOG.error(failure_format, std::string(e.what()) + causes_of(e));
            // A failure from the archive's disk shows its German text; any other failure shows
            // what() unchanged.
            fail_job(ingest::storage_failure_message(e).value_or(e.what()));
        } catch (...) {
            LOG.error(failure_format, std::string(UNKNOWN_FAILURE));
            fail_job(std::string(UNKNOWN_FAILURE));
        }
    } catch (...) {
        // Recording the failure failed as well (out of memory); the thread must still end.
    }
}

// An absent optional leaves the key out of the JSON rather than writing null.
template <class T>
void put(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

}  // namespace

std::string_view name_of(State state) {
    switch (state) {
        case State::idle:
            return "idle";
        case State::running:
            return "running";
        case State::done:
            return "done";
        case State::cancelled:
            return "cancelled";
        case State::error:
            return "error";
    }
    // Reached only for a value outside the enumerators, which yields an empty name.
    return "";
}

std::string_view name_of(Phase phase) {
    switch (phase) {
        case Phase::account_started:
            return "account_started";
        case Phase::folder_selected:
            return "folder_selected";
        case Phase::folder_scanned:
            return "folder_scanned";
        case Phase::fetching_messages:
            return "fetching_messages";
        case Phase::pst_preparing:
            return "pst_preparing";
        case Phase::pst_scanned:
            return "pst_scanned";
        case Phase::pst_importing:
            return "pst_importing";
        case Phase::mbox_preparing:
            return "mbox_preparing";
        case Phase::mbox_scanned:
            return "mbox_scanned";
        case Phase::mbox_importing:
            return "mbox_importing";
    }
    return "";
}

nlohmann::ordered_json to_json(const Work& work) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    put(out, "source_type", work.source_type);
    put(out, "source_label", work.source_label);
    put(out, "source_path", work.source_path);
    put(out, "account_id", work.account_id);
    put(out, "account_label", work.account_label);
    put(out, "account_email", work.account_email);
    // `folder` has two levels. When it is absent, the key is left out; when it is present but
    // empty, null is written; otherwise the folder name is written.
    if (work.folder) {
        out["folder"] = *work.folder ? nlohmann::ordered_json(**work.folder) : nullptr;
    }
    put(out, "folder_index", work.folder_index);
    put(out, "folder_count", work.folder_count);
    put(out, "folder_total", work.folder_total);
    put(out, "folder_done", work.folder_done);
    put(out, "folder_new", work.folder_new);
    put(out, "file_index", work.file_index);
    put(out, "file_count", work.file_count);
    put(out, "file_bytes_done", work.file_bytes_done);
    put(out, "file_bytes_total", work.file_bytes_total);
    out["phase"] = name_of(work.phase);
    return out;
}

void Record::change_to(State next) {
    LOG.info(MSG_CHANGE, std::string(name_of(state)), std::string(name_of(next)));
    // Only a new run clears the previous run's statistics, error and sign-in link. A finished job
    // keeps them for snapshot, while `current` is cleared on every change.
    if (next == State::running) {
        stats = ingest::ImportStats{};
        error.clear();
        sign_in_url.clear();
    }
    current.reset();
    state = next;
}

JobState& job_state() {
    static JobState state;
    return state;
}

void Start::run(std::optional<Work> current, Body body, const char* failure_format) {
    auto& job = job_state();
    job._cancel_event.clear();
    job.import_job.change_to(State::running);
    // Set after change_to, because change_to clears `current`.
    job.import_job.current = std::move(current);
    lock_.unlock();
    try {
        std::thread([body = std::move(body), failure_format] {
            run_to_end(body, failure_format);
        }).detach();
    } catch (const std::system_error& e) {
        // No thread, no job: the record must not stay "running" for ever.
        fail_job(e.what());
        // Rethrown so the caller learns that no job was started.
        throw;
    }
}

bool request_stop() {
    auto& job = job_state();
    std::lock_guard lock(job._import_lock);
    if (job.import_job.state != State::running) return false;
    // Only asks for a stop. The state stays running until the body returns and _finish_job records
    // cancelled.
    job._cancel_event.set();
    return true;
}

Record snapshot() {
    auto& job = job_state();
    std::lock_guard lock(job._import_lock);
    return job.import_job;
}

// Sets the error text and sign-in link without changing the state. A running job therefore keeps
// running, and the next run clears both.
void record_error(const std::string& text, const std::string& sign_in_url) {
    auto& job = job_state();
    std::lock_guard lock(job._import_lock);
    job.import_job.error = text;
    job.import_job.sign_in_url = sign_in_url;
}

std::string causes_of(const std::exception& failure) {
    // Walks the nested chain recursively. For B nesting A, the result is "\n  Ursache: A"; a cause
    // that is not a std::exception ends the chain with the unknown-failure text.
    try {
        std::rethrow_if_nested(failure);
    } catch (const std::exception& cause) {
        return "\n  Ursache: " + std::string(cause.what()) + causes_of(cause);
    } catch (...) {
        return "\n  Ursache: " + std::string(UNKNOWN_FAILURE);
    }
    return "";
}

void _update_stats(Record& job, const Progress& event) {
    job.stats = event.stats;
    job.current = event.current;
}

void _finish_job(const ingest::ImportStats& stats) {
    auto& job = job_state();
    std::lock_guard lock(job._import_lock);
    job.import_job.stats = stats;
    // A stop requested at any time before this point turns even a body that completed normally
    // into cancelled.
    job.import_job.change_to(job._cancel_event.is_set() ? State::cancelled : State::done);
}

}  // namespace bh::jobs
