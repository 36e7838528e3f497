/*
 * Gives each source kind its name as stored in accounts.source_type; a value outside the enum
 * gives an empty name.
 */
#include "app/services/source_type.hpp"

namespace bh::source_type {

std::string_view name_of(Kind kind) {
    switch (kind) {
        case Kind::imap:
            return "imap";
        case Kind::pst:
            return "pst";
        case Kind::mbox:
            return "mbox";
        case Kind::maildir:
            return "maildir";
    }
    return "";
}

}  // namespace bh::source_type
