// The archive on a small file system (a tmpfs with a size limit) that fills up during a backup,
// and on one that turns read-only: the job ends in "error" with a German message that names
// the cause, the archive stays sound and readable, no endpoint claims work it could not do, and
// once the disk has room (or is writable) again, the next backup completes the archive.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/archive_check.hpp"

namespace bh {
namespace {

using json = nlohmann::json;
namespace stdfs = std::filesystem;
using test::ANNA;
using test::check_archive;

const std::string DISK_FULL = "Auf dem Datenträger des Archivs ist kein Speicherplatz mehr frei.";
const std::string READ_ONLY = "Der Datenträger des Archivs ist schreibgeschützt";

// A tmpfs of the given size at `path`, unmounted when the object goes.
class SmallDisk {
  public:
    SmallDisk(stdfs::path path, const std::string& size) : path_(std::move(path)) {
        stdfs::create_directories(path_);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    bool resize(const std::string& size) { return remount(0, size); }
    bool set_read_only(bool read_only) { return remount(read_only ? MS_RDONLY : 0, ""); }

  private:
    bool remount(unsigned long flags, const std::string& size) {
        const std::string options = size.empty() ? "" : "size=" + size;
        return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str()) == 0;
    }
    stdfs::path path_;
    bool mounted_ = false;
};

std::uintmax_t folder_bytes(const stdfs::path& folder) {
    std::uintmax_t total = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

void expect_sound(const stdfs::path& data_dir, const test::ArchiveSummary& reference) {
    const auto check = check_archive(data_dir);
    EXPECT_EQ(check.integrity, "ok");
    EXPECT_TRUE(check.blob_faults.empty()) << check.blob_faults.front();
    const auto half_stored = test::half_stored_messages(check.summary, reference);
    EXPECT_TRUE(half_stored.empty()) << "half-stored message " << half_stored.front();
}

class DiskFull : public ::testing::Test {
  protected:
    void SetUp() override {
        dovecot.emplace(std::vector<test::MailUser>{ANNA});
        dovecot->create_mailbox(ANNA.name, "Archiv");
        const auto messages = test::corpus_messages(301);
        for (size_t i = 0; i < messages.size(); ++i) {
            dovecot->save(ANNA.name, i % 2 ? "Archiv" : "INBOX", messages[i]);
        }
        // The same backup on a disk with room: what the archive must hold in the end.
        test::RunningProgram program(root, root / "reference");
        program.add_account(dovecot->port());
        ASSERT_EQ(program.post("/api/sichern")["ok"], true);
        ASSERT_EQ(program.wait_for_job()["state"], "done");
        program.kill_now();
        reference = check_archive(root / "reference").summary;
        reference_bytes = folder_bytes(root / "reference");
    }

    test::TempDir root;
    std::optional<test::DovecotServer> dovecot;
    test::ArchiveSummary reference;
    std::uintmax_t reference_bytes = 0;
};

TEST_F(DiskFull, BackupOnAFullDiskEndsInErrorAndTheNextOneCompletesTheArchive) {
    // Room for about half of the archive.
    SmallDisk disk(root / "disk", std::to_string(reference_bytes / 2 / 1024) + "k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const stdfs::path data_dir = root / "disk" / "archive";

    {
        test::RunningProgram program(root, data_dir);
        program.add_account(dovecot->port());
        ASSERT_EQ(program.post("/api/sichern")["ok"], true);
        const json ended = program.wait_for_job();
        EXPECT_EQ(ended["state"], "error") << ended.dump();
        EXPECT_EQ(ended["error"].get<std::string>().rfind(DISK_FULL, 0), 0u) << ended.dump();
        expect_sound(data_dir, reference);

        // Still usable: the overview, a search and a message page answer.
        for (const char* page : {"/", "/suche?q=list", "/mail/1", "/api/maintenance/health"}) {
            auto res = program.get(page);
            ASSERT_TRUE(res) << page;
            EXPECT_LT(res->status, 500) << page;
        }
        // Work that cannot be done is not reported as done.
        const json reindex = program.post("/api/maintenance/reindex");
        if (reindex["ok"] == true) {
            for (const auto& [hash, message] : check_archive(data_dir).summary) {
                EXPECT_TRUE(message.indexed)
                    << "rebuild reported ok, but " << hash << " is missing";
            }
        } else {
            EXPECT_EQ(reindex["message"].get<std::string>().rfind(DISK_FULL, 0), 0u)
                << reindex.dump();
        }
        stdfs::create_directories(root / "disk" / "copies");
        const json copy =
            program.post("/api/backup/copy", {{"dest_dir", (root / "disk" / "copies").string()}});
        if (copy["ok"] == true) {
            EXPECT_EQ(check_archive(copy["path"].get<std::string>()).integrity, "ok");
        } else {
            EXPECT_FALSE(copy["message"].get<std::string>().empty());
        }
        stdfs::remove_all(root / "disk" / "copies");
        EXPECT_EQ(program.post("/api/sichern")["ok"], true);
        EXPECT_EQ(program.wait_for_job()["state"], "error");
        program.kill_now();
    }

    ASSERT_TRUE(disk.resize("256m"));
    test::RunningProgram program(root, data_dir);
    ASSERT_EQ(program.post("/api/sichern")["ok"], true);
    EXPECT_EQ(program.wait_for_job()["state"], "done");
    program.kill_now();
    expect_sound(data_dir, reference);
    EXPECT_EQ(check_archive(data_dir).summary, reference);
}

TEST_F(DiskFull, BackupOnADiskThatTurnedReadOnlyEndsInErrorAndResumesWhenWritable) {
    SmallDisk disk(root / "disk", "256m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const stdfs::path data_dir = root / "disk" / "archive";
    test::RunningProgram program(root, data_dir);
    program.add_account(dovecot->port());

    ASSERT_TRUE(disk.set_read_only(true));
    // Refused at the start (the archive cannot be opened for writing), or the job ends in error.
    const json started = program.post("/api/sichern");
    const std::string reason =
        started["ok"] == true ? program.wait_for_job()["error"] : started["message"];
    EXPECT_EQ(reason.rfind(READ_ONLY, 0), 0u) << reason;
    EXPECT_EQ(program.status()["state"], started["ok"] == true ? "error" : "idle");
    auto page = program.get("/suche?q=list");
    ASSERT_TRUE(page);
    EXPECT_LT(page->status, 500);

    ASSERT_TRUE(disk.set_read_only(false));
    ASSERT_EQ(program.post("/api/sichern")["ok"], true);
    EXPECT_EQ(program.wait_for_job()["state"], "done");
    program.kill_now();
    expect_sound(data_dir, reference);
    EXPECT_EQ(check_archive(data_dir).summary, reference);
}

}  // namespace
}  // namespace bh
