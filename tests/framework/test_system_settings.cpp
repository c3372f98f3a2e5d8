// The framework's system settings: loading through the data layer, and the public
// address lookup against a small HTTP server on loopback.
#include <gtest/gtest.h>

#include "C_DataLayer.h"
#include "C_SystemSettings.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"

namespace {

// Transport data always fails to load and save. Settings loading copies only the listed fields
// from Data, so other fields keep their defaults.
class TFakeDataLayer : public CDataLayer {
public:
    bool LoadTransportData(uint8_t, CUdpTransportData&) override { return false; }
    bool SaveTransportData(uint8_t, const CUdpTransportData&) override { return false; }
    bool LoadSystemSettings(CSystemSettingsData& data) override {
        data.Realm = Data.Realm;
        data.RtpBasePort = Data.RtpBasePort;
        data.SipUserAgent = Data.SipUserAgent;
        data.StaticPublicIP = Data.StaticPublicIP;
        data.PrimaryLookupUrl = Data.PrimaryLookupUrl;
        data.SecondaryLookupUrl = Data.SecondaryLookupUrl;
        data.Verbosity = Data.Verbosity;
        return true;
    }
    CSystemSettingsData Data;
};

class SystemSettingsTest : public ::testing::Test {
protected:
    // The pointer is taken before the data layer moves into the factory. It stays valid while the
    // factory lives, letting each test change Data before its first GetSystemSettings call loads
    // it.
    SystemSettingsTest() {
        auto dataLayer = std::make_unique<TFakeDataLayer>();
        Data = &dataLayer->Data;
        Data->Realm = "corp";
        Data->RtpBasePort = 7000;
        Data->SipUserAgent = "agent";
        Data->Verbosity = 3;
        Factory.SetDataLayer(std::move(dataLayer));
    }
    TTestFactory Factory;
    CSystemSettingsData* Data;
};

}  // namespace

// Settings are created once and then returned as the same object. Loading sets the global
// verbosity to 3, and the realm becomes the digest key.
TEST_F(SystemSettingsTest, LoadsThroughTheFactory) {
    CSystemSettings* settings = Factory.GetSystemSettings();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(Factory.GetSystemSettings(), settings);
    EXPECT_EQ(settings->GetRealm(), "corp");
    EXPECT_EQ(settings->GetRtpBasePort(), 7000);
    EXPECT_EQ(settings->GetUserAgent(), "agent");
    EXPECT_EQ(settings->Verbosity.load(), 3);
    EXPECT_EQ(GetVerbosity(), 3);
    EXPECT_EQ(settings->GetName(), "SystemSettings");
    EXPECT_TRUE(settings->IsWorking());
    // The digest object takes the realm as its key.
    EXPECT_EQ(Factory.CreateDigestCrypt()->DigestTriple("u", "p"),
              TCrypt(CRYPT_MODE_MD5, "corp", true).Digest("u:corp:p"));
}

// A static address is returned as the public address, and with detection enabled no request
// reaches the lookup server.
TEST_F(SystemSettingsTest, StaticAddressIsThePublicAddressAndSuppressesDetection) {
    Data->StaticPublicIP = "203.0.113.9";
    CSystemSettings* settings = Factory.GetSystemSettings();
    EXPECT_EQ(settings->GetPublicAddress(), "203.0.113.9");
    TTestHttpServer server(200, "198.51.100.1");
    settings->SetLookupUrls(server.Address(), server.Address());
    settings->SetDetectionEnabled(true);
    settings->Start();
    Factory.Tick(50);
    settings->WaitForDetection();
    EXPECT_TRUE(server.RequestLines().empty());
    EXPECT_EQ(settings->GetPublicAddress(), "203.0.113.9");
}

