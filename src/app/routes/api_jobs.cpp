/*
 * Runs the mailbox backup as the one background job and answers the status and stop requests that
 * every kind of job shares. start_backup reads the body leniently and parses an optional cutoff
 * date with _parse_iso_date. It refuses while a job runs, resolves the account through
 * requested_account, and then hands the jobs::Start it checked to backup_job::run without waiting
 * for the backup. Each refusal is an object with ok false and a German message. The account, path
 * and status helpers here are also used by the mailbox, mbox and PST routes.
 */
#include "app/routes/api_jobs.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include "app/app.hpp"
#include "app/routes/account_form.hpp"
#include "app/services/backup_job.hpp"
#include "app/services/jobs.hpp"
#include "platform/text.hpp"

namespace bh::app::routes {

namespace {

using json = nlohmann::ordered_json;
namespace chrono = std::chrono;

// The refused text is appended after the colon, so the user sees exactly what was read.
constexpr std::string_view DATE_MESSAGE = "Das Datum sieht noch nicht richtig aus: ";
constexpr std::string_view BUSY_MESSAGE =
    "Es läuft bereits eine Sicherung. Bitte warten Sie kurz, bis sie abgeschlossen ist.";
constexpr std::string_view ACCOUNT_MESSAGE =
    "Das ausgewählte Konto konnte gerade nicht zugeordnet werden.";
constexpr std::string_view NO_ACCOUNT_MESSAGE = "Es ist noch kein passendes Konto eingerichtet.";
constexpr std::string_view STARTED_MESSAGE = "Die Sicherung wurde gestartet.";
constexpr std::string_view NOT_RUNNING_MESSAGE = "Im Moment läuft keine Sicherung.";

// The shape of every refusal in this file: {"ok": false, "message": …}.
json failure(std::string_view message) {
    return {{"ok", false}, {"message", message}};
}

// `count` ASCII digits at the front of `text`, consumed.
std::optional<unsigned> take_digits(std::string_view& text, size_t count) {
    // Too few characters means no match; the text is consumed only after every digit has been
    // read.
    if (text.size() < count) return std::nullopt;
    unsigned value = 0;
    // Callers ask for at most four digits, so the unsigned value cannot overflow. For "2024-03"
    // with count 4 the value is 2024 and "-03" is left.
    for (size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    text.remove_prefix(count);
    return value;
}

// Consumes one expected character; on a mismatch the text stays as it was, which is what lets the
// dashes in _parse_iso_date be optional.
bool take_char(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

// ISO week 1 is the week that holds January 4, so its Monday is January 4 minus (ISO weekday − 1).
// For 2024, January 4 is a Thursday (4), which gives Monday 2024-01-01.
chrono::sys_days monday_of_first_week(int year) {
    chrono::sys_days jan4{chrono::year{year} / chrono::January / 4};
    return jan4 - chrono::days{chrono::weekday{jan4}.iso_encoding() - 1};
}

std::optional<chrono::year_month_day> from_iso_week(int year, unsigned week, unsigned day) {
    auto first = monday_of_first_week(year);
    // The days between two consecutive first Mondays, divided by 7, give 52 or 53. For 2020:
    // 2019-12-30 to 2021-01-04 is 371 days, so 53 weeks.
    auto weeks_in_year = (monday_of_first_week(year + 1) - first).count() / 7;
    // Week 0, a week past the year's last, and days outside 1 to 7 give nothing rather than
    // rolling into the next year.
    if (week < 1 || static_cast<long>(week) > weeks_in_year || day < 1 || day > 7) return {};
    // For "2024-W10-2": 2024-01-01 plus 9·7 + 1 = 64 days is 2024-03-05.
    return chrono::year_month_day{first + chrono::days{(week - 1) * 7 + (day - 1)}};
}

json start_backup(const http::Request& req) {
    nlohmann::json body = req.json();
    // A body that is not a JSON object is read as empty, so every setting takes its default and
    // the first account is used.
    if (!body.is_object()) body = nlohmann::json::object();

    backup_job::Request request;
    // Only a literal false turns keeping off; 0, "no" or null still keep. full_check, in contrast,
    // is on only for a literal true.
    request.keep_on_server = body.value("keep_on_server", nlohmann::json(true)) != false;
    request.options.full_check = body.value("full_check", nlohmann::json(false)) == true;
    nlohmann::json account_id = body.value("account_id", nlohmann::json());

    // A date is text; any other value (a number, a list) is named in the date message as sent.
    nlohmann::json cutoff_value = body.value("cutoff_date", nlohmann::json());
    // Null means no cutoff. A number such as 5 becomes "5" through dump, which is the text the
    // refusal shows.
    std::string cutoff_text = cutoff_value.is_null()     ? ""
                              : cutoff_value.is_string() ? cutoff_value.get<std::string>()
                                                         : cutoff_value.dump();
    // Text that is only white space counts as no cutoff at all.
    cutoff_text = std::string(text::strip(cutoff_text));
    if (!cutoff_text.empty()) {
        // Only text is parsed, so a non-text value always ends in the date refusal below.
        if (cutoff_value.is_string()) request.cutoff_date = _parse_iso_date(cutoff_text);
        if (!request.cutoff_date) return failure(std::string(DATE_MESSAGE) + cutoff_text);
    }

    // The busy check and the account lookup come after the date check, so a bad date is reported
    // even while a job runs. The same Start is then passed to backup_job::run.
    jobs::Start start;
    if (start.job_running()) return failure(BUSY_MESSAGE);
    // refusal points at one of this file's constant messages, so it stays valid after the call.
    auto [account, refusal] = requested_account(account_id);
    if (!account) return failure(refusal);

    backup_job::run(start, std::move(*account), std::move(request));
    return {{"ok", true}, {"message", STARTED_MESSAGE}};
}

// request_stop returning false means there was nothing to stop.
json stop_job() {
    if (!jobs::request_stop()) return failure(NOT_RUNNING_MESSAGE);
    return {{"ok", true}};
}

json job_status() {
    return to_json(jobs::snapshot());
}

}  // namespace

// stats and current become empty objects when absent, so the reply always carries the same four
// keys; sign_in_url is added only when the record has one.
nlohmann::ordered_json to_json(const jobs::Record& job) {
    const auto empty = json::object();
    json reply = {{"state", jobs::name_of(job.state)},
                  {"stats", job.stats ? ingest::to_json(*job.stats) : empty},
                  {"error", job.error},
                  {"current", job.current ? jobs::to_json(*job.current) : empty}};
    if (!job.sign_in_url.empty()) reply["sign_in_url"] = job.sign_in_url;
    return reply;
}

// Any body that is not an object, or a missing or non-text member, gives empty text. Callers treat
// that as "no path given".
std::string requested_path(const http::Request& req, const char* key) {
    nlohmann::json body = req.json();
    if (!body.is_object()) return {};
    auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return {};
    return std::string(text::strip(found->get<std::string>()));
}

// Booleans are checked first, and the unsigned check follows the signed one because an unsigned
// number also counts as an integer here.
std::optional<std::int64_t> account_number(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        // Unsigned values above the int64 maximum give nothing rather than wrapping to a negative
        // id.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_float()) {
        constexpr double TWO_TO_63 = 9223372036854775808.0;
        // trunc cuts toward zero: 2.9 gives 2 and −1.5 gives −1. NaN fails both comparisons below,
        // so it gives nothing, as do values at or beyond ±2^63.
        double whole = std::trunc(value.get<double>());
        if (!(whole >= -TWO_TO_63 && whole < TWO_TO_63)) return std::nullopt;
        return static_cast<std::int64_t>(whole);
    }
    if (value.is_string()) return text::parse_whole_number(value.get<std::string>());
    return std::nullopt;
}

// A null id reaches _load_account_for_api as "none", which selects the first account. An
// unreadable id is refused with ACCOUNT_MESSAGE before any lookup. On success the refusal is left
// empty.
RequestedAccount requested_account(const nlohmann::json& account_id) {
    std::optional<std::int64_t> id;
    if (!account_id.is_null()) {
        id = account_number(account_id);
        if (!id) return {std::nullopt, ACCOUNT_MESSAGE};
    }
    auto account = _load_account_for_api(id);
    if (!account) return {std::nullopt, NO_ACCOUNT_MESSAGE};
    return {std::move(account), {}};
}

std::optional<sql::Row> _load_account_for_api(std::optional<std::int64_t> account_id) {
    return backup_job::load_imap_account(account_id);
}

// The first separator decides the form: after "2024-" every later part must be dashed too, and
// after "2024" none may be. So "2024-0305" and "2024-W102" give nothing. A week date without a
// day, such as "2024-W10", is that week's Monday.
std::optional<chrono::year_month_day> _parse_iso_date(std::string_view text) {
    auto year = take_digits(text, 4);
    // Year 0000 is refused.
    if (!year || *year == 0) return std::nullopt;
    bool dashed = take_char(text, '-');
    if (take_char(text, 'W')) {
        auto week = take_digits(text, 2);
        unsigned day = 1;
        if (!week) return std::nullopt;
        if (!text.empty()) {
            // In the dashed form the weekday needs its own dash, as in "2024-W10-2".
            if (dashed && !take_char(text, '-')) return std::nullopt;
            auto d = take_digits(text, 1);
            if (!d || !text.empty()) return std::nullopt;
            day = *d;
        }
        return from_iso_week(static_cast<int>(*year), *week, day);
    }
    auto month = take_digits(text, 2);
    // A dashed date needs the second dash; "2024-03-05" reads month 3, then day 5.
    if (!month || (dashed && !take_char(text, '-'))) return std::nullopt;
    auto day = take_digits(text, 2);
    if (!day || !text.empty()) return std::nullopt;
    chrono::year_month_day date{chrono::year{static_cast<int>(*year)}, chrono::month{*month},
                                chrono::day{*day}};
    // ok() rejects month 13, day 00 and days a month does not have, such as 2023-02-29.
    if (!date.ok()) return std::nullopt;
    return date;
}

// All three endpoints answer with JSON; success and refusal are told apart by the "ok" field
// rather than by status code.
void register_api_jobs(App& app) {
    auto& server = app.server();
    server.route("POST", "/api/sichern", "api.sichern_starten",
                 [](http::Request& req) { return http::Reply::json(start_backup(req)); });
    server.route("POST", "/api/sichern/stop", "api.sichern_stop",
                 [](http::Request&) { return http::Reply::json(stop_job()); });
    server.route("GET", "/api/sichern/status", "api.sichern_status",
                 [](http::Request&) { return http::Reply::json(job_status()); });
}

}  // namespace bh::app::routes
