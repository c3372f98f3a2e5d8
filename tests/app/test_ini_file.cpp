// TIniFile: the text rules of the configuration file (parsing, integer and boolean
// reading, where writes land, the rewritten text), the atomic rewrite that must leave
// the old file whole on any failure, and the normalisation that drops stray lines before
// the first section. What the keys mean is left to the data layer's tests.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "T_IniFile.h"

namespace fs = std::filesystem;

namespace {

// Ways of making a save fail.
enum class TFailWay { ReadOnlyFolder, FileSizeLimit, NameIsAFolder, FolderMissing };

// A private folder per test, removed afterwards.
class IniFileTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X's with unique characters, so each test starts in an empty folder and
    // FolderEntries can require exactly the expected names.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vidiv_ini_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FFolder = pattern;
        FFile = (FFolder / "VIDIV_config.ini").string();
    }
    // Permissions come back first because a test may leave the folder read-only, which would make
    // remove_all fail; errors are ignored so clean-up never fails a test.
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(FFolder, fs::perms::owner_all, ignored);
        fs::remove_all(FFolder, ignored);
    }

    // Binary mode keeps CR and NUL bytes, so comparisons see the file byte for byte.
    static std::string ReadText(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void WriteText(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // Sorted so the comparison does not depend on directory order; tests use it to show no scratch
    // file is left behind.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(FFolder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Only the permission bits; 07777 masks out the file type.
    static mode_t ModeOf(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    void ExpectFailedSaveKeepsOldFile(TFailWay way);

    fs::path FFolder;
    std::string FFile;
};

// Parses text without touching the disk; these tests never load or save the file name given.
TIniFile Parsed(std::string_view text) {
    TIniFile ini("unused.ini");
    ini.LoadFromText(text);
    return ini;
}

struct TParseCase {
    const char* Name;
    std::string Text;
    const char* Section;
    const char* Key;
    std::string Expected;  // "<default>" when the reader's default must come back
};

// Each row reads one key with "<default>" as the default, so getting it back means the text
// defines no such key. For example "first occurrence wins": k and K name the same key, so the
// later line is a duplicate and "1" is read; "repeated section continues the first": [a] after [B]
// adds y to [A].
TEST(IniFileParse, ReadsKeysByTheTextRules) {
    const TParseCase cases[] = {
        {"trimmed", "  [ Account ]  \n\t server_ip \t=\t 1.2.3.4 \t\n", "Account", "server_ip",
         "1.2.3.4"},
        {"comment lines ignored", "[A]\n;k=1\n  ;k=2\nk=3\n", "A", "k", "3"},
        {"keys before any section ignored", "k=1\n[A]\n", "A", "k", "<default>"},
        {"section name case-insensitive", "[account]\nx=1\n", "ACCOUNT", "x", "1"},
        {"key name case-insensitive", "[A]\nSERVER_IP=x\n", "a", "server_ip", "x"},
        {"first occurrence wins", "[A]\nk=1\nK=2\n", "A", "k", "1"},
        {"repeated section continues the first", "[A]\nx=1\n[B]\n[a]\ny=2\n", "A", "y", "2"},
        {"value holds further =", "[A]\nk = a=b = c \n", "A", "k", "a=b = c"},
        {"empty value is a value", "[A]\nk=\n", "A", "k", ""},
        {"CRLF line ends", "[A]\r\nk=v\r\nm=w\r\n", "A", "m", "w"},
        {"no final line end", "[A]\nk=v", "A", "k", "v"},
        {"unclosed header is no header", "[A\nk=1\n", "A", "k", "<default>"},
        {"line without = defines no key", "[A]\nk\n", "A", "k", "<default>"},
        {"empty section name", "[]\nk=1\n", "", "k", "1"},
        {"missing section", "[A]\nk=1\n", "B", "k", "<default>"},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF[A]\nk=1\n", "A", "k", "1"},
        {"NUL is an ordinary byte", std::string("[A]\nk=a\0b\n", 10), "A", "k",
         std::string("a\0b", 3)},
    };
    for (const TParseCase& c : cases) {
        // Names the row in any failure message.
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Parsed(c.Text).ReadString(c.Section, c.Key, "<default>"), c.Expected);
    }
}

// Saving drops stray lines before the first section, comments and blank lines, keeps a plain line
// without "=" trimmed, merges the repeated [account] into [Account] under the first header
// spelling, and ends each section with an empty line. SERVER_IP=9 stays in the text, yet
// ReadSection lists each key once; a case-insensitive write changes the first occurrence only and
// keeps its spelling.
TEST(IniFileParse, SavedTextKeepsSpellingAndPlainLinesAndDropsTheRest) {
    TIniFile ini = Parsed(
        "stray=1\n; note\n[Account]\n; comment\n  Server_IP = 1.2.3.4  \n  plain line  \n\n"
        "[B]\nk=2\n[account]\nSERVER_IP=9\nx=3\n");
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Account", "B"}));
    EXPECT_EQ(ini.ReadSection("ACCOUNT"), (std::vector<std::string>{"Server_IP", "x"}));
    EXPECT_EQ(ini.SaveToText(),
              "[Account]\nServer_IP=1.2.3.4\nplain line\nSERVER_IP=9\nx=3\n\n[B]\nk=2\n\n");

    ini.WriteString("account", "server_ip", "5.6.7.8");
    EXPECT_EQ(ini.SaveToText(),
              "[Account]\nServer_IP=5.6.7.8\nplain line\nSERVER_IP=9\nx=3\n\n[B]\nk=2\n\n");
}

// Decimal with an optional sign, hex with 0x, 0X or $, and a sign before $ are read; anything left
// over, missing digits or a value outside int32 gives the default 77. For example "0x80000000" is
// 2147483648, one past the int32 maximum, so 77, while "0x0000001400" shows leading zeros do not
// count against the range.
TEST(IniFileRead, IntegersAndBooleans) {
    struct TCase {
        const char* Value;
        int32_t Expected;  // with default 77
    };
    const TCase integers[] = {
        {"0x1400", 5120},
        {"0X1a", 26},
        {"0x0000001400", 5120},
        {"$1F", 31},
        {"-$10", -16},
        {"+7", 7},
        {"-5", -5},
        {"0", 0},
        {"00012", 12},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"0x7FFFFFFF", 2147483647},
        {"0x", 77},
        {"0x1", 1},
        {"12a", 77},
        {"2147483648", 77},
        {"-2147483649", 77},
        {"0x80000000", 77},
        {"99999999999999999999", 77},
        {"", 77},
        {"-", 77},
        {"$", 77},
        {"+-5", 77},
        {"1 2", 77},
        {"0x-1", 77},
        {"5.0", 77},
    };
    for (const TCase& c : integers) {
        SCOPED_TRACE(std::string("value \"") + c.Value + "\"");
        const TIniFile ini = Parsed(std::string("[S]\nv=") + c.Value + "\n");
        EXPECT_EQ(ini.ReadInteger("S", "v", 77), c.Expected);
    }
    // A missing key gives the default as well.
    EXPECT_EQ(Parsed("[S]\n").ReadInteger("S", "v", 77), 77);

    struct TBoolCase {
        const char* Value;
        bool WhenDefaultTrue;
        bool WhenDefaultFalse;
    };
    // A value that reads as a nonzero integer is true and zero is false; anything that is not an
    // integer ("yes", "true", empty) gives the default, so "true" reads false when the default is
    // false.
    const TBoolCase booleans[] = {
        {"1", true, true},     {"2", true, true},    {"-1", true, true}, {"0", false, false},
        {"0x0", false, false}, {"yes", true, false}, {"", true, false},  {"true", true, false},
    };
    for (const TBoolCase& c : booleans) {
        SCOPED_TRACE(std::string("value \"") + c.Value + "\"");
        const TIniFile ini = Parsed(std::string("[S]\nb=") + c.Value + "\n");
        EXPECT_EQ(ini.ReadBool("S", "b", true), c.WhenDefaultTrue);
        EXPECT_EQ(ini.ReadBool("S", "b", false), c.WhenDefaultFalse);
    }
}

