// The user agent's configuration file: defaults, the codec list adjustment, the device
// list, numbers and booleans as read, what each save writes, normalisation, and a save
// that fails leaving the old file whole. The INI text rules themselves are pinned down
// in test_ini_file.cpp.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "C_UADataLayer.h"
#include "support/TestSupport.h"

namespace {

class UADataLayerTest : public ::testing::Test {
protected:
    // The configuration file always sits in the per-test temporary directory, so each test starts
    // with no file unless it writes one.
    std::string File() const { return Dir.Path() + "VIDIV_config.ini"; }
    std::unique_ptr<CUADataLayer> Open() {
        // The second argument is the install folder; the default codec folder is built from it, as
        // "/opt/vidiv/codec/" in the defaults test shows.
        return std::make_unique<CUADataLayer>(Dir.Path(), "/opt/vidiv/");
    }
    TTempDir Dir;
};

}  // namespace

TEST_F(UADataLayerTest, NoFileGivesDefaults) {
    auto data = Open();
    TUAAccount account;
    data->GetAccount(account);
    EXPECT_EQ(account.ServerAddress, "");
    EXPECT_EQ(account.UserName, "");
    EXPECT_EQ(account.ServerPort, 5060);
    EXPECT_EQ(account.LoginExpires, 60);
    EXPECT_EQ(account.SubscribeExpires, 60);
    TUAOptions options;
    data->GetOptions(options);
    EXPECT_TRUE(options.LoginOnStart);
    EXPECT_FALSE(options.RestartOnWakeup);
    TAudioSettings audio;
    data->GetAudioSettings(audio);
    EXPECT_EQ(audio.PreferredCodecs, "117,8,0,");  // no plug-ins loaded
    EXPECT_EQ(audio.RingWave, "SystemExclamation");
    EXPECT_EQ(audio.RingType, 1);
    EXPECT_FALSE(audio.UseLocalCodec);
    EXPECT_EQ(audio.CodecFolder, "/opt/vidiv/codec/");
    EXPECT_EQ(audio.DefaultDevices, (std::vector<std::string>{"USB", "Plantronics", "Sennheiser",
                                                              "Jabra", "High Definition"}));
    // The outputs start away from their defaults, so the checks below prove GetVideoSettings wrote
    // each of them.
    bool preview = true;
    uint8_t presence = 1;
    int32_t sampling = 0;
    data->GetVideoSettings(preview, presence, sampling);
    EXPECT_FALSE(preview);
    EXPECT_EQ(presence, 0);
    EXPECT_EQ(sampling, 5);
    EXPECT_FALSE(std::filesystem::exists(File()));  // reading creates no file
}

