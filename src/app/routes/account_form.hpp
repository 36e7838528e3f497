// The mailbox fields that the setup wizard and the account edit page both post.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/text.hpp"

namespace bh::app::routes {

struct AccountForm {
    std::string display_name;
    std::string email;
    std::string imap_host;
    std::int64_t imap_port = 993;
    std::string imap_user;  // the address when left empty
    std::string imap_pass;  // as entered, never stripped
    // What is missing or wrong, in the order the pages name it: "Name des Kontos",
    // "E-Mail-Adresse", "Server-Adresse", "gültiger Port".
    std::vector<std::string> problems;
    // The submitted fields (first value of each), handed back to the page.
    nlohmann::ordered_json form_data;
};

// Reads display_name, email, imap_host, imap_port, imap_user and imap_pass. Names, address,
// server and user are stripped; an empty or blank port means 993; a port must be a whole
// number, without range check.
AccountForm read_account_form(const http::Request& req);

using text::parse_whole_number;

// `message` with its "{list}" replaced by the problems joined with ", ".
std::string problems_message(std::string_view message, const std::vector<std::string>& problems);

// `text` with the first `placeholder` ("{name}") replaced by `value`.
std::string fill_in(std::string_view text, std::string_view placeholder, std::string_view value);

}  // namespace bh::app::routes