// New keys go to the end of their section and new sections to the end of the file; "c" joins
// section C and "M" updates m, keeping its lowercase spelling, and booleans are written as 1 and
// 0.
TEST(IniFileWrite, NewKeysAndSectionsGoAtTheEnd) {
    TIniFile ini = Parsed("[A]\nk=1\n[B]\nm=2\n");
    ini.WriteString("A", "new", "x");
    ini.WriteInteger("C", "port", -5060);
    ini.WriteBool("C", "on", true);
    ini.WriteBool("c", "off", false);
    ini.WriteString("b", "M", "9");
    EXPECT_EQ(ini.SaveToText(), "[A]\nk=1\nnew=x\n\n[B]\nm=9\n\n[C]\nport=-5060\non=1\noff=0\n\n");

    // An empty configuration saves to empty text, not even a blank line.
    TIniFile empty = Parsed("");
    EXPECT_EQ(empty.SaveToText(), "");
    empty.WriteString("S", "k", "v");
    EXPECT_EQ(empty.SaveToText(), "[S]\nk=v\n\n");
}

// CR and LF in a written value each become a space, so "x\n[Evil]\r\ny=1" reads back as "x [Evil]
// y=1" and no [Evil] section appears.
TEST(IniFileWrite, LineBreaksInAWriteCannotAddLines) {
    TIniFile ini = Parsed("[A]\n");
    ini.WriteString("A", "k", "x\n[Evil]\r\ny=1");
    const TIniFile reread = Parsed(ini.SaveToText());
    EXPECT_EQ(reread.ReadSections(), std::vector<std::string>{"A"});
    EXPECT_EQ(reread.ReadString("A", "k", ""), "x [Evil]  y=1");
}