TEST(UADataLayerCodecs, AdjustmentToLoadedPlugins) {
    struct Case {
        std::string configured;
        bool g729;
        bool g722;
        std::string expected;
    };
    // Payload 18 stays only when G.729 is loaded and 9 only when G.722 is; others keep their
    // order. Missing entries are added: with both loaded, "8,0," gains 9 in front and 18 and 117
    // behind, while with neither only 117 is appended. An empty list still ends as "117,".
    const Case cases[] = {
        {"117,9,8,18,0,", false, false, "117,8,0,"},
        {"117,9,8,18,0,", false, true, "117,9,8,0,"},
        {"117,9,8,18,0,", true, true, "117,9,8,18,0,"},
        {"117,9,8,18,0,", true, false, "117,8,18,0,"},
        {"8,0,", true, true, "9,8,0,18,117,"},
        {"8,0,", false, false, "8,0,117,"},
        {"", false, false, "117,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(CUADataLayer::AdjustCodecList(c.configured, c.g729, c.g722), c.expected);
    }
}

TEST_F(UADataLayerTest, ValuesAsRead) {
    // Port and expiry differ from their defaults only in form: a hex port must read as 5060 and
    // the unparsable expiry must fall back to 60.
    WriteFile(File(),
              "[Account]\nserver_ip = pbx.example\nserver_port=0x13C4\nlogin_expire_time=abc\n"
              "[Options]\nlogin_on_start=2\nrestart_on_wakeup=1\n"
              "[Video]\npresence_mode=258\nshow_preview=1\n"
              "[Audio]\npreferred_codecs=8,0,\nDefaultDevices_1=Jabra\nDefaultDevices_2=  \n"
              "DefaultDevices_3=USB\n");
    auto data = Open();
    TUAAccount account;
    data->GetAccount(account);
    EXPECT_EQ(account.ServerAddress, "pbx.example");
    EXPECT_EQ(account.ServerPort, 5060);  // hexadecimal 0x13C4
    EXPECT_EQ(account.LoginExpires, 60);  // malformed: the default
    TUAOptions options;
    data->GetOptions(options);
    EXPECT_TRUE(options.LoginOnStart);
    EXPECT_TRUE(options.RestartOnWakeup);
    TAudioSettings audio;
    data->GetAudioSettings(audio);
    EXPECT_EQ(audio.PreferredCodecs, "8,0,117,");
    // The second device entry is only spaces, so reading stops there and DefaultDevices_3 is never
    // reached.
    EXPECT_EQ(audio.DefaultDevices, std::vector<std::string>{"Jabra"});
    bool preview = false;
    uint8_t presence = 0;
    int32_t sampling = 0;
    data->GetVideoSettings(preview, presence, sampling);
    EXPECT_TRUE(preview);
    EXPECT_EQ(presence, 2);  // low 8 bits of 258
}

TEST_F(UADataLayerTest, BooleanWordsReadAsTheDefault) {
    // A word such as "yes" is not parsed as true; it leaves the default, which is already true, so
    // only "0" turns the option off.
    WriteFile(File(), "[Options]\nlogin_on_start=yes\n");
    TUAOptions options;
    Open()->GetOptions(options);
    EXPECT_TRUE(options.LoginOnStart);
    WriteFile(File(), "[Options]\nlogin_on_start=0\n");
    // The same options object is reused, so this check also shows a later read overwrites the
    // earlier value.
    Open()->GetOptions(options);
    EXPECT_FALSE(options.LoginOnStart);
}

TEST_F(UADataLayerTest, SystemSettingsSection) {
    struct Case {
        std::string section;
        int32_t port;
        int32_t verbosity;
        std::string realm;
    };
    // "$" is taken as a hex prefix like "0x", so both give 0x1400 = 5120. Both 4000 and 70000 fall
    // back to 5004, which shows a lower and an upper bound. A malformed verbosity keeps 3.
    const Case cases[] = {
        {"rtp_base_port=4000\n", 5004, 3, "sonivert"},
        {"rtp_base_port=0x1400\nverbosity=5\nrealm=corp\n", 5120, 5, "corp"},
        {"rtp_base_port=$1400\n", 5120, 3, "sonivert"},
        {"rtp_base_port=70000\n", 5004, 3, "sonivert"},
        {"rtp_base_port=bad\nverbosity=x\n", 5004, 3, "sonivert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        WriteFile(File(), "[SystemSettings]\n" + c.section);
        CSystemSettingsData data;
        ASSERT_TRUE(Open()->LoadSystemSettings(data));
        EXPECT_EQ(data.RtpBasePort, c.port);
        EXPECT_EQ(data.Verbosity, c.verbosity);
        EXPECT_EQ(data.Realm, c.realm);
        EXPECT_EQ(data.SipUserAgent, "Sonivert_VIDIV");
        EXPECT_EQ(data.StaticPublicIP, "");
        EXPECT_EQ(data.PrimaryLookupUrl, "");
    }
}

TEST_F(UADataLayerTest, SystemSettingsNeedTheFile) {
    auto data = Open();
    CSystemSettingsData settings;
    EXPECT_FALSE(data->LoadSystemSettings(settings));
    // A failed load leaves a message naming the file, which TakeLastError returns.
    EXPECT_NE(data->TakeLastError().find("VIDIV_config.ini"), std::string::npos);
}

TEST_F(UADataLayerTest, NormalisationDropsStrayLinesAndLeavesTheTmpFile) {
    // Lines before the first section header belong to no section; loading rewrites the file
    // without them.
    WriteFile(File(), "garbage one\nsecond stray line\n[SystemSettings]\nverbosity=4\n");
    auto data = Open();
    CSystemSettingsData settings;
    ASSERT_TRUE(data->LoadSystemSettings(settings));
    EXPECT_EQ(settings.Verbosity, 4);
    // The normalised file has only the section, and the ".tmp" copy used to write it is left
    // beside it.
    EXPECT_EQ(ReadFile(File()), "[SystemSettings]\nverbosity=4\n");
    EXPECT_TRUE(std::filesystem::exists(File() + ".tmp"));
}

TEST_F(UADataLayerTest, SaveAccountWritesItsKeysInOrder) {
    auto data = Open();
    TUAAccount account;
    account.ServerAddress = "10.0.0.1";
    account.ServerPort = 5070;
    account.UserName = "201";
    account.Password = "0123456789abcdef0123456789abcdef";
    account.Extension = "201";
    account.Domain = "corp";
    account.LocalAddress = "10.0.0.9";
    account.LocalPort = 6002;
    ASSERT_TRUE(data->SaveAccount(account));
    // Keys come out in a fixed order, the expiries unset on the account are written as their
    // default 60, and the section ends with a blank line.
    EXPECT_EQ(ReadFile(File()),
              "[Account]\nserver_ip=10.0.0.1\nserver_port=5070\nlogin_expire_time=60\n"
              "subscribe_expire_time=60\nusername=201\n"
              "password=0123456789abcdef0123456789abcdef\nextension=201\ndomain=corp\n\n");
    TUAAccount back;
    Open()->GetAccount(back);
    EXPECT_EQ(back.Domain, "corp");
    // The local address and port are set above but never written, so a reload returns them empty.
    EXPECT_EQ(back.LocalAddress, "");  // not stored
}

TEST_F(UADataLayerTest, SavingTwoDevicesOverFour) {
    WriteFile(File(),
              "[Audio]\nDefaultDevices_1=A\nDefaultDevices_2=B\nDefaultDevices_3=C\n"
              "DefaultDevices_4=D\nDefaultDevices_5=\n");
    auto data = Open();
    TAudioSettings audio;
    data->GetAudioSettings(audio);
    ASSERT_EQ(audio.DefaultDevices.size(), 4u);
    // Saving fewer devices than were stored blanks the next slot, here DefaultDevices_3. That
    // blank ends the list when read back, so the stale "D" in slot 4 is never reached.
    audio.DefaultDevices = {"Jabra", "USB"};
    ASSERT_TRUE(data->SaveAudioSettings(audio));
    const std::string text = ReadFile(File());
    EXPECT_NE(text.find("DefaultDevices_1=Jabra\nDefaultDevices_2=USB\nDefaultDevices_3=\n"
                        "DefaultDevices_4=D\n"),
              std::string::npos);
    TAudioSettings back;
    Open()->GetAudioSettings(back);
    EXPECT_EQ(back.DefaultDevices, (std::vector<std::string>{"Jabra", "USB"}));
}

TEST_F(UADataLayerTest, OtherSavesAndTheirSections) {
    auto data = Open();
    TUAOptions options;
    options.LoginOnStart = false;
    options.OffhookDialNumber = "100";
    options.RestartOnWakeup = true;
    ASSERT_TRUE(data->SaveOptions(options));
    CUdpTransportData transport;
    transport.BindIP = "10.1.1.1";
    transport.BindPort = 6010;
    // Only some transport indexes are accepted: 5 is refused while 1 is saved, and a load of index
    // 0 fails below.
    EXPECT_FALSE(data->SaveTransportData(5, transport));
    ASSERT_TRUE(data->SaveTransportData(1, transport));
    ASSERT_TRUE(data->WriteSystemDefaults());
    // Each save adds its own section after those already written. The "[Network]" header carries
    // no index, and WriteSystemDefaults writes realm, user agent and base port.
    EXPECT_EQ(ReadFile(File()),
              "[Options]\nlogin_on_start=0\noffhook_dial_number=100\n\n"
              "[Network]\nbind_ip=10.1.1.1\nbind_port=6010\n\n"
              "[SystemSettings]\nrealm=sonivert\nsip_user_agent=Sonivert_VIDIV\n"
              "rtp_base_port=5004\n\n");
    CUdpTransportData loaded;
    EXPECT_FALSE(data->LoadTransportData(0, loaded));
    ASSERT_TRUE(data->LoadTransportData(1, loaded));
    EXPECT_EQ(loaded.BindIP, "10.1.1.1");
    EXPECT_EQ(loaded.BindPort, 6010);
}

TEST_F(UADataLayerTest, FailedSaveLeavesTheOldFileWhole) {
    const std::string original =
        "[Account]\nserver_ip=10.0.0.1\nusername=201\npassword=secret-hash\n\n";
    WriteFile(File(), original);
    auto data = Open();
    TUAAccount account;
    data->GetAccount(account);
    // A 4096-character domain cannot fit under the 100-byte file size limit set below, so the
    // write must fail partway.
    account.Domain = std::string(4096, 'd');
    // A file size limit makes the write fail like a full disk would, even for root.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the test
    // process.
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit limit{}, saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    limit = saved;
    limit.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool saved_ok = data->SaveAccount(account);
    // The limit and the signal handler are restored before any expectation, so a failing check
    // cannot leave them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_FALSE(saved_ok);
    EXPECT_FALSE(data->TakeLastError().empty());
    EXPECT_EQ(ReadFile(File()), original);
    // Only the config file remains: unlike normalisation, a failed save leaves no temporary file.
    for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
        EXPECT_EQ(entry.path().filename(), "VIDIV_config.ini");
}

// A login expiry of 0 would make every REGISTER an unregister and a huge one overflows
// the refresh time-out: outside one second to one day the default 60 is used.
TEST_F(UADataLayerTest, LoginExpiryOutOfRangeFallsBackToTheDefault) {
    struct TCase {
        std::string Text;
        int32_t Expected;
    };
    // 1 and 86400 are kept, so both bounds are inclusive. 0, negatives, 86401 and the largest int
    // all become 60.
    for (const TCase& c :
         {TCase{"0", 60}, TCase{"-5", 60}, TCase{"86401", 60}, TCase{"2147483647", 60},
          TCase{"1", 1}, TCase{"3600", 3600}, TCase{"86400", 86400}}) {
        // The factory is made anew each case, so the log text searched below holds only this
        // case's reading.
        TTestFactory factory;
        WriteFile(File(), "[Account]\nlogin_expire_time=" + c.Text + "\n");
        TUAAccount account;
        Open()->GetAccount(account);
        EXPECT_EQ(account.LoginExpires, c.Expected) << c.Text;
        const bool logged = factory.LogText().find("login_expire_time " + c.Text +
                                                   " out of range") != std::string::npos;
        // A warning is expected exactly when the value was replaced; for "3600" the result equals
        // the text, so no warning may appear.
        EXPECT_EQ(logged, c.Expected != std::stoi(c.Text)) << c.Text;
    }
}
