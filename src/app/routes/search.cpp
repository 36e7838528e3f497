#include "app/routes/search.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/routes/account_form.hpp"
#include "app/services/browse.hpp"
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

// The message page leads back to the results it was opened from: its link carries their
// address, and the message page accepts only an address of the search page.
constexpr std::string_view RETURN_PARAMETER = "zurueck";
constexpr std::string_view SEARCH_PATH = "/suche";
constexpr size_t MAX_RETURN_CHARS = 8000;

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
// The folder tree indents sub-folders this deep at most.
constexpr std::int64_t MAX_TREE_DEPTH = 5;

// The list of one account or of one folder.
std::string account_list_url(std::int64_t account_id) {
    return std::string(SEARCH_PATH) + "?konto=" + std::to_string(account_id);
}
std::string folder_list_url(const search::FolderRef& folder) {
    return std::string(SEARCH_PATH) + "?ordner=" + http::url_encode(folder_value(folder));
}

// The folders grouped by account or source: the search's folder choice and the folder tree. A
// folder's `name` is the last part of its path ("Rechnungen" of "INBOX/Rechnungen"), indented by
// `depth` in the tree.
json folder_choices(const search::SearchFilters& filters,
                    const std::vector<search::AccountOption>& accounts) {
    json choices = json::array();
    for (const search::FolderGroup& group : search::get_search_folders()) {
        json folders = json::array();
        for (const search::FolderOption& folder : group.folders) {
            const size_t slash = folder.label.rfind('/');
            const bool nested = slash != std::string::npos && slash + 1 < folder.label.size();
            const auto depth = std::min<std::int64_t>(
                MAX_TREE_DEPTH, std::count(folder.label.begin(), folder.label.end(), '/'));
            folders.push_back(
                {{"value", folder_value(folder.ref)},
                 {"label", search::_clip(folder.label, MAX_FOLDER_LABEL_CHARS)},
                 {"title", folder.label},
                 {"name", nested ? std::string(text::strip(
                                       std::string_view(folder.label).substr(slash + 1)))
                                 : folder.label},
                 {"depth", nested ? depth : 0},
                 {"url", folder_list_url(folder.ref)},
                 {"email_count", folder.email_count},
                 {"selected", filters.folder == folder.ref}});
        }
        const auto account =
            std::find_if(accounts.begin(), accounts.end(),
                         [&](const search::AccountOption& a) { return a.id == group.account_id; });
        choices.push_back({{"label", group.label},
                           {"url", account_list_url(group.account_id)},
                           {"email_count", account == accounts.end() ? 0 : account->email_count},
                           {"selected", !filters.folder && filters.account_id == group.account_id},
                           {"folders", std::move(folders)}});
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

// The request's query parameters, encoded again, each followed by "&"; without those named in
// `left_out`.
std::string query_string(const http::Request& req,
                         std::initializer_list<std::string_view> left_out = {}) {
    std::string query;
    for (const auto& [name, value] : req.query) {
        if (std::find(left_out.begin(), left_out.end(), name) != left_out.end()) continue;
        query += http::url_encode(name) + "=" + http::url_encode(value) + "&";
    }
    return query;
}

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

// What a page of the search page shows: the matches of a query, or without one the list of a
// folder, an account or the whole archive.
struct ListRequest {
    std::string query;
    std::vector<std::string> fields;
    search::SearchFilters filters;
    // With a query: the order and page of its matches.
    bool newest_first = false;
    std::int64_t page_number = 1;
    // Without: the list's order and where its page begins.
    browse::ListOrder order = browse::ListOrder::newest;
    std::optional<browse::ListCursor> cursor;
};

// The list orders by their value in the sort choice; the first is the default.
struct ListOrderChoice {
    std::string_view value;
    std::string_view label;
    browse::ListOrder order;
};
constexpr std::array<ListOrderChoice, 5> LIST_ORDERS = {{
    {"neueste", "Neueste zuerst", browse::ListOrder::newest},
    {"aelteste", "Älteste zuerst", browse::ListOrder::oldest},
    {"absender", "Absender (A–Z)", browse::ListOrder::sender},
    {"betreff", "Betreff (A–Z)", browse::ListOrder::subject},
    {"groesse", "Größte zuerst", browse::ListOrder::largest},
}};

// The list's page begins after ("nach") or before ("vor") the message with that id.
constexpr std::string_view AFTER_PARAMETER = "nach";
constexpr std::string_view BEFORE_PARAMETER = "vor";

std::optional<browse::ListCursor> requested_cursor(const http::Request& req) {
    for (const bool before : {false, true}) {
        const auto id = text::parse_whole_number(
            text::strip(req.arg(before ? BEFORE_PARAMETER : AFTER_PARAMETER).value_or("")));
        if (id && *id > 0) return browse::ListCursor{*id, before};
    }
    return std::nullopt;
}

ListRequest read_list_request(const http::Request& req) {
    auto stripped = [&req](std::string_view name) {
        return std::string(text::strip(req.arg(name).value_or("")));
    };
    ListRequest list;
    list.query = stripped("q");
    if (text::length(list.query) > MAX_QUERY_CHARS) {
        list.query = std::string(text::strip(text::slice(list.query, 0, MAX_QUERY_CHARS)));
    }
    list.fields = req.args("feld");
    const std::string konto = stripped("konto");
    list.filters.account_id = konto.empty() ? std::nullopt : text::parse_whole_number(konto);
    list.filters.folder = requested_folder(req.arg("ordner").value_or(""));
    list.filters.attachments_only = req.arg("anhaenge").value_or("") == "1";
    list.filters.date_from = stripped("von");
    list.filters.date_to = stripped("bis");

    const std::string sort = req.arg("sortierung").value_or("");
    list.newest_first = sort == SORT_NEWEST;
    list.page_number = requested_page(req);
    for (const ListOrderChoice& choice : LIST_ORDERS) {
        if (choice.value == sort) list.order = choice.order;
    }
    list.cursor = requested_cursor(req);
    return list;
}

// The address of the search page with the request's parameters, without those in `left_out`,
// and with `added` ("seite=2"); "/suche" when none are left.
std::string search_url(const http::Request& req, std::initializer_list<std::string_view> left_out,
                       std::string_view added = {}) {
    std::string query = query_string(req, left_out);
    if (!added.empty()) query += std::string(added) + "&";
    if (!query.empty()) query.pop_back();
    return std::string(SEARCH_PATH) + (query.empty() ? "" : "?" + query);
}

// One page of a list as the message page walks it: the messages in their order and the
// addresses of the pages before and after it.
struct ShownPage {
    std::vector<std::int64_t> ids;
    std::optional<std::string> previous_url;
    std::optional<std::string> next_url;
};

search::SearchPage search_results(const ListRequest& list) {
    search::PageRequest page_request;
    page_request.order =
        list.newest_first ? search::SortOrder::newest_first : search::SortOrder::best_first;
    page_request.offset = (list.page_number - 1) * search::SEARCH_LIMIT;
    return search::search_page(list.query, list.fields, list.filters, page_request);
}

ShownPage shown_search_page(const http::Request& req, const ListRequest& list,
                            const search::SearchPage& page) {
    ShownPage shown;
    for (const auto& result : page.results) shown.ids.push_back(result.id);
    if (list.page_number > 1) {
        shown.previous_url =
            search_url(req, {"seite"}, "seite=" + std::to_string(list.page_number - 1));
    }
    if (page.has_more) {
        shown.next_url =
            search_url(req, {"seite"}, "seite=" + std::to_string(list.page_number + 1));
    }
    return shown;
}

ShownPage shown_list_page(const http::Request& req, const browse::ListPage& page) {
    ShownPage shown;
    for (const auto& entry : page.entries) shown.ids.push_back(entry.id);
    const std::initializer_list<std::string_view> cursors = {AFTER_PARAMETER, BEFORE_PARAMETER};
    if (page.has_previous && !page.entries.empty()) {
        shown.previous_url = search_url(
            req, cursors,
            std::string(BEFORE_PARAMETER) + "=" + std::to_string(page.entries.front().id));
    }
    if (page.has_next && !page.entries.empty()) {
        shown.next_url =
            search_url(req, cursors,
                       std::string(AFTER_PARAMETER) + "=" + std::to_string(page.entries.back().id));
    }
    return shown;
}

// The page of the list that `req` asks for, as the message page walks it.
ShownPage shown_page(const http::Request& req) {
    const ListRequest list = read_list_request(req);
    if (!list.query.empty()) return shown_search_page(req, list, search_results(list));
    return shown_list_page(req, browse::list_page(list.filters, list.order, list.cursor));
}

void add_search_results(const http::Request& req, const ListRequest& list, json& context) {
    const search::SearchPage page = search_results(list);
    json results = json::array();
    for (const auto& result : page.results) {
        json record = search::to_json(result);
        record["snippet_html"] = search::_highlight(result.snippet, page.forms);
        record["has_attachment_names"] = !result.attachment_names.empty();
        record["has_folder"] = !result.folder.empty();
        results.push_back(std::move(record));
    }
    // What the template's sections test: mustache reads an empty text as true.
    context["result_count"] = results.size();
    context["has_results"] = !results.empty();
    context["results"] = std::move(results);
    context["count_text"] = count_text(page, (list.page_number - 1) * search::SEARCH_LIMIT + 1);
    context["searched_full_text"] = page.substring;
    context["page"] = list.page_number;
    const ShownPage shown = shown_search_page(req, list, page);
    context["has_more"] = page.has_more;
    context["has_previous"] = list.page_number > 1;
    context["previous_url"] = shown.previous_url.value_or("");
    context["next_url"] = shown.next_url.value_or("");
}

// The heading of a list: the folder's or account's name, or the whole archive.
std::string list_title(const search::SearchFilters& filters, const json& folder_choices) {
    for (const json& group : folder_choices) {
        if (group["selected"] == true) return group["label"].get<std::string>();
        for (const json& folder : group["folders"]) {
            if (folder["selected"] == true) return folder["title"].get<std::string>();
        }
    }
    return filters.account_id || filters.folder ? "E-Mails" : "Neueste E-Mails";
}

void add_list(const http::Request& req, const ListRequest& list, json& context) {
    const browse::ListPage page = browse::list_page(list.filters, list.order, list.cursor);
    json entries = json::array();
    for (const auto& entry : page.entries) {
        json record = browse::to_json(entry);
        record["has_folder"] = !entry.folder.empty();
        entries.push_back(std::move(record));
    }
    json sort_choices = json::array();
    for (const ListOrderChoice& choice : LIST_ORDERS) {
        // The default order goes out empty: the choice belongs to the search form, and a search
        // typed on a list page must keep the search's own default (best hits first).
        const bool is_default = choice.order == LIST_ORDERS.front().order;
        sort_choices.push_back({{"value", is_default ? std::string_view() : choice.value},
                                {"label", choice.label},
                                {"selected", choice.order == list.order}});
    }
    const ShownPage shown = shown_list_page(req, page);
    context["has_list"] = true;
    context["has_list_entries"] = !entries.empty();
    context["list"] = std::move(entries);
    context["list_title"] = list_title(list.filters, context["folder_choices"]);
    context["list_sort_choices"] = std::move(sort_choices);
    context["has_previous"] = shown.previous_url.has_value();
    context["has_more"] = shown.next_url.has_value();
    context["previous_url"] = shown.previous_url.value_or("");
    context["next_url"] = shown.next_url.value_or("");
    context["all_mail_selected"] = !list.filters.account_id && !list.filters.folder;
}

json search_page_context(const http::Request& req) {
    const ListRequest list = read_list_request(req);
    const search::SearchFilters& filters = list.filters;

    json field_options = json::object();
    for (const auto& [name, label] : search::FIELD_LABELS) field_options[name] = label;
    json selected_fields = json::array();
    for (const auto& name : list.fields) selected_fields.push_back(name);
    if (list.fields.empty()) {
        for (const auto& name : search::DEFAULT_FIELDS) selected_fields.push_back(name);
    }
    // The form's checkboxes: the fields in their fixed order, ticked as selected.
    json field_choices = json::array();
    for (const auto& [name, label] : search::FIELD_LABELS) {
        const bool checked = std::find(selected_fields.begin(), selected_fields.end(),
                                       std::string(name)) != selected_fields.end();
        field_choices.push_back({{"name", name}, {"label", label}, {"checked", checked}});
    }
    const std::vector<search::AccountOption> accounts = search::get_search_accounts();
    json account_options = json::array();
    for (const auto& account : accounts) {
        json option = search::to_json(account);
        option["selected"] = filters.account_id && *filters.account_id == account.id;
        account_options.push_back(std::move(option));
    }

    json context = json::object();
    context["query"] = list.query;
    context["results"] = json::array();
    context["has_query"] = !list.query.empty();
    context["field_options"] = std::move(field_options);
    context["selected_fields"] = std::move(selected_fields);
    context["account_options"] = std::move(account_options);
    if (filters.account_id) context["selected_account_id"] = *filters.account_id;
    context["attachments_only"] = filters.attachments_only;
    context["date_from"] = filters.date_from;
    context["date_to"] = filters.date_to;
    context["field_choices"] = std::move(field_choices);
    context["folder_choices"] = folder_choices(filters, accounts);
    context["has_folder_choices"] = !context["folder_choices"].empty();
    context["newest_first"] = list.newest_first;
    context["has_list"] = false;
    if (list.query.empty()) {
        add_list(req, list, context);
    } else {
        add_search_results(req, list, context);
    }
    // Each message's link carries the address of this page.
    context["return_parameter"] =
        std::string(RETURN_PARAMETER) + "=" + http::url_encode(search_url(req, {}));
    context["filters_active"] = filters.account_id || filters.folder || filters.attachments_only ||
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

// The list a message page was opened from, as a request of the search page.
http::Request list_request(std::string_view url) {
    http::Request req;
    req.method = "GET";
    req.target = std::string(url);
    const size_t question = url.find('?');
    req.path = std::string(url.substr(0, question));
    if (question != std::string_view::npos) {
        req.query = http::parse_urlencoded(url.substr(question + 1));
    }
    return req;
}

// The messages before and after one message in the list it was opened from, each with the
// address of the list's page that holds it (the neighbour across a page boundary lies on the
// page before or after).
struct Neighbour {
    std::int64_t id = 0;
    std::string back;
};
struct Neighbours {
    std::optional<Neighbour> previous;
    std::optional<Neighbour> next;
};

Neighbours neighbours(const std::string& back, std::int64_t email_id) {
    const ShownPage page = shown_page(list_request(back));
    const auto at = std::find(page.ids.begin(), page.ids.end(), email_id);
    Neighbours found;
    if (at == page.ids.end()) return found;
    if (at != page.ids.begin()) {
        found.previous = Neighbour{*(at - 1), back};
    } else if (page.previous_url) {
        const ShownPage before = shown_page(list_request(*page.previous_url));
        if (!before.ids.empty()) found.previous = Neighbour{before.ids.back(), *page.previous_url};
    }
    if (at + 1 != page.ids.end()) {
        found.next = Neighbour{*(at + 1), back};
    } else if (page.next_url) {
        const ShownPage after = shown_page(list_request(*page.next_url));
        if (!after.ids.empty()) found.next = Neighbour{after.ids.front(), *page.next_url};
    }
    return found;
}

// How the links to the neighbours are named: in a list of the newest first the message before
// is newer; in other orders the neighbours are just the previous and the next one.
std::pair<std::string_view, std::string_view> neighbour_labels(const std::string& back) {
    const ListRequest list = read_list_request(list_request(back));
    const bool newest_first =
        list.query.empty() ? list.order == browse::ListOrder::newest : list.newest_first;
    if (newest_first) return {"Neuere", "Ältere"};
    if (list.query.empty() && list.order == browse::ListOrder::oldest) return {"Ältere", "Neuere"};
    return {"Vorherige", "Nächste"};
}

json neighbour_link(const std::optional<Neighbour>& neighbour, std::string_view label) {
    if (!neighbour) return false;
    return {{"url", "/mail/" + std::to_string(neighbour->id) + "?" + std::string(RETURN_PARAMETER) +
                        "=" + http::url_encode(neighbour->back)},
            {"label", label}};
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
    const Neighbours around = neighbours(back, *id);
    const auto [previous_label, next_label] = neighbour_labels(back);
    context["previous_mail"] = neighbour_link(around.previous, previous_label);
    context["next_mail"] = neighbour_link(around.next, next_label);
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

// The message as archived, to be saved as an .eml file.
http::Reply message_file_download(http::Request& req) {
    const std::optional<std::int64_t> id = path_number(req, "email_id");
    return message_file(id ? search::get_message_file(*id) : std::nullopt, /*inline_view=*/false);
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
    server.route("GET", "/mail/<int:email_id>/eml", "search.message_file",
                 [](http::Request& req) { return message_file_download(req); });
    server.route("GET", "/mail/<int:email_id>/teil/<int:part_index>", "search.message_part",
                 [](http::Request& req) { return message_part(req); });
}

}  // namespace bh::app::routes
