// The user agent's factory: its logger in the state folder (made once, whichever thread
// asks first), its data layer and system settings, and the password hash it offers.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "C_Converter.h"
#include "C_RtpPortBroker.h"
#include "C_SdpSession.h"
#include "C_SipMessage.h"
#include "C_SystemSettings.h"
#include "C_TxtLogger.h"
#include "C_UADataLayer.h"
#include "C_UAFactory.h"
#include "Utilities.h"
#include "support/TestSupport.h"

namespace {

// Fixture with two fresh temporary folders per test: Config holds the configuration file and State
// is where the factory's logger writes, under log/.
class UAFactoryTest : public ::testing::Test {
protected:
    // Tests write this file before they first ask the factory for settings or data.
    // DropDataLayerReadsTheFileAgain shows that a later write is not seen until the data layer is
    // dropped.
    std::string ConfigFile() const { return Config.Path() + "VIDIV_config.ini"; }
    TTempDir Config;
    TTempDir State;
};

}  // namespace

TEST_F(UAFactoryTest, LoggerComesFirstWithItsLine) {
    std::string logName;
    {
        CUAFactory factory(nullptr, Config.Path(), State.Path(), "/opt/vidiv/");
        EXPECT_EQ(factory.GetName(), "UserAgentFactory");
        // Two threads log first at once: one logger, made once.
        CTxtLogger* fromOther = nullptr;
        // Both threads call GetLogger at the same moment. The checks below want the same pointer
        // from each. After the scope, the log must hold the creation line exactly once.
        std::thread other([&] { fromOther = factory.GetLogger(); });
        CTxtLogger* logger = factory.GetLogger();
        other.join();
        ASSERT_NE(logger, nullptr);
        EXPECT_EQ(fromOther, logger);
        EXPECT_EQ(factory.GetLogger(), logger);
        logName = logger->GetFileName();
        EXPECT_EQ(logName, State.Path() + "log/UALog0.txt");
    }
    // The log is read only after the factory's scope has ended, so the factory's destruction line
    // has already been written.
    const std::string log = ReadFile(logName);
    const std::string made = "|    UserAgentFactory|       0|Logger lazy initialization OK.\r\n";
    ASSERT_NE(log.find(made), std::string::npos);
    // A second search starting just past the first hit must fail, which proves the creation line
    // was written only once.
    EXPECT_EQ(log.find(made, log.find(made) + 1), std::string::npos);
    EXPECT_NE(log.find("|Factory destroying ...\r\n"), std::string::npos);
}

TEST_F(UAFactoryTest, SystemSettingsFromTheFile) {
    WriteFile(ConfigFile(),
              "[SystemSettings]\nverbosity=4\nrealm=corp\nrtp_base_port=4000\n"
              "static_public_ip_address=203.0.113.5\nsip_user_agent=ignored\n");
    CUAFactory factory(nullptr, Config.Path(), State.Path(), "/opt/vidiv/");
    factory.SetManualClock(true);
    CSystemSettings* settings = factory.GetSystemSettings();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->IsWorking());
    // The file asks for base port 4000, yet 5004 comes back. The configured sip_user_agent also
    // gives way to the built-in agent text that carries the own version.
    EXPECT_EQ(settings->GetRtpBasePort(), 5004);
    EXPECT_EQ(settings->GetPublicAddress(), "203.0.113.5");
    EXPECT_EQ(settings->GetUserAgent(), "Sonivert_VIDIV (" + GetOwnVersionText() + ")");
    EXPECT_EQ(GetOwnVersionText().rfind("v", 0), 0u);
    // Verbosity is read through a free function, so reading the settings file changes it. Without
    // a file it stays 1, as the next test shows.
    EXPECT_EQ(GetVerbosity(), 4);
    // The stored password is HA1 = MD5(user ":" realm ":" password).
    EXPECT_EQ(factory.CreateDigestCrypt()->DigestTriple("201", "pw"),
              TCrypt(CRYPT_MODE_MD5, "", true).Digest("201:corp:pw"));
}

