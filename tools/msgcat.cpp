// msgcat: turns the message tables under catalog/ into the library's
// built-in catalog (a C++ source) and into the per-language catalog files of
// the catalog package.
//
//   msgcat <table-dir> <builtin.cpp> <package-dir> en <tag>...
//
// Writes <package-dir>/locales (the tags joined by commas, no line end), an
// empty <package-dir>/pendra.msg for the default language, and
// <package-dir>/<tag>/pendra.msg for every tag after "en". Any fault in a table
// stops the build with a message naming the file and line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kEntryCount = 185;
// Two leading words, the total size and this count itself, then one offset per entry: 185 + 2 =
// 187 words, so the texts begin at byte 748.
constexpr uint32_t kHeaderWords = kEntryCount + 2;

using Table = std::vector<std::u16string>;  // one text per entry

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
std::u16string DecodeUtf8(const std::string& text, const std::string& where) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0;
        size_t extra = 0;
        uint32_t minimum = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            // The lead byte gives its payload bits, the number of bytes to follow and the smallest
            // code point that needs this length, which the check below uses to refuse longer
            // forms.
            cp = lead & 0x1F, extra = 1, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F, extra = 2, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07, extra = 3, minimum = 0x10000;
        } else {
            Fail(where + ": ill-formed UTF-8");
        }
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= text.size()) Fail(where + ": truncated UTF-8 sequence");
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) Fail(where + ": ill-formed UTF-8");
            // Each following byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
            cp = (cp << 6) | (next & 0x3F);
        }
        // C0 80 would decode to 0, below its minimum of 0x80, and is refused here.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) Fail(where + ": ill-formed UTF-8");
        if (cp >= 0x10000) {
            // Above U+FFFF a code point takes a surrogate pair: U+1F600 leaves 0xF600, which gives
            // D83D and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

// The placeholders "{n}" of a text, counted by index.
std::map<std::u16string, int> Placeholders(const std::u16string& text) {
    std::map<std::u16string, int> found;
    // The search goes on one unit after each brace, so "{{0}" still counts its "{0}".
    for (size_t at = 0; (at = text.find(u'{', at)) != std::u16string::npos; ++at) {
        size_t end = at + 1;
        while (end < text.size() && text[end] >= u'0' && text[end] <= u'9') ++end;
        // At least one digit and the closing brace are needed, so "{}" and "{a}" are plain text.
        // The key keeps its digits as written: "{01}" and "{1}" are different.
        if (end > at + 1 && end < text.size() && text[end] == u'}') ++found[text.substr(at, end - at + 1)];
    }
    return found;
}

// Entries the file does not list stay empty; Run decides what an empty text means.
Table ReadTable(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) Fail(file.string() + ": cannot be read");
    Table table(kEntryCount);
    // Kept apart from the texts because a listed entry may have an empty text, and a second
    // listing must still be caught.
    std::vector<bool> seen(kEntryCount, false);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = file.string() + ":" + std::to_string(number);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t digits = 0;
        while (digits < line.size() && digits < 4 && line[digits] >= '0' && line[digits] <= '9') ++digits;
        // The digit scan stops after four, so in "12345 x" the 5 stands where a blank must and the
        // line is refused; std::stoul below thus gets one to four digits and cannot overflow.
        if (digits == 0 || digits == line.size() || (line[digits] != ' ' && line[digits] != '\t'))
            Fail(where + ": expected an entry number, blanks and a text");
        const unsigned long entry = std::stoul(line.substr(0, digits));
        if (entry >= kEntryCount) Fail(where + ": entry " + std::to_string(entry) + " is out of range");
        if (seen[entry]) Fail(where + ": entry " + std::to_string(entry) + " is listed twice");
        seen[entry] = true;
        size_t start = digits;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        table[entry] = DecodeUtf8(line.substr(start), where);
        // A zero unit ends each text in the catalog, so one inside a text would cut it short for a
        // reader that stops there.
        if (table[entry].find(u'\0') != std::u16string::npos) Fail(where + ": a text holds a zero character");
    }
    return table;
}

