/*
 * Runs the OAuth 2.0 authorisation code flow with PKCE against a client's endpoints.
 * begin_authorization draws a random state and code verifier and builds the URL the browser is
 * sent to. The caller keeps both values, hands the redirect's query and the state to
 * read_callback, and passes the code it returns, together with the verifier, to exchange_code.
 * exchange_code and refresh post a form to the token endpoint through request_tokens.
 * read_token_reply turns the status and JSON body into Tokens or a Failure whose kind tells
 * network, server, refused and invalid_grant apart.
 */
#include "platform/oauth2.hpp"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "platform/codec.hpp"
#include "platform/digest.hpp"

namespace bh::oauth2 {

namespace {

using json = nlohmann::json;

// Base64url without padding, as PKCE wants it.
std::string base64url_unpadded(std::string_view bytes) {
    std::string text = codec::base64url_encode(bytes);
    // Removes the '=' padding: 32 bytes encode to 44 characters ending in one '=', which leaves
    // 43.
    text.erase(text.find_last_not_of('=') + 1);
    return text;
}

// 32 random bytes give the 43 characters RFC 7636 recommends for a verifier.
std::string random_token() {
    return base64url_unpadded(digest::random_bytes(32));
}

// Scopes are sent separated by spaces: {"read", "write"} gives "read write".
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

// Null when the member is missing or is not a string; the pointer stays valid while the JSON value
// lives.
const std::string* text_member(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// expires_in as a number, or as the digits some servers send in a string.
std::optional<long long> seconds_member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        // At most nine digits, so std::stoll neither overflows nor throws; "3600" gives 3600,
        // while "-1" or "1e3" give nullopt.
        if (!text.empty() && text.size() < 10 &&
            text.find_first_not_of("0123456789") == std::string::npos)
            return std::stoll(text);
    }
    return std::nullopt;
}

Failure failure(Failure::Kind kind, std::string error, std::string detail = "") {
    return Failure{kind, std::move(error), std::move(detail)};
}

TokenResult tokens_of(const json& reply, std::chrono::system_clock::time_point now) {
    const auto* access = text_member(reply, "access_token");
    const auto* type = text_member(reply, "token_type");
    // A missing token_type is accepted; one that is present must be "bearer" in any case, so
    // "Bearer" passes.
    if (!access || access->empty() || (type && strcasecmp(type->c_str(), "bearer") != 0))
        return failure(Failure::Kind::server, "the reply holds no bearer token");
    Tokens tokens;
    tokens.access_token = *access;
    if (const auto* refresh = text_member(reply, "refresh_token")) tokens.refresh_token = *refresh;
    if (const auto* scope = text_member(reply, "scope")) tokens.scope = *scope;
    // A zero, negative or unreadable expires_in leaves expires_at unset; 3600 sets it one hour
    // after `now`.
    if (auto seconds = seconds_member(reply, "expires_in"); seconds && *seconds > 0)
        tokens.expires_at = now + std::chrono::seconds(*seconds);
    return tokens;
}

// An error reply (RFC 6749 section 5.2). Errors that say the server is in trouble count as
// server failures: trying again later may help, a new sign-in would not.
Failure error_of(long status, const json& reply) {
    const auto* error = reply.is_object() ? text_member(reply, "error") : nullptr;
    // A body without an error member, including one that is not JSON, and any 5xx status count as
    // server trouble; the message is then the error code or the status, such as "HTTP 503".
    if (!error || status >= 500 || *error == "server_error" || *error == "temporarily_unavailable")
        return failure(Failure::Kind::server, error ? *error : "HTTP " + std::to_string(status));
    const auto* description = text_member(reply, "error_description");
    return failure(
        *error == "invalid_grant" ? Failure::Kind::invalid_grant : Failure::Kind::refused, *error,
        description ? *description : "");
}

TokenResult request_tokens(const Client& client, https::Form form,
                           std::chrono::milliseconds timeout) {
    // The client credentials go in the request body; a client without a secret sends only its id.
    form.emplace_back("client_id", client.client_id);
    if (!client.client_secret.empty()) form.emplace_back("client_secret", client.client_secret);
    try {
        https::Options options;
        options.timeout = timeout;
        auto reply = https::post_form(client.token_url, form, options);
        return read_token_reply(reply.status, reply.body, std::chrono::system_clock::now());
    } catch (const curl::Error& e) {
        return failure(Failure::Kind::network, "no reply from the token endpoint", e.what());
    }
}

}  // namespace