// A file that does not exist loads as empty and succeeds; a path that is a directory fails, with
// the system's message in GetLastError.
TEST_F(IniFileTest, MissingFileIsEmptyAndUnreadableFileFails) {
    TIniFile missing(FFile);
    EXPECT_TRUE(missing.Load());
    EXPECT_TRUE(missing.ReadSections().empty());

    fs::create_directory(FFile);
    TIniFile folder(FFile);
    EXPECT_FALSE(folder.Load());
    EXPECT_NE(folder.GetLastError().find("Is a directory"), std::string::npos)
        << folder.GetLastError();
}

// CRLF input is saved with LF, the comment is dropped, spaces are trimmed and a value holding "="
// stays whole; a second load gives the same text, and only the configuration file is left in the
// folder.
TEST_F(IniFileTest, RoundTripThroughTheFile) {
    WriteText(FFile, "; hand edited\r\n[Account]\r\nserver_ip = pbx.example \r\nuser=a=b\r\n");
    TIniFile first(FFile);
    ASSERT_TRUE(first.Load());
    first.WriteInteger("Account", "server_port", 5061);
    first.WriteString("Audio", "preferred_codecs", "117,9,8,18,0,");
    std::string error;
    ASSERT_TRUE(first.Save(error)) << error;

    const std::string expected =
        "[Account]\nserver_ip=pbx.example\nuser=a=b\nserver_port=5061\n\n"
        "[Audio]\npreferred_codecs=117,9,8,18,0,\n\n";
    EXPECT_EQ(ReadText(FFile), expected);
    TIniFile second(FFile);
    ASSERT_TRUE(second.Load());
    EXPECT_EQ(second.SaveToText(), expected);
    EXPECT_EQ(second.ReadInteger("account", "SERVER_PORT", 0), 5061);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"VIDIV_config.ini"});
}

