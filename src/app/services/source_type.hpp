// What an account row stands for (`accounts.source_type`): a mailbox, or what was imported from
// the disk. The kinds as a typed value, and their names in the database and in progress events.
#pragma once

#include <string_view>

namespace bh::source_type {

enum class Kind {
    imap,     // an IMAP mailbox
    pst,      // an Outlook data file
    mbox,     // mbox and .eml files, or a folder of them
    maildir,  // a Maildir folder
};

// "imap", "pst", "mbox", "maildir".
std::string_view name_of(Kind kind);

}  // namespace bh::source_type
