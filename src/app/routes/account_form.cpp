#include "app/routes/account_form.hpp"

#include "platform/text.hpp"

namespace bh::app::routes {

AccountForm read_account_form(const http::Request& req) {
    auto field = [&req](std::string_view name) { return req.form_value(name).value_or(""); };
    AccountForm form;
    form.display_name = std::string(text::strip(field("display_name")));
    form.email = std::string(text::strip(field("email")));
    form.imap_host = std::string(text::strip(field("imap_host")));
    form.imap_user = std::string(text::strip(field("imap_user")));
    form.imap_pass = field("imap_pass");
    if (form.imap_user.empty()) form.imap_user = form.email;

    std::string port_text(text::strip(field("imap_port")));
    std::optional<std::int64_t> port = port_text.empty() ? 993 : parse_whole_number(port_text);
    if (port) form.imap_port = *port;

    if (form.display_name.empty()) form.problems.emplace_back("Name des Kontos");
    if (form.email.empty()) form.problems.emplace_back("E-Mail-Adresse");
    if (form.imap_host.empty()) form.problems.emplace_back("Server-Adresse");
    if (!port) form.problems.emplace_back("gültiger Port");

    form.form_data = nlohmann::ordered_json::object();
    for (const auto& [name, value] : req.form) {
        if (!form.form_data.contains(name)) form.form_data[name] = value;
    }
    return form;
}

std::string problems_message(std::string_view message, const std::vector<std::string>& problems) {
    std::string list;
    for (const auto& problem : problems) list += (list.empty() ? "" : ", ") + problem;
    return fill_in(message, "{list}", list);
}

std::string fill_in(std::string_view text, std::string_view placeholder, std::string_view value) {
    std::string out(text);
    if (size_t at = out.find(placeholder); at != std::string::npos) {
        out.replace(at, placeholder.size(), value);
    }
    return out;
}

}  // namespace bh::app::routes
