// Pins down the text and address helpers: escaping, IPv4 tests and arithmetic, splitting,
// version texts of the running program, and host resolution of loopback names and literal
// addresses (no other name is looked up, so the tests need no network).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Utilities.h"
#include "vidiv_version.h"

namespace {

TEST(UtilitiesTest, BoolText) {
    EXPECT_EQ(BoolText(true), "YES");
    EXPECT_EQ(BoolText(false), "NO");
}

// The cases show the five markup characters becoming entities and an existing entity being escaped
// again, so '&' is not skipped when it already starts one. Each byte from 0x80 to 0xFF becomes a
// decimal reference of its byte value: 0xE9 is 233, giving "&#233;". An embedded NUL passes
// through unchanged.
TEST(UtilitiesTest, XmlEscape) {
    const struct {
        std::string Text;
        std::string Expected;
    } cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
        {"'>'", "&apos;&gt;&apos;"},
        {"&amp;", "&amp;amp;"},
        {"caf\xE9", "caf&#233;"},
        {"\x80\xFF", "&#128;&#255;"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XmlEscape(c.Text), c.Expected) << c.Text;
}

// Valid text has four dot-separated decimal fields, each from 0 to 255. A leading sign, a leading
// space, an empty field or an eleven-digit field is rejected.
TEST(UtilitiesTest, IsIPv4Address) {
    const struct {
        const char* Text;
        bool Expected;
    } cases[] = {
        {"0.0.0.0", true},      {"255.255.255.255", true},
        {"192.168.1.10", true}, {"1.2.3.4.5", true},  // text after the fourth field is not examined
        {"1.2.3.4:5060", true}, {"256.1.1.1", false},
        {"1.2.3.256", false},   {"1.2.3", false},
        {"1.2.3.", false},      {"1..3.4", false},
        {".1.2.3.4", false},    {"-1.2.3.4", false},
        {" 1.2.3.4", false},    {"99999999999.1.1.1", false},
        {"a.b.c.d", false},     {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsIPv4Address(c.Text), c.Expected) << c.Text;
}

// Only 10.x, 172.16 to 172.31 and 192.168 count as private. A field written with a leading zero
// ("010", "016") is not accepted, and 169.254 link-local addresses are not counted.
TEST(UtilitiesTest, IsPrivateAddress) {
    const struct {
        const char* Text;
        bool Expected;
    } cases[] = {
        {"10.0.0.1", true},     {"172.16.0.1", true},   {"172.31.0.1", true},
        {"192.168.1.1", true},  {"172.32.0.1", false},  {"172.15.0.1", false},
        {"169.254.1.1", false}, {"172.016.0.1", false}, {"010.0.0.1", false},
        {"100.1.1.1", false},   {"192.169.0.1", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPrivateAddress(c.Text), c.Expected) << c.Text;
}

TEST(UtilitiesTest, CommonPrefixLength) {
    const struct {
        const char* A;
        const char* B;
        int Minimum;
        int Expected;
    } cases[] = {
        {"192.168.1.10", "192.168.1.200", 8, 24},
        {"192.168.1.10", "192.168.1.200", 25, 0},
        {"192.168.1.10", "192.168.1.200", 24, 24},
        {"10.0.0.1", "10.0.0.1", 0, 32},
        {"10.0.0.1", "10.0.0.1", 32, 32},
        {"0.0.0.0", "128.0.0.0", 0, 0},
        {"10.0.0.0", "10.0.0.1", 0, 31},
        {"10.1.2.3", "11.1.2.3", 0, 7},
        {"garbage", "garbage", 0, 0},
        {"10.0.0.1", "", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommonPrefixLength(c.A, c.B, c.Minimum), c.Expected)
            << c.A << " " << c.B << " min " << c.Minimum;
    }
}

// A first byte below 128 keeps one field, 128 to 191 keeps two, and 192 to 254 keeps three. A
// first byte of 255, and any unparseable text, falls back to 127.0.0.0.
TEST(UtilitiesTest, ClassfulNetwork) {
    const struct {
        const char* Address;
        const char* Expected;
    } cases[] = {
        {"10.1.2.3", "10.0.0.0"},        {"0.1.2.3", "0.0.0.0"},
        {"126.9.9.9", "126.0.0.0"},      {"127.0.0.1", "127.0.0.0"},
        {"128.1.2.3", "128.1.0.0"},      {"172.16.5.4", "172.16.0.0"},
        {"191.255.1.1", "191.255.0.0"},  {"192.168.7.9", "192.168.7.0"},
        {"254.1.2.3", "254.1.2.0"},      {"255.255.255.255", "127.0.0.0"},
        {"not an address", "127.0.0.0"}, {"", "127.0.0.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClassfulNetwork(c.Address), c.Expected) << c.Address;
}

// A trailing separator ends the last field rather than opening a new empty one: "a;;b;" gives
// three fields, and ";" gives one. The return value is the field count.
TEST(UtilitiesTest, SplitText) {
    const struct {
        const char* Text;
        std::vector<std::string> Expected;
    } cases[] = {
        {"a;;b;", {"a", "", "b"}},
        {"", {}},
        {"a", {"a"}},
        {";", {""}},
        {";;", {"", ""}},
        {";a", {"", "a"}},
        {"a;b;c", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        // The stale entry proves that SplitText replaces the list's contents instead of appending
        // to them.
        std::vector<std::string> list = {"stale"};
        EXPECT_EQ(SplitText(c.Text, ';', list), c.Expected.size()) << c.Text;
        EXPECT_EQ(list, c.Expected) << c.Text;
    }
}

// Success needs exactly three dot-separated fields of plain digits. A sign, a space, a trailing
// letter, a fourth field or a value too large for int makes the parse fail.
TEST(UtilitiesTest, ParseVersionTriple) {
    const struct {
        const char* Text;
        bool Ok;
        int Major, Minor, Release;
    } cases[] = {
        {"1.2.3", true, 1, 2, 3},
        {"0.0.0", true, 0, 0, 0},
        {"10.200.3000", true, 10, 200, 3000},
        {"1.2", false, 0, 0, 0},
        {"1.2.", false, 0, 0, 0},
        {"1..3", false, 0, 0, 0},
        {".2.3", false, 0, 0, 0},
        {"1.2.3.4", false, 0, 0, 0},
        {"1.-2.3", false, 0, 0, 0},
        {"1.+2.3", false, 0, 0, 0},
        {"1.2.3a", false, 0, 0, 0},
        {"1. 2.3", false, 0, 0, 0},
        {"1.2.99999999999", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int major = -1, minor = -1, release = -1;
        EXPECT_EQ(ParseVersionTriple(c.Text, major, minor, release), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_EQ(major, c.Major) << c.Text;
            EXPECT_EQ(minor, c.Minor) << c.Text;
            EXPECT_EQ(release, c.Release) << c.Text;
        } else {
            // A failed parse leaves the outputs alone.
            EXPECT_EQ(major, -1) << c.Text;
            EXPECT_EQ(minor, -1) << c.Text;
            EXPECT_EQ(release, -1) << c.Text;
        }
    }
}

// A temporary folder removed when the test ends.
class VersionTextTest : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array. A failed
    // ASSERT here stops the test before its body runs.
    void SetUp() override {
        char pattern[] = "/tmp/vidiv_version_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        FFolder = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(FFolder, error);
    }
    std::filesystem::path FFolder;
};

// The expected text is built from the compiled-in numbers: major 1, minor 2, release 3 and build 4
// would give "v1.2.3 build 4". The cases then check that the program is recognised through a
// symlink and through a path containing ".". Another executable, a folder, a missing file and an
// empty path all yield an empty text.
TEST_F(VersionTextTest, OwnProgramHasCompiledInVersion) {
    char expected[64];
    std::snprintf(expected, sizeof(expected), "v%d.%d.%d build %d", VIDIV_VERSION_MAJOR,
                  VIDIV_VERSION_MINOR, VIDIV_VERSION_RELEASE, VIDIV_VERSION_BUILD);
    EXPECT_EQ(GetOwnVersionText(), expected);

    // Reading this link gives the absolute path of the running executable.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path link = FFolder / "link_to_program";
    std::filesystem::create_symlink(exe, link);
    const struct {
        std::string Path;
        std::string Expected;
    } cases[] = {
        {exe.string(), expected},
        {"/proc/self/exe", expected},
        {link.string(), expected},
        {(exe.parent_path() / "." / exe.filename()).string(), expected},
        {"/bin/sh", ""},
        {FFolder.string(), ""},
        {(FFolder / "missing").string(), ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetVersionText(c.Path), c.Expected) << c.Path;
}

// The folder must end in '/' so that appending the executable's file name rebuilds its full path.
TEST(UtilitiesTest, ProgramFolderHoldsTheProgram) {
    const std::string folder = ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(folder + exe.filename().string(), exe.string());
}

TEST(UtilitiesTest, ResolveHost) {
    // Literal addresses come back unchanged without any lookup.
    EXPECT_EQ(ResolveHost("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ResolveHost("127.0.0.2"), "127.0.0.2");
    EXPECT_EQ(ResolveHost(""), "");

    // Which 127.x address localhost maps to depends on the host's configuration, so only the
    // prefix is checked.
    const std::string local = ResolveHost("localhost");
    EXPECT_TRUE(IsIPv4Address(local)) << local;
    EXPECT_TRUE(local.starts_with("127.")) << local;
}

}  // namespace
