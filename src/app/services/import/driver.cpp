#include "app/services/import/driver.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "app/database.hpp"
#include "platform/log.hpp"

namespace bh::imports {

namespace {

constexpr log::Logger LOG("import");

constexpr const char* MSG_BATCH_FAILED = "DB-Fehler beim Batch-Commit: %s";
constexpr const char* MSG_CANCELLED = "%s abgebrochen (im Ordner %d von %d).";

bool cancelled(const Event* cancel_event) {
    return cancel_event && cancel_event->is_set();
}

// An idle connection held for the whole run. Each folder has a connection of its own, and
// closing the last connection of the database checkpoints the write-ahead log with disk syncs;
// with this one open, that happens only when the log has grown (SQLite's automatic checkpoint)
// instead of after every folder. Without it the import still works, only slower.
std::optional<sql::Connection> keep_write_ahead_log_open() noexcept {
    try {
        return database::get_db();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What the read-ahead thread hands over for one batch.
struct ReadBatch {
    Batch batch;
    std::uint64_t reckoned = 0;  // its bytes in the budget until released
    bool end = false;            // the folder has no further batch
    bool cancelled = false;      // not read: the cancel event was set
    std::exception_ptr failure;  // reading broke: the folder ends with this
};

std::uint64_t bytes_of(const Batch& batch) {
    std::uint64_t bytes = 0;
    for (const auto& item : batch.items) {
        if (item.prepared.raw) bytes += item.prepared.raw->size();
    }
    return bytes;
}

// Reads the batches of the open folder on a thread of its own, ahead of the thread that stores
// them by at most MAX_AHEAD batches and `budget` bytes not yet released (a batch larger than
// the budget goes alone), and hands them over in order. A batch counts in the budget with the
// bytes the source planned for it, or with its bytes once read when those are more. Destroying
// it waits for a read in flight.
class ReadAhead {
  public:
    static constexpr size_t MAX_AHEAD = 2;

    ReadAhead(Source& source, const Event* cancel_event)
        : budget_(source.traits().read_ahead_bytes),
          thread_([this, &source, cancel_event] { run(source, cancel_event); }) {}

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // The next batch in order. Not to be called again after one that ends the folder, failed
    // or was cancelled.
    ReadBatch next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !ready_.empty(); });
        ReadBatch batch = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        return batch;
    }

    // The batch's messages are stored and gone: their bytes leave the budget.
    void release(const ReadBatch& batch) {
        {
            std::lock_guard lock(mutex_);
            in_flight_ -= batch.reckoned;
        }
        changed_.notify_all();
    }

  private:
    void run(Source& source, const Event* cancel_event) noexcept {
        for (;;) {
            ReadBatch read;
            try {
                const auto planned = source.plan_next();
                if (!planned) {
                    read.end = true;
                } else if (!wait_for_room(*planned)) {
                    return;
                } else if (cancelled(cancel_event)) {
                    read.reckoned = *planned;
                    read.cancelled = true;
                } else {
                    read.reckoned = *planned;
                    read.batch = source.read_next();
                    take_read_bytes(read);
                }
            } catch (...) {
                read = ReadBatch{};
                read.failure = std::current_exception();
            }
            const bool last = read.end || read.cancelled || read.failure;
            hand_over(std::move(read));
            if (last) return;
        }
    }

    // Takes `bytes` into the budget once there is room; false when the storing side has gone.
    bool wait_for_room(std::uint64_t bytes) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return stopping_ || (ready_.size() < MAX_AHEAD &&
                                 (in_flight_ == 0 || in_flight_ + bytes <= budget_));
        });
        if (stopping_) return false;
        in_flight_ += bytes;
        return true;
    }

    // A batch read with more bytes than planned counts with those.
    void take_read_bytes(ReadBatch& read) {
        const std::uint64_t bytes = bytes_of(read.batch);
        if (bytes <= read.reckoned) return;
        std::lock_guard lock(mutex_);
        in_flight_ += bytes - read.reckoned;
        read.reckoned = bytes;
    }

    void hand_over(ReadBatch batch) noexcept {
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(batch));
        }
        changed_.notify_all();
    }

    const std::uint64_t budget_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ReadBatch> ready_;
    std::uint64_t in_flight_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once everything above exists
};

// One run over the folders of a source.
class Run {
  public:
    Run(Source& source, const jobs::ProgressCallback& progress, const Event* cancel_event)
        : source_(source),
          traits_(source.traits()),
          progress_(progress),
          cancel_event_(cancel_event) {}

