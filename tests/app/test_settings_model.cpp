// The settings pages' model: the codec list read from the configuration, Apply with its
// account-save steps (password placeholder and digest, user name clearing the password,
// host:port, transport address, the system keys written only when missing), Apply and
// Cancel in the error state, the LogOut/LogIn button and the monitor list. Runs the
// main window's logic up to the state each case needs (T_SrvFormTestSupport.h).
#include "C_Factory.h"
#include "C_UADataLayer.h"
#include "C_UdpTransportData.h"
#include "T_Crypt.h"
#include "T_IniFile.h"
#include "T_SrvFormTestSupport.h"

namespace {

TEST(SettingsCodecs, CodecListTextBecomesEntries) {
    struct TCase {
        const char* List;
        std::vector<std::string> Texts;
    };
    const TCase cases[] = {
        {"117,9,8,18,0,", {"117 - L16", "9 - G722", "8 - PCMA", "18 - G729", "0 - PCMU"}},
        {"8,x,3", {"8 - PCMA"}},
        {"", {}},
        {",,101,", {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.List);
        std::vector<std::string> texts;
        // ParseCodecs splits the list at commas and keeps the order given; a piece that gives no
        // codec, such as an empty piece, "x", "3" or "101", is dropped, and each entry that is
        // kept reads as "number - name".
        for (const TMediaCodec& codec : TSettingsModel::ParseCodecs(c.List))
            texts.push_back(codec.Text);
        EXPECT_EQ(texts, c.Texts);
    }
}

class SettingsModelTest : public SrvFormTest {
protected:
    // Every helper reads through the running Logic, so it may only be called after Make or
    // StartRunning has built it.
    TSettingsModel& Settings() { return Logic->GetSettings(); }
    // Reads the stored account back through the factory's data layer and returns the field named
    // by key as text; a key not listed here returns an empty string.
    std::string Stored(const char* key) {
        TUAAccount account;
        Logic->GetFactory().GetUADataLayer()->GetAccount(account);
        if (std::string(key) == "password") return account.Password;
        if (std::string(key) == "username") return account.UserName;
        if (std::string(key) == "server") return account.ServerAddress;
        if (std::string(key) == "port") return std::to_string(account.ServerPort);
        if (std::string(key) == "expires") return std::to_string(account.LoginExpires);
        return {};
    }
    // Builds the expected stored password with the same factory's digest crypt, so the test checks
    // which user and password went in rather than the digest's format.
    std::string Digest(const std::string& user, const std::string& password) {
        return Logic->GetFactory().CreateDigestCrypt()->DigestTriple(user, password);
    }
    std::string InterfaceServer() {
        // The SIP interface's account is read under the interface's own lock, as its reports can
        // arrive on another thread.
        std::lock_guard guard(Logic->GetSipInterface()->GetLock());
        return Logic->GetSipInterface()->Account.ServerAddress;
    }
};

TEST_F(SettingsModelTest, LoadAudioSettingsTakesTheDefaultCommunicationDevice) {
    WriteFile(Config.Path() + "VIDIV_config.ini",
              std::string(kTestConfig) +
                  "[Audio]\nRingType=0\nRingWave=Beep\nPreferredPlay=USB\nPreferredRec=USB\n"
                  "preferred_codecs=8,0,\n");
    Make();
    // RingWave=Beep is in the file, but ring type 0 leaves the ring sound empty; the saved device
    // name USB comes back as the default communication device, and the first codec is 8 because
    // preferred_codecs lists it first.
    EXPECT_EQ(Settings().RingWave, "") << "no ring sound with ring type 0";
    EXPECT_EQ(Settings().PreferredPlay, "Default communication device");
    EXPECT_EQ(Settings().PreferredRec, "Default communication device");
    ASSERT_FALSE(Settings().Codecs.empty());
    EXPECT_EQ(Settings().Codecs[0].Payload, 8);
}

TEST_F(SettingsModelTest, ShowAccountFillsThePageWithThePlaceholder) {
    StartRunning();
    Settings().RefreshSettings();
    // The page joins host and port into one field; the stored password is never shown, only the
    // placeholder, and the fields are disabled while logged in.
    EXPECT_EQ(Settings().Account.Server, "10.0.0.1:5060");
    EXPECT_EQ(Settings().Account.UserName, "201");
    EXPECT_EQ(Settings().Account.Password, TSrvFormLogic::kPasswordPlaceholder);
    EXPECT_FALSE(Settings().Account.Enabled) << "disabled while logged";
    EXPECT_EQ(Settings().LogoutCaption, "&LogOut");
    EXPECT_FALSE(Settings().AccountEdited);
}

TEST_F(SettingsModelTest, ApplySavesTheAccount) {
    struct TCase {
        const char* Name;
        std::function<void(TSettingsModel&)> Edit;
        // A value of the form "digest:user:password" is decoded below into the digest those two
        // give; an empty value means the stored digest below must stay as it is.
        std::string Password;  // expected stored value; "" means unchanged
        std::string Status;    // expected status text, when set
    };
    // The stored value that the "placeholder kept" case must leave untouched.
    const std::string stored = "0123456789abcdef0123456789abcdef";
    const std::vector<TCase> cases = {
        {"placeholder kept", [](TSettingsModel&) {}, "", ""},
        {"new password",
         [](TSettingsModel& s) {
             auto fields = s.Account;
             fields.Password = "secret";
             s.EditAccount(fields);
         },
         "digest:201:secret", ""},
        {"new user name clears the password", [](TSettingsModel& s) { s.EditUserName("202"); },
         "digest:202:", "Empty password"},
    };
    // Each case starts from a fresh run, edits, applies and checks, then drops Logic, the host and
    // the configuration file, so the next case starts from the same state.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartRunning();
        c.Edit(Settings());
        Settings().Apply();
        std::string expected = stored;
        // Example: "digest:201:secret" gives rest "201:secret", the colon at 3, user "201" and
        // password "secret"; "digest:202:" gives user "202" and an empty password.
        if (c.Password.starts_with("digest:")) {
            const std::string rest = c.Password.substr(7);
            const size_t colon = rest.find(':');
            expected = Digest(rest.substr(0, colon), rest.substr(colon + 1));
        }
        EXPECT_EQ(Stored("password"), expected);
        // This holds for every case: the ini file may carry the digest but not the clear text.
        EXPECT_EQ(IniText().find("secret"), std::string::npos) << "never the clear text";
        if (!c.Status.empty()) {
            EXPECT_EQ(Logic->GetStatusText(), c.Status);
        }
        EXPECT_FALSE(Settings().AccountEdited);
        // A successful Apply clears the edited flag and returns the page to SIP.
        EXPECT_EQ(Settings().Page, TSettingsModel::PAGE_SIP);
        Logic.reset();
        Host = TFakeHost();
        WriteFile(Config.Path() + "VIDIV_config.ini", kTestConfig);
    }
}

TEST_F(SettingsModelTest, ApplyServerAsHostAndPort) {
    struct TCase {
        const char* Server;
        const char* StoredHost;
        const char* StoredPort;
        const char* InterfaceAddress;
    };
    const TCase cases[] = {
        {"pbx.example:5070", "pbx.example", "5070", "10.0.0.9"},
        {"10.0.0.2:x", "10.0.0.2", "5060", "10.0.0.2"},
        {"10.0.0.3", "10.0.0.3", "5060", "10.0.0.3"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Server);
        StartRunning();
        auto fields = Settings().Account;
        fields.Server = c.Server;
        fields.ExpireTime = "not a number";
        Settings().EditAccount(fields);
        Settings().Apply();
        EXPECT_EQ(Stored("server"), c.StoredHost);
        EXPECT_EQ(Stored("port"), c.StoredPort);
        EXPECT_EQ(Stored("expires"), "60") << "a non-number keeps the old value";
        EXPECT_EQ(InterfaceServer(), c.InterfaceAddress);
        EXPECT_EQ(Logic->GetServerAddressText(), c.StoredHost);
        Logic.reset();
        Host = TFakeHost();
        WriteFile(Config.Path() + "VIDIV_config.ini", kTestConfig);
    }
}

TEST_F(SettingsModelTest, ApplyWritesLocalPortAndReloadsTheTransport) {
    StartRunning();
    auto fields = Settings().Account;
    fields.LocalPort = "5070";
    Settings().EditAccount(fields);
    Settings().Apply();
    // A changed local port reloads the transport once; a second Apply with nothing changed must
    // not reload it again.
    EXPECT_EQ(Logic->Reloads, 1);
    CUdpTransportData network;
    Logic->GetFactory().GetUADataLayer()->LoadTransportData(1, network);
    EXPECT_EQ(network.BindPort, 5070);
    Settings().Apply();
    EXPECT_EQ(Logic->Reloads, 1) << "unchanged the second time";
}

TEST_F(SettingsModelTest, ApplyWritesOnlyMissingSystemKeys) {
    WriteFile(Config.Path() + "VIDIV_config.ini",
              std::string(kTestConfig) + "[SystemSettings]\nrealm=office\n");
    StartRunning();
    Settings().Apply();
    TIniFile ini(Config.Path() + "VIDIV_config.ini");
    ASSERT_TRUE(ini.Load());
    // Only missing system keys are written: the realm set by hand stays, while the user agent and
    // the RTP base port get their default values.
    EXPECT_EQ(ini.ReadString("SystemSettings", "realm", ""), "office")
        << "a realm set by hand keys the stored digest";
    EXPECT_EQ(ini.ReadString("SystemSettings", "sip_user_agent", ""), "Sonivert_VIDIV");
    EXPECT_EQ(ini.ReadInteger("SystemSettings", "rtp_base_port", 0), 5004);
    EXPECT_EQ(Stored("username"), "201");
}

TEST_F(SettingsModelTest, ApplyAndCancelInTheErrorState) {
    Detect = false;
    Make();
    // No device is found, so the ladder lands in the error state within two ticks.
    ASSERT_TRUE(TickUntil(SRV_HW_ERROR, 2));
    Settings().Cancel();
    EXPECT_FALSE(Host.Visible);
    EXPECT_TRUE(MonitorHas("Cancel pressed. Retry in 24 hours"));
    // 301 s is past the 300 s retry of a missing device, yet the state stays in error, because
    // Cancel moved the retry a day ahead.
    AdvanceSeconds(301);
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_HW_ERROR) << "postponed by a day";
    Settings().Apply();
    EXPECT_EQ(Logic->GetSrvState(), SRV_INIT_HW) << "Apply retries at once";
}

