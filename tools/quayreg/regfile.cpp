// .reg text format reader and writer.
#include "regfile.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/mac.h"
#include "platform/registry.h"

namespace quayreg {

namespace {

// Compares only the first strlen(prefix) characters and ignores ASCII case, so
// StartsWithI("hklm\Soft", "HKLM") is true; an s shorter than the prefix is always false.
bool StartsWithI(const std::string& s, const char* prefix) {
    size_t n = strlen(prefix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Removes spaces, tabs and carriage returns from both ends but keeps newlines; a string made only
// of those characters becomes empty.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

using plat::HexDigit;

// Escapes only backslash and double quote, the same two escapes Unquote accepts, so Quote and then
// Unquote give back the text. A control byte would pass through raw, which is why FormatRegFile
// checks PrintableText first.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Reads a quoted text at s[*pos] (which is '"'); leaves *pos after it.
bool Unquote(const std::string& s, size_t* pos, std::string* out, std::string* error) {
    out->clear();
    // Reading starts after the opening quote. On success *pos points past the closing quote, so
    // the caller can look for '=' or for trailing text there.
    size_t i = *pos + 1;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\') {
            // A backslash as the last character leaves the loop and is reported as a text with no
            // closing quote.
            if (i + 1 >= s.size()) break;
            char n = s[++i];
            if (n != '\\' && n != '"') {
                *error = std::string("unknown escape \\") + n + " in a quoted text (only \\\\ and \\\" exist)";
                return false;
            }
            *out += n;
        } else if (c == '"') {
            *pos = i + 1;
            return true;
        } else {
            *out += c;
        }
    }
    *error = "a quoted text has no closing quote";
    return false;
}

// Bytes below 0x20 and DEL count as unprintable; bytes from 0x80 up, such as UTF-8, count as
// printable.
bool PrintableText(const std::string& s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// firstLineUsed is the column where the list starts: for "Blob"=hex: it is 7 + 4 = 11. Each byte
// adds two digits and each comma one. Once a comma takes the column past 76, a backslash, a
// newline and a two-space indent start a new line at column 2. A break only ever follows a comma,
// so the last byte never ends in a continuation.
std::string HexList(const std::string& data, size_t firstLineUsed) {
    std::string out;
    size_t col = firstLineUsed;
    for (size_t i = 0; i < data.size(); ++i) {
        char b[4];
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(data[i]));
        out += b;
        col += 2;
        if (i + 1 < data.size()) {
            out += ',';
            ++col;
            if (col > 76) {
                out += "\\\n  ";
                col = 2;
            }
        }
    }
    return out;
}

// Converts UTF-16LE bytes to UTF-8 (for hex(2)/hex(7) data of version 5 files).
std::string Utf16LeToUtf8(const std::string& in) {
    std::string out;
    // Reads two bytes per unit, low byte first; an odd trailing byte is left out.
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
        uint32_t c = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) |
                     static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
        // A high surrogate followed by a low one combines into one code point: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate with no low one after it goes
        // through the three-byte branch like any other unit.
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < in.size()) {
            uint32_t lo = static_cast<uint32_t>(static_cast<unsigned char>(in[i + 2])) |
                          static_cast<uint32_t>(static_cast<unsigned char>(in[i + 3])) << 8;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        // The code point's size picks one to four UTF-8 bytes, with limits below 0x80, below
        // 0x800, below 0x10000, and above.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Fills v from the text after '='. The first characters pick the form: a lone "-" marks removal, a
// quote gives REG_SZ, "dword:" gives four bytes, and "hex" gives a byte list of any type. Anything
// else fails, with the reason in *error.
bool ParseData(const std::string& text, bool version5, RegValue* v, std::string* error) {
    std::string t = Trim(text);
    if (t == "-") {
        v->remove = true;
        return true;
    }
    if (!t.empty() && t[0] == '"') {
        size_t pos = 0;
        std::string s;
        if (!Unquote(t, &pos, &s, error)) return false;
        if (!Trim(t.substr(pos)).empty()) {
            *error = "unexpected text after the closing quote";
            return false;
        }
        v->type = plat::REG_SZ;
        // The NUL is appended so the stored bytes end in a terminator; FormatRegFile strips it
        // again when it writes a quoted text.
        v->data = s + '\0';
        return true;
    }
    if (StartsWithI(t, "dword:")) {
        std::string digits = Trim(t.substr(6));
        // At most eight digits always fit in 32 bits, so the shifts below cannot overflow;
        // "dword:ff" gives 0x000000ff.
        if (digits.empty() || digits.size() > 8) {
            *error = "dword: needs 1 to 8 hexadecimal digits";
            return false;
        }
        uint32_t value = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0) {
                *error = "dword: needs hexadecimal digits, not '" + digits + "'";
                return false;
            }
            value = value << 4 | static_cast<uint32_t>(d);
        }
        v->type = plat::REG_DWORD;
        // The four bytes are copied in the host's byte order, and FormatRegFile and DisplayData
        // read them back with memcpy in the same order.
        v->data.assign(reinterpret_cast<const char*>(&value), 4);
        return true;
    }
    if (StartsWithI(t, "hex")) {
        size_t colon = t.find(':');
        if (colon == std::string::npos) {
            *error = "hex data needs a ':'";
            return false;
        }
        // The text between "hex" and ':' is empty for plain hex: (REG_BINARY), or "(n)" with n in
        // hexadecimal, so hex(2): gives type 2 and hex(b): gives type 11.
        std::string kind = t.substr(3, colon - 3);
        uint32_t type = plat::REG_BINARY;
        if (!kind.empty()) {
            if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')') {
                *error = "expected hex: or hex(type):";
                return false;
            }
            std::string num = kind.substr(1, kind.size() - 2);
            char* end = nullptr;
            unsigned long n = strtoul(num.c_str(), &end, 16);
            if (num.empty() || *end != '\0' || n > 0xFFFFFFFFul) {
                *error = "hex(" + num + ") is not a value type";
                return false;
            }
            type = static_cast<uint32_t>(n);
        }
        std::string bytes;
        std::string list = t.substr(colon + 1);
        size_t i = 0;
        // Each byte must be exactly two hex digits. Spaces and tabs may surround a comma, and a
        // comma must be followed by more text, so "01,02," fails while "01 , 02" gives two bytes.
        // An empty list after the colon gives empty data.
        while (i < list.size()) {
            while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
            if (i >= list.size()) break;
            if (i + 1 >= list.size() || HexDigit(list[i]) < 0 || HexDigit(list[i + 1]) < 0) {
                *error = "hex data must be two-digit hexadecimal bytes separated by commas";
                return false;
            }
            bytes += static_cast<char>(HexDigit(list[i]) << 4 | HexDigit(list[i + 1]));
            i += 2;
            while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
            if (i < list.size()) {
                if (list[i] != ',' || i + 1 >= list.size()) {
                    *error = "hex data must be two-digit hexadecimal bytes separated by commas";
                    return false;
                }
                ++i;
            }
        }
        // For these two types the stored bytes end up as UTF-8 whichever header the file had;
        // every other type keeps its bytes exactly as written.
        if (version5 && (type == plat::REG_EXPAND_SZ || type == plat::REG_MULTI_SZ)) bytes = Utf16LeToUtf8(bytes);
        v->type = type;
        v->data = bytes;
        return true;
    }
    *error = "value data must be \"text\", dword:, hex:, hex(n): or -";
    return false;
}

}  // namespace

