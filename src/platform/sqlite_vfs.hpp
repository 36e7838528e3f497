// Two ways for a connection to reach its database file faster when it reads or writes the whole
// file in one go (an integrity check, an online backup). Both wrap the operating system's own
// SQLite VFS and keep its locking; pass the name to sql::Connection. Where they are not built
// (Windows), the names are null: the connection then uses the default VFS.
#pragma once

#include <functional>

#include "platform/sqlite.hpp"

namespace bh::sql {

// Maps the database file whole into memory for reading once the connection allows memory-mapped
// reads (`PRAGMA mmap_size`, the mapping's upper bound). The unix VFS maps at most 2 GB; this
// one maps the file up to the bound and reads pages past the mapping (added since, or all of
// them where mapping fails) as usual. The mapped file pages count in the process's resident
// size but are the system's page cache, not memory of the process.
const char* whole_file_mapping_vfs();

// Allows memory-mapped reads of the whole file on `db` (with the default VFS: as far as it maps).
void map_whole_file(Connection& db);

// While it lives, a second thread reads the whole-file mapping of `db` ahead in file order, so
// that a read of every page (an integrity check walks them in b-tree order) finds its pages
// mapped and their headers in the processor's cache instead of faulting each one in. Open a
// read transaction on `db` first and keep it for the object's whole life: the read-ahead covers
// that snapshot's pages, which no checkpoint of another connection cuts off meanwhile, and ends
// early where the file has become shorter all the same. Does nothing on another VFS, without
// mapping, or for a file larger than half the machine's memory (it would push out its own pages).
class ReadAhead {
  public:
    explicit ReadAhead(Connection& db);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

  private:
    sqlite3_file* file_ = nullptr;
};

// Gathers consecutive writes to the database file into writes of up to 64 KiB; they reach the
// file before every read, size query, truncation, sync and lock release of the connection, and
// a failed write is reported by the call that writes it at the latest at the commit. Every 32 MB
// written, the kernel is asked to start writing them to the disk, so that the final sync of a
// large file does not find all of it still to write. Only for a new file that no other
// connection reads while it is written, such as the destination of an online backup.
const char* gathered_writes_vfs();

namespace testing {

// While one lives, every read-ahead calls `pause` on its own thread between mapping the pages
// and touching them, so that a test can shrink the file there.
class BetweenReadAheadPasses {
  public:
    explicit BetweenReadAheadPasses(std::function<void()> pause);
    ~BetweenReadAheadPasses();
    BetweenReadAheadPasses(const BetweenReadAheadPasses&) = delete;
    BetweenReadAheadPasses& operator=(const BetweenReadAheadPasses&) = delete;

  private:
    std::function<void()> pause_;
};

}  // namespace testing

}  // namespace bh::sql
