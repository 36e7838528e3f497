// Page templates (mustache): loaded and checked once at start, rendered with escaping by default.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace bh::templates {

// A section callable from a template: {{#format_bytes}}{{size}}{{/format_bytes}} renders the
// inner text, hands it to the function and inserts the (escaped) result.
using Filter = std::function<std::string(const std::string&)>;
using Filters = std::map<std::string, Filter>;

class Engine {
  public:
    // Loads every *.html below `dir` under its relative name ("main/index.html"); throws with
    // the template's name and the parser's message when one is invalid.
    explicit Engine(const std::filesystem::path& dir);

    // Every template is also a partial under its name: {{> main/_top.html}}.
    std::string render(std::string_view name, const nlohmann::ordered_json& context,
                       const Filters& filters = {}) const;

    bool has(std::string_view name) const { return sources_.count(std::string(name)) > 0; }

  private:
    std::map<std::string, std::string> sources_;
};

}  // namespace bh::templates
