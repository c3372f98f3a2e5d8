// The settings pages without their widgets: the account, codec and device fields as the
// pages show and edit them, the settings the window keeps (ring, codecs, preferred
// devices), the edit marks, Apply with its account-save steps, Cancel, LogOut/LogIn, the
// monitor list and the level meters and statistics of a call. Owned by the main
// window's logic; main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "T_MediaCodec.h"

class TSrvFormLogic;
struct TUAAccount;

class TSettingsModel {
public:
    static constexpr const char* kDefaultCommunicationDevice = "Default communication device";
    static constexpr const char* kDefaultAudioDevice = "Default audio device";
    static constexpr size_t kMonitorLines = 100;
    static constexpr int32_t kDefaultServerPort = 5060;

    // The pages; the logic tells which is selected so the level meters follow it.
    enum TPage { PAGE_MONITOR, PAGE_SIP, PAGE_AUDIO };
    enum TAudioPage { AUDIO_PLAY_REC, AUDIO_CODECS, AUDIO_DEVICES };

    // The fields of the SIP page as the user sees them.
    struct TAccountFields {
        std::string Server;  // host[:port]
        std::string Extension;
        std::string UserName;
        std::string Password;
        std::vector<std::string> LocalAddresses;
        int32_t SelectedAddress = -1;
        std::string LocalPort;
        std::string ExpireTime;
        std::string Domain;
        bool Enabled = true;
    };

    // The values of the Play/Rec page.
    struct TStatistics {
        std::string CodecLabel = "---";
        std::string PlayedLabel;
        std::string RecordedLabel;
        std::string JitterLabel = "Jitter Buffer Size";
        int32_t JitterValue = 0;
        std::string LostLabel = "Lost Packets: ";
        int32_t PlayLevelA = 0;
        int32_t PlayLevelB = 0;
    };

    // Lists the playback and capture device names (a device-less enumeration).
    using TDeviceLister =
        std::function<void(std::vector<std::string>& play, std::vector<std::string>& rec)>;

    explicit TSettingsModel(TSrvFormLogic& logic);

    void LoadAudioSettings();
    void RefreshSettings();
    void ShowOptions();
    void ShowAccount();
    void ShowCodecs();

    // Field edits from the window.
    void EditAccount(const TAccountFields& fields);
    void EditUserName(const std::string& userName);
    void Apply();
    void Cancel();
    void LogOutLogIn();
    // The login events switch the button and the account fields.
    void LoggedIn();
    void LoggedOut(bool buttonEnabled);
    void SetLogoutButtonEnabled(bool enabled) { LogoutButtonEnabled = enabled; }

    // Devices page.
    void SetDeviceLister(TDeviceLister lister) { DeviceLister = std::move(lister); }
    void DevicesPageEntered();
    void ChooseDevices(const std::string& play, const std::string& rec);

    // Pages and meters.
    void SelectPage(TPage page, TAudioPage audioPage);
    void SelectDevicesPage() { SelectPage(PAGE_AUDIO, AUDIO_DEVICES); }
    // Recomputes LevelMetersActive; the meters go to 0 when it changes.
    void UpdateLevelMeters();
    void RefreshLevels();
    void RefreshAudioStatistics();

    // The monitor page's timer: moves the pending lines in and keeps the last 100.
    void MonitorTimer();

    // Fields.
    TAccountFields Account;
    bool AutoLogin = true;
    bool LocalPreferredCheck = false;
    std::vector<std::string> DeviceMemo;
    std::vector<std::string> PlayDevices;
    std::vector<std::string> RecDevices;
    std::string PlayChoice = kDefaultCommunicationDevice;
    std::string RecChoice = kDefaultCommunicationDevice;
    std::string ActualPlayDevice = "---";
    std::string ActualRecDevice = "---";
    std::string LogoutCaption = "&LogOut";
    bool LogoutButtonEnabled = true;
    std::vector<std::string> CodecList;  // lst_codecs
    std::deque<std::string> MonitorLines;
    TStatistics Statistics;
    TPage Page = PAGE_MONITOR;
    TAudioPage AudioPage = AUDIO_PLAY_REC;

    std::string RingWave;
    int32_t RingType = 1;
    bool UseLocalCodec = false;
    std::string PreferredPlay = kDefaultCommunicationDevice;
    std::string PreferredRec = kDefaultCommunicationDevice;
    std::vector<std::string> DefaultDevices;
    std::vector<TMediaCodec> Codecs;
    bool AccountEdited = false;
    bool DevicesEdited = false;
    bool LevelMetersActive = false;

    // The codec entries of a codec list text ("117,9,8,18,0,").
    static std::vector<TMediaCodec> ParseCodecs(const std::string& list);

private:
    void SaveOptions();
    void SaveAccount();
    // Steps 6 to 8 of saving the account; true when the interface needs the record.
    bool SaveServerAndTransport(TUAAccount& account, bool& store);
    void SaveAudio();

    TSrvFormLogic& Logic;
    TDeviceLister DeviceLister;
};