// A new file is created with mode 0600, a rewrite keeps an existing mode such as 0640, and a save
// through a symbolic link rewrites the file it points to while the link stays a link.
TEST_F(IniFileTest, SaveKeepsPermissionsAndSymbolicLinks) {
    TIniFile fresh(FFile);
    fresh.WriteString("A", "k", "1");
    std::string error;
    ASSERT_TRUE(fresh.Save(error)) << error;
    EXPECT_EQ(ModeOf(FFile), 0600u);

    ASSERT_EQ(::chmod(FFile.c_str(), 0640), 0);
    ASSERT_TRUE(fresh.Save(error)) << error;
    EXPECT_EQ(ModeOf(FFile), 0640u);

    // A configuration kept elsewhere and linked into place stays linked.
    const fs::path real = FFolder / "real.ini";
    const fs::path link = FFolder / "link.ini";
    WriteText(real, "[A]\nk=1\n");
    fs::create_symlink(real, link);
    TIniFile linked(link.string());
    ASSERT_TRUE(linked.Load());
    linked.WriteString("A", "k", "2");
    ASSERT_TRUE(linked.Save(error)) << error;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadText(real), "[A]\nk=2\n\n");
}

// Saves in a way that fails and checks that the old file is left byte for byte and that
// no temporary file is left behind.
void IniFileTest::ExpectFailedSaveKeepsOldFile(TFailWay way) {
    const std::string old = "[Account]\nusername=alice\npassword=0123456789abcdef\n";
    // Empties the folder, since FailedSaveLeavesTheOldFileWhole runs several ways in the same
    // fixture.
    for (const auto& entry : fs::directory_iterator(FFolder))
        fs::remove_all(entry.path());
    std::string target = FFile;
    // NameIsAFolder puts a directory where the file should be, FolderMissing points into a folder
    // that does not exist, and the other two start from a real file holding `old`.
    if (way == TFailWay::NameIsAFolder) {
        fs::create_directory(target);
    } else if (way == TFailWay::FolderMissing) {
        target = (FFolder / "absent" / "VIDIV_config.ini").string();
    } else {
        WriteText(target, old);
    }

    TIniFile ini(target);
    // Load is skipped for NameIsAFolder, where loading a directory fails, as
    // MissingFileIsEmptyAndUnreadableFileFails shows.
    ASSERT_TRUE(way == TFailWay::NameIsAFolder || ini.Load());
    // 4096 characters make the new text far larger than the 64-byte limit set below, so the write
    // fails partway.
    ini.WriteString("Account", "server_ip", std::string(4096, '1'));
    std::string error;
    bool saved = true;
    if (way == TFailWay::ReadOnlyFolder) {
        // Read-only only around Save and restored at once, so the checks and TearDown can list and
        // remove the folder.
        ASSERT_EQ(::chmod(FFolder.c_str(), 0555), 0);
        saved = ini.Save(error);
        ASSERT_EQ(::chmod(FFolder.c_str(), 0700), 0);
    } else if (way == TFailWay::FileSizeLimit) {
        // Behaves like a full disk, for root as well: writes past 64 bytes fail.
        rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        // Ignored so that going past the limit makes the write fail with an error instead of the
        // signal ending the test process; both limit and handler are restored afterwards.
        const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = previous;
        small.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        saved = ini.Save(error);
        ::setrlimit(RLIMIT_FSIZE, &previous);
        ::signal(SIGXFSZ, previousHandler);
    } else {
        saved = ini.Save(error);
    }

    // The save reports failure, names the target path, and keeps the same message in GetLastError.
    EXPECT_FALSE(saved);
    EXPECT_NE(error.find(target), std::string::npos) << error;
    EXPECT_EQ(ini.GetLastError(), error);
    // The directory is untouched; with the folder missing nothing is created in FFolder; otherwise
    // the old bytes are intact and no scratch file remains.
    if (way == TFailWay::NameIsAFolder) {
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_EQ(FolderEntries(), std::vector<std::string>{"VIDIV_config.ini"});
    } else if (way == TFailWay::FolderMissing) {
        EXPECT_TRUE(FolderEntries().empty());
    } else {
        EXPECT_EQ(ReadText(target), old);
        EXPECT_EQ(FolderEntries(), std::vector<std::string>{"VIDIV_config.ini"});
    }
}

