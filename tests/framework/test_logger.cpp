// The text log: the line layout, the nine-file cycle, the wrap banner, the ring between
// producers and the writer, and a log folder that cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "C_LogMessage.h"
#include "C_Loggable.h"
#include "C_StringList.h"
#include "C_TxtLogger.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

// Each case checks one column rule: the name is right-aligned in 20 columns and cut to its first
// 20 characters, and the id is written unsigned and cut to its first 8 digits. So -1 (4294967295
// unsigned) shows as 42949672, and 123456789 shows as 12345678.
TEST(LogLine, Layout) {
    const TDateTime time = EncodeDateTime(2026, 12, 8, 13, 6, 16, 123);
    struct Case {
        std::string name;
        int32_t id;
        std::string expected;
    };
    // The date column reads year/month/day, so 2026-12-08 appears as 26/12/08, followed by the
    // milliseconds after the seconds.
    const Case cases[] = {
        {"Logger", 0, "26/12/08 13.06.16.123|5000|              Logger|       0|text\r\n"},
        {"abc", 12, "26/12/08 13.06.16.123|5000|                 abc|      12|text\r\n"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", -1,
         "26/12/08 13.06.16.123|5000|ABCDEFGHIJKLMNOPQRST|42949672|text\r\n"},
        {"", 123456789, "26/12/08 13.06.16.123|5000|                    |12345678|text\r\n"},
    };
    for (const Case& c : cases) {
        // The trace labels a failure with the case's name; the empty-name case gets an empty
        // label.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CTxtLogger::FormatLine(c.name, time, c.id, "text"), c.expected);
    }
    // A text holding line breaks stays one entry, written unchanged.
    EXPECT_EQ(CTxtLogger::FormatLine("n", time, 1, "a\r\nb"),
              "26/12/08 13.06.16.123|5000|                   n|       1|a\r\nb\r\n");
}

namespace {

// Lists the log subfolder's file names, sorted so comparisons don't depend on directory iteration
// order; std::filesystem throws if the folder does not exist.
std::vector<std::string> LogFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder + "log/"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// In both scenarios the logger picks a file and the file numbered right after it disappears. With
// 0 and 2 present it takes 1 and 2 is gone; with all nine present it takes 0 and 1 is gone.
TEST(LogFiles, NineFileCycle) {
    TTempDir dir;
    { CTxtLogger logger(dir.Path(), "UALog"); }
    EXPECT_EQ(LogFiles(dir.Path()), std::vector<std::string>{"UALog0.txt"});
    // A stale file two slots ahead of the first run's file.
    WriteFile(dir.Path() + "log/UALog2.txt", "old");
    {
        CTxtLogger logger(dir.Path(), "UALog");
        EXPECT_EQ(logger.GetFileName(), dir.Path() + "log/UALog1.txt");
    }
    EXPECT_EQ(LogFiles(dir.Path()), (std::vector<std::string>{"UALog0.txt", "UALog1.txt"}));

    // Every slot from 0 to 8 is taken by an earlier run, so the cycle comes back to 0.
    for (int n = 0; n < 9; ++n)
        WriteFile(dir.Path() + "log/UALog" + std::to_string(n) + ".txt", "previous run");
    {
        CTxtLogger logger(dir.Path(), "UALog");
        EXPECT_EQ(logger.GetFileName(), dir.Path() + "log/UALog0.txt");
    }
    EXPECT_FALSE(fs::exists(dir.Path() + "log/UALog1.txt"));
    const std::string first = ReadFile(dir.Path() + "log/UALog0.txt");
    EXPECT_EQ(first.find("previous run"), std::string::npos);  // truncated
    // The reused file holds only the opening "Ok" line, written under the name "Logger" with id 0.
    EXPECT_TRUE(std::regex_match(
        first,
        std::regex(R"(\d\d/\d\d/\d\d \d\d\.\d\d\.\d\d\.\d{3}\|5000\| {14}Logger\| {7}0\|Ok\r\n)")));
}

// An empty base name falls back to "Log" in the file name.
TEST(LogFiles, EmptyBaseNameIsLog) {
    TTempDir dir;
    CTxtLogger logger(dir.Path(), "");
    EXPECT_EQ(logger.GetFileName(), dir.Path() + "log/Log0.txt");
}

// A plain file named "log" stands where the folder must go, so the logger is disabled. WriteLine
// still reports success, and Flush has nothing to write and must not fail.
TEST(LogFiles, UnwritableFolderMeansSilentLogger) {
    TTempDir dir;
    WriteFile(dir.Path() + "log", "a file where the folder should be");
    CTxtLogger logger(dir.Path(), "UALog");
    EXPECT_FALSE(logger.IsEnabled());
    EXPECT_TRUE(logger.WriteLine("x", Now(), 0, "nothing happens"));
    logger.Flush();
}

// Expects the banner at byte offset 10000 after the file's 250000th line, with everything before
// and after it left in place.
TEST(LogFiles, WrapBannerAtOffset10000After250000Lines) {
    TTempDir dir;
    std::string name;
    {
        CTxtLogger logger(dir.Path(), "UALog");
        name = logger.GetFileName();
        // "Ok" is the first line after opening, so 249999 more fill the file up to the
        // wrap, and the next one (the 250001st) is preceded by the banner.
        const std::string text(40, 'x');
        for (int i = 1; i <= 249999; ++i) {
            logger.WriteLine("w", Now(), i, text);
            // Flushing every 4000 lines stops the ring from dropping lines, which would change how
            // many lines reach the file and so where the wrap falls.
            if (i % 4000 == 0) logger.Flush();  // keep within the ring
        }
        logger.Flush();
        // Up to the 250000th line no banner may appear anywhere.
        EXPECT_EQ(ReadFile(name).find("L O G   W R A P"), std::string::npos);
        logger.WriteLine("w", Now(), 0, "after-wrap");
        logger.Flush();
    }
    const std::string content = ReadFile(name);
    ASSERT_GT(content.size(), 10000u);
    // The banner starts with CRLF exactly at offset 10000, then 33 fixed characters, so the
    // date-time starts at 10035.
    EXPECT_EQ(content.substr(10000, 35), "\r\n #####   L O G   W R A P   ##### ");
    // The search starts at 10002 to skip the banner's own leading CRLF.
    const size_t bannerEnd = content.find("\r\n", 10002);
    ASSERT_NE(bannerEnd, std::string::npos);
    // The banner's stamp has date and seconds but no milliseconds.
    EXPECT_TRUE(std::regex_match(content.substr(10035, bannerEnd - 10035),
                                 std::regex(R"(\d\d/\d\d/\d\d \d\d\.\d\d\.\d\d)")));
    EXPECT_NE(content.find("after-wrap\r\n", bannerEnd), std::string::npos);
    // The start of the run is kept; the file is not truncated at the wrap.
    EXPECT_NE(content.substr(0, 10000).find("|Ok\r\n"), std::string::npos);
    // The file keeps the filler written past offset 10000 earlier, so it stays far larger than the
    // banner region.
    EXPECT_GT(content.size(), 1000000u);
}

// A ring built with 5 slots holds only 4 lines. Of 10 pushes, 4 are kept in order and the other 6
// are counted as dropped.
TEST(StringList, FullRingRefusesAndCountsButKeepsWhatIsQueued) {
    CStringList ring(5);
    for (int i = 0; i < 10; ++i)
        ring.Push("line" + std::to_string(i));
    EXPECT_EQ(ring.TakeDropped(), 6u);
    // Taking the dropped count resets it to zero.
    EXPECT_EQ(ring.TakeDropped(), 0u);
    std::string line;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ring.Pop(line));
        EXPECT_EQ(line, "line" + std::to_string(i));
    }
    EXPECT_FALSE(ring.Pop(line));
    EXPECT_TRUE(ring.IsEmpty());
}

