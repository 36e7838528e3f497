// The import driver's contract, once for every kind of source, against a small source of
// made-up messages: a cancel keeps what was committed and a second run completes it without
// storing anything twice, a bad message or an unreadable folder costs only itself, a disk that
// refuses the write ends the run with the German message, and progress counts only committed
// messages. The real sources keep the tests of what is their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <system_error>

#include "app/services/import/driver.hpp"
#include "archive_fixture.hpp"

namespace bh::imports {
namespace {

using ingest::ImportStats;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view DISK_FULL = "Auf dem Datenträger des Archivs ist kein Speicherplatz";

std::string message(int n) {
    const auto id = std::to_string(n);
    return "From: a@example.org\r\nMessage-ID: <" + id + "@example.org>\r\nSubject: Nachricht " +
           id + "\r\n\r\nText " + id + "\r\n";
}

// Folders of messages; a message is its number, or one of the marks below.
constexpr int NOT_MAIL = -1;    // handed over as Delivery::skip
constexpr int UNREADABLE = -2;  // handed over as Delivery::error

class FakeSource final : public Source {
  public:
    FakeSource(std::int64_t account_id, std::vector<std::vector<int>> folders, Traits traits)
        : account_id_(account_id), folders_(std::move(folders)), traits_(traits) {}

    // Called by read_next with the open folder, and by stored() with the number of the batch.
    std::function<void(int folder)> on_read = [](int) {};
    std::function<void(int batch)> on_stored = [](int) {};
    std::vector<int> failed_folders;
    std::vector<int> opened_folders;

    const Traits& traits() const override { return traits_; }
    std::int64_t account_id() const override { return account_id_; }
    int folder_count() const override { return static_cast<int>(folders_.size()); }
    jobs::Work started() const override { return {}; }

    bool open_folder(int index, ImportStats&, const Report&) override {
        opened_folders.push_back(index);
        folder_ = index;
        next_ = 0;
        return !folders_[static_cast<size_t>(index)].empty();
    }

    std::optional<std::uint64_t> plan_next() override {
        if (next_ >= folders_[static_cast<size_t>(folder_)].size()) return std::nullopt;
        return 0;
    }

    Batch read_next() override {
        on_read(folder_);
        const auto& numbers = folders_[static_cast<size_t>(folder_)];
        Batch batch;
        for (int k = 0; k < traits_.batch_size && next_ < numbers.size(); ++k, ++next_) {
            Item item;
            item.folder = "Ordner " + std::to_string(folder_);
            item.done = static_cast<std::int64_t>(next_ + 1);
            if (numbers[next_] == NOT_MAIL) {
                item.delivery = Delivery::skip;
            } else if (numbers[next_] == UNREADABLE) {
                item.delivery = Delivery::error;
            } else {
                item.prepared = ingest::prepare_message(message(numbers[next_]));
            }
            batch.items.push_back(std::move(item));
        }
        batch.done = static_cast<std::int64_t>(next_);
        return batch;
    }

    void stored(sql::Connection&, const Batch&, std::span<const ingest::StoreOutcome>) override {
        on_stored(++batches_stored_);
    }

    jobs::Work position(std::int64_t done, std::string_view folder) const override {
        jobs::Work work;
        work.folder = std::string(folder);
        work.folder_done = static_cast<int>(done);
        return work;
    }

    bool folder_failed(int index, const std::exception&, ImportStats& stats) override {
        failed_folders.push_back(index);
        ++stats.errors;
        return true;
    }

