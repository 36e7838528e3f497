// The client responses of the SASL mechanisms that carry an OAuth 2.0 bearer token, and the
// choice between them.
#include <algorithm>

#include "platform/imap.hpp"

namespace bh::imap {

namespace {

// True only for bytes 0x21 to 0x7E. With a signed char, bytes above 0x7F are negative and fail as
// well, so a space, a control or any 8-bit byte makes the token unsendable.
bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Refuses bytes below 0x20 and DEL, so a user or host can never hold the 0x01 byte that separates
// the fields of a response.
bool free_of_controls(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// A GS2 authorization identity (RFC 5801): "=" and "," written as =3D and =2C.
std::string saslname(std::string_view user) {
    // Example: "a=b,c" becomes "a=3Db=2Cc".
    std::string out;
    for (char c : user) {
        if (c == '=')
            out += "=3D";
        else if (c == ',')
            out += "=2C";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::optional<BearerMechanism> bearer_mechanism_of(const std::vector<std::string>& capabilities) {
    // OAUTHBEARER is checked first, so a server that offers both gets OAUTHBEARER.
    if (offers(capabilities, "AUTH=OAUTHBEARER")) return BearerMechanism::oauthbearer;
    if (offers(capabilities, "AUTH=XOAUTH2")) return BearerMechanism::xoauth2;
    return std::nullopt;
}

std::string bearer_response(BearerMechanism mechanism, std::string_view user,
                            std::string_view access_token, std::string_view host, long long port) {
    // An empty user or token is refused too. Both checks run before any part of the response is
    // built.
    if (user.empty() || !free_of_controls(user))
        throw Error(ErrorKind::argument, "the user name cannot be sent with an access token");
    if (access_token.empty() || !visible_ascii(access_token))
        throw Error(ErrorKind::argument, "the access token holds a character SASL cannot carry");
    // Both mechanisms end with this field and two 0x01 bytes. The host is checked only further on,
    // since XOAUTH2 does not carry it.
    const std::string bearer = "auth=Bearer " + std::string(access_token) + "\x01\x01";
    if (mechanism == BearerMechanism::xoauth2) return "user=" + std::string(user) + "\x01" + bearer;
    if (!free_of_controls(host))
        throw Error(ErrorKind::argument, "the host name cannot be sent with an access token");
    // A GS2 header "n,a=<user>," followed by fields separated by 0x01; the port is written in
    // decimal as given, e.g. 993.
    return "n,a=" + saslname(user) + ",\x01host=" + std::string(host) +
           "\x01port=" + std::to_string(port) + "\x01" + bearer;
}

}  // namespace bh::imap
