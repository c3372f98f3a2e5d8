/*
 * Backs the settings window with plain fields. It loads options, the account, transport data and
 * audio settings from the data layer and the SIP interface into fields the window shows, takes the
 * window's edits, and on Apply writes each changed part back. ShowAccount and SaveAccount share
 * one convention: the password field holds kPasswordPlaceholder until the user types, and only a
 * typed password is turned into a digest. SaveAccount keeps two marks: store for the data layer
 * record, and update for the live interface account, which is read and written under the
 * interface's lock. The window's timers drive the level meters, statistics and monitor lines
 * through UpdateLevelMeters, RefreshLevels and MonitorTimer.
 */
#include "T_SettingsModel.h"

#include <algorithm>
#include <cstdio>

#include "C_AudioController.h"
#include "C_PlayAudioTerminal.h"
#include "C_RecAudioTerminal.h"
#include "C_UADataLayer.h"
#include "C_UAFactory.h"
#include "C_UASIPInterface.h"
#include "C_UdpTransportData.h"
#include "DateTime.h"
#include "T_AlsaDevices.h"
#include "T_CallControl.h"
#include "T_Crypt.h"
#include "T_IniFile.h"
#include "T_SrvFormLogic.h"
#include "sdp_protocol.h"

namespace {

// Parses the text as an integer through TIniFile::TryParseInteger; when that rejects it (empty
// text, letters), the fallback is returned instead, e.g. "abc" with fallback 5060 gives 5060.
int32_t IntegerOr(const std::string& text, int32_t fallback) {
    int32_t value = 0;
    return TIniFile::TryParseInteger(text, value) ? value : fallback;
}

// The names of the codecs the settings may list.
const char* CodecName(int32_t payload) {
    // Searches the five codec records by payload number and returns the record's own name text; a
    // payload none of them carries gives nullptr, which ParseCodecs treats as a piece to skip.
    for (const TCodec* codec : {&CODEC_PCMU, &CODEC_PCMA, &CODEC_G722, &CODEC_G729, &CODEC_L16}) {
        if (codec->Payload == payload) return codec->Name.c_str();
    }
    return nullptr;
}

}  // namespace

TSettingsModel::TSettingsModel(TSrvFormLogic& logic) : Logic(logic) {
    // These are defaults until LoadAudioSettings or the devices page replace them; the lister
    // reads ALSA names for playback and capture, and SetDeviceLister can swap it for another
    // source.
    DeviceMemo = {"USB", "Plantronics", "Sennheiser", "Jabra", "High Definition audio"};
    DeviceLister = [](std::vector<std::string>& play, std::vector<std::string>& rec) {
        play = TAlsaDevices::DeviceNames(TAlsaDevices::TDirection::Playback);
        rec = TAlsaDevices::DeviceNames(TAlsaDevices::TDirection::Capture);
    };
}

std::vector<TMediaCodec> TSettingsModel::ParseCodecs(const std::string& list) {
    std::vector<TMediaCodec> codecs;
    size_t start = 0;
    // The loop runs while start <= size, so the text after the last comma is read too: "8," gives
    // the pieces "8" and "", and an empty list gives one empty piece. A piece that does not parse
    // becomes -1 and, like any payload no known codec carries, adds no entry; the others become
    // entries like "8 - " followed by the codec name.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const int32_t payload = IntegerOr(list.substr(start, end - start), -1);
        if (const char* name = CodecName(payload))
            codecs.push_back({std::to_string(payload) + " - " + name, payload});
        start = end + 1;
    }
    return codecs;
}

void TSettingsModel::LoadAudioSettings() {
    TAudioSettings audio;
    // Without a data layer the defaults of a fresh TAudioSettings are used.
    if (CUADataLayer* data = Logic.GetFactory().GetUADataLayer()) data->GetAudioSettings(audio);
    RingType = audio.RingType;
    // A ring type of 0 clears the wave file name, whatever was stored.
    RingWave = audio.RingType == 0 ? std::string() : audio.RingWave;
    UseLocalCodec = audio.UseLocalCodec;
    DefaultDevices = audio.DefaultDevices;
    // The stored choices are not used: the default communication device always.
    PreferredPlay = kDefaultCommunicationDevice;
    PreferredRec = kDefaultCommunicationDevice;
    Codecs = ParseCodecs(audio.PreferredCodecs);
}

