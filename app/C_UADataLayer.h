// The user agent's configuration: the only code that reads or writes
// VIDIV_config.ini. Every operation opens the file afresh and closes it again, so a
// value edited by hand is seen by the next read of its section.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "C_DataLayer.h"

class TIniFile;

struct TUAAccount {
    std::string UserName;
    std::string Password;  // HA1 digest of user, realm and password; never the clear text
    std::string Extension;
    std::string Domain;
    std::string ServerAddress;
    std::string LocalAddress;  // from the SIP transport, not stored
    int32_t ServerPort = 5060;
    int32_t LocalPort = 0;  // from the SIP transport, not stored
    int32_t LoginExpires = 60;
    int32_t SubscribeExpires = 60;
};

struct TAudioSettings {
    std::string PreferredCodecs;
    int32_t RingType = 1;
    std::string RingWave;
    std::string CodecFolder;  // program folder + "codec/", not stored
    bool UseLocalCodec = false;
    std::string PreferredPlay;
    std::string PreferredRec;
    std::vector<std::string> DefaultDevices;
};

struct TUAOptions {
    bool LoginOnStart = true;
    std::string OffhookDialNumber;
    bool RestartOnWakeup = false;
};

class CUADataLayer : public CDataLayer {
public:
    static constexpr const char* kFileName = "VIDIV_config.ini";

    // Reads from the user's configuration folder.
    CUADataLayer();
    // Reads from `configFolder` (ending with '/'); tests use their own folders.
    CUADataLayer(const std::string& configFolder, const std::string& programFolder);

    std::string GetDefaultName() const override { return "DataLayer"; }

    void GetAccount(TUAAccount& account) const { account = Account; }
    bool SaveAccount(const TUAAccount& account);
    void GetAudioSettings(TAudioSettings& audio) const { audio = Audio; }
    bool SaveAudioSettings(const TAudioSettings& audio);
    void GetOptions(TUAOptions& options) const { options = Options; }
    bool SaveOptions(const TUAOptions& options);
    void GetVideoSettings(bool& showPreview, uint8_t& presenceMode,
                          int32_t& picSamplingPeriod) const;
    bool LoadTransportData(uint8_t transportType, CUdpTransportData& data) override;
    bool SaveTransportData(uint8_t transportType, const CUdpTransportData& data) override;
    bool LoadSystemSettings(CSystemSettingsData& data) override;
    bool WriteSystemDefaults();
    // Writes the defaults of WriteSystemDefaults only for the keys that are missing, so that
    // values set by hand (the realm keys the stored password digest) stay.
    bool WriteMissingSystemDefaults();

    // The configured codec list adjusted to the plug-ins that are loaded: G.729 (18)
    // appended or removed, G.722 (9) put first or removed, L16 (117) always present.
    static std::string AdjustCodecList(std::string codecs, bool hasG729, bool hasG722);

    const std::string& GetFileName() const { return FileName; }
    const std::string& GetConfigFolder() const { return ConfigFolder; }

private:
    void ReadAll();
    void ReadAudio();
    bool Fail(const std::string& error);
    bool Rewrite(const std::function<void(TIniFile&)>& write);

    std::string ProgramFolder;
    std::string ConfigFolder;
    std::string FileName;
    bool ShowPreview = false;
    uint8_t PresenceMode = 0;
    int32_t PicSamplingPeriod = 5;
    TUAOptions Options;
    TUAAccount Account;
    TAudioSettings Audio;
};