// Four threads write 40000 lines with no flush, so the ring may overflow. The writer then reports
// the loss as a "Log ring full: N lines dropped" line.
TEST(LogFiles, ProducersRunningAheadLoseNoQueuedLine) {
    TTempDir dir;
    std::string name;
    const int perThread = 10000;
    {
        CTxtLogger logger(dir.Path(), "UALog");
        name = logger.GetFileName();
        std::vector<std::thread> producers;
        for (int t = 0; t < 4; ++t)
            producers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i)
                    logger.WriteLine("p", Now(), t, "payload");
            });
        for (auto& producer : producers)
            producer.join();
        logger.Flush();
    }
    // Every line is either in the file or counted in a "lines dropped" note.
    const std::string content = ReadFile(name);
    size_t written = 0;
    // Restarting the search at at+1 counts each payload line once.
    for (size_t at = content.find("|payload\r\n"); at != std::string::npos;
         at = content.find("|payload\r\n", at + 1))
        ++written;
    size_t dropped = 0;
    const std::regex note(R"(Log ring full: (\d+) lines dropped)");
    for (std::sregex_iterator it(content.begin(), content.end(), note), end; it != end; ++it)
        dropped += std::stoul((*it)[1]);
    // Every line is counted exactly once, either written or dropped.
    EXPECT_EQ(written + dropped, static_cast<size_t>(4 * perThread));
}

namespace {

class TLogSource : public CLoggable {
public:
    // Object id 77 is what the queue alarm line below carries in its id column.
    TLogSource() : CLoggable(77, false) {}
    std::string GetDefaultName() const override { return "Source"; }
    bool ProcessMessage(CMessage&) override { return true; }
};

}  // namespace

// Until AttachLogger runs, Log writes nothing. After it, lines carry the default name "Source" and
// the id passed in, so -1 prints as 42949672. A queue alarm uses the object's own id 77 and is
// followed by a line with the message's name.
TEST(Loggable, LogsThroughTheAttachedLoggerWithItsNameAndAlarms) {
    TTestFactory factory;
    TLogSource source;
    source.Log(5, "no observer yet");
    factory.AttachLogger(&source);
    source.Log(5, "hello");
    source.LogEvent(true, -1, "Exception on \"X\"");
    CLogMessage message;
    message.SourceName = "dump";
    source.OnQueueAlarm(&message, "Queue time alarm: 1 msec -> queue len: 0");
    const std::string log = factory.LogText();
    EXPECT_EQ(log.find("no observer yet"), std::string::npos);
    EXPECT_NE(log.find("|              Source|       5|hello\r\n"), std::string::npos);
    EXPECT_NE(log.find("|42949672|Exception on \"X\"\r\n"), std::string::npos);
    EXPECT_NE(log.find("|      77|Queue time alarm: 1 msec -> queue len: 0\r\nLogMessage_obj\r\n"),
              std::string::npos);
}

// With no settings loaded, verbosity reads 1.
TEST(Loggable, VerbosityWithoutSettingsIsOne) {
    EXPECT_EQ(GetVerbosity(), 1);
}