  private:
    std::int64_t account_id_;
    std::vector<std::vector<int>> folders_;
    Traits traits_;
    int folder_ = 0;
    size_t next_ = 0;
    int batches_stored_ = 0;
};

std::vector<int> numbers(int from, int to) {
    std::vector<int> out;
    for (int n = from; n <= to; ++n) out.push_back(n);
    return out;
}

Traits small_batches(bool per_message) {
    Traits traits;
    traits.batch_size = 3;
    traits.progress_per_message = per_message;
    traits.importing = jobs::Phase::pst_importing;
    return traits;
}

class ImportDriver : public test::ArchiveTest {
  protected:
    // For each case of a table: the archive as SetUp leaves it.
    void fresh_archive() {
        db.reset();
        test::ArchiveTest::SetUp();
    }
    bool last_sync_set() {
        return !db->query_one("SELECT last_sync FROM accounts WHERE id = ?", account_id)
                    ->is_null("last_sync");
    }
    std::int64_t emails() { return count("SELECT COUNT(*) AS n FROM emails"); }
};

TEST_F(ImportDriver, CancelKeepsWhatWasCommittedAndASecondRunCompletesIt) {
    for (const bool per_message : {true, false}) {
        for (const bool last_sync_after_cancel : {false, true}) {
            SCOPED_TRACE(testing::Message() << "per message " << per_message << ", last sync "
                                            << last_sync_after_cancel);
            fresh_archive();
            Traits traits = small_batches(per_message);
            traits.last_sync_after_cancel = last_sync_after_cancel;
            const std::vector<std::vector<int>> folders = {numbers(1, 7), numbers(8, 10)};
            FakeSource source(account_id, folders, traits);
            Event cancel;
            // Set while the second batch of the first folder is stored (per message), or once
            // it is (per batch): either way the run ends inside the first folder.
            const auto stats = run(
                source,
                [&](const jobs::Progress& event) {
                    if (event.current.folder_done >= 5) cancel.set();
                },
                &cancel);
            EXPECT_EQ(stats.imported, emails());
            EXPECT_EQ(stats.imported, per_message ? 5 : 6);
            EXPECT_THAT(source.opened_folders, ElementsAre(0));
            EXPECT_EQ(last_sync_set(), last_sync_after_cancel);

            FakeSource again(account_id, folders, traits);
            const auto rest = run(again);
            EXPECT_EQ(rest.skipped, stats.imported);
            EXPECT_EQ(rest.imported, 10 - stats.imported);
            EXPECT_EQ(rest.total, 10);
            EXPECT_EQ(emails(), 10);
            EXPECT_TRUE(last_sync_set());
        }
    }
}

TEST_F(ImportDriver, ProgressCountsOnlyCommittedMessages) {
    for (const bool per_message : {true, false}) {
        SCOPED_TRACE(per_message);
        fresh_archive();
        FakeSource source(account_id, {numbers(1, 8), {}, numbers(9, 10)},
                          small_batches(per_message));
        std::vector<std::int64_t> done;
        const auto stats = run(source, [&](const jobs::Progress& event) {
            // Read on a connection of its own: what an event counts is in the archive.
            EXPECT_LE(event.stats.imported, emails()) << "at " << event.stats.total;
            done.push_back(event.current.folder_done.value_or(0));
        });
        EXPECT_EQ(stats.imported, 10);
        if (per_message) {
            EXPECT_THAT(done, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2));
        } else {
            EXPECT_THAT(done, ElementsAre(0, 3, 6, 8, 2));
        }
    }
}

TEST_F(ImportDriver, BadMessagesAndFoldersCostOnlyThemselves) {
    db->exec(
        "CREATE TRIGGER refuse_one BEFORE INSERT ON emails WHEN NEW.message_id LIKE "
        "'%<4@example.org>%' BEGIN SELECT RAISE(ABORT, 'abgelehnt'); END");
    FakeSource source(account_id, {{1, 2, 3, 4, NOT_MAIL, UNREADABLE, 5}, numbers(20, 22), {6, 1}},
                      small_batches(false));
    source.on_read = [](int folder) {
        if (folder == 1) throw std::runtime_error("Ordner nicht lesbar");
    };
    testing::internal::CaptureStderr();
    const auto stats = run(source);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("abgelehnt"));
    EXPECT_EQ(stats.total, 9);
    EXPECT_EQ(stats.imported, 5);  // 1, 2, 3, 5, 6
    EXPECT_EQ(stats.skipped, 2);   // the item that is no mail, and 1 again
    EXPECT_EQ(stats.errors, 3);    // 4, the unreadable one, and the folder
    EXPECT_THAT(source.failed_folders, ElementsAre(1));
    EXPECT_EQ(emails(), 5);
    EXPECT_TRUE(last_sync_set());
}

TEST_F(ImportDriver, ADiskThatRefusesTheWriteEndsTheRunWithTheGermanMessage) {
    // Refused while a batch is stored, and while a folder is read: neither is a failure of
    // the batch or the folder alone.
    const std::function<void(FakeSource&)> refusals[] = {
        [](FakeSource& source) {
            source.on_stored = [](int batch) {
                if (batch == 2) throw std::system_error(ENOSPC, std::generic_category());
            };
        },
        [](FakeSource& source) {
            source.on_read = [calls = 0](int) mutable {
                if (++calls == 2) throw std::system_error(ENOSPC, std::generic_category());
            };
        },
    };
    for (const auto& refuse : refusals) {
        fresh_archive();
        FakeSource source(account_id, {numbers(1, 9), numbers(10, 12)}, small_batches(false));
        refuse(source);
        testing::internal::CaptureStderr();
        try {
            run(source);
            ADD_FAILURE() << "the run went on";
        } catch (const ingest::StorageFailure& failure) {
            EXPECT_EQ(std::string_view(failure.what()).substr(0, DISK_FULL.size()), DISK_FULL);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(emails(), 3);  // the first batch
        EXPECT_THAT(source.opened_folders, ElementsAre(0));
        EXPECT_TRUE(source.failed_folders.empty());
        EXPECT_FALSE(last_sync_set());
    }
}

}  // namespace
}  // namespace bh::imports
