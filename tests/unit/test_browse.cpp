// Browsing without a search term: every order walked page by page in both directions over
// several folders and accounts, the filters, and the query plans that keep a page independent
// of the archive's size.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/services/browse.hpp"
#include "app/services/browse_internal.hpp"
#include "unit/archive_fixture.hpp"

namespace bh::browse {
namespace {

struct Row {
    const char* folder;  // nullptr: stored without a folder
    const char* subject;
    const char* sender;
    const char* date;  // nullptr: no date
    int size;
    bool attachments;
    bool second_account;
};

// Equal keys (the same date, sender or size) in different folders, messages without a date, a
// sender in other case, and a second account: the places where a merged walk can go wrong.
const Row ROWS[] = {
    {"INBOX", "Rechnung März", "Jana <jana@example.org>", "2024-03-05T10:15:00+01:00", 900, true,
     false},
    {"INBOX", "Urlaub", "kai@example.org", "2024-03-05T10:15:00+01:00", 300, false, false},
    {"INBOX/Rechnungen", "Strom", "JANA <jana@example.org>", "2023-01-10T08:00:00+01:00", 900, true,
     false},
    {"INBOX/Rechnungen", "Wasser", "amt@example.de", nullptr, 1200, false, false},
    {"Sent", "Antwort", "anna@example.org", "2024-06-01T12:00:00+02:00", 50, false, false},
    {nullptr, "Ohne Ordner", "zoe@example.org", "2022-12-31T23:59:00+00:00", 700, false, false},
    {"INBOX", "Zweites Konto", "bernd@example.org", "2024-03-05T10:15:00+01:00", 300, false, true},
    {"INBOX", "Ohne Datum", "", nullptr, 10, true, true},
    {"Archiv", "Älteste", "Carla <carla@example.org>", "2019-05-05T05:05:00+02:00", 5000, false,
     true},
};

class Browse : public test::ArchiveTest {
  protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        db->execute("INSERT INTO accounts (tenant_id, email, source_type) VALUES (1, ?, 'imap')",
                    "zweit@example.org");
        second_account = db->last_insert_rowid();
        for (const Row& row : ROWS) {
            const sql::Value folder = row.folder ? sql::Value(std::string(row.folder)) : nullptr;
            const sql::Value date = row.date ? sql::Value(std::string(row.date)) : nullptr;
            db->execute(
                "INSERT INTO emails (account_id, dedupe_hash, folder_path, subject,"
                " subject_normalized, sender, date_sent, has_attachments, raw_eml)"
                " VALUES (?, hex(randomblob(8)), ?, ?, lower(?), ?, ?, ?, zeroblob(?))",
                row.second_account ? second_account : account_id, folder, row.subject, row.subject,
                row.sender, date, row.attachments ? 1 : 0, row.size);
        }
    }

    // The ids in the order SQLite gives for the same key, as the whole list's truth.
    std::vector<std::int64_t> expected(const std::string& order_by, const std::string& where) {
        std::vector<std::int64_t> ids;
        for (const sql::Row& row :
             db->query("SELECT id FROM emails WHERE " + where + " ORDER BY " + order_by)) {
            ids.push_back(row.integer("id"));
        }
        return ids;
    }

