// Browsing the archive without a search term: the messages of a folder, an account or the whole
// archive a page at a time, in one of five orders, and the neighbours of one message in such a
// list. A page reads the folders' sort indexes (as many entries as it shows, per folder) and
// then only the rows it shows, so its time does not grow with the archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/search.hpp"

namespace bh::browse {

// Messages per list page.
inline constexpr int LIST_LIMIT = 50;

enum class ListOrder {
    newest,   // date, newest first; messages without a date last
    oldest,   // date, oldest first
    sender,   // sender A–Z, ignoring the case of ASCII letters
    subject,  // subject A–Z
    largest,  // size, largest first
};

// Where a page begins: after or before the message `email_id` in the list's order. A message
// that is gone (or outside the list) gives the first page.
struct ListCursor {
    std::int64_t email_id = 0;
    bool before = false;
};

// One message of a list, as the list shows it.
struct ListEntry {
    std::int64_t id = 0;
    std::string subject;  // display subject
    std::string sender;   // stripped, or "Unbekannter Absender"
    std::optional<std::string> date_sent;
    std::string date_sent_display;
    std::int64_t size_bytes = 0;
    bool has_attachments = false;
    std::string account_name;
    std::string folder;  // as shown, "" when the message has none
};
nlohmann::ordered_json to_json(const ListEntry& entry);

struct ListPage {
    std::vector<ListEntry> entries;
    bool has_previous = false;  // messages come before this page in the list's order
    bool has_next = false;      // and after it
};

// A page of the messages that pass `filters` (account, folder, attachments, dates), in `order`,
// starting at `cursor` (absent: the first page). A page before a cursor that would be short is
// the first page instead. Database errors reach the caller.
ListPage list_page(const search::SearchFilters& filters, ListOrder order,
                   const std::optional<ListCursor>& cursor = std::nullopt, int limit = LIST_LIMIT);

}  // namespace bh::browse
