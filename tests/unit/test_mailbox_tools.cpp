// The pieces of the mailbox tools that need no server: recognising trash, junk and drafts
// folders by name, and flattening a reply into one text.
#include <gtest/gtest.h>

#include "app/services/mailbox_tools.hpp"

namespace bh::imap_import {
namespace {

// Names match in any case, either bare or one level below "INBOX." or "inbox/".
// "INBOX.INBOX.Trash", other parents, extra words, the empty name and a bare "INBOX." give
// nothing. Encoded names match in both letter cases.
TEST(CleanupLabelByName, UsualNamesInAnyCaseAndBelowInbox) {
    const std::vector<std::pair<std::string, std::string>> recognised = {
        {"Trash", "Papierkorb"},
        {"DELETED ITEMS", "Papierkorb"},
        {"Deleted Messages", "Papierkorb"},
        {"Gel&APY-schte Elemente", "Papierkorb"},
        {"GEL&ANY-SCHTE ELEMENTE", "Papierkorb"},
        {"INBOX.Papierkorb", "Papierkorb"},
        {"inbox/trash", "Papierkorb"},
        {"Spam", "Spam"},
        {"INBOX.Junk", "Spam"},
        {"Junk-E-Mail", "Spam"},
        {"drafts", "Entwürfe"},
        {"Entw&APw-rfe", "Entwürfe"},
        {"INBOX/ENTW&ANw-RFE", "Entwürfe"},
    };
    for (const auto& [name, label] : recognised)
        EXPECT_EQ(_cleanup_label_by_name(name), std::optional<std::string_view>(label)) << name;

    for (const char* other : {"INBOX", "Trash2", "Alter Trash", "Archiv/Trash", "INBOX.INBOX.Trash",
                              "Sent", "Entwürfe-Vorlagen", "Entw&APw-rfe alt", "", "INBOX."})
        EXPECT_EQ(_cleanup_label_by_name(other), std::nullopt) << other;
}

// Nil values are left out, and nested lists are read in order and joined with single spaces. A
// byte that is not valid UTF-8 becomes U+FFFD, so "caf\xE9" ends in its three replacement bytes.
TEST(FlattenImapResponse, NestedListsBecomeOnePieceAndNilIsLeftOut) {
    using Kind = imap::Value::Kind;
    const std::vector<imap::Value> values = {
        {Kind::string, "INBOX", {}},
        {Kind::nil, "NIL", {}},
        {Kind::list,
         "",
         {{Kind::atom, "STORAGE", {}},
          {Kind::atom, "12", {}},
          {Kind::list, "", {{Kind::atom, "a", {}}, {Kind::atom, "b", {}}}}}},
        {Kind::string, "caf\xE9", {}},
    };
    EXPECT_EQ(_flatten_imap_response(values), "INBOX STORAGE 12 a b caf\xEF\xBF\xBD");
    // An empty response flattens to an empty string.
    EXPECT_EQ(_flatten_imap_response({}), "");
}

}  // namespace
}  // namespace bh::imap_import