// Example: "HKLM\SOFTWARE\\Foo\" loses its hive and becomes "SOFTWARE\Foo". "HKLM" or
// "HKEY_LOCAL_MACHINE" alone becomes the empty path, which stands for the hive itself. A path with
// no hive at all passes through unchanged.
bool NormalizeKeyPath(const std::string& in, std::string* out, std::string* error) {
    std::string s = in;
    for (const char* hive : {"HKEY_LOCAL_MACHINE", "HKLM"}) {
        // The hive name must be followed by a backslash or by the end, so "HKLMX" is not stripped
        // and stays part of the path.
        if (StartsWithI(s, hive) && (s.size() == strlen(hive) || s[strlen(hive)] == '\\')) {
            s = s.substr(strlen(hive));
            break;
        }
    }
    // Runs after the strip, so only a path that did not start with the local machine hive can
    // match here; "HKEY_CURRENT_USER\x" fails.
    if (StartsWithI(s, "HKEY_") || StartsWithI(s, "HKCU") || StartsWithI(s, "HKCR") || StartsWithI(s, "HKU\\") ||
        StartsWithI(s, "HKCC")) {
        *error = "only HKEY_LOCAL_MACHINE exists here: " + in;
        return false;
    }
    // Drop separators at both ends; doubled ones inside are kept out as well.
    std::string clean;
    for (size_t i = 0; i < s.size(); ++i) {
        // Example: "\A\\B\" keeps "A\B" after the trailing backslash is popped below.
        if (s[i] == '\\' && (clean.empty() || clean.back() == '\\')) continue;
        clean += s[i];
    }
    while (!clean.empty() && clean.back() == '\\') clean.pop_back();
    *out = clean;
    return true;
}

