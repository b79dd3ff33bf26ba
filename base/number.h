#pragma once
// A whole number as people write it on a command line: digits in `base` and nothing else, at
// most `limit`. Empty for anything else (a sign, a space, no digit, too large).

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lib {

inline std::optional<uint32_t> WholeNumber(std::string_view text, uint32_t limit = UINT32_MAX,
                                           int base = 10) {
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || stop != end || value > limit) return std::nullopt;
    return value;
}

}  // namespace lib
