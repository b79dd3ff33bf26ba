#pragma once
// Hex text for the command-line tools: bytes written as pairs of hex digits, and numbers.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tools {

inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the bytes of `text` to `bytes`: pairs of hex digits, optionally after "0x", with
// spaces or colons allowed between the pairs ("030D41", "0x030d41", "03 0D 41", "03:0d:41").
// False (and `bytes` unchanged) when the text is anything else or holds no byte.
inline bool ParseHexBytes(const std::string& text, std::vector<unsigned char>& bytes) {
    size_t at = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) at = 2;
    std::vector<unsigned char> parsed;
    while (at < text.size()) {
        if (text[at] == ' ' || text[at] == ':') {
            ++at;
            continue;
        }
        if (at + 1 >= text.size()) return false;
        const int high = HexDigit(text[at]);
        const int low = HexDigit(text[at + 1]);
        if (high < 0 || low < 0) return false;
        parsed.push_back(static_cast<unsigned char>(high * 16 + low));
        at += 2;
    }
    if (parsed.empty()) return false;
    bytes.insert(bytes.end(), parsed.begin(), parsed.end());
    return true;
}

// "03 0D 41": the bytes as uppercase hex pairs separated by spaces.
inline std::string HexText(const unsigned char* bytes, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// An unsigned number in decimal or, after "0x", in hex, from 0 to `max`.
inline std::optional<uint64_t> ParseUnsigned(const std::string& text, uint64_t max) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* begin = text.c_str() + (hex ? 2 : 0);
    if (HexDigit(*begin) < 0 || (!hex && (*begin < '0' || *begin > '9'))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || value > max) return std::nullopt;
    return value;
}

// A number of seconds: a finite decimal number from 0 to `max`.
inline std::optional<double> ParseSeconds(const std::string& text, double max) {
    if (text.empty() || text[0] == ' ') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The negated comparison also refuses NaN.
    if (errno != 0 || *end != '\0' || !(value >= 0.0 && value <= max)) return std::nullopt;
    return value;
}

}  // namespace tools