// The inverse of NormalizeKeyPath: the empty key is shown as the bare hive name.
std::string DisplayKeyPath(const std::string& key) {
    return key.empty() ? "HKEY_LOCAL_MACHINE" : "HKEY_LOCAL_MACHINE\\" + key;
}

// Works in two passes. First the text is cut into logical lines, each tagged with the number of
// its first physical line. Then each logical line is read as the header, a key line or a value
// line. Values attach to the section of the last key line. The first error ends the parse and
// leaves sections filled up to that point.
bool ParseRegFile(const std::string& input, std::vector<RegSection>* sections, std::string* error) {
    sections->clear();
    std::string text = input;
    // A UTF-8 byte order mark is dropped. A UTF-16LE mark (FF FE) makes the rest of the text be
    // converted to UTF-8 before any line is read.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text = text.substr(3);
    if (text.size() >= 2 &&
        (static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE)) {
        text = Utf16LeToUtf8(text.substr(2));
    }

    // Logical lines: a line ending in a backslash outside quotes goes on.
    std::vector<std::pair<int, std::string>> lines;
    {
        int lineNo = 0, startNo = 0;
        std::string current;
        size_t pos = 0;
        // The <= lets the loop take a last piece after the final newline, possibly an empty one.
        // When no newline is left, pos jumps past the end, which stops the loop.
        while (pos <= text.size()) {
            size_t nl = text.find('\n', pos);
            std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
            ++lineNo;
            // In CRLF files each raw line ends in '\r'. Removing it means Trim and the checks
            // below see the same text for both line endings.
            if (!raw.empty() && raw.back() == '\r') raw.pop_back();
            if (current.empty()) startNo = lineNo;
            std::string t = Trim(raw);
            // Only hex lists are continued: every other line ends in a quote,
            // a digit or ']'.
            bool continues = !t.empty() && t.back() == '\\' && t[0] != '[' && (t[0] != ';' || !current.empty());
            // A comment line continues only when it is already part of a joined line, and a key
            // line never continues. The carried text is the trimmed line without its final
            // backslash.
            if (continues) {
                current += t.substr(0, t.size() - 1);
                continue;
            }
            // A line that stands alone is kept raw. The last part of a joined line is trimmed,
            // like the parts before it, so the joined text has no spaces at the joints.
            std::string trimmed = current.empty() ? raw : t;
            current += trimmed;
            // Blank and comment lines are kept too, so each entry's number still names the line
            // where it started.
            lines.emplace_back(startNo, current);
            current.clear();
        }
    }

    // version5 tells ParseData whether hex(2) and hex(7) data are converted from UTF-16LE.
    bool sawHeader = false, version5 = false;
    RegSection* section = nullptr;
    for (auto& [no, raw] : lines) {
        std::string line = Trim(raw);
        // The lambda captures the line number by value, so each error message starts with "line N:
        // ".
        auto fail = [&, n = no](const std::string& why) {
            *error = "line " + std::to_string(n) + ": " + why;
            return false;
        };
        if (line.empty() || line[0] == ';') continue;
        // The first line that is neither blank nor a ; comment must equal one of the two headers
        // exactly, after trimming.
        if (!sawHeader) {
            if (line == "REGEDIT4") {
                sawHeader = true;
            } else if (line == "Windows Registry Editor Version 5.00") {
                sawHeader = version5 = true;
            } else {
                return fail("the file must begin with REGEDIT4 (or Windows Registry Editor Version 5.00)");
            }
            continue;
        }
        if (line[0] == '[') {
            // The last ']' closes the key, so a ']' inside the path survives; only whitespace may
            // follow it.
            size_t close = line.rfind(']');
            if (close == std::string::npos || !Trim(line.substr(close + 1)).empty())
                return fail("a key line must be [KEY] or [-KEY]");
            std::string path = line.substr(1, close - 1);
            RegSection sec;
            if (!path.empty() && path[0] == '-') {
                sec.remove = true;
                path = path.substr(1);
            }
            std::string why;
            // This check comes before NormalizeKeyPath, which accepts a path with no hive; a bare
            // [SOFTWARE\Foo] therefore fails here.
            if (!StartsWithI(path, "HKEY_LOCAL_MACHINE") && !StartsWithI(path, "HKLM"))
                return fail("keys must be under HKEY_LOCAL_MACHINE: " + path);
            if (!NormalizeKeyPath(path, &sec.key, &why)) return fail(why);
            // Removing the empty key would mean removing the whole hive.
            if (sec.remove && sec.key.empty()) return fail("HKEY_LOCAL_MACHINE itself cannot be removed");
            sections->push_back(std::move(sec));
            // The pointer is taken after each push_back, which may move the vector's elements, so
            // it always refers to the current last section.
            section = &sections->back();
            continue;
        }
        if (section == nullptr) return fail("a value line before any [KEY] line");
        if (section->remove) return fail("a value line under a key that is being removed");
        RegValue v;
        size_t pos = 0;
        // '@' leaves v.name empty, which is the default value. A quoted name is read with Unquote,
        // which leaves pos after the closing quote.
        if (line[0] == '@') {
            pos = 1;
        } else if (line[0] == '"') {
            std::string why;
            if (!Unquote(line, &pos, &v.name, &why)) return fail(why);
        } else {
            return fail("expected \"name\"=data, @=data, [KEY] or a ; comment");
        }
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        // Spaces or tabs may stand between the name and '='. The data is the whole rest of the
        // line, handed to ParseData.
        if (pos >= line.size() || line[pos] != '=') return fail("expected '=' after the value name");
        std::string why;
        if (!ParseData(line.substr(pos + 1), version5, &v, &why)) return fail(why);
        section->values.push_back(std::move(v));
    }
    // Reached only when the file has no line that is not blank or a comment.
    if (!sawHeader) {
        *error = "line 1: the file is empty (it must begin with REGEDIT4)";
        return false;
    }
    return true;
}

