/*
 * Loads every .html file below a directory into a map from relative name to source, and rejects
 * any that the mustache parser finds invalid. Rendering converts the JSON context into mustache
 * data and registers every loaded source as a partial under its name. It also registers every
 * filter as a section lambda whose result is escaped. It then parses the named source afresh and
 * renders it. Parse or render errors raise runtime_error with the template's name; an unknown name
 * raises invalid_argument.
 */
#include "platform/templates.hpp"

#include <kainjow/mustache.hpp>
#include <stdexcept>

#include "platform/fs.hpp"

namespace bh::templates {

namespace mustache = kainjow::mustache;

namespace {

// Objects and arrays keep their structure, strings pass as they are and booleans become mustache
// truth values. Numbers become their JSON text, so 3.5 renders as "3.5". Null and any other type
// become false, so a section over them is skipped.
mustache::data to_data(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            mustache::data out{mustache::data::type::object};
            for (const auto& [key, member] : value.items()) out.set(key, to_data(member));
            return out;
        }
        case nlohmann::json::value_t::array: {
            mustache::data out{mustache::data::type::list};
            for (const auto& item : value) out.push_back(to_data(item));
            return out;
        }
        case nlohmann::json::value_t::string:
            return mustache::data(value.get<std::string>());
        case nlohmann::json::value_t::boolean:
            return mustache::data(value.get<bool>() ? mustache::data::type::bool_true
                                                    : mustache::data::type::bool_false);
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return mustache::data(value.dump());
        default:
            return mustache::data(false);
    }
}

}  // namespace

Engine::Engine(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
        // The key for render and the partial name, with forward slashes: dir/main/index.html gives
        // "main/index.html".
        std::string name = std::filesystem::relative(entry.path(), dir).generic_string();
        std::string source = fs::read_file(entry.path());
        // Parsed here only to check it; only the source text is kept, and render parses it again.
        mustache::mustache parsed(source);
        if (!parsed.is_valid()) {
            throw std::runtime_error("Vorlage " + name +
                                     " ist fehlerhaft: " + parsed.error_message());
        }
        sources_.emplace(std::move(name), std::move(source));
    }
}

std::string Engine::render(std::string_view name, const nlohmann::ordered_json& context,
                           const Filters& filters) const {
    auto it = sources_.find(std::string(name));
    if (it == sources_.end()) throw std::invalid_argument("unknown template " + std::string(name));

    mustache::data data = to_data(context);
    // Each partial captures a pointer into sources_, which stays valid while the Engine lives, and
    // returns a copy of that text when a template includes it.
    for (const auto& [partial_name, source] : sources_) {
        const std::string* text = &source;
        data.set(partial_name, mustache::partial([text] { return *text; }));
    }
    for (const auto& named_filter : filters) {
        data.set(named_filter.first,
                 mustache::lambda2([filter = named_filter.second](
                                       const std::string& inner, const mustache::renderer& render) {
                     // The filter receives the inner text already rendered, so {{size}} is
                     // expanded first; its return value is HTML-escaped before insertion.
                     return mustache::html_escape(filter(render(inner)));
                 }));
    }
    // Parsed per render: a parsed template keeps per-render state, and requests run in parallel.
    mustache::mustache tmpl(it->second);
    std::string out = tmpl.render(data);
    // Render errors are reported through error_message, not through the returned text.
    if (!tmpl.error_message().empty()) {
        throw std::runtime_error("Vorlage " + it->first + ": " + tmpl.error_message());
    }
    return out;
}

}  // namespace bh::templates
