#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The INI text engine under the configuration data layer: it parses the whole file into
// ordered sections and lines, answers reads with defaults, takes writes in memory and
// rewrites the whole file from that parsed form.
//
// Text rules: lines end with "\n"; each line is trimmed of spaces, tabs and carriage
// returns; empty lines and lines starting with ";" are dropped; "[name]" starts a section
// (repeated headers continue the first section of that name); lines before the first
// header are dropped; inside a section "key = value" defines a key (split at the first
// "="), other lines are kept as they are but define no key. Section and key names match
// without regard to ASCII letter case; the first spelling and the first occurrence win.
//
// Not thread-safe: one object per operation, on the caller's thread.
class TIniFile {
public:
    explicit TIniFile(std::string fileName);

    const std::string& GetFileName() const { return FFileName; }
    // Text of the last failure of Load, Save or NormaliseFile.
    const std::string& GetLastError() const { return FLastError; }

    // Reads and parses the file. A missing file is an empty INI; any other failure
    // returns false, sets the last error and leaves the object empty. After a failed
    // Load, Save refuses to run, since rewriting would throw away the unread content.
    bool Load();
    // The same parser for text in memory (replaces the current content).
    void LoadFromText(std::string_view text);
    // The whole file as Save writes it: every section in order, "[name]", its lines,
    // then one empty line; lines end with "\n".
    std::string SaveToText() const;
    // Replaces the file with SaveToText() atomically: the text goes to a temporary file
    // beside it, which is flushed to disk and then renamed over the old one, so a
    // failure at any point leaves the old file whole. An existing file keeps its
    // permissions; a new one is created 0600. A symbolic link is followed and stays.
    bool Save(std::string& error);

    // Section names in file order (first spellings).
    std::vector<std::string> ReadSections() const;
    // Key names of a section in file order (first spellings, each name once).
    std::vector<std::string> ReadSection(std::string_view section) const;

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    // Decimal; hexadecimal after "0x"/"0X" (when longer than two characters) or after
    // "$" (optionally signed); anything else, or a value outside the 32-bit signed
    // range, yields the default.
    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;
    // Read as an integer; non-zero is true.
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

    // Replaces the value of an existing key (keeping its stored spelling) or appends the
    // key at the end of its section; a new section goes at the end. Line breaks in the
    // names and the value become spaces so that one write stays one line of the file.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int32_t value);
    void WriteBool(std::string_view section, std::string_view key, bool value);

    // The integer rule of ReadInteger; false when text is not a valid 32-bit integer.
    static bool TryParseInteger(std::string_view text, int32_t& value);

    // Drops whole lines of stray text before the first line that holds "[" anywhere.
    // The kept text goes to fileName + ".tmp" (left in place) and then replaces the file
    // atomically; nothing is rewritten when there is nothing to drop. A missing file is
    // left missing and is not an error.
    static bool NormaliseFile(const std::string& fileName, std::string& error);

private:
    // One kept line of a section: a key (Name, Value) or a line without "=" (Name only).
    struct TIniLine {
        std::string Name;
        std::string Value;
        bool IsKey = false;
    };
    struct TIniSection {
        std::string Name;
        std::vector<TIniLine> Lines;
        // Lower-cased key name -> index in Lines of its first occurrence.
        std::unordered_map<std::string, std::size_t> KeyIndex;
    };

    void Clear();
    const TIniLine* FindKey(std::string_view section, std::string_view key) const;
    std::size_t FindOrAddSection(std::string_view name);
    static void AddLine(TIniSection& section, std::string_view line);

    std::string FFileName;
    std::string FLastError;
    // Set by a failed Load until the next Load or LoadFromText.
    bool FLoadFailed = false;
    std::vector<TIniSection> FSections;
    // Lower-cased section name -> index in FSections.
    std::unordered_map<std::string, std::size_t> FSectionIndex;
};