// Always writes the REGEDIT4 header. hex(2) and hex(7) data therefore go out as the stored bytes
// with no UTF-16 conversion, and ParseRegFile reads them back unchanged. A blank line comes before
// each key line.
std::string FormatRegFile(const std::vector<RegSection>& sections) {
    std::string out = "REGEDIT4\n";
    for (const RegSection& sec : sections) {
        out += "\n[" + std::string(sec.remove ? "-" : "") + DisplayKeyPath(sec.key) + "]\n";
        for (const RegValue& v : sec.values) {
            // An empty name is written as @=, so a value named by an empty quoted text comes back
            // as the default value.
            std::string head = v.name.empty() ? "@=" : Quote(v.name) + "=";
            if (v.remove) {
                out += head + "-\n";
                continue;
            }
            std::string body = v.data;
            // A REG_SZ is written as a quoted text only when it ends in its NUL and has no control
            // bytes before it. Any other REG_SZ falls to the hex branch as hex(1), so its bytes
            // come back exactly.
            if (v.type == plat::REG_SZ && !body.empty() && body.back() == '\0' &&
                PrintableText(body.substr(0, body.size() - 1))) {
                out += head + Quote(body.substr(0, body.size() - 1)) + "\n";
            } else if (v.type == plat::REG_DWORD && body.size() == 4) {
                uint32_t d;
                memcpy(&d, body.data(), 4);
                char b[24];
                snprintf(b, sizeof b, "dword:%08x", d);
                out += head + b + "\n";
            } else {
                char kind[24];
                if (v.type == plat::REG_BINARY)
                    snprintf(kind, sizeof kind, "hex:");
                else
                    snprintf(kind, sizeof kind, "hex(%x):", v.type);
                // The lengths of head and kind tell HexList how far the first line already
                // reaches.
                out += head + kind + HexList(body, head.size() + strlen(kind)) + "\n";
            }
        }
    }
    return out;
}

// Text values lose their trailing NULs. The parts of a multi-string are joined with a visible \0,
// so "a\0b\0\0" shows as a\0b. DWORD and QWORD values of the right size show in hexadecimal, read
// from bytes in host order. Any other type, or a number of the wrong size, falls through to
// uppercase hex bytes with no separators.
std::string DisplayData(uint32_t type, const std::string& data) {
    char b[40];
    switch (type) {
        case plat::REG_SZ:
        case plat::REG_EXPAND_SZ: {
            std::string s = data;
            while (!s.empty() && s.back() == '\0') s.pop_back();
            return s;
        }
        case plat::REG_MULTI_SZ: {
            std::string s = data;
            while (!s.empty() && s.back() == '\0') s.pop_back();
            std::string out;
            for (char c : s) out += c == '\0' ? std::string("\\0") : std::string(1, c);
            return out;
        }
        case plat::REG_DWORD:
            if (data.size() == 4) {
                uint32_t d;
                memcpy(&d, data.data(), 4);
                snprintf(b, sizeof b, "0x%x", d);
                return b;
            }
            break;
        case plat::REG_QWORD:
            if (data.size() == 8) {
                uint64_t q;
                memcpy(&q, data.data(), 8);
                snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(q));
                return b;
            }
            break;
        default:
            break;
    }
    std::string out;
    for (char ch : data) {
        snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(ch));
        out += b;
    }
    return out;
}

}  // namespace quayreg
