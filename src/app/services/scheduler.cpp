/*
 * Runs one background thread that wakes every TICK and calls tick, which starts at most one
 * scheduled IMAP backup per call. tick does nothing during the grace period after construction or
 * while any job runs. Otherwise it picks the mailbox whose planned time lies furthest back and
 * starts its backup through the ordinary job path. mutex_ guards stopping_ and the start of the
 * thread, and the condition variable lets stop end a wait at once.
 */
#include "app/services/scheduler.hpp"

#include <exception>

#include "app/database.hpp"
#include "platform/log.hpp"

namespace bh::scheduler {

namespace {

const log::Logger logger("scheduler");

struct Due {
    std::int64_t account_id = 0;
    backup_schedule::TimePoint since;
};

// The mailbox whose planned backup is due longest at `now` (the lower id when two are due
// since the same moment).
std::optional<Due> most_overdue(backup_schedule::TimePoint now) {
    std::optional<Due> found;
    sql::Connection db = database::get_db();
    for (const auto& row :
         db.query("SELECT id, backup_schedule FROM accounts WHERE tenant_id = 1 AND "
                  "source_type = 'imap' AND backup_schedule <> 'off' ORDER BY id")) {
        auto schedule = backup_schedule::parse(row.text("backup_schedule"));
        if (!schedule) continue;
        auto state = backup_job::load_state(db, row.integer("id"));
        auto planned = backup_schedule::next_planned(*schedule, state.history(), now);
        // A mailbox with no planned time, or one still in the future, is not due.
        if (!planned || *planned > now) continue;
        if (!found || *planned < found->since) found = Due{row.integer("id"), *planned};
    }
    return found;
}

}  // namespace

Scheduler::Scheduler(backup_job::NowFunction now, std::chrono::seconds grace)
    : now_(std::move(now)), started_at_(now_()), grace_(grace) {}

Scheduler::~Scheduler() {
    stop();
}

void Scheduler::start() {
    std::lock_guard lock(mutex_);
    // A second start while the thread runs does nothing; after stop has joined it, start launches
    // a new one.
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { loop(); });
}

void Scheduler::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Skipping the join on the scheduler's own thread keeps that thread from joining itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Scheduler::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        try {
            tick();
        } catch (const std::exception& e) {
            // A locked or unreadable database now is no reason to stop looking later.
            logger.warning("Geplante Sicherung: %s", std::string(e.what()));
        } catch (...) {
        }
        lock.lock();
        // The predicate ends the wait as soon as stop sets stopping_; otherwise the next tick
        // comes after TICK.
        wake_.wait_for(lock, TICK, [this] { return stopping_; });
    }
}

std::optional<std::int64_t> Scheduler::tick() {
    const auto now = now_();
    // For example, if the scheduler started at 10:00:00 with the default grace, every tick before
    // 10:01:00 returns at once.
    if (now < started_at_ + grace_) return std::nullopt;
    // The database is read before the job lock is taken; the start checks again under it.
    if (jobs::snapshot().state == jobs::State::running) return std::nullopt;
    auto due = most_overdue(now);
    if (!due) return std::nullopt;
    auto account = backup_job::load_imap_account(due->account_id);
    if (!account) return std::nullopt;
    jobs::Start start;
    // If another job took the slot after the snapshot was read, nothing starts on this tick.
    if (start.job_running()) return std::nullopt;
    logger.info("Geplante Sicherung von Konto %s", account->text("email"));
    backup_job::Request request;
    request.trigger = backup_job::Trigger::scheduled;
    backup_job::run(start, std::move(*account), std::move(request), now_);
    return due->account_id;
}

}  // namespace bh::scheduler
