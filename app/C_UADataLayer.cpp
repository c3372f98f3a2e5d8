/*
 * Reads every user-agent setting from one INI file in the configuration folder when it is
 * constructed, and caches the results in structs that the getters copy out. Each Save method first
 * updates its cached struct. It then calls Rewrite, which reloads the file, writes only that
 * section's keys and saves. The other keys therefore keep the values just read back from disk.
 * Transport data and system settings are not cached and are read from the file on each call. The
 * codec list is adjusted at read time to the converter plug-ins that are loaded. Failures are
 * recorded through SetLastError and reported as false.
 */
#include "C_UADataLayer.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "AppFolders.h"
#include "C_Converter.h"
#include "C_Factory.h"
#include "T_IniFile.h"
#include "Utilities.h"

namespace {

// Each entry ends with a comma, which is the form the substring tests in AdjustCodecList search
// for.
constexpr const char* kDefaultCodecs = "117,9,8,18,0,";
// Device-name fragments used when the file lists no DefaultDevices_n keys at all.
const char* const kDefaultDeviceFragments[] = {"USB", "Plantronics", "Sennheiser", "Jabra",
                                               "High Definition"};

// Deletes the first occurrence of `item` from the codec list.
void DeleteFirst(std::string& list, const std::string& item) {
    // Only one occurrence goes, so a list that names the item twice keeps the later one.
    const size_t at = list.find(item);
    if (at != std::string::npos) list.erase(at, item.size());
}

std::string Trim(const std::string& text) {
    // Only spaces and tabs count as blanks. An empty or all-blank text gives an empty string.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

constexpr int32_t kDefaultLoginExpires = 60;
constexpr int32_t kMaxLoginExpires = 86400;

// 0 would make every REGISTER an unregister and a huge value overflows the refresh
// time-out, so anything outside one second to one day falls back to the default.
int32_t LoginExpiresInRange(int32_t seconds) {
    // Example: 3600 is kept as it is; 0 or 100000 is logged and gives 60.
    if (seconds >= 1 && seconds <= kMaxLoginExpires) return seconds;
    // The log line is skipped when no factory exists, but the default is still returned.
    if (CFactory* factory = Factory())
        factory->FactoryLog("login_expire_time " + std::to_string(seconds) + " out of range (1.." +
                            std::to_string(kMaxLoginExpires) + "), using " +
                            std::to_string(kDefaultLoginExpires));
    return kDefaultLoginExpires;
}

}  // namespace

CUADataLayer::CUADataLayer() : CUADataLayer(::ConfigFolder(), ::ProgramFolder()) {}

CUADataLayer::CUADataLayer(const std::string& configFolder, const std::string& programFolder)
    : ProgramFolder(programFolder), ConfigFolder(configFolder) {
    // The trailing '/' lets FileName be joined directly, without a missing separator.
    if (!ConfigFolder.empty() && ConfigFolder.back() != '/') ConfigFolder += '/';
    FileName = ConfigFolder + kFileName;
    std::error_code error;
    // A failure is held in `error` rather than thrown. Reading still goes ahead, and a missing
    // file reads as defaults.
    std::filesystem::create_directories(ConfigFolder, error);
    // Only the user reads the folder: the file holds the password hash.
    if (!error) ::chmod(ConfigFolder.c_str(), 0700);
    // ReadAll comes last because it needs FileName.
    ReadAll();
}

bool CUADataLayer::Fail(const std::string& error) {
    // Lets a caller record the error and return false in one statement.
    SetLastError(error);
    return false;
}

// Every save reads the file afresh, changes its own keys and rewrites the whole file.
bool CUADataLayer::Rewrite(const std::function<void(TIniFile&)>& write) {
    TIniFile ini(FileName);
    // A load failure returns before Save, so nothing is written over a file that could not be
    // read.
    if (!ini.Load()) return Fail(ini.GetLastError());
    write(ini);
    std::string error;
    // Fail runs only when Save returns false, and it returns false itself.
    return ini.Save(error) || Fail(error);
}

void CUADataLayer::ReadAll() {
    TIniFile ini(FileName);
    ini.Load();  // an unreadable file reads as defaults, like a missing one
    Account.ServerAddress = ini.ReadString("Account", "server_ip", "");
    Account.ServerPort = ini.ReadInteger("Account", "server_port", 5060);
    // Only the login expiry passes a range check; the other integers are used as read.
    Account.LoginExpires = LoginExpiresInRange(ini.ReadInteger("Account", "login_expire_time", 60));
    Account.SubscribeExpires = ini.ReadInteger("Account", "subscribe_expire_time", 60);
    Account.UserName = ini.ReadString("Account", "username", "");
    Account.Password = ini.ReadString("Account", "password", "");
    Account.Extension = ini.ReadString("Account", "extension", "");
    Account.Domain = ini.ReadString("Account", "domain", "");

    Options.LoginOnStart = ini.ReadBool("Options", "login_on_start", true);
    Options.OffhookDialNumber = ini.ReadString("Options", "offhook_dial_number", "");
    Options.RestartOnWakeup = ini.ReadBool("Options", "restart_on_wakeup", false);

    ShowPreview = ini.ReadBool("Video", "show_preview", false);
    // Only the low byte is kept: a stored 258 reads as 2.
    PresenceMode = static_cast<uint8_t>(ini.ReadInteger("Video", "presence_mode", 0) & 0xFF);
    PicSamplingPeriod = ini.ReadInteger("Video", "pic_sampling_period", 5);

    CFactory* factory = Factory();
    // Without a factory or converter, both plug-in flags are false, so G.729 and G.722 are removed
    // from the list.
    CConverter* converter = factory ? factory->GetConverter() : nullptr;
    Audio.PreferredCodecs =
        AdjustCodecList(ini.ReadString("Audio", "preferred_codecs", kDefaultCodecs),
                        converter && converter->HasG729(), converter && converter->HasG722());
    Audio.RingWave = ini.ReadString("Audio", "RingWave", "SystemExclamation");
    Audio.RingType = ini.ReadInteger("Audio", "RingType", 1);
    Audio.UseLocalCodec = ini.ReadBool("Audio", "UseLocalCodec", false);
    // CodecFolder is derived from the program folder and never read from the file;
    // SaveAudioSettings does not write it either.
    Audio.CodecFolder = ProgramFolder + "codec/";
    Audio.PreferredPlay = ini.ReadString("Audio", "PreferredPlay", "");
    Audio.PreferredRec = ini.ReadString("Audio", "PreferredRec", "");
    Audio.DefaultDevices.clear();
    // Reads DefaultDevices_1, DefaultDevices_2 and so on, up to the first missing or blank key.
    // Keys after a gap are not read.
    for (int n = 1;; ++n) {
        const std::string value =
            ini.ReadString("Audio", "DefaultDevices_" + std::to_string(n), "");
        // The test uses the trimmed text, but an entry that is kept keeps its own surrounding
        // blanks.
        if (Trim(value).empty()) break;
        Audio.DefaultDevices.push_back(value);
    }
    // After reading, DefaultDevices is never empty: an empty list takes the built-in fragments.
    if (Audio.DefaultDevices.empty())
        Audio.DefaultDevices.assign(std::begin(kDefaultDeviceFragments),
                                    std::end(kDefaultDeviceFragments));
}

// Example with the default list "117,9,8,18,0,", no G.729 and G.722 present: "18," is deleted,
// "9," is already there and "117," too, giving "117,9,8,0,". Without G.722 as well, the result is
// "117,8,0,".
std::string CUADataLayer::AdjustCodecList(std::string codecs, bool hasG729, bool hasG722) {
    // Plain substring tests, as the list is written ("8," also matches inside "18,").
    if (hasG729) {
        if (codecs.find("18,") == std::string::npos) codecs += "18,";
    } else {
        DeleteFirst(codecs, "18,");
    }
    if (hasG722) {
        // G.722 is put first only when it is absent; an entry that is already present keeps its
        // place.
        if (codecs.find("9,") == std::string::npos) codecs = "9," + codecs;
    } else {
        DeleteFirst(codecs, "9,");
    }
    // L16 is appended when absent, even if neither plug-in is loaded.
    if (codecs.find("117,") == std::string::npos) codecs += "117,";
    return codecs;
}

void CUADataLayer::GetVideoSettings(bool& showPreview, uint8_t& presenceMode,
                                    int32_t& picSamplingPeriod) const {
    showPreview = ShowPreview;
    presenceMode = PresenceMode;
    picSamplingPeriod = PicSamplingPeriod;
}

bool CUADataLayer::SaveAccount(const TUAAccount& account) {
    // The cache is updated before the write, so it holds the new values even when the save fails.
    Account = account;
    return Rewrite([&](TIniFile& ini) {
        ini.WriteString("Account", "server_ip", account.ServerAddress);
        ini.WriteInteger("Account", "server_port", account.ServerPort);
        // The value is written as given; the 1..86400 range applies only when reading.
        ini.WriteInteger("Account", "login_expire_time", account.LoginExpires);
        ini.WriteInteger("Account", "subscribe_expire_time", account.SubscribeExpires);
        ini.WriteString("Account", "username", account.UserName);
        ini.WriteString("Account", "password", account.Password);
        ini.WriteString("Account", "extension", account.Extension);
        ini.WriteString("Account", "domain", account.Domain);
    });
}

bool CUADataLayer::SaveAudioSettings(const TAudioSettings& audio) {
    Audio = audio;
    return Rewrite([&](TIniFile& ini) {
        ini.WriteString("Audio", "preferred_codecs", audio.PreferredCodecs);
        ini.WriteString("Audio", "RingWave", audio.RingWave);
        ini.WriteInteger("Audio", "RingType", audio.RingType);
        ini.WriteBool("Audio", "UseLocalCodec", audio.UseLocalCodec);
        ini.WriteString("Audio", "PreferredPlay", audio.PreferredPlay);
        ini.WriteString("Audio", "PreferredRec", audio.PreferredRec);
        // With two devices, this writes DefaultDevices_1 and DefaultDevices_2 and then a blank
        // DefaultDevices_3. Older entries from DefaultDevices_4 on may stay in the file, but the
        // reader stops at the blank key and never reaches them.
        size_t n = 0;
        for (; n < audio.DefaultDevices.size(); ++n)
            ini.WriteString("Audio", "DefaultDevices_" + std::to_string(n + 1),
                            audio.DefaultDevices[n]);
        // One empty key after the last entry ends the list for the reader.
        ini.WriteString("Audio", "DefaultDevices_" + std::to_string(n + 1), "");
    });
}

bool CUADataLayer::SaveOptions(const TUAOptions& options) {
    // Only the two keys below are written; restart_on_wakeup keeps whatever the file holds.
    Options = options;
    return Rewrite([&](TIniFile& ini) {
        ini.WriteBool("Options", "login_on_start", options.LoginOnStart);
        ini.WriteString("Options", "offhook_dial_number", options.OffhookDialNumber);
    });
}

bool CUADataLayer::LoadTransportData(uint8_t transportType, CUdpTransportData& data) {
    // Only transport type 1 has stored data. Any other type returns false and leaves `data`
    // untouched.
    if (transportType != 1) return false;
    TIniFile ini(FileName);
    // The result of Load is ignored, so a missing file yields the defaults: an empty bind address
    // and port 6000.
    ini.Load();
    data.BindIP = ini.ReadString("Network", "bind_ip", "");
    data.BindPort = ini.ReadInteger("Network", "bind_port", 6000);
    return true;
}

bool CUADataLayer::SaveTransportData(uint8_t transportType, const CUdpTransportData& data) {
    if (transportType != 1) return false;
    return Rewrite([&](TIniFile& ini) {
        ini.WriteString("Network", "bind_ip", data.BindIP);
        ini.WriteInteger("Network", "bind_port", data.BindPort);
    });
}

bool CUADataLayer::LoadSystemSettings(CSystemSettingsData& data) {
    struct stat info {};
    // Unlike the other reads, a missing file is an error here.
    if (::stat(FileName.c_str(), &info) != 0)
        return Fail("Cannot open file \"" + FileName + "\". No such file or directory");
    std::string error;
    // The file is normalised on disk before it is loaded, and a normalising failure stops the
    // read.
    if (!TIniFile::NormaliseFile(FileName, error)) return Fail(error);
    TIniFile ini(FileName);
    if (!ini.Load()) return Fail(ini.GetLastError());
    data.Verbosity = ini.ReadInteger("SystemSettings", "verbosity", 3);
    data.Realm = ini.ReadString("SystemSettings", "realm", "sonivert");
    // Values below 5004 are raised to 5004. Example: 4000 gives 5004, and 70000 also ends as 5004
    // through the check below.
    data.RtpBasePort = std::max(ini.ReadInteger("SystemSettings", "rtp_base_port", 5004), 5004);
    // A port number must fit 16 bits; a larger one would wrap to an arbitrary port.
    if (data.RtpBasePort > 65535) data.RtpBasePort = 5004;
    data.SipUserAgent = ini.ReadString("SystemSettings", "sip_user_agent", "Sonivert_VIDIV");
    data.StaticPublicIP = ini.ReadString("SystemSettings", "static_public_ip_address", "");
    return true;
}

bool CUADataLayer::WriteSystemDefaults() {
    // These three keys are overwritten whatever they held; verbosity and the public address are
    // not written.
    return Rewrite([&](TIniFile& ini) {
        ini.WriteString("SystemSettings", "realm", "sonivert");
        ini.WriteString("SystemSettings", "sip_user_agent", "Sonivert_VIDIV");
        ini.WriteInteger("SystemSettings", "rtp_base_port", 5004);
    });
}

bool CUADataLayer::WriteMissingSystemDefaults() {
    return Rewrite([&](TIniFile& ini) {
        // Key names are compared without regard to case, so "Realm" counts as present. A key that
        // is present with an empty value also counts as present.
        const std::vector<std::string> keys = ini.ReadSection("SystemSettings");
        auto missing = [&keys](const std::string& key) {
            return std::none_of(keys.begin(), keys.end(), [&key](const std::string& present) {
                return strcasecmp(present.c_str(), key.c_str()) == 0;
            });
        };
        if (missing("realm")) ini.WriteString("SystemSettings", "realm", "sonivert");
        if (missing("sip_user_agent"))
            ini.WriteString("SystemSettings", "sip_user_agent", "Sonivert_VIDIV");
        if (missing("rtp_base_port")) ini.WriteInteger("SystemSettings", "rtp_base_port", 5004);
    });
}
