/*
 * Parses INI text into sections kept in file order, each with its lines and a lowercase-name
 * index, so lookups ignore ASCII case while the first spelling is kept. Load reads the file with
 * POSIX calls, and a missing file counts as empty. Save writes the whole model to a temporary file
 * beside the target and renames it over the target, and it refuses to save after a failed read.
 * Writes update the first matching key or append a new one. NormaliseFile drops everything before
 * the first line holding '[' and leaves a scratch copy beside the file.
 */
#include "T_IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

namespace {

bool IsBlank(char c) {
    // '\r' counts as blank so that lines ending in CRLF are trimmed like LF ones.
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// ASCII-only folding: other bytes, including UTF-8 sequences, are compared exactly.
std::string Lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

// A written name or value must not start a new line of the file.
std::string SingleLine(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return result;
}

int DigitValue(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Any other character, such as a space or '_', makes the caller reject the whole number.
    return -1;
}

// Stands in for an errno value when the path is a FIFO, device or socket.
constexpr int kNotRegularFile = -1;

// Builds text such as `Cannot read "x.ini": ` followed by the system's message for the errno, or
// "not a regular file" for the marker value.
std::string ErrorText(const std::string& what, const std::string& fileName, int error) {
    return what + " \"" + fileName + "\": " +
           (error == kNotRegularFile ? std::string("not a regular file")
                                     : std::generic_category().message(error));
}

// Closes a descriptor on every path out of a function.
class TFd {
public:
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0) ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    // Closes now and reports the result (a delayed write error can show up here).
    int Close() {
        // Marks the descriptor as gone before closing, so the destructor does not close it a
        // second time.
        const int fd = std::exchange(FFd, -1);
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int FFd;
};

enum class TReadResult { Ok, Missing, Failed };

// Missing is kept apart from Failed so that callers can treat an absent file as empty rather than
// as an error.
TReadResult ReadWholeFile(const std::string& fileName, std::string& content, int& error) {
    content.clear();
    // O_NONBLOCK so that a FIFO in place of the file cannot block the caller.
    TFd fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) {
        error = errno;
        return error == ENOENT ? TReadResult::Missing : TReadResult::Failed;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        error = errno;
        return TReadResult::Failed;
    }
    // Directories and other non-regular files are rejected before any read, so only a regular
    // file's bytes are loaded.
    if (S_ISDIR(info.st_mode)) {
        error = EISDIR;
        return TReadResult::Failed;
    }
    if (!S_ISREG(info.st_mode)) {
        error = kNotRegularFile;
        return TReadResult::Failed;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got < 0) {
            // An interrupted read is retried; any other error discards what was read so far.
            if (errno == EINTR) continue;
            error = errno;
            content.clear();
            return TReadResult::Failed;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return TReadResult::Ok;
}

bool WriteAll(int fd, std::string_view content, int& error) {
    while (!content.empty()) {
        const ssize_t put = ::write(fd, content.data(), content.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        // Partial writes are resumed from where they stopped until every byte is out.
        content.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// Examples: "a.ini" gives ".", "/a.ini" gives "/", and "/etc/x/a.ini" gives "/etc/x".
std::string FolderOf(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return fileName.substr(0, slash);
}

// Replacing a symbolic link by rename would cut the link: replace what it points to.
std::string ResolveLink(const std::string& fileName) {
    struct stat info {};
    // Not a link, or lstat failed: the name is used as given.
    if (::lstat(fileName.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return fileName;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(fileName.c_str(), nullptr),
                                                         &std::free);
    // If realpath fails, as for a dangling link, the link path itself is replaced.
    return resolved ? std::string(resolved.get()) : fileName;
}

// Writes content to a fresh file beside fileName, makes it durable and renames it over
// fileName, so that readers see either the old file or the new one, never a part.
bool ReplaceFile(const std::string& fileName, std::string_view content, std::string& error) {
    const std::string target = ResolveLink(fileName);
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    // A directory or special file at the target is never replaced.
    if (exists && !S_ISREG(old.st_mode)) {
        error = ErrorText("Cannot save", fileName, S_ISDIR(old.st_mode) ? EISDIR : kNotRegularFile);
        return false;
    }

    // The temporary file sits beside the target, so the rename stays within one file system;
    // mkostemp fills in the X's.
    std::string temporary = target + ".new.XXXXXX";
    TFd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // created 0600
    if (fd.Get() < 0) {
        error = ErrorText("Cannot create a temporary file for", fileName, errno);
        return false;
    }
    // Each failure after creation closes and removes the temporary file, so no stray copy is left
    // behind.
    auto fail = [&](int code) {
        fd.Close();
        ::unlink(temporary.c_str());
        error = ErrorText("Cannot save", fileName, code);
        return false;
    };

    if (exists) {
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            // Keeps the owner when root saves a user's file; for anyone else this fails
            // harmlessly and the file becomes the writer's, with the same mode.
            if (::fchown(fd.Get(), old.st_uid, old.st_gid) != 0) {
            }
        }
        // An existing file's permission bits are copied; a new file keeps mkostemp's 0600.
        if (::fchmod(fd.Get(), old.st_mode & 07777) != 0) return fail(errno);
    }
    int code = 0;
    if (!WriteAll(fd.Get(), content, code)) return fail(code);
    // Data is flushed before the rename, so the name never points at content that is not yet on
    // disk.
    if (::fsync(fd.Get()) != 0) return fail(errno);
    if (fd.Close() != 0) return fail(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);

    // Make the rename itself durable; the data is already safe if this fails.
    TFd folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() >= 0) ::fsync(folder.Get());
    return true;
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

// The index holds positions into FSections, so both are emptied together.
void TIniFile::Clear() {
    FSections.clear();
    FSectionIndex.clear();
}

bool TIniFile::Load() {
    std::string content;
    int code = 0;
    switch (ReadWholeFile(FFileName, content, code)) {
        case TReadResult::Ok:
            LoadFromText(content);
            return true;
        // An absent file loads as empty and still allows saving, which creates it.
        case TReadResult::Missing:
            LoadFromText({});
            return true;
        case TReadResult::Failed:
            break;
    }
    // After a read error the model is empty and FLoadFailed blocks Save from overwriting the
    // unreadable file.
    Clear();
    FLoadFailed = true;
    FLastError = ErrorText("Cannot read", FFileName, code);
    return false;
}

void TIniFile::LoadFromText(std::string_view text) {
    Clear();
    // A successful parse clears any earlier load failure.
    FLoadFailed = false;
    // Editors that save UTF-8 with a byte order mark would otherwise hide the first header.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t current = kNone;
    std::size_t pos = 0;
    // The `<=` also handles a last line with no newline; a trailing newline produces one final
    // empty line, which is skipped.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        // Comment lines are dropped here, so they do not survive a Save.
        if (line.empty() || line.front() == ';') continue;
        // "[ Main ]" opens section "Main"; "[]" opens a section with an empty name; a repeated
        // header continues the earlier section.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            current = FindOrAddSection(Trim(line.substr(1, line.size() - 2)));
            continue;
        }
        // Lines before the first header belong to no section and are discarded.
        if (current != kNone) AddLine(FSections[current], line);
    }
}

std::size_t TIniFile::FindOrAddSection(std::string_view name) {
    // The new section's index is its position before the push_back below, so index and vector stay
    // aligned.
    const auto [it, added] = FSectionIndex.try_emplace(Lower(name), FSections.size());
    if (added) FSections.push_back(TIniSection{std::string(name), {}, {}});
    return it->second;
}

void TIniFile::AddLine(TIniSection& section, std::string_view line) {
    TIniLine entry;
    const std::size_t equals = line.find('=');
    // A line without '=' is kept as a non-key line and written back unchanged by SaveToText.
    if (equals == std::string_view::npos) {
        entry.Name = line;
    } else {
        entry.Name = Trim(line.substr(0, equals));
        entry.Value = Trim(line.substr(equals + 1));
        entry.IsKey = true;
        // For a repeated key, try_emplace keeps the first line's index, so reads and writes use
        // the first occurrence while later lines are still saved.
        section.KeyIndex.try_emplace(Lower(entry.Name), section.Lines.size());
    }
    section.Lines.push_back(std::move(entry));
}

// Writes each section header, then its lines in order, then a blank line, so a file saved twice
// reads back the same.
std::string TIniFile::SaveToText() const {
    std::string text;
    for (const TIniSection& section : FSections) {
        text += '[';
        text += section.Name;
        text += "]\n";
        for (const TIniLine& line : section.Lines) {
            text += line.Name;
            if (line.IsKey) {
                text += '=';
                text += line.Value;
            }
            text += '\n';
        }
        text += '\n';
    }
    return text;
}

bool TIniFile::Save(std::string& error) {
    // FLastError is overwritten with this combined message.
    if (FLoadFailed) {
        error = "Not saving \"" + FFileName +
                "\": it could not be read, and rewriting it would lose its content (" + FLastError +
                ")";
    } else if (ReplaceFile(FFileName, SaveToText(), error)) {
        return true;
    }
    FLastError = error;
    return false;
}

// Names come in file order, each spelled as it first appeared.
std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> names;
    names.reserve(FSections.size());
    for (const TIniSection& section : FSections)
        names.push_back(section.Name);
    return names;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
    std::vector<std::string> keys;
    const auto found = FSectionIndex.find(Lower(section));
    if (found == FSectionIndex.end()) return keys;
    const TIniSection& s = FSections[found->second];
    for (std::size_t i = 0; i < s.Lines.size(); ++i) {
        if (!s.Lines[i].IsKey) continue;
        // Returns each key once: only the line the index points to, which is the first occurrence,
        // is listed.
        if (s.KeyIndex.at(Lower(s.Lines[i].Name)) == i) keys.push_back(s.Lines[i].Name);
    }
    return keys;
}

// The returned pointer points into FSections and may become invalid after any later write or load.
const TIniFile::TIniLine* TIniFile::FindKey(std::string_view section, std::string_view key) const {
    const auto s = FSectionIndex.find(Lower(section));
    if (s == FSectionIndex.end()) return nullptr;
    const TIniSection& found = FSections[s->second];
    const auto k = found.KeyIndex.find(Lower(key));
    return k == found.KeyIndex.end() ? nullptr : &found.Lines[k->second];
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
    const TIniLine* line = FindKey(section, key);
    // A key present with an empty value gives "", not the default.
    return std::string(line ? std::string_view(line->Value) : defaultValue);
}

// Examples: "0x1F" gives 31 and "-$10" gives -16, while "-0x10" fails because the sign moves the
// text to the decimal branch, where 'x' is not a digit; "0x" alone also fails.
bool TIniFile::TryParseInteger(std::string_view text, int32_t& value) {
    bool negative = false;
    bool hex = false;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        hex = true;
        text.remove_prefix(2);
    } else {
        if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
            negative = text[0] == '-';
            text.remove_prefix(1);
        }
        if (!text.empty() && text[0] == '$') {
            hex = true;
            text.remove_prefix(1);
        }
    }
    // A bare sign or prefix, such as "+" or "$", has no digits and fails.
    if (text.empty()) return false;
    // Magnitude limit of int32_t for this sign; checked after every digit so it cannot
    // overflow however many digits (or leading zeros) there are.
    const uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
    const uint64_t base = hex ? 16 : 10;
    uint64_t magnitude = 0;
    for (const char c : text) {
        const int digit = DigitValue(c, hex);
        if (digit < 0) return false;
        // Example: "2147483648" exceeds 2147483647 and fails, while "-2147483648" fits the
        // negative limit and yields the int32_t minimum.
        magnitude = magnitude * base + static_cast<uint64_t>(digit);
        if (magnitude > limit) return false;
    }
    const int64_t signedValue =
        negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    value = static_cast<int32_t>(signedValue);
    return true;
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                              int32_t defaultValue) const {
    const TIniLine* line = FindKey(section, key);
    int32_t value = 0;
    // Text that does not parse falls back to the default rather than to 0.
    return line && TryParseInteger(line->Value, value) ? value : defaultValue;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
    // Any non-zero integer reads as true; a word such as "true" does not parse, so the default is
    // returned.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    // The section is created if missing, and line breaks in names and values become spaces so that
    // one entry stays on one line.
    TIniSection& s = FSections[FindOrAddSection(SingleLine(section))];
    const std::string name = SingleLine(key);
    // A new key goes at the end of its section; an existing key keeps its position and its first
    // spelling, and only its value changes.
    const auto [it, added] = s.KeyIndex.try_emplace(Lower(name), s.Lines.size());
    if (added) {
        s.Lines.push_back(TIniLine{name, SingleLine(value), true});
    } else {
        s.Lines[it->second].Value = SingleLine(value);
    }
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

// Returns true without writing anything when the file is absent.
bool TIniFile::NormaliseFile(const std::string& fileName, std::string& error) {
    std::string content;
    int code = 0;
    switch (ReadWholeFile(fileName, content, code)) {
        case TReadResult::Ok:
            break;
        case TReadResult::Missing:
            return true;
        case TReadResult::Failed:
            error = ErrorText("Cannot read", fileName, code);
            return false;
    }

    // Keep from the start of the first line that holds "[" anywhere.
    std::size_t start = content.size();
    // Example: for "junk\nx=[1]\n[a]" the kept text starts at "x=[1]", since any '[' counts, not
    // only a header; with no '[' at all the kept text is empty.
    const std::size_t bracket = content.find('[');
    if (bracket != std::string::npos) {
        const std::size_t newline = content.rfind('\n', bracket);
        start = newline == std::string::npos ? 0 : newline + 1;
    }
    const std::string_view kept = std::string_view(content).substr(start);

    // The scratch copy holds the same secrets as the file: owner-only unless the file
    // itself is more open.
    const std::string scratch = fileName + ".tmp";
    struct stat info {};
    // The scratch copy gets the file's own permission bits, or 0600 if stat fails; it is opened as
    // 0600 first, so it is never more open before the fchmod.
    const mode_t mode = ::stat(fileName.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0600;
    TFd fd(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.Get() < 0) {
        error = ErrorText("Cannot create", scratch, errno);
        return false;
    }
    bool written = false;
    if (::fchmod(fd.Get(), mode) != 0) {
        code = errno;
    } else if (WriteAll(fd.Get(), kept, code)) {
        // Close can report a delayed write error, so its result decides success.
        written = fd.Close() == 0;
        if (!written) code = errno;
    }
    // On any failure the scratch file is removed and the original is left untouched.
    if (!written) {
        fd.Close();
        ::unlink(scratch.c_str());
        error = ErrorText("Cannot write", scratch, code);
        return false;
    }

    // On success the scratch copy is left in place, both here and after the replace below.
    if (start == 0) return true;  // nothing to drop: the file is already in shape
    // Reaching here with an empty file is impossible, since then start is 0; a file with no '[' is
    // replaced by an empty one.
    return ReplaceFile(fileName, kept, error);
}