// Without SetDetectionEnabled(true), the configured URL is never requested.
TEST_F(SystemSettingsTest, NoRequestWhileDetectionIsDisabled) {
    TTestHttpServer server(200, "198.51.100.1");
    Data->PrimaryLookupUrl = server.Address();
    CSystemSettings* settings = Factory.GetSystemSettings();
    settings->Start();
    Factory.Tick(50);
    settings->WaitForDetection();
    EXPECT_TRUE(server.RequestLines().empty());
}

// A trailing newline is trimmed from the body. A body that is not a full dotted address is
// rejected with the body in the error, and a 404 yields an HTTP exception error. Each case makes
// exactly one request, and an empty URL fails before any request.
TEST_F(SystemSettingsTest, LookupAnswers) {
    CSystemSettings* settings = Factory.GetSystemSettings();
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string error;  // beginning of the last error
        std::string address;
    };
    const Case cases[] = {
        {200, "198.51.100.7", true, "", "198.51.100.7"},
        {200, "198.51.100.8\n", true, "", "198.51.100.8"},
        {200, "<html>nope</html>", false, "invalid ip address get (<html>nope</html>)", ""},
        {200, "1.2.3", false, "invalid ip address get (1.2.3)", ""},
        {404, "missing", false, "HTTP ex_ception  -> ex_ception class: ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Clearing the address first lets a failed case show empty instead of the previous case's
        // address.
        settings->SetPublicAddress("");
        TTestHttpServer server(c.status, c.body);
        EXPECT_EQ(settings->QueryLookupAddress(server.Address()), c.ok);
        const std::string error = settings->TakeLastError();
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(settings->GetPublicAddress(), c.address);
        // An address without scheme is requested with "http://" in front.
        ASSERT_EQ(server.RequestLines().size(), 1u);
        EXPECT_EQ(server.RequestLines()[0], "GET / HTTP/1.1");
    }
    EXPECT_FALSE(settings->QueryLookupAddress(""));
    EXPECT_EQ(settings->TakeLastError(), "invalid resolve URL: ");
}

TEST_F(SystemSettingsTest, FailingPrimaryThenWorkingSecondary) {
    TTestHttpServer primary(500, "down");
    TTestHttpServer secondary(200, "192.0.2.44");
    CSystemSettings* settings = Factory.GetSystemSettings();
    // The primary has an explicit scheme and the secondary none; both forms are accepted.
    settings->SetLookupUrls("http://" + primary.Address(), secondary.Address());
    settings->SetDetectionEnabled(true);
    settings->Start();
    Factory.Tick(25);  // the entity's first tick starts a detection
    settings->WaitForDetection();
    EXPECT_EQ(settings->GetPublicAddress(), "192.0.2.44");
    EXPECT_EQ(primary.RequestLines().size(), 1u);
    const std::string log = Factory.LogText();
    EXPECT_NE(log.find("|Failure on public IP detection with primary nat solve url -> HTTP "),
              std::string::npos);
    EXPECT_NE(log.find("|My public ip address resolved: 192.0.2.44\r\n"), std::string::npos);
    // Not again within 60 seconds.
    Factory.Tick(25);
    settings->WaitForDetection();
    EXPECT_EQ(primary.RequestLines().size(), 1u);
}

// RunDetection is called directly, without Start or Tick. The empty primary fails with an
// invalid-URL message, and the secondary is still requested once; its non-address body is logged
// as a failure.
TEST_F(SystemSettingsTest, EmptyPrimaryFailsAndSecondaryIsTried) {
    TTestHttpServer secondary(200, "not an address");
    CSystemSettings* settings = Factory.GetSystemSettings();
    settings->SetLookupUrls("", secondary.Address());
    settings->RunDetection();
    const std::string log = Factory.LogText();
    EXPECT_NE(log.find("primary nat solve url -> invalid resolve URL: \r\n"), std::string::npos);
    EXPECT_NE(log.find("secondary nat solve url -> invalid ip address get (not an address)"),
              std::string::npos);
    EXPECT_EQ(secondary.RequestLines().size(), 1u);
}