std::string code_challenge(std::string_view code_verifier) {
    // S256 method: the SHA-256 digest of the verifier in unpadded base64url, 43 characters.
    return base64url_unpadded(digest::sha256(code_verifier));
}

Authorization begin_authorization(const Client& client, std::string_view redirect_uri,
                                  std::string_view login_hint) {
    Authorization request;
    // State and verifier are drawn separately: the state ties the callback to this request, and
    // the verifier ties the code exchange to it.
    request.state = random_token();
    request.code_verifier = random_token();
    https::Form query = {{"response_type", "code"},
                         {"client_id", client.client_id},
                         {"redirect_uri", std::string(redirect_uri)},
                         {"scope", joined(client.scopes)},
                         {"state", request.state},
                         {"code_challenge", code_challenge(request.code_verifier)},
                         {"code_challenge_method", "S256"}};
    if (!login_hint.empty()) query.emplace_back("login_hint", std::string(login_hint));
    // Extra parameters come after the standard ones.
    query.insert(query.end(), client.authorize_extras.begin(), client.authorize_extras.end());
    const char joiner = client.authorize_url.find('?') == std::string::npos ? '?' : '&';
    request.url = client.authorize_url + joiner + https::form_encoded(query);
    return request;
}

Callback read_callback(const https::Form& query, std::string_view expected_state) {
    auto value_of = [&](std::string_view name) -> const std::string* {
        for (const auto& [key, value] : query)
            if (key == name) return &value;
        return nullptr;
    };
    const auto* state = value_of("state");
    // The state is checked first, in constant time. An empty expected_state makes every callback
    // forged, so a redirect is never accepted unless a request was started.
    if (expected_state.empty() || !state || !digest::equal_constant_time(*state, expected_state))
        return {Callback::Kind::forged, ""};
    // The first value of each name counts. An error parameter wins over a code, and a query with
    // neither, or with an empty code, is refused as invalid_request.
    if (const auto* error = value_of("error")) return {Callback::Kind::refused, *error};
    if (const auto* code = value_of("code"); code && !code->empty())
        return {Callback::Kind::code, *code};
    return {Callback::Kind::refused, "invalid_request"};
}

TokenResult exchange_code(const Client& client, std::string_view code,
                          std::string_view code_verifier, std::string_view redirect_uri,
                          std::chrono::milliseconds timeout) {
    // The redirect_uri is expected to be the one given to begin_authorization, and the verifier
    // the one whose challenge was sent then.
    return request_tokens(client,
                          {{"grant_type", "authorization_code"},
                           {"code", std::string(code)},
                           {"redirect_uri", std::string(redirect_uri)},
                           {"code_verifier", std::string(code_verifier)}},
                          timeout);
}

TokenResult refresh(const Client& client, std::string_view refresh_token,
                    std::chrono::milliseconds timeout) {
    // The scopes are sent again, joined the same way as in the authorisation request.
    return request_tokens(client,
                          {{"grant_type", "refresh_token"},
                           {"refresh_token", std::string(refresh_token)},
                           {"scope", joined(client.scopes)}},
                          timeout);
}

TokenResult read_token_reply(long status, std::string_view body,
                             std::chrono::system_clock::time_point now) {
    // Parsing never throws: text that is not JSON gives a discarded value, which is not an object.
    const json reply = json::parse(body, nullptr, /*allow_exceptions=*/false);
    // Any 2xx reply must be a JSON object that holds the tokens; every other status, 3xx included,
    // is read as an error reply.
    if (status >= 200 && status < 300) {
        if (!reply.is_object()) return failure(Failure::Kind::server, "the reply is not JSON");
        return tokens_of(reply, now);
    }
    return error_of(status, reply);
}

}  // namespace bh::oauth2