void TSettingsModel::RefreshSettings() {
    ShowOptions();
    ShowAccount();
    ShowCodecs();
}

void TSettingsModel::ShowOptions() {
    TUAOptions options;
    if (CUADataLayer* data = Logic.GetFactory().GetUADataLayer()) data->GetOptions(options);
    AutoLogin = options.LoginOnStart;
    // Besides the options, the logic is asked to refresh its restart-on-wake state.
    Logic.RefreshRestartOnWake();
}

void TSettingsModel::ShowCodecs() {
    // Rebuilds the list texts from Codecs, so it must follow LoadAudioSettings, or any other
    // change of Codecs, for them to show.
    CodecList.clear();
    for (const TMediaCodec& codec : Codecs)
        CodecList.push_back(codec.Text);
    LocalPreferredCheck = UseLocalCodec;
}

void TSettingsModel::ShowAccount() {
    CUASIPInterface* sip = Logic.GetSipInterface();
    // Without a SIP interface no fields are filled; the status line turns red, with a specific
    // text when hardware initialisation failed.
    if (!sip) {
        if (Logic.GetSrvState() == SRV_HW_ERROR && Logic.GetFailedState() == SRV_INIT_HW)
            Logic.SetStatus("Supported audio device not detected", kStatusRed);
        else
            Logic.SetStatus(Logic.GetStatusText(), kStatusRed);
        return;
    }
    const bool logged = Logic.IsLogged();
    LogoutCaption = logged ? "&LogOut" : "&LogIn";
    TUAAccount account;
    {
        // The interface's account is copied under its lock and the fields are filled from the
        // copy, so the lock is not held while the data layer is read.
        std::lock_guard guard(sip->GetLock());
        account = sip->Account;
    }
    Account.Domain = account.Domain;
    // The host text comes from the logic rather than the account, because SaveAccount puts the
    // resolved address into the interface's account; the port is appended, e.g. "pbx.local" and
    // 5060 give "pbx.local:5060".
    Account.Server = Logic.GetServerAddressText() + ":" + std::to_string(account.ServerPort);
    Account.UserName = account.UserName;
    // The placeholder stands for the stored digest; SaveAccount makes a new digest only when this
    // field no longer equals it.
    Account.Password = TSrvFormLogic::kPasswordPlaceholder;
    Account.Extension = account.Extension;
    Account.ExpireTime = std::to_string(account.LoginExpires);
    CUdpTransportData network;
    CUAFactory& factory = Logic.GetFactory();
    // Transport record 1 holds the local bind address and port; without a data layer the defaults
    // of CUdpTransportData are shown.
    if (CUADataLayer* data = factory.GetUADataLayer()) data->LoadTransportData(1, network);
    Account.LocalPort = std::to_string(network.BindPort);
    Account.LocalAddresses.clear();
    Account.SelectedAddress = -1;
    const int32_t count = factory.GetLocalAddressCount();
    // Addresses are listed in the factory's order; SelectedAddress becomes the index whose text
    // equals the bound IP, or stays -1 when none matches.
    for (int32_t index = 0; index < count; ++index) {
        Account.LocalAddresses.push_back(factory.GetLocalAddress(index));
        if (Account.LocalAddresses.back() == network.BindIP) Account.SelectedAddress = index;
    }
    // The fields can be edited only while logged out, and a fresh load clears the edit mark.
    Account.Enabled = !logged;
    AccountEdited = false;
}

void TSettingsModel::EditAccount(const TAccountFields& fields) {
    // Enabled stays the model's, not the caller's. Worked case: the user name changes from "u1" to
    // "u2" while the password still equals the old value (e.g. the placeholder), so the password
    // is emptied and Apply digests what is typed next.
    const bool enabled = Account.Enabled;
    // A new user name clears the password unless a new one comes with it.
    const bool clearPassword =
        fields.UserName != Account.UserName && fields.Password == Account.Password;
    Account = fields;
    Account.Enabled = enabled;
    if (clearPassword) Account.Password.clear();
    AccountEdited = true;
}

