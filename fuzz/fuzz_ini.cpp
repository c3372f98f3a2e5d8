// Configuration file text: any bytes parse without a crash; the rewritten text is a fixed
// point of parse-then-save and reads back the same values; a write of a plain key reads
// back its trimmed value; the integer reader agrees with std::from_chars on plain
// decimal text.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "T_IniFile.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

std::string_view Trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A name made of letters, digits and "_" from a few input bytes, never empty; such names
// cannot be mistaken for a comment, a header or part of a value.
std::string PlainName(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
    std::string name = "n";
    for (const char c : bytes.substr(0, 6)) {
        name += kAlphabet[static_cast<unsigned char>(c) % (sizeof kAlphabet - 1)];
    }
    return name;
}

void CheckInteger(std::string_view value) {
    int32_t parsed = 0;
    const bool ok = TIniFile::TryParseInteger(value, parsed);
    const bool plainDecimal = !value.empty() &&
                              value.find_first_not_of("-0123456789") == std::string_view::npos &&
                              value.find('-', 1) == std::string_view::npos;
    if (plainDecimal) {
        int32_t expected = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), expected);
        const bool expectedOk = error == std::errc() && end == value.data() + value.size();
        Check(ok == expectedOk);
        if (ok) Check(parsed == expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    TIniFile ini("unused.ini");
    ini.LoadFromText(input);

    // The reads the data layer makes.
    (void)ini.ReadString("Account", "server_ip", "");
    (void)ini.ReadInteger("Account", "server_port", 5060);
    (void)ini.ReadBool("Options", "login_on_start", true);
    (void)ini.ReadInteger("SystemSettings", "rtp_base_port", 5004);

    const std::string saved = ini.SaveToText();
    TIniFile again("unused.ini");
    again.LoadFromText(saved);
    Check(again.SaveToText() == saved);
    for (const std::string& section : ini.ReadSections()) {
        for (const std::string& key : ini.ReadSection(section)) {
            const std::string value = ini.ReadString(section, key, "");
            Check(again.ReadString(section, key, "\x01") == value);
            Check(again.ReadInteger(section, key, -7) == ini.ReadInteger(section, key, -7));
            CheckInteger(value);
        }
    }

    // Writes into the parsed content: a plain key in a plain section reads back what was
    // written, less the blanks that loading removes.
    const std::string section = PlainName(input);
    const std::string key = PlainName(input.substr(input.size() / 2));
    const std::string_view value = input.substr(input.size() / 3, 64);
    ini.WriteString(section, key, value);
    ini.WriteInteger(section, key + "_i", static_cast<int32_t>(size * 2654435761u));
    ini.WriteBool("Options", "login_on_start", size % 2 == 0);

    std::string expected(value);
    for (char& c : expected) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    TIniFile written("unused.ini");
    written.LoadFromText(ini.SaveToText());
    Check(written.ReadString(section, key, "\x01") == Trim(expected));
    Check(written.ReadInteger(section, key + "_i", 0) == static_cast<int32_t>(size * 2654435761u));
    Check(written.ReadBool("Options", "login_on_start", size % 2 != 0) == (size % 2 == 0));
    return 0;
}
