// libFuzzer target for the RTF reader that PST bodies stored only as RTF go through: any bytes
// must give UTF-8 text without a crash, a hang or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/rtf.hpp"
#include "platform/strings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto content = bh::rtf::read(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!bh::str::is_valid_utf8(content.text)) __builtin_trap();
    return 0;
}