// The catalog layout: total size, header words, one offset per entry measured
// from the entry itself, then the texts with their 0 units back to back.
std::string BuildCatalog(const Table& table) {
    // The header is laid out as zeros first; its words are filled in as the texts are appended and
    // their places become known.
    std::string bytes(4 * kHeaderWords, '\0');
    auto putWord = [&bytes](size_t at, uint32_t value) {
        for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
    };
    putWord(4, kHeaderWords);
    for (uint32_t i = 0; i < kEntryCount; ++i) {
        const size_t slot = 8 + 4 * i;
        // Entry 0 has its slot at byte 8 and its text at 748, so it stores 740; if that text is
        // "OK", six bytes with its end, entry 1 stores 754 - 12 = 742.
        putWord(slot, static_cast<uint32_t>(bytes.size() - slot));
        for (char16_t unit : table[i]) {
            bytes.push_back(static_cast<char>(unit & 0xFF));
            bytes.push_back(static_cast<char>(unit >> 8));
        }
        bytes.append(2, '\0');
    }
    // Each offset is smaller than the total, so this one check also covers the offsets already
    // cast to 32 bits.
    if (bytes.size() > UINT32_MAX) Fail("the catalog is too large");
    putWord(0, static_cast<uint32_t>(bytes.size()));
    return bytes;
}

void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a write that fails only then is seen by the check
    // below.
    out.close();
    if (!out) Fail(file.string() + ": cannot be written");
}

std::string BuiltInSource(const std::string& bytes) {
    std::ostringstream out;
    // The extern declaration comes first because a const array at namespace scope would otherwise
    // be local to its source file.
    out << "// Generated by tools/msgcat.cpp from catalog/en.txt; edit the table, not this file.\n"
           "#include <cstdint>\n\n"
           "namespace Common {\n\n"
           "extern const uint8_t kBuiltInCatalog[];\n"
           "alignas(4) const uint8_t kBuiltInCatalog["
        << bytes.size() << "] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) out << "\n   ";
        // Through unsigned char first: where char is signed, the byte 0xE9 would print as
        // 4294967273.
        out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    out << "\n};\n\n}  // namespace Common\n";
    return out.str();
}

// English comes first, as it is both the built-in catalog and what the other languages are held
// to. Files are written as each table passes, so a fault in a later language leaves the earlier
// ones on disk.
void Run(const std::filesystem::path& tables, const std::filesystem::path& builtIn,
         const std::filesystem::path& package, const std::vector<std::string>& tags) {
    if (tags.empty() || tags[0] != "en") Fail("the first language tag must be en");
    const Table english = ReadTable(tables / "en.txt");
    WriteFile(builtIn, BuiltInSource(BuildCatalog(english)));

    std::string locales;
    for (const std::string& tag : tags) locales += (locales.empty() ? "" : ",") + tag;
    WriteFile(package / "locales", locales);
    WriteFile(package / "pendra.msg", "");

    for (size_t t = 1; t < tags.size(); ++t) {
        const std::filesystem::path file = tables / (tags[t] + ".txt");
        Table table = ReadTable(file);
        for (uint32_t i = 0; i < kEntryCount; ++i) {
            if (table[i].empty()) {
                table[i] = english[i];
            } else if (english[i].empty()) {
                Fail(file.string() + ": entry " + std::to_string(i) + " has no English text");
            } else if (Placeholders(table[i]) != Placeholders(english[i])) {
                Fail(file.string() + ": entry " + std::to_string(i) + " does not keep the English placeholders");
            }
        }
        WriteFile(package / tags[t] / "pendra.msg", BuildCatalog(table));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <table-dir> <builtin.cpp> <package-dir> en <tag>...\n", argv[0]);
        return 2;
    }
    try {
        Run(argv[1], argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "msgcat: %s\n", e.what());
        return 1;
    }
    return 0;
}
