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
// document, and images of the message itself only (inline data, and its own parts, which its
// `cid:` references were pointed at) unless remote images were allowed. The message frame
// is a srcdoc document and inherits exactly this policy; `base-uri 'none'` keeps a <base> of the
// message from pointing its relative addresses elsewhere.
constexpr std::string_view MAIL_PAGE_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src data: {parts}{remote}; font-src 'self'; connect-src 'self'; "
    "frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'self'";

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

// `parts`: the source expression of the addresses of the message's own parts.
std::string mail_page_policy(std::string_view parts, bool allow_remote_images) {
    std::string policy(MAIL_PAGE_POLICY);
    policy.replace(policy.find("{remote}"), 8, allow_remote_images ? " http: https:" : "");
    policy.replace(policy.find("{parts}"), 7, parts);
    return policy;
}

// The message's own parts as a source of the page's policy: this program's address (the
// request's host, which the server has checked to be ours) and the path of the message's parts.
std::string message_parts_source(const http::Request& req, std::int64_t email_id) {
    const std::string host = req.header("Host");
    if (host.empty()) return "'self'";
    return "http://" + host + "/mail/" + std::to_string(email_id) + "/teil/";
}

// The values of the sort choice; the first is the default.
constexpr std::string_view SORT_BEST = "beste";
constexpr std::string_view SORT_NEWEST = "neueste";

// The page of results asked for: 1 and up; anything else is the first.
std::int64_t requested_page(const http::Request& req) {
    const auto page = text::parse_whole_number(text::strip(req.arg("seite").value_or("")));
    return page && *page > 1 && *page <= search::COUNT_LIMIT ? *page : 1;
}

// The folder choice's value: the account's id, a colon, and the folder as stored
// ("3:INBOX/Rechnungen"). A value without a readable account id chooses no folder.
std::string folder_value(const search::FolderRef& folder) {
    return std::to_string(folder.account_id) + ":" + folder.folder;
}

std::optional<search::FolderRef> requested_folder(std::string_view value) {
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos || colon + 1 == value.size()) return std::nullopt;
    const auto account_id = text::parse_whole_number(value.substr(0, colon));
    if (!account_id) return std::nullopt;
    return search::FolderRef{*account_id, std::string(value.substr(colon + 1))};
}

// A folder's name in the choice is cut after this many characters; its title holds all of it.
constexpr size_t MAX_FOLDER_LABEL_CHARS = 80;

// The folder choice: the folders grouped by account or source.
json folder_choices(const std::optional<search::FolderRef>& selected) {
    json choices = json::array();
    for (const search::FolderGroup& group : search::get_search_folders()) {
        json folders = json::array();
        for (const search::FolderOption& folder : group.folders) {
            folders.push_back({{"value", folder_value(folder.ref)},
                               {"label", search::_clip(folder.label, MAX_FOLDER_LABEL_CHARS)},
                               {"title", folder.label},
                               {"email_count", folder.email_count},
                               {"selected", selected == folder.ref}});
        }
        choices.push_back({{"label", group.label}, {"folders", std::move(folders)}});
    }
    return choices;
}

// A whole number with a dot between thousands, as German text writes it.
std::string german_number(std::int64_t n) {
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ".");
    return digits;
}

// "1 Treffer", "37 Treffer", "Treffer 101–200 von 3.000", "mehr als 1.000 Treffer" ...
std::string count_text(const search::SearchPage& page, std::int64_t first) {
    const std::string total =
        page.more_than_total ? "mehr als " + german_number(page.total) : german_number(page.total);
    if (first == 1 && !page.has_more) return total + " Treffer";
    const std::int64_t last = first + static_cast<std::int64_t>(page.results.size()) - 1;
    return "Treffer " + german_number(first) + "–" + german_number(last) + " von " + total;
}

// The request's query parameters, encoded again, each followed by "&"; without `left_out`.
std::string query_string(const http::Request& req, std::string_view left_out = {}) {
    std::string query;
    for (const auto& [name, value] : req.query) {
        if (name == left_out) continue;
        query += http::url_encode(name) + "=" + http::url_encode(value) + "&";
    }
    return query;
}

// The message page leads back to the results it was opened from: its link carries their
// address, and the message page accepts only an address of the search page.
constexpr std::string_view RETURN_PARAMETER = "zurueck";
constexpr std::string_view SEARCH_PATH = "/suche";
constexpr size_t MAX_RETURN_CHARS = 8000;

