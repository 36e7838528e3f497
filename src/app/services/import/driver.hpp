// The one loop of every import. A source (an IMAP mailbox, a PST file, mail files on the disk)
// says which folders it has, what the next batch of a folder is, what to do once a batch is
// stored and where it stands; the driver does the rest the same way for all of them:
// - it holds an idle connection for the whole run, so that closing a batch's connection never
//   checkpoints the write-ahead log;
// - it reads the next batches on a thread of its own while it stores the current one, with no
//   more bytes in flight than a budget (a batch larger than the budget goes alone);
// - it stores each batch in one transaction through one MessageStore per folder;
// - its progress events count committed messages only (and every message seen in `total`), so
//   that what an event counts is in the archive even if the process ends right after it;
// - it tests the cancel event before each folder, batch and message;
// - it is the one place that decides how far a failure reaches: a message, a batch, a folder
//   (the source says whether the run goes on), or — when the archive's disk refuses the write —
//   the whole run.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/ingest.hpp"
#include "app/services/jobs.hpp"
#include "platform/event.hpp"
#include "platform/sqlite.hpp"

namespace bh::imports {

// The bytes a source may have read ahead of the storing thread, unless it says otherwise.
inline constexpr std::uint64_t READ_AHEAD_BYTES = 64u << 20;

// What a source hands over for one message.
enum class Delivery {
    message,  // bytes to store
    skip,     // not for the archive (a PST contact, an appointment): counted under skipped
    error,    // could not be read (logged by the source): counted under errors
};

struct Item {
    Delivery delivery = Delivery::message;
    ingest::PreparedMessage prepared;  // the message, for Delivery::message
    std::string folder;                // the archive folder it is stored under
    std::uint32_t key = 0;             // the source's own mark of the message (IMAP: its UID)
    std::int64_t done = 0;             // where the source stands after it (see Batch::done)
};

// The messages of one transaction, in the order the source reads them.
struct Batch {
    std::vector<Item> items;
    // Messages of the batch the source could not hand over at all (the server refused to send
    // them, a file could not be read further): counted under errors once the batch is stored,
    // never in `total`.
    std::int64_t undelivered = 0;
    // Where the source stands after the batch, as its position() reads it ("folder_done", the
    // bytes of a file read so far).
    std::int64_t done = 0;
};

// What is fixed per kind of source.
struct Traits {
    const char* name = "Import";  // for the log: "IMAP-Import", "PST-Import", …
    int batch_size = 25;          // messages per batch and transaction
    std::uint64_t read_ahead_bytes = READ_AHEAD_BYTES;
    // Whether the last sync is recorded also when the run was cancelled.
    bool last_sync_after_cancel = false;
    // Whether each message handed over adds 1 to `total`; otherwise the source counts a
    // folder's messages when it opens it.
    bool total_per_message = true;
    // Whether a progress event follows every message, or only every stored batch.
    bool progress_per_message = false;
    jobs::Phase started = jobs::Phase::account_started;      // the first event's phase
    jobs::Phase importing = jobs::Phase::fetching_messages;  // the phase while storing
};

// Sends one progress event with the run's committed counters.
using Report = std::function<void(jobs::Work)>;

// A kind of source. The driver calls open_folder, position, stored and folder_failed on the
// storing thread, and plan_next and read_next on the read-ahead thread while a folder is open;
// the two sides never run at once for one folder, but the read-ahead side runs ahead, so
// position must not depend on what read_next changes.
class Source {
  public:
    virtual ~Source() = default;

    virtual const Traits& traits() const = 0;
    // The account row the messages are stored into.
    virtual std::int64_t account_id() const = 0;
    virtual int folder_count() const = 0;
    // The work of the first event, before any folder.
    virtual jobs::Work started() const = 0;
    // Opens folder `index` (from 0); false when it has nothing to read. It may count messages
    // in `stats` that it will not hand over (known ones as skipped, ones too large as errors;
    // those count as committed), and report its own steps through `report`. Throws when the
    // folder cannot be read.
    virtual bool open_folder(int index, ingest::ImportStats& stats, const Report& report) = 0;
    // The bytes the next batch of the open folder will hold as far as known before reading it
    // (0: unknown, counted once read); nullopt when the folder has no further batch.
    virtual std::optional<std::uint64_t> plan_next() = 0;
    // Reads the batch planned last. Throws when the folder cannot go on.
    virtual Batch read_next() = 0;
    // Called inside the batch's transaction once its messages (the first `outcomes.size()` of
    // them, fewer after a cancel) are stored: what the source keeps beside them.
    virtual void stored(sql::Connection& db, const Batch& batch,
                        std::span<const ingest::StoreOutcome> outcomes);
    // The work of an event at `done` (see Batch::done), with the folder of the message last
    // stored.
    virtual jobs::Work position(std::int64_t done, std::string_view folder) const = 0;
    // Folder `index` failed with `failure`, which is no failure of the archive's disk (inside
    // the handler, so it may throw with the failure nested). Whether the run goes on with the
    // next folder; false ends it with the failure.
    virtual bool folder_failed(int index, const std::exception& failure,
                               ingest::ImportStats& stats) = 0;
};

// Imports every folder of `source` and returns the statistics; records the last sync unless
// the run was cancelled (see Traits::last_sync_after_cancel). Throws ingest::StorageFailure
// when the archive's disk refuses a write, and what a source's folder_failed lets through.
ingest::ImportStats run(Source& source, const jobs::ProgressCallback& progress = {},
                        const Event* cancel_event = nullptr);

// The one place that decides whether a failure ends the run: a disk that refuses writes does
// (every later message would meet it), by throwing ingest::StorageFailure; anything else ends
// only the message, batch or folder it came from.
void end_run_if_disk_refused(const std::exception& failure);

}  // namespace bh::imports
