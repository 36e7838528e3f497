// Reading members of JSON documents from outside (feeds, request bodies) as text.
#pragma once

#include <string>
#include <string_view>

#include "platform/charset.hpp"
#include "platform/text.hpp"

namespace bh::json_text {

// A member as text, stripped of white space at both ends: a string as it stands, a number or
// true/false as JSON writes it ("1", "0.2", "true"). A missing or null member, an object or an
// array, and any member of a value that is not an object read as empty text.
template <class Json>
std::string member(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (it->is_string()) {
        return std::string(text::strip(it->template get_ref<const std::string&>()));
    }
    if (it->is_number() || it->is_boolean()) return it->dump();
    return {};
}

}  // namespace bh::json_text