// "/suche" or "/suche?…" as the results' link carries it; anything else (another path or host,
// a line break, an address too long for a link) gives the empty search page.
std::string search_return_path(std::string_view value) {
    const bool search_page = value == SEARCH_PATH ||
                             (value.starts_with(SEARCH_PATH) && value[SEARCH_PATH.size()] == '?');
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && c != 0x7f && c != '\\';
    });
    if (!search_page || !plain || value.size() > MAX_RETURN_CHARS) return std::string(SEARCH_PATH);
    return std::string(value);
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
        konto.empty() ? std::nullopt : text::parse_whole_number(konto);

    search::SearchFilters filters;
    filters.account_id = account_id;
    filters.folder = requested_folder(req.arg("ordner").value_or(""));
    filters.attachments_only = req.arg("anhaenge").value_or("") == "1";
    filters.date_from = stripped("von");
    filters.date_to = stripped("bis");

    const bool newest_first = req.arg("sortierung").value_or("") == SORT_NEWEST;
    const std::int64_t page_number = requested_page(req);
    search::PageRequest page_request;
    page_request.order =
        newest_first ? search::SortOrder::newest_first : search::SortOrder::best_first;
    page_request.offset = (page_number - 1) * search::SEARCH_LIMIT;

    json results = json::array();
    search::SearchPage page;
    if (!query.empty()) {
        page = search::search_page(query, fields, filters, page_request);
        for (const auto& result : page.results) {
            json record = search::to_json(result);
            record["snippet_html"] = search::_highlight(result.snippet, page.forms);
            record["has_attachment_names"] = !result.attachment_names.empty();
            record["has_folder"] = !result.folder.empty();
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
    context["folder_choices"] = folder_choices(filters.folder);
    context["has_folder_choices"] = !context["folder_choices"].empty();
    // What the template's sections test: mustache reads an empty text as true.
    context["result_count"] = context["results"].size();
    context["has_results"] = !context["results"].empty();
    context["count_text"] = count_text(page, page_request.offset + 1);
    context["searched_full_text"] = page.substring;
    context["newest_first"] = newest_first;
    context["page"] = page_number;
    context["has_more"] = page.has_more;
    context["next_page"] = page_number + 1;
    context["has_previous"] = page_number > 1;
    context["previous_page"] = page_number - 1;
    context["page_query"] = query_string(req, "seite");
    // Each result's link carries the address of this page of results.
    std::string this_page = query_string(req);
    if (!this_page.empty()) this_page.pop_back();
    context["return_parameter"] =
        std::string(RETURN_PARAMETER) + "=" +
        http::url_encode(std::string(SEARCH_PATH) + (this_page.empty() ? "" : "?" + this_page));
    context["filters_active"] = account_id || filters.folder || filters.attachments_only ||
                                !filters.date_from.empty() || !filters.date_to.empty();
    return context;
}

// The path's whole number; a number too large for 64 bits names no record.
std::optional<std::int64_t> path_number(const http::Request& req, std::string_view name) {
    return text::parse_whole_number(req.param(name));
}

// How the message page names where a message came from: a mailbox by its address, a file
// source by its kind (its `email` is an id of the program's own).
constexpr std::string_view ACCOUNT_TERM = "Konto";
constexpr std::string_view SOURCE_TERM = "Quelle";
constexpr std::string_view PST_SOURCE = "PST-Datei";
constexpr std::string_view MAIL_FILES_SOURCE = "E-Mail-Dateien";

void describe_source(const json& mail, json& context) {
    const std::string& type = mail["account_source_type"].get_ref<const std::string&>();
    if (type == "imap") {
        context["source_term"] = ACCOUNT_TERM;
        context["source_detail"] = mail["account_email"];
        return;
    }
    context["source_term"] = SOURCE_TERM;
    context["source_detail"] = type == "pst" ? PST_SOURCE : MAIL_FILES_SOURCE;
}

http::Reply mail_detail(const App& app, http::Request& req) {
    const bool allow_remote_images = req.arg("bilder").value_or("") == "1";
    const std::optional<std::int64_t> id = path_number(req, "email_id");
    std::optional<json> mail;
    if (id) mail = search::get_email_detail(*id, allow_remote_images);
    if (!mail) return http::Reply::not_found();
    const std::string& body_html_safe = (*mail)["body_html_safe"].get_ref<const std::string&>();
    const json& attachments = (*mail)["attachments"];
    const auto embedded_count = std::count_if(attachments.begin(), attachments.end(),
                                              [](const json& a) { return a["embedded"] == true; });
    const std::string back = search_return_path(req.arg(RETURN_PARAMETER).value_or(""));
    // What the template's sections test: mustache reads an empty text and 0 as true.
    json context = {
        {"has_html", !body_html_safe.empty()},
        {"has_attachment_list", static_cast<size_t>(embedded_count) < attachments.size()},
        {"has_embedded", embedded_count > 0},
        {"embedded_count", embedded_count},
        {"back_url", back},
        {"return_parameter", std::string(RETURN_PARAMETER) + "=" + http::url_encode(back)}};
    describe_source(*mail, context);
    (*mail)["frame_document"] = std::string(MAIL_FRAME_HEAD) + body_html_safe;
    context["mail"] = std::move(*mail);
    http::Reply reply = app.page(req, "main/mail_detail.html", std::move(context));
    reply.header("Content-Security-Policy",
                 mail_page_policy(message_parts_source(req, *id), allow_remote_images));
    return reply;
}

// The bytes of an attachment or another part of a message: never sniffed, and when shown in the
// browser, sandboxed.
http::Reply message_file(std::optional<search::AttachmentDownload> download, bool inline_view) {
    if (!download) return http::Reply::not_found();
    http::Reply reply = http::Reply::file(std::move(download->data), download->content_type,
                                          download->filename, inline_view);
    reply.header("X-Content-Type-Options", "nosniff");
    if (inline_view) reply.header("Content-Security-Policy", std::string(INLINE_ATTACHMENT_POLICY));
    return reply;
}

http::Reply attachment_download(http::Request& req) {
    const std::optional<std::int64_t> id = path_number(req, "email_id");
    const std::optional<std::int64_t> index = path_number(req, "attachment_index");
    std::optional<search::AttachmentDownload> download;
    if (id && index) download = search::get_attachment_download(*id, *index);
    return message_file(std::move(download), req.arg("inline").value_or("") == "1");
}

// A part that the message's HTML shows in place (a picture it names by Content-ID).
http::Reply message_part(http::Request& req) {
    const std::optional<std::int64_t> id = path_number(req, "email_id");
    const std::optional<std::int64_t> index = path_number(req, "part_index");
    std::optional<search::AttachmentDownload> part;
    if (id && index) part = search::get_message_part(*id, *index);
    return message_file(std::move(part), /*inline_view=*/true);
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
    server.route("GET", "/mail/<int:email_id>/teil/<int:part_index>", "search.message_part",
                 [](http::Request& req) { return message_part(req); });
}

}  // namespace bh::app::routes
