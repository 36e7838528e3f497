#include "app/routes/search.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/routes/account_form.hpp"
#include "app/services/mail_detail.hpp"
#include "app/services/search.hpp"
#include "platform/text.hpp"

namespace bh::app::routes {

namespace {

using json = nlohmann::ordered_json;

// A longer query is cut here: nobody types more, and a pasted text of megabytes would make a
// match expression SQLite refuses.
constexpr size_t MAX_QUERY_CHARS = 1000;

// The message page: its scripts from our own files only, the inline style of the message
// document, and images of the message itself (data:, cid:) unless remote images were allowed.
// The message frame is a srcdoc document and inherits exactly this policy.
constexpr std::string_view MAIL_PAGE_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: cid:{remote}; font-src 'self'; connect-src 'self'; frame-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'self'";

// The head of the message document in its frame. A link opens in a new top-level tab: the frame
// may open tabs that leave its sandbox (the mail's own page runs as a normal site there), but
// never runs scripts nor reaches this origin itself. Without an opener and without a referrer.
// It comes before the message's own markup, so a <base> of the message cannot override it.
constexpr std::string_view MAIL_FRAME_HEAD =
    "<base target=\"_blank\"><meta name=\"referrer\" content=\"no-referrer\">";

// An attachment shown in the browser: an HTML or SVG file runs as an opaque origin without
// scripts and, like the message itself, loads nothing from elsewhere.
constexpr std::string_view INLINE_ATTACHMENT_POLICY =
    "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; "
    "style-src 'unsafe-inline'";

std::string mail_page_policy(bool allow_remote_images) {
    std::string policy(MAIL_PAGE_POLICY);
    policy.replace(policy.find("{remote}"), 8, allow_remote_images ? " http: https:" : "");
    return policy;
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The snippet as markup: escaped first, then every word that begins with a query word (as the
// search matches) wrapped in <mark>. Query words are letters and digits only, so they can stand
// in the pattern as they are; the look-behind keeps the names of character references whole.
std::string highlight_snippet(std::string_view snippet, std::string_view query) {
    std::string escaped = escape_html(snippet);
    std::vector<std::string> words = search::_tokenize_query(query);
    if (words.empty()) return escaped;
    std::sort(words.begin(), words.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string alternatives;
    for (const auto& word : words) alternatives += (alternatives.empty() ? "" : "|") + word;
    const text::Regex pattern("(?i)(?<![\\w&#])(?:" + alternatives + ")");
    try {
        return pattern.replace(escaped, [](const text::Match& m) {
            return "<mark>" + std::string(m.group()) + "</mark>";
        });
    } catch (const text::RegexError&) {
        return escaped;
    }
}

json search_page_context(const http::Request& req) {
    auto stripped = [&req](std::string_view name) {
        return std::string(text::strip(req.arg(name).value_or("")));
    };
    std::string query = stripped("q");
    if (text::length(query) > MAX_QUERY_CHARS) {
        query = std::string(text::strip(text::slice(query, 0, MAX_QUERY_CHARS)));
    }
    const std::vector<std::string> fields = req.args("feld");
    const std::string konto = stripped("konto");
    const std::optional<std::int64_t> account_id =
        konto.empty() ? std::nullopt : parse_whole_number(konto);

    search::SearchFilters filters;
    filters.account_id = account_id;
    filters.attachments_only = req.arg("anhaenge").value_or("") == "1";
    filters.date_from = stripped("von");
    filters.date_to = stripped("bis");

    json results = json::array();
    if (!query.empty()) {
        for (const auto& result : search::search_emails(query, fields, filters)) {
            json record = search::to_json(result);
            record["snippet_html"] = highlight_snippet(result.snippet, query);
            record["has_attachment_names"] = !result.attachment_names.empty();
            results.push_back(std::move(record));
        }
    }

    json field_options = json::object();
    for (const auto& [name, label] : search::FIELD_LABELS) field_options[name] = label;
    json selected_fields = json::array();
    for (const auto& name : fields) selected_fields.push_back(name);
    if (fields.empty()) {
        for (const auto& name : search::DEFAULT_FIELDS) selected_fields.push_back(name);
    }
    // The form's checkboxes: the fields in their fixed order, ticked as selected.
    json field_choices = json::array();
    for (const auto& [name, label] : search::FIELD_LABELS) {
        const bool checked = std::find(selected_fields.begin(), selected_fields.end(),
                                       std::string(name)) != selected_fields.end();
        field_choices.push_back({{"name", name}, {"label", label}, {"checked", checked}});
    }
    json account_options = json::array();
    for (const auto& account : search::get_search_accounts()) {
        json option = search::to_json(account);
        option["selected"] = account_id && *account_id == account.id;
        account_options.push_back(std::move(option));
    }

    json context = json::object();
    context["query"] = query;
    context["results"] = std::move(results);
    context["has_query"] = !query.empty();
    context["field_options"] = std::move(field_options);
    context["selected_fields"] = std::move(selected_fields);
    context["account_options"] = std::move(account_options);
    if (account_id) context["selected_account_id"] = *account_id;
    context["attachments_only"] = filters.attachments_only;
    context["date_from"] = filters.date_from;
    context["date_to"] = filters.date_to;
    context["field_choices"] = std::move(field_choices);
    // What the template's sections test: mustache reads an empty text as true.
    context["result_count"] = context["results"].size();
    context["has_results"] = !context["results"].empty();
    context["filters_active"] = account_id || filters.attachments_only ||
                                !filters.date_from.empty() || !filters.date_to.empty();
    return context;
}

// The path's whole number; a number too large for 64 bits names no record.
std::optional<std::int64_t> path_number(const http::Request& req, std::string_view name) {
    return parse_whole_number(req.param(name));
}

http::Reply mail_detail(const App& app, http::Request& req) {
    const bool allow_remote_images = req.arg("bilder").value_or("") == "1";
    const std::optional<std::int64_t> id = path_number(req, "email_id");
    std::optional<json> mail;
    if (id) mail = search::get_email_detail(*id, allow_remote_images);
    if (!mail) return http::Reply::not_found();
    const std::string& body_html_safe = (*mail)["body_html_safe"].get_ref<const std::string&>();
    // What the template's sections test: mustache reads an empty text as true.
    json context = {{"has_html", !body_html_safe.empty()},
                    {"has_attachment_list", !(*mail)["attachments"].empty()}};
    (*mail)["frame_document"] = std::string(MAIL_FRAME_HEAD) + body_html_safe;
    context["mail"] = std::move(*mail);
    http::Reply reply = app.page(req, "main/mail_detail.html", std::move(context));
    reply.header("Content-Security-Policy", mail_page_policy(allow_remote_images));
    return reply;
}

http::Reply attachment_download(http::Request& req) {
    const std::optional<std::int64_t> id = path_number(req, "email_id");
    const std::optional<std::int64_t> index = path_number(req, "attachment_index");
    std::optional<search::AttachmentDownload> download;
    if (id && index) download = search::get_attachment_download(*id, *index);
    if (!download) return http::Reply::not_found();
    const bool inline_view = req.arg("inline").value_or("") == "1";
    http::Reply reply = http::Reply::file(std::move(download->data), download->content_type,
                                          download->filename, inline_view);
    reply.header("X-Content-Type-Options", "nosniff");
    if (inline_view) reply.header("Content-Security-Policy", std::string(INLINE_ATTACHMENT_POLICY));
    return reply;
}

}  // namespace

void register_search(App& app) {
    http::Server& server = app.server();
    server.route("GET", "/suche", "search.search_index", [&app](http::Request& req) {
        return app.page(req, "main/search.html", search_page_context(req));
    });
    server.route("GET", "/mail/<int:email_id>", "search.mail_detail",
                 [&app](http::Request& req) { return mail_detail(app, req); });
    server.route("GET", "/mail/<int:email_id>/anhang/<int:attachment_index>",
                 "search.attachment_download",
                 [](http::Request& req) { return attachment_download(req); });
}

}  // namespace bh::app::routes
