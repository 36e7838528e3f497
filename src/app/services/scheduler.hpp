// Backups that start by themselves: a thread of the application looks every few seconds for a
// mailbox whose schedule is due and starts its backup as the ordinary job — the same progress
// panel, the same stop. One job at a time: a due backup waits while any job runs (a backup, a
// PST import, a file import), and two due mailboxes are backed up one after the other, the one
// due longest first. Nothing starts in the first minute after the program started, so that the
// user's own first clicks come first; then a mailbox that missed its slots while the program
// was not running, or was never backed up, is backed up once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/services/backup_job.hpp"
#include "app/services/backup_schedule.hpp"

namespace bh::scheduler {

// The wait after the program started before the first scheduled backup.
inline constexpr std::chrono::seconds GRACE{60};
// How often the thread looks for a due backup.
inline constexpr std::chrono::seconds TICK{15};

class Scheduler {
  public:
    // `now` is the clock every decision and every recorded time is read from.
    explicit Scheduler(backup_job::NowFunction now = backup_schedule::Clock::now,
                       std::chrono::seconds grace = GRACE);
    ~Scheduler();  // stops the thread
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts the thread that calls tick every TICK; stop ends it (also from the destructor). A
    // backup it started goes on as any job does.
    void start();
    void stop();

    // One look: starts the backup of the mailbox due longest, if the grace has passed and no job
    // runs. The id of the account whose backup it started.
    std::optional<std::int64_t> tick();

  private:
    void loop();

    backup_job::NowFunction now_;
    backup_schedule::TimePoint started_at_;
    std::chrono::seconds grace_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace bh::scheduler