// Ways that fail for any user; the read-only folder has its own test because root can write into
// it.
TEST_F(IniFileTest, FailedSaveLeavesTheOldFileWhole) {
    for (const TFailWay way :
         {TFailWay::FileSizeLimit, TFailWay::NameIsAFolder, TFailWay::FolderMissing}) {
        SCOPED_TRACE(static_cast<int>(way));
        ExpectFailedSaveKeepsOldFile(way);
    }
}

TEST_F(IniFileTest, FailedSaveInAReadOnlyFolder) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder anyway";
    ExpectFailedSaveKeepsOldFile(TFailWay::ReadOnlyFolder);
}

TEST_F(IniFileTest, SaveAfterAFailedLoadKeepsTheFile) {
    // A FIFO cannot be read as a file (and must not block the reader); root cannot
    // override that, unlike file permissions.
    ASSERT_EQ(::mkfifo(FFile.c_str(), 0600), 0);
    TIniFile ini(FFile);
    // Load fails with "not a regular file", and Save then refuses with "could not be read", so a
    // file that failed to load is not replaced by the in-memory contents and the FIFO stays.
    EXPECT_FALSE(ini.Load());
    EXPECT_NE(ini.GetLastError().find("not a regular file"), std::string::npos)
        << ini.GetLastError();
    ini.WriteString("Account", "username", "bob");
    std::string error;
    EXPECT_FALSE(ini.Save(error));
    EXPECT_NE(error.find("could not be read"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_fifo(FFile));
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"VIDIV_config.ini"});
}

// NormaliseFile drops every line before the first line holding "[" anywhere and copies the rest
// unchanged, CRLF and comments included; with no "[" the result is empty. The scratch file FFile +
// ".tmp" is left holding the same text, and the file keeps its 0640 mode.
TEST_F(IniFileTest, NormaliseDropsStrayLinesBeforeTheFirstBracket) {
    struct TCase {
        const char* Name;
        const char* Before;
        const char* After;
    };
    const TCase cases[] = {
        {"two stray lines", "stray one\nstray two\n[A]\nk=1\n", "[A]\nk=1\n"},
        {"bracket anywhere in the line", "a\nnote [x\n[A]\n", "note [x\n[A]\n"},
        {"already in shape", "[A]\r\n; kept as it is\r\n", "[A]\r\n; kept as it is\r\n"},
        {"no bracket at all", "just text\n", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteText(FFile, c.Before);
        ASSERT_EQ(::chmod(FFile.c_str(), 0640), 0);
        std::string error;
        ASSERT_TRUE(TIniFile::NormaliseFile(FFile, error)) << error;
        EXPECT_EQ(ReadText(FFile), c.After);
        EXPECT_EQ(ReadText(FFile + ".tmp"), c.After);
        EXPECT_EQ(ModeOf(FFile), 0640u);
        EXPECT_EQ(FolderEntries(),
                  (std::vector<std::string>{"VIDIV_config.ini", "VIDIV_config.ini.tmp"}));
    }
}

// A missing file succeeds without creating anything. A directory named like the scratch file then
// makes it impossible to create, so NormaliseFile fails, names that path and leaves the
// configuration as it was.
TEST_F(IniFileTest, NormaliseMissingFileAndFailure) {
    std::string error;
    EXPECT_TRUE(TIniFile::NormaliseFile(FFile, error)) << error;
    EXPECT_TRUE(FolderEntries().empty());

    // The scratch file cannot be created: the configuration stays as it was.
    const std::string old = "stray\n[A]\nk=1\n";
    WriteText(FFile, old);
    fs::create_directory(FFile + ".tmp");
    EXPECT_FALSE(TIniFile::NormaliseFile(FFile, error));
    EXPECT_NE(error.find(FFile + ".tmp"), std::string::npos) << error;
    EXPECT_EQ(ReadText(FFile), old);
}

}  // namespace
