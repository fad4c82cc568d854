#include "ctl/PlainText.h"

#include "core/HiddenCharacter.h"

#include <algorithm>

namespace talvex::ctl::plain {

namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The sequence that starts at `at`: its character and length, or length 0
// when Qt's decoder takes the lead byte for an error.
struct Decoded {
    char32_t c = 0;
    std::size_t length = 0;
};

Decoded decodeAt(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b = byte(at);
    if (b < 0x80)
        return {b, 1};
    std::size_t needed;
    char32_t least, c;
    if (b <= 0xC1)
        return {};
    if (b < 0xE0) {
        needed = 2, least = 0x80, c = b & 0x1F;
    } else if (b < 0xF0) {
        needed = 3, least = 0x800, c = b & 0x0F;
    } else if (b < 0xF5) {
        needed = 4, least = 0x10000, c = b & 0x07;
    } else {
        return {};
    }
    if (s.size() - at < needed)
        return {};  // cut short, or broken before its end: an error either way
    for (std::size_t k = 1; k < needed; ++k) {
        if (!continuation(byte(at + k)))
            return {};
        c = (c << 6) | (byte(at + k) & 0x3F);
    }
    if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        return {};
    return {c, needed};
}

}  // namespace

std::string fromUnit(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    // Qt drops a byte order mark at the start, and only there.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        i = 3;
    while (i < bytes.size()) {
        const Decoded d = decodeAt(bytes, i);
        if (d.length == 0) {
            out += Replacement;
            ++i;
        } else {
            out.append(bytes.substr(i, d.length));
            i += d.length;
        }
    }
    return out;
}

std::vector<char32_t> characters(std::string_view utf8) {
    std::vector<char32_t> out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const Decoded d = decodeAt(utf8, i);
        out.push_back(d.length ? d.c : char32_t(0xFFFD));
        i += d.length ? d.length : 1;
    }
    return out;
}

bool isWideCharacter(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

int displayWidth(std::string_view utf8) {
    int width = 0;
    for (char32_t c : characters(utf8))
        width += isWideCharacter(c) ? 2 : 1;
    return width;
}

std::string shownText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char32_t c : characters(utf8))
        append(out, isHiddenCharacter(c) ? char32_t(0xFFFD) : c);
    return out;
}

std::string jsonString(std::string_view utf8) {
    static constexpr char Hex[] = "0123456789abcdef";
    const auto escape = [&](std::string& out, unsigned unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += Hex[(unit >> shift) & 0xF];
    };
    std::string out = "\"";
    out.reserve(utf8.size() + 2);
    for (char32_t c : characters(utf8)) {
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (!isHiddenCharacter(c)) {
            append(out, c);
        } else if (c < 0x10000) {
            escape(out, unsigned(c));
        } else {  // one escape per UTF-16 unit
            escape(out, 0xD800 + ((c - 0x10000) >> 10));
            escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    out += '"';
    return out;
}

std::string csvField(std::string_view text) {
    if (text.find_first_of(",\"\n\r") == std::string_view::npos)
        return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string csvText(std::string_view text) {
    // The formula check comes first: a text that begins with TAB or CR
    // keeps its apostrophe when they become U+FFFD.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        return csvField(shownText("'" + std::string(text)));
    return csvField(shownText(text));
}

std::string table(const std::vector<std::vector<std::string>>& rows, bool alignValuesRight) {
    std::vector<std::vector<std::string>> shown;
    std::vector<int> widths;
    shown.reserve(rows.size());
    for (const auto& row : rows) {
        auto& cells = shown.emplace_back();
        for (std::size_t c = 0; c < row.size(); ++c) {
            cells.push_back(shownText(row[c]));
            if (c >= widths.size())
                widths.push_back(0);
            widths[c] = std::max(widths[c], displayWidth(cells.back()));
        }
    }
    std::string out;
    for (const auto& row : shown) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (c > 0)
                line += "  ";
            const std::string fill(std::size_t(std::max(0, widths[c] - displayWidth(row[c]))), ' ');
            if (alignValuesRight && c > 0)
                line += fill + row[c];
            else
                line += row[c] + fill;
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + '\n';
    }
    return out;
}

}  // namespace talvex::ctl::plain
