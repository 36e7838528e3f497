/*
 * Drives a provider sign-in in the browser. The start route sends the user to the authorization
 * URL that sign_in::begin produces. The callback route passes the returned query to
 * sign_in::finish and renders the result page. Both refuse requests that are not top-level
 * navigations. redirect_uri ties the callback to this server's own loopback port.
 */
#include "app/routes/oauth.hpp"

#include "app/app.hpp"
#include "app/services/mailbox_session.hpp"
#include "app/services/sign_in.hpp"
#include "platform/text.hpp"

namespace bh::app::routes {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view BAD_ACCOUNT = "Das Konto für diese Anmeldung wurde nicht gefunden.";

// The sign-in pages are meant for the browser's own window: a request from a frame, an image or
// a script of another page is refused. Requests without the browser's Sec-Fetch-* headers are
// taken (older browsers send none).
bool top_level_navigation(const http::Request& req) {
    // A missing header reads as empty and is allowed.
    const auto dest = req.header("Sec-Fetch-Dest");
    const auto mode = req.header("Sec-Fetch-Mode");
    return (dest.empty() || dest == "document") && (mode.empty() || mode == "navigate");
}

http::Reply result_page(const App& app, http::Request& req, const sign_in::Finished& result) {
    json context = {{"ok", result.ok}, {"message", result.message}};
    // account_id is shown only when positive. A retry link is added only after a failure with a
    // known provider.
    if (result.account_id > 0) {
        context["account_id"] = result.account_id;
        if (!result.ok && !result.provider.empty())
            context["sign_in_url"] =
                mailbox_session::sign_in_url(result.provider, result.account_id);
    }
    // The page of a refused sign-in is no success for the browser's history either.
    return http::Reply::html(app.render(req, "main/oauth_result.html", std::move(context)),
                             result.ok ? 200 : 400);
}

http::Reply start(const App& app, http::Request& req) {
    if (!top_level_navigation(req)) return http::Reply::forbidden();
    const auto provider = req.param("provider");
    const auto id_text = std::string(text::strip(req.arg("account_id").value_or("")));
    // Only a positive whole number is taken; "", "0", "-1" or "x" give BAD_ACCOUNT without calling
    // sign_in::begin.
    const auto id = text::parse_whole_number(id_text);
    sign_in::Begun begun;
    if (!id || *id <= 0)
        begun.refusal = BAD_ACCOUNT;
    else
        begun = sign_in::begin(provider, *id, redirect_uri(app.server().port()));
    // An empty authorization URL means refusal. It is shown with account id 0 and no provider, so
    // no retry link appears.
    if (begun.authorization_url.empty())
        return result_page(app, req, {false, begun.refusal, 0, ""});
    return http::Reply::redirect(begun.authorization_url);
}

http::Reply callback(const App& app, http::Request& req) {
    if (!top_level_navigation(req)) return http::Reply::forbidden();
    // The query is parsed from the raw request target; without a "?" it is empty and
    // sign_in::finish decides on that.
    const auto mark = req.target.find('?');
    const auto query = mark == std::string::npos
                           ? http::Params{}
                           : http::parse_urlencoded(std::string_view(req.target).substr(mark + 1));
    return result_page(app, req, sign_in::finish(query));
}

}  // namespace

std::string redirect_uri(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback";
}

// Both routes capture the App by reference, so it must outlive the server's routes.
void register_oauth(App& app) {
    auto& server = app.server();
    server.route("GET", "/oauth/<provider>/start", "oauth.start",
                 [&app](http::Request& req) { return start(app, req); });
    server.route("GET", "/oauth/callback", "oauth.callback",
                 [&app](http::Request& req) { return callback(app, req); });
}

}  // namespace bh::app::routes