    std::int64_t second_account = 0;
};

std::vector<std::int64_t> ids_of(const ListPage& page) {
    std::vector<std::int64_t> ids;
    for (const ListEntry& entry : page.entries) ids.push_back(entry.id);
    return ids;
}

struct OrderCase {
    ListOrder order;
    const char* order_by;
};
const OrderCase ORDERS[] = {
    {ListOrder::newest, "COALESCE(date_sent, '') DESC, id DESC"},
    {ListOrder::oldest, "COALESCE(date_sent, '') ASC, id ASC"},
    {ListOrder::sender, "COALESCE(sender, '') COLLATE NOCASE ASC, id ASC"},
    {ListOrder::subject, "COALESCE(subject_normalized, '') ASC, id ASC"},
    {ListOrder::largest, "length(raw_eml) DESC, id DESC"},
};

TEST_F(Browse, EveryOrderWalksTheWholeArchiveForwardAndBackInPagesOfTwo) {
    for (const OrderCase& c : ORDERS) {
        SCOPED_TRACE(c.order_by);
        const std::vector<std::int64_t> all = expected(c.order_by, "1");
        ASSERT_EQ(all.size(), std::size(ROWS));

        std::vector<std::int64_t> forward;
        std::vector<ListPage> pages;
        std::optional<ListCursor> cursor;
        for (int guard = 0; guard < 10; ++guard) {
            const ListPage page = list_page({}, c.order, cursor, 2);
            pages.push_back(page);
            for (std::int64_t id : ids_of(page)) forward.push_back(id);
            EXPECT_EQ(page.has_previous, cursor.has_value());
            if (!page.has_next) break;
            cursor = ListCursor{page.entries.back().id, false};
        }
        EXPECT_EQ(forward, all);
        EXPECT_EQ(pages.size(), 5u);

        // Back from the last page: each page before the first entry is the page seen going
        // forward; the one before the second page is the first page, with nothing before it.
        for (size_t i = pages.size() - 1; i > 0; --i) {
            const ListPage before =
                list_page({}, c.order, ListCursor{pages[i].entries.front().id, true}, 2);
            EXPECT_EQ(ids_of(before), ids_of(pages[i - 1]));
            EXPECT_EQ(before.has_previous, i > 1);
            EXPECT_TRUE(before.has_next);
        }
    }
}

TEST_F(Browse, FiltersNarrowTheListAndAShortPageBeforeIsTheFirstPage) {
    struct Case {
        search::SearchFilters filters;
        std::string where;
    };
    const std::vector<Case> cases = {
        {{.account_id = second_account}, "account_id = " + std::to_string(second_account)},
        {{.folder = search::FolderRef{account_id, "INBOX"}},
         "account_id = " + std::to_string(account_id) + " AND folder_path = 'INBOX'"},
        {{.attachments_only = true}, "has_attachments = 1"},
        {{.date_from = "2024-01-01", .date_to = "2024-03-31"},
         "date(date_sent) BETWEEN '2024-01-01' AND '2024-03-31'"},
        {{.date_to = "2022-12-31"}, "date(date_sent) <= '2022-12-31'"},
        {{.account_id = 0}, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const ListPage page = list_page(c.filters, ListOrder::newest, std::nullopt, 50);
        EXPECT_EQ(ids_of(page), expected(ORDERS[0].order_by, c.where));
        EXPECT_FALSE(page.has_next);
    }
    // A cursor whose message is gone, and a page before the second message, give the first page.
    const std::vector<std::int64_t> all = expected(ORDERS[0].order_by, "1");
    const std::vector<std::int64_t> first(all.begin(), all.begin() + 3);
    EXPECT_EQ(ids_of(list_page({}, ListOrder::newest, ListCursor{999999, false}, 3)), first);
    const ListPage short_before = list_page({}, ListOrder::newest, ListCursor{all[1], true}, 3);
    EXPECT_EQ(ids_of(short_before), first);
    EXPECT_FALSE(short_before.has_previous);
}

TEST_F(Browse, EntriesCarryWhatTheListShows) {
    const ListPage page = list_page({.folder = search::FolderRef{account_id, "INBOX/Rechnungen"}},
                                    ListOrder::largest);
    ASSERT_EQ(page.entries.size(), 2u);
    const ListEntry& water = page.entries[0];
    EXPECT_EQ(water.subject, "Wasser");
    EXPECT_EQ(water.size_bytes, 1200);
    EXPECT_FALSE(water.date_sent.has_value());
    EXPECT_EQ(water.folder, "INBOX/Rechnungen");
    const ListEntry& power = page.entries[1];
    EXPECT_TRUE(power.has_attachments);
    EXPECT_EQ(power.sender, "JANA <jana@example.org>");

    const ListPage unknown = list_page({.account_id = second_account}, ListOrder::sender);
    EXPECT_EQ(unknown.entries.front().sender, search::UNKNOWN_SENDER);
}

// Each folder's page is read from its index in the order asked, never by sorting the folder.
TEST_F(Browse, EveryOrderReadsItsFolderIndexWithoutSorting) {
    for (const OrderCase& c : ORDERS) {
        for (const bool descending : {false, true}) {
            for (const bool after : {false, true}) {
                std::vector<sql::Value> values;
                const std::string sql =
                    _scope_sql(c.order, descending, after,
                               {.date_from = "2024-01-01", .date_to = "2024-12-31"}, values);
                std::string plan;
                for (const sql::Row& row : db->query("EXPLAIN QUERY PLAN " + sql)) {
                    plan += row.text("detail") + "\n";
                }
                SCOPED_TRACE(sql + "\n" + plan);
                EXPECT_NE(plan.find("USING INDEX idx_emails_folder_"), std::string::npos);
                EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace bh::browse