TEST_F(UAFactoryTest, MissingFileLeavesSettingsNotWorking) {
    CUAFactory factory(nullptr, Config.Path(), State.Path(), "/opt/vidiv/");
    factory.SetManualClock(true);
    CSystemSettings* settings = factory.GetSystemSettings();
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(settings->IsWorking());
    // With no file, the settings report CRUD_STATUS_UPDATE_FAILED, are not working, and keep their
    // defaults for verbosity and realm.
    EXPECT_EQ(settings->GetStatus(), CRUD_STATUS_UPDATE_FAILED);
    EXPECT_EQ(GetVerbosity(), 1);
    EXPECT_EQ(settings->GetRealm(), "sonivert");
}

TEST_F(UAFactoryTest, DropDataLayerReadsTheFileAgain) {
    CUAFactory factory(nullptr, Config.Path(), State.Path(), "/opt/vidiv/");
    TUAAccount account;
    // The first read happens before any file exists, so the account comes back with an empty
    // server address.
    factory.GetUADataLayer()->GetAccount(account);
    EXPECT_EQ(account.ServerAddress, "");
    WriteFile(ConfigFile(), "[Account]\nserver_ip=pbx\n");
    factory.GetUADataLayer()->GetAccount(account);
    EXPECT_EQ(account.ServerAddress, "");  // cached
    // Dropping the data layer discards what it cached, so the next GetUADataLayer reads the file
    // again. The folder itself is left in place.
    factory.DropDataLayer();
    factory.GetUADataLayer()->GetAccount(account);
    EXPECT_EQ(account.ServerAddress, "pbx");
    EXPECT_TRUE(std::filesystem::exists(Config.Path()));
}

TEST_F(UAFactoryTest, CodecListFollowsThePluginsBesideTheProgram) {
    struct Case {
        std::string programFolder;
        std::string codecs;
    };
    // VIDIV_CODEC_DIR is the build's codec folder beside the program.
    const std::string withPlugins = std::string(VIDIV_CODEC_DIR) + "/../";
    const Case cases[] = {
        {State.Path(), "117,8,0,"},  // no codec folder: 18 and 9 are dropped
        {withPlugins, "117,9,8,18,0,"},
    };
    // Each case builds its own factory, so the codec list reflects only that case's program
    // folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.programFolder);
        CUAFactory factory(nullptr, Config.Path(), State.Path(), c.programFolder);
        TAudioSettings audio;
        factory.GetUADataLayer()->GetAudioSettings(audio);
        EXPECT_EQ(audio.PreferredCodecs, c.codecs);
    }
}

TEST_F(UAFactoryTest, PortBrokerStartsAtTheConfiguredBaseAndSdpByName) {
    WriteFile(ConfigFile(), "[SystemSettings]\nrtp_base_port=7000\n");
    CUAFactory factory(nullptr, Config.Path(), State.Path(), "/opt/vidiv/");
    factory.SetManualClock(true);
    CRtpPortBroker* broker = factory.GetRtpPortBroker();
    ASSERT_NE(broker, nullptr);
    // The broker is made once; a second call returns the same pointer.
    EXPECT_EQ(factory.GetRtpPortBroker(), broker);
    EXPECT_EQ(broker->GetBasePort(), 7000);
    // The first port handed out is the configured base itself, and giving it back reports success.
    EXPECT_EQ(broker->GetPort(), 7000);
    EXPECT_TRUE(broker->ReleasePort(7000));
    // Lookup by class name ignores case: the lowercase name yields an object just as the exact
    // name does.
    EXPECT_NE(factory.CreateObjectAs<CSdpSession>("csdpsession"), nullptr);
    EXPECT_NE(factory.CreateObjectAs<CSipMessage>("CSipMessage"), nullptr);
}
