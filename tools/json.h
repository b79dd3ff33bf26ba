#pragma once
// A small JSON writer for the command-line client: objects, arrays, numbers, booleans and
// strings, written in order into one string.

#include <cstdint>
#include <string>
#include <string_view>

namespace tools {

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when it does not start
// with one (a stray continuation byte, a cut sequence, an overlong form, a surrogate or a code
// point above U+10FFFF).
inline size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t low = 0x80;  // the smallest and largest allowed second byte
    uint32_t high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    else
        return 0;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// `text` as a JSON string, quotes included. Quotes, backslashes and control bytes are escaped;
// well-formed UTF-8 passes as it is; every other byte (the text comes from outside: a port name
// may hold any byte) is written as \u00XX, the character of that code, so the output is always
// valid JSON.
inline std::string JsonString(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        const size_t length = Utf8SequenceLength(text.substr(at));
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c != 0x7F && length != 0) {
            out.append(text.substr(at, length));
            at += length;
            continue;
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        ++at;
    }
    return out + "\"";
}

// Builds one JSON text. Keys and values are added in order; the writer puts the commas.
class JsonWriter {
  public:
    JsonWriter& BeginObject(std::string_view key = {}) { return Open(key, '{'); }
    JsonWriter& EndObject() { return Close('}'); }
    JsonWriter& BeginArray(std::string_view key = {}) { return Open(key, '['); }
    JsonWriter& EndArray() { return Close(']'); }
    JsonWriter& Number(std::string_view key, uint64_t value) {
        return Value(key, std::to_string(value));
    }
    JsonWriter& Number(std::string_view key, int64_t value) {
        return Value(key, std::to_string(value));
    }
    JsonWriter& Bool(std::string_view key, bool value) {
        return Value(key, value ? "true" : "false");
    }
    JsonWriter& String(std::string_view key, std::string_view value) {
        return Value(key, JsonString(value));
    }
    const std::string& Text() const { return text; }

  private:
    void Key(std::string_view key) {
        if (needComma) text += ',';
        if (!key.empty()) text += JsonString(key) + ':';
    }
    JsonWriter& Open(std::string_view key, char bracket) {
        Key(key);
        text += bracket;
        needComma = false;
        return *this;
    }
    JsonWriter& Close(char bracket) {
        text += bracket;
        needComma = true;
        return *this;
    }
    JsonWriter& Value(std::string_view key, const std::string& value) {
        Key(key);
        text += value;
        needComma = true;
        return *this;
    }

    std::string text;
    bool needComma = false;
};

}  // namespace tools