void TSettingsModel::EditUserName(const std::string& userName) {
    Account.UserName = userName;
    // A password typed for another user would hash into a wrong digest.
    Account.Password.clear();
    AccountEdited = true;
}

// --- Apply ---

void TSettingsModel::Apply() {
    // Each save step reads the stored record and writes only what differs. An exception in any
    // step is logged and skips the later steps, but the edit marks and the page are reset below
    // regardless.
    try {
        // An empty password only sets a status message; saving goes on.
        if (Account.Password.empty()) Logic.SetStatus("Empty password", Logic.GetStatusColour());
        UseLocalCodec = LocalPreferredCheck;
        // The preferred devices are forced back to the default communication device, and the memo
        // from the devices page becomes the stored default list.
        PreferredPlay = kDefaultCommunicationDevice;
        PreferredRec = kDefaultCommunicationDevice;
        DefaultDevices = DeviceMemo;
        SaveOptions();
        SaveAccount();
        SaveAudio();
    } catch (...) {
        Logic.Log("Exception on \"Apply\"");
    }
    AccountEdited = false;
    Page = PAGE_SIP;
    // DevicesEdited is read before it is cleared, so the logic learns whether the devices changed
    // in this round.
    const bool devicesEdited = DevicesEdited;
    DevicesEdited = false;
    Logic.SettingsApplied(devicesEdited);
}

void TSettingsModel::SaveOptions() {
    CUADataLayer* data = Logic.GetFactory().GetUADataLayer();
    if (!data) return;
    TUAOptions options;
    data->GetOptions(options);
    // The options record is written only when the auto-login flag differs from the stored one.
    if (options.LoginOnStart != AutoLogin) {
        options.LoginOnStart = AutoLogin;
        data->SaveOptions(options);
    }
    // Only the missing keys: a realm changed by hand keys the stored password digest.
    data->WriteMissingSystemDefaults();
}

// Compares each field with the interface's current account. The store mark means a change for the
// data layer, and update means a change the live interface must take. The expire time only stores;
// the server and transport are handled in SaveServerAndTransport.
void TSettingsModel::SaveAccount() {
    CUASIPInterface* sip = Logic.GetSipInterface();
    if (!sip) return;
    CUAFactory& factory = Logic.GetFactory();
    TUAAccount account;
    {
        std::lock_guard guard(sip->GetLock());
        account = sip->Account;
    }
    bool store = false;
    bool update = false;
    if (Account.Extension != account.Extension) {
        account.Extension = Account.Extension;
        store = update = true;
    }
    if (Account.Password != TSrvFormLogic::kPasswordPlaceholder) {
        // Only the digest is ever stored, never the typed text.
        std::unique_ptr<TCrypt> crypt = factory.CreateDigestCrypt();
        // The digest is made from the user name in the field, so a new user name and password are
        // hashed together; the field then returns to the placeholder, so a second Apply does not
        // hash again.
        account.Password = crypt->DigestTriple(Account.UserName, Account.Password);
        Account.Password = TSrvFormLogic::kPasswordPlaceholder;
        store = update = true;
    }
    if (Account.UserName != account.UserName) {
        account.UserName = Account.UserName;
        store = update = true;
    }
    if (Account.Domain != account.Domain) {
        account.Domain = Account.Domain;
        store = update = true;
    }
    // An expire time that does not parse keeps the current value, e.g. "" leaves LoginExpires as
    // it is.
    const int32_t expires = IntegerOr(Account.ExpireTime, account.LoginExpires);
    if (expires != account.LoginExpires) {
        account.LoginExpires = expires;
        store = true;
    }
    if (SaveServerAndTransport(account, store)) update = true;
    CUADataLayer* data = factory.GetUADataLayer();
    // The record is saved before ServerAddress is replaced below, so the data layer keeps the host
    // as typed.
    if (store && data) data->SaveAccount(account);
    // The interface gets the account when something it uses changed, or while logged out; its
    // ServerAddress is the resolved form of the host, while the logic keeps the typed host for
    // display.
    if (update || !Logic.IsLogged()) {
        const std::string host = account.ServerAddress;
        account.ServerAddress = Logic.ResolveServerAddress(host);
        Logic.SetServerAddressText(host);
        std::lock_guard guard(sip->GetLock());
        sip->Account = account;
    }
}

