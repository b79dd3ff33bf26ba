#pragma once
// Hex text for the command-line tools: bytes written as pairs of hex digits, as escaped text,
// and numbers.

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

// The bytes as text, with . for each one that is not printable ASCII: "AT.." for "AT\r\n".
inline std::string PrintableText(const unsigned char* bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    }
    return text;
}

// The bytes as text with the C escapes: \r, \n and \t for those, \\ for a backslash, \xNN for
// the other control bytes and those above 7E; "OK\\r" for "OK\r".
inline std::string EscapedText(const unsigned char* bytes, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        if (b == '\r') {
            text += "\\r";
        } else if (b == '\n') {
            text += "\\n";
        } else if (b == '\t') {
            text += "\\t";
        } else if (b == '\\') {
            text += "\\\\";
        } else if (b < 0x20 || b >= 0x7F) {
            text += "\\x";
            text += kDigits[b >> 4];
            text += kDigits[b & 0x0F];
        } else {
            text += static_cast<char>(b);
        }
    }
    return text;
}

// Appends the bytes of `text` to `bytes`, with the escapes \r, \n, \t, \\ and \xNN (two hex
// digits). Returns an error text (and leaves `bytes` unchanged) for another escape or a text that
// holds no byte; empty on success.
inline std::string ParseEscapedText(const std::string& text, std::vector<unsigned char>& bytes) {
    std::vector<unsigned char> parsed;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            parsed.push_back(static_cast<unsigned char>(text[at]));
            continue;
        }
        const char escape = at + 1 < text.size() ? text[++at] : '\0';
        if (escape == 'r') {
            parsed.push_back('\r');
        } else if (escape == 'n') {
            parsed.push_back('\n');
        } else if (escape == 't') {
            parsed.push_back('\t');
        } else if (escape == '\\') {
            parsed.push_back('\\');
        } else if (escape == 'x' && at + 2 < text.size() && HexDigit(text[at + 1]) >= 0 &&
                   HexDigit(text[at + 2]) >= 0) {
            parsed.push_back(
                static_cast<unsigned char>(HexDigit(text[at + 1]) * 16 + HexDigit(text[at + 2])));
            at += 2;
        } else if (escape == 'x') {
            return "\\x needs two hex digits";
        } else {
            return escape == '\0' ? std::string("a lone \\ at the end")
                                  : std::string("unknown escape \\") + escape;
        }
    }
    if (parsed.empty()) return "no bytes to send";
    bytes.insert(bytes.end(), parsed.begin(), parsed.end());
    return {};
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