    ingest::ImportStats all() {
        const auto log_keeper = keep_write_ahead_log_open();
        jobs::Work work = source_.started();
        work.phase = traits_.started;
        report(std::move(work));
        const int count = source_.folder_count();
        for (int index = 0; index < count && !cancelled(cancel_event_); ++index) {
            if (!folder(index)) {
                LOG.info(MSG_CANCELLED, traits_.name, index + 1, count);
                break;
            }
        }
        if (!cancelled(cancel_event_) || traits_.last_sync_after_cancel) {
            try {
                ingest::_update_last_sync(source_.account_id());
            } catch (const std::exception& failure) {
                end_run_if_disk_refused(failure);
                throw;
            }
        }
        return stats_;
    }

  private:
    void report(jobs::Work work) const {
        if (progress_) progress_({stats_, std::move(work)});
    }

    void report_at(std::int64_t done, std::string_view folder) const {
        if (!progress_) return;
        jobs::Work work = source_.position(done, folder);
        work.phase = traits_.importing;
        report(std::move(work));
    }

    // One folder; false when a cancel stopped it.
    bool folder(int index) {
        try {
            const Report reporter = [this](jobs::Work work) { report(std::move(work)); };
            if (!source_.open_folder(index, stats_, reporter)) return true;
            return store_folder();
        } catch (const std::exception& failure) {
            end_run_if_disk_refused(failure);
            if (!source_.folder_failed(index, failure, stats_)) throw;
            return true;
        }
    }

    bool store_folder() {
        sql::Connection db = database::get_db();
        ingest::MessageStore store(db, written_words_);
        ReadAhead ahead(source_, cancel_event_);
        for (;;) {
            if (cancelled(cancel_event_)) return false;
            ReadBatch read = ahead.next();
            if (read.failure) std::rethrow_exception(read.failure);
            if (read.end) return true;
            if (read.cancelled) return false;
            const bool completed = store_batch(db, store, read.batch);
            ahead.release(read);
            if (!completed) return false;
        }
    }

    // Stores one batch in one transaction; its counts join the run's once it is committed, and
    // a failed commit counts the whole batch under errors instead. False when the cancel event
    // stopped it part-way; what was stored until then is committed.
    bool store_batch(sql::Connection& db, ingest::MessageStore& store, const Batch& batch) {
        bool completed = true;
        try {
            ingest::ImportStats counted;
            std::vector<ingest::StoreOutcome> outcomes;
            outcomes.reserve(batch.items.size());
            sql::Transaction transaction(db);
            for (const Item& item : batch.items) {
                if (cancelled(cancel_event_)) {
                    completed = false;
                    break;
                }
                if (traits_.total_per_message) ++stats_.total;
                outcomes.push_back(deliver(store, item));
                counted.count(outcomes.back());
                if (traits_.progress_per_message && &item != &batch.items.back()) {
                    report_at(item.done, item.folder);
                }
            }
            source_.stored(db, batch, outcomes);
            transaction.commit();
            stats_.imported += counted.imported;
            stats_.skipped += counted.skipped;
            stats_.errors += counted.errors + batch.undelivered;
        } catch (const std::exception& failure) {
            LOG.warning(MSG_BATCH_FAILED, std::string(failure.what()));
            stats_.errors += static_cast<std::int64_t>(batch.items.size()) + batch.undelivered;
            end_run_if_disk_refused(failure);
        }
        if (completed && !batch.items.empty()) {
            report_at(batch.done, batch.items.back().folder);
        }
        return completed;
    }

    ingest::StoreOutcome deliver(ingest::MessageStore& store, const Item& item) {
        switch (item.delivery) {
            case Delivery::skip:
                return {ingest::StoreOutcome::Kind::duplicate, {}, {}};
            case Delivery::error:
                return {ingest::StoreOutcome::Kind::failed, {}, {}};
            case Delivery::message:
                break;
        }
        auto outcome = store.store(source_.account_id(), item.folder, item.prepared);
        // Nothing later in the batch can be written: the batch fails whole.
        if (outcome.disk_refused) throw ingest::StorageFailure(*outcome.disk_refused);
        return outcome;
    }

    Source& source_;
    const Traits& traits_;
    const jobs::ProgressCallback& progress_;
    const Event* cancel_event_;
    ingest::ImportStats stats_;
    search::WrittenWords written_words_;  // shared by the stores of every folder
};

}  // namespace

void Source::stored(sql::Connection&, const Batch&, std::span<const ingest::StoreOutcome>) {}

ingest::ImportStats run(Source& source, const jobs::ProgressCallback& progress,
                        const Event* cancel_event) {
    return Run(source, progress, cancel_event).all();
}

void end_run_if_disk_refused(const std::exception& failure) {
    if (auto message = ingest::storage_failure_message(failure)) {
        throw ingest::StorageFailure(*message);
    }
}

}  // namespace bh::imports