TEST_F(SettingsModelTest, LogOutLogInButton) {
    StartRunning();
    // The one button toggles: the first press logs out and turns the caption into &LogIn, and the
    // next press logs in again.
    Settings().LogOutLogIn();
    EXPECT_EQ(Logic->Logouts, 1);
    EXPECT_EQ(Settings().LogoutCaption, "&LogIn");
    EXPECT_FALSE(Logic->IsLogged());
    const int logins = Logic->Logins;
    Settings().LogOutLogIn();
    EXPECT_EQ(Logic->Logins, logins + 1);
    EXPECT_TRUE(Logic->IsLogged());
}

TEST_F(SettingsModelTest, MonitorKeepsTheLastHundredLines) {
    Make();
    Logic->SetMonitorShown(true);
    // 130 lines go in before the first timer tick and 10 more before the second; of the 140 lines
    // only the last kMonitorLines are kept, so with 100 the first kept line is 140 - 100 = 40.
    for (int i = 0; i < 130; ++i)
        Logic->Monitor("line " + std::to_string(i));
    Settings().MonitorTimer();
    for (int i = 130; i < 140; ++i)
        Logic->Monitor("line " + std::to_string(i));
    Settings().MonitorTimer();
    ASSERT_EQ(Settings().MonitorLines.size(), TSettingsModel::kMonitorLines);
    // substr(9) skips each line's prefix, which ends in '|' at index 8.
    EXPECT_EQ(Settings().MonitorLines.front().substr(9), "line 40");
    EXPECT_EQ(Settings().MonitorLines.back().substr(9), "line 139");
}

TEST_F(SettingsModelTest, DevicesPageListsDevicesAndMarksAChoice) {
    Make();
    // The lister is injected so the page sees two recording devices and one play device; before
    // any choice the actual play device shows as "---", and only ChooseDevices marks the page
    // edited.
    Settings().SetDeviceLister([](std::vector<std::string>& play, std::vector<std::string>& rec) {
        play = {"Speakers"};
        rec = {"Microphone", "Headset"};
    });
    Settings().DevicesPageEntered();
    EXPECT_EQ(Settings().RecDevices.size(), 2u);
    EXPECT_FALSE(Settings().DevicesEdited);
    EXPECT_EQ(Settings().ActualPlayDevice, "---");
    Settings().ChooseDevices("Speakers", "Headset");
    EXPECT_TRUE(Settings().DevicesEdited);
}

}  // namespace