bool TSettingsModel::SaveServerAndTransport(TUAAccount& account, bool& store) {
    bool update = false;
    std::string host = Account.Server;
    int32_t port = account.ServerPort;
    // Splits at the first colon; a port that does not parse falls back to 5060, e.g. "pbx:x" gives
    // "pbx" and 5060, and with no colon the port stays unchanged.
    const size_t colon = Account.Server.find(':');
    if (colon != std::string::npos) {
        host = Account.Server.substr(0, colon);
        port = IntegerOr(Account.Server.substr(colon + 1), kDefaultServerPort);
    }
    CUAFactory& factory = Logic.GetFactory();
    CUdpTransportData network;
    CUADataLayer* data = factory.GetUADataLayer();
    if (data) data->LoadTransportData(1, network);
    // An unparsable local port keeps the bound port, and a SelectedAddress outside the address
    // list keeps the bound IP.
    const int32_t localPort = IntegerOr(Account.LocalPort, network.BindPort);
    const bool selected =
        Account.SelectedAddress >= 0 &&
        Account.SelectedAddress < static_cast<int32_t>(Account.LocalAddresses.size());
    const std::string localAddress =
        selected ? Account.LocalAddresses[static_cast<size_t>(Account.SelectedAddress)]
                 : network.BindIP;
    // A changed bind address or port is saved and the transport reloaded; this sets update but not
    // store, since the account record itself does not change.
    if (localPort != network.BindPort || localAddress != network.BindIP) {
        network.BindPort = localPort;
        network.BindIP = localAddress;
        if (data) data->SaveTransportData(1, network);
        Logic.ReloadTransport();
        update = true;
    }
    if (host != account.ServerAddress || port != account.ServerPort) {
        account.ServerAddress = host;
        account.ServerPort = port;
        store = update = true;
    }
    return update;
}

void TSettingsModel::SaveAudio() {
    CUADataLayer* data = Logic.GetFactory().GetUADataLayer();
    if (!data) return;
    TAudioSettings audio;
    data->GetAudioSettings(audio);
    // The codec list is written back as payload numbers, each followed by a comma, e.g. 8 then 0
    // give "8,0,", which ParseCodecs reads back.
    audio.PreferredCodecs.clear();
    for (const TMediaCodec& codec : Codecs)
        audio.PreferredCodecs += std::to_string(codec.Payload) + ",";
    audio.RingType = RingType;
    audio.RingWave = RingWave;
    audio.UseLocalCodec = UseLocalCodec;
    audio.PreferredPlay = PreferredPlay;
    audio.PreferredRec = PreferredRec;
    audio.DefaultDevices = DefaultDevices;
    data->SaveAudioSettings(audio);
}

void TSettingsModel::Cancel() {
    // Only the audio settings and the codec list are reloaded; the account fields stay as edited
    // until the next ShowAccount.
    LoadAudioSettings();
    ShowCodecs();
    Page = PAGE_SIP;
    if (ISrvFormHost* host = Logic.GetHost()) host->HideWindow();
    if (Logic.GetSrvState() != SRV_HW_ERROR) return;
    // After a hardware error, the next hardware retry time is set 1.0 past Now().
    Logic.SetHwErrorTime(Now() + 1.0);
    Logic.Log("Cancel pressed. Retry HW Init in 24 hours");
    Logic.Monitor("Cancel pressed. Retry in 24 hours");
}

void TSettingsModel::LogOutLogIn() {
    // Acts only while the service runs; an edited account is applied instead of a plain login.
    if (Logic.GetSrvState() != SRV_RUNNING) return;
    if (Logic.IsLogged()) {
        Logic.LogoutByUser();
    } else if (AccountEdited) {
        Apply();
    } else {
        Logic.Login();
    }
}

void TSettingsModel::LoggedIn() {
    LogoutCaption = "&LogOut";
    LogoutButtonEnabled = true;
    // Logging in locks the account fields; LoggedOut does not unlock them, which waits for the
    // next ShowAccount.
    Account.Enabled = false;
}

void TSettingsModel::LoggedOut(bool buttonEnabled) {
    LogoutCaption = "&LogIn";
    LogoutButtonEnabled = buttonEnabled;
}

// --- devices ---

