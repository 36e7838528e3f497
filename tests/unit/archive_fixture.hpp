// A fresh archive per test: migrated database, full-text table, one IMAP account.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "app/services/search_index.hpp"
#include "platform/fs.hpp"
#include "support/test_env.hpp"

namespace bh::test {

// Each test starts from an empty data folder. SetUp clears it, creates the schema, makes sure the
// full-text table exists and adds one IMAP account, whose id tests use for their rows.
class ArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_data_dir();
        database::init_db();
        // db is optional so the connection is opened in SetUp, after the data folder has been
        // cleared, and not when the fixture is constructed.
        db.emplace(database::get_db());
        search::_ensure_fts_table(*db);
        db->execute("INSERT INTO accounts (tenant_id, email, source_type) VALUES (1, ?, 'imap')",
                    "archiv@example.org");
        account_id = db->last_insert_rowid();
    }

    // The query must name its single count column n, e.g. "SELECT COUNT(*) AS n FROM emails".
    std::int64_t count(const std::string& sql) { return db->query_one(sql)->integer("n"); }

    std::optional<sql::Connection> db;
    std::int64_t account_id = 0;
};

// The real-world test messages, both sets, sorted by path.
inline std::vector<std::filesystem::path> corpus_messages() {
    std::vector<std::filesystem::path> files;
    for (const char* set : {"spamassassin-sample", "mime-edge"}) {
        for (const auto& entry :
             std::filesystem::directory_iterator(shared_dir() / "testdata" / "mail" / set)) {
            if (entry.path().extension() == ".eml") files.push_back(entry.path());
        }
    }
    // Both sets are sorted together by full path, so every mime-edge file comes before every
    // spamassassin-sample file.
    std::sort(files.begin(), files.end());
    return files;
}

inline std::string corpus_message(const std::string& name) {
    // Looks in spamassassin-sample first, so a name present in both sets gives that copy.
    for (const char* set : {"spamassassin-sample", "mime-edge"}) {
        auto path = shared_dir() / "testdata" / "mail" / set / name;
        if (std::filesystem::exists(path)) return fs::read_file(path);
    }
    throw std::runtime_error("no test message " + name);
}

}  // namespace bh::test
