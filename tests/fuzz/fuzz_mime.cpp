// libFuzzer target: arbitrary bytes through the message store on an in-memory archive, and
// through the header, date and address readers on their own. Storing must never fail on any
// input (a failure would count the message under errors), crash or trip a sanitizer.
//
//   fuzz_mime -max_total_time=60 ../shared/testdata/mail/mime-edge
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/database.hpp"
#include "app/services/indexing.hpp"
#include "app/services/ingest.hpp"
#include "app/services/search_index.hpp"

namespace {

// A fresh in-memory archive now and then keeps memory flat over millions of inputs.
constexpr int INPUTS_PER_ARCHIVE = 200;

struct Archive {
    bh::sql::Connection db{":memory:"};
    std::int64_t account_id = 0;

    Archive() {
        db.exec("PRAGMA foreign_keys=ON");
        bh::database::_run_migrations(db, bh::database::MIGRATIONS_DIR());
        bh::search::_ensure_fts_table(db);
        db.execute("INSERT INTO accounts (tenant_id, email) VALUES (1, 'fuzz@example.org')");
        account_id = db.last_insert_rowid();
    }
};

std::optional<Archive> archive;
int inputs = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Blob files go to a folder of this run.
    auto data = std::filesystem::temp_directory_path() / ("bh-fuzz-" + std::to_string(getpid()));
    setenv("BRIEFHORT_DATA_DIR", data.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    bh::ingest::_decode_header(bytes);
    bh::ingest::_parse_date(bytes);
    bh::ingest::_recipient_list(bytes, bytes);
    bh::indexing::decode_mime_header(bytes);

    if (!archive || ++inputs % INPUTS_PER_ARCHIVE == 0) archive.emplace();
    bh::ingest::ImportStats stats;
    {
        bh::sql::Transaction batch(archive->db);
        bh::ingest::_store_single_email(archive->db, archive->account_id, "INBOX", bytes, stats);
        batch.commit();
    }
    if (stats.errors != 0 || stats.imported + stats.skipped != 1) std::abort();
    return 0;
}