void TSettingsModel::DevicesPageEntered() {
    // The devices are relisted on each entry and the choices reset to the stored preferences,
    // dropping unapplied picks; without an audio controller the devices in use show "---".
    PlayDevices.clear();
    RecDevices.clear();
    if (DeviceLister) DeviceLister(PlayDevices, RecDevices);
    DevicesEdited = false;
    PlayChoice = PreferredPlay;
    RecChoice = PreferredRec;
    DeviceMemo = DefaultDevices;
    CAudioController* controller = Logic.GetAudioController();
    ActualPlayDevice = controller ? controller->GetPlayDeviceName() : "---";
    ActualRecDevice = controller ? controller->GetRecDeviceName() : "---";
}

void TSettingsModel::ChooseDevices(const std::string& play, const std::string& rec) {
    PlayChoice = play;
    RecChoice = rec;
    DevicesEdited = true;
}

// --- pages, meters, statistics, monitor ---

void TSettingsModel::SelectPage(TPage page, TAudioPage audioPage) {
    Page = page;
    AudioPage = audioPage;
    UpdateLevelMeters();
}

void TSettingsModel::UpdateLevelMeters() {
    ISrvFormHost* host = Logic.GetHost();
    const uint8_t status = Logic.GetCallControl().GetCallStatus();
    // The meters are live only while the window is visible on the Play/Rec page during an early or
    // active call. Only a change of that state zeroes the levels, so repeated calls leave running
    // values alone.
    const bool active =
        host && host->IsWindowVisible() && Page == PAGE_AUDIO && AudioPage == AUDIO_PLAY_REC &&
        (status == CTerminalController::CALL_EARLY || status == CTerminalController::CALL_ACTIVE);
    if (active == LevelMetersActive) return;
    LevelMetersActive = active;
    Statistics.PlayLevelA = 0;
    Statistics.PlayLevelB = 0;
}

void TSettingsModel::RefreshLevels() {
    CAudioController* controller = Logic.GetAudioController();
    auto* play =
        controller ? dynamic_cast<CPlayAudioTerminal*>(controller->GetPlayTerminal()) : nullptr;
    // Skipped when the meters are off or the play terminal is not a CPlayAudioTerminal; the levels
    // of channels 0 and 1 fill meters A and B.
    if (!LevelMetersActive || !play) return;
    Statistics.PlayLevelA = play->GetLevel(0);
    Statistics.PlayLevelB = play->GetLevel(1);
}

void TSettingsModel::RefreshAudioStatistics() {
    try {
        CAudioController* controller = Logic.GetAudioController();
        if (!controller) return;
        auto* play = dynamic_cast<CPlayAudioTerminal*>(controller->GetPlayTerminal());
        CRecAudioTerminal* rec = controller->GetRecTerminal();
        char text[256];
        if (play) {
            std::snprintf(text, sizeof(text),
                          "Frames received from LAN (fps): %d (%f)\r\nFrame played (fps): %d (%f)",
                          play->GetFramesReceived(0), play->FrameRate(), play->GetPlayed(),
                          play->FrameRate());
            Statistics.PlayedLabel = text;
            // The store length of channel 0 is multiplied by 20, e.g. 7 gives 140; snprintf cuts
            // any label at 255 characters.
            const int32_t jitter = play->GetStoreLength(0) * 20;
            std::snprintf(text, sizeof(text), "Jitter buffer size (ms): %d ", jitter);
            Statistics.JitterLabel = text;
            Statistics.JitterValue = jitter;
        }
        if (rec) {
            std::snprintf(text, sizeof(text), "Frames captured (fps): %d (%f)",
                          rec->GetFrameCount(), rec->FrameRate());
            Statistics.RecordedLabel = text;
        }
    } catch (...) {
        // Any exception marks only the lost-packets label; labels already set this round keep
        // their new values.
        Statistics.LostLabel = "---";
    }
}

void TSettingsModel::MonitorTimer() {
    for (std::string& line : Logic.TakeMonitorLines())
        MonitorLines.push_back(std::move(line));
    // The oldest lines are dropped until 100 remain, e.g. 95 held plus 10 new leave the last 100.
    while (MonitorLines.size() > kMonitorLines)
        MonitorLines.pop_front();
}
