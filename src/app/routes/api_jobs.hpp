// The background job from the browser: start a mailbox backup (/api/sichern), follow it
// (/api/sichern/status) and stop it (/api/sichern/stop). The status and stop endpoints serve
// every kind of job, the PST import too.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/jobs.hpp"
#include "platform/http.hpp"
#include "platform/sqlite.hpp"

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_api_jobs(App& app);

// The IMAP account an API request names: the one with this id, or the first one by id when the
// id is absent or 0. PST sources are never returned. Columns: display_name, email and those of
// mailbox_session::ACCOUNT_COLUMNS.
std::optional<sql::Row> _load_account_for_api(std::optional<std::int64_t> account_id);

// The `account_id` of a JSON request as a whole number: numbers cut to their whole part,
// decimal text, true and false as 1 and 0; nothing for other values.
std::optional<std::int64_t> account_number(const nlohmann::json& value);

// The account a request's `account_id` names, as `_load_account_for_api` finds it, or the German
// refusal when the id cannot be read or names no account.
struct RequestedAccount {
    std::optional<sql::Row> account;
    std::string_view refusal;
};
RequestedAccount requested_account(const nlohmann::json& account_id);

// The text member `key` of a JSON request that starts an import (a path), trimmed; empty when
// the body is no JSON object or the member is missing, null or not text.
std::string requested_path(const http::Request& req, const char* key);

// The status reply of a job record: "state", "stats", "error" and "current", the last two as
// empty objects while there are none; "sign_in_url" too when the failure needs a new sign-in.
nlohmann::ordered_json to_json(const jobs::Record& job);

// An ISO 8601 calendar date ("2024-03-05", "20240305") or week date ("2024-W10-2",
// "2024W102", "2024-W10"); ordinal dates are not taken. Nothing for anything else.
std::optional<std::chrono::year_month_day> _parse_iso_date(std::string_view text);

}  // namespace bh::app::routes
