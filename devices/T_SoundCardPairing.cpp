/*
 * Finds the ALSA card that shares a USB device with a hidraw node, then picks a PCM for that card
 * from an enumerated list. CardOfHidraw resolves the node's sysfs device to its USB device folder
 * through UsbDeviceOf and scans the sound class for a card under the same folder. CardId reads
 * that card's id, and PcmFor matches "CARD=<id>" against PCM names, ranked by PcmRank. DeviceIn
 * chains the three steps, and DeviceFor enumerates the list first; every sysfs path hangs below
 * SysRoot.
 */
#include "T_SoundCardPairing.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A missing file leaves the stream failed, so getline yields an empty string, which CardId's
// callers take as no id.
std::string ReadFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Lower is preferred; -1 never opened.
int PcmRank(const std::string& pcmName) {
    // Example: "plughw:CARD=Headset,DEV=0" ranks -1 and is never picked, while
    // "front:CARD=Headset" ranks 1.
    if (pcmName.rfind("hw:", 0) == 0 || pcmName.rfind("plughw:", 0) == 0) return -1;
    if (pcmName.rfind("sysdefault:", 0) == 0) return 0;
    if (pcmName.rfind("front:", 0) == 0) return 1;
    return 2;
}

}  // namespace

TSoundCardPairing::TSoundCardPairing(std::string sysRoot) : SysRoot(std::move(sysRoot)) {}

std::string TSoundCardPairing::UsbDeviceOf(const std::string& devicePath) const {
    std::error_code error;
    fs::path path = fs::canonical(devicePath, error);
    if (error) return {};
    const fs::path root = fs::canonical(SysRoot, error);
    if (error) return {};
    // An interface has no idVendor of its own: the first ancestor with one is the device.
    for (; !path.empty() && path != root && path != path.root_path(); path = path.parent_path()) {
        if (fs::exists(path / "idVendor", error) && fs::exists(path / "idProduct", error))
            return path.string();
    }
    return {};
}

std::optional<int32_t> TSoundCardPairing::CardOfHidraw(const std::string& hidrawNode) const {
    const std::string node = fs::path(hidrawNode).filename().string();
    // Both "/dev/hidraw3" and "hidraw3" reduce to the file name "hidraw3"; any other name is
    // refused before sysfs is touched.
    if (node.rfind("hidraw", 0) != 0) return std::nullopt;
    const std::string usb = UsbDeviceOf(SysRoot + "/class/hidraw/" + node + "/device");
    if (usb.empty()) return std::nullopt;
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(SysRoot + "/class/sound", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("card", 0) != 0) continue;
        if (UsbDeviceOf((entry.path() / "device").string()) != usb) continue;
        try {
            // Example: "card2" gives 2; a rest that std::stoi cannot parse throws and that entry
            // is skipped.
            return std::stoi(name.substr(4));
        } catch (...) {
            continue;
        }
    }
    return std::nullopt;
}

std::string TSoundCardPairing::CardId(int32_t card) const {
    return ReadFirstLine(SysRoot + "/class/sound/card" + std::to_string(card) + "/id");
}

std::optional<int32_t> TSoundCardPairing::PcmFor(
    const std::string& cardId, const std::vector<TAlsaDevices::TDevice>& devices) {
    if (cardId.empty()) return std::nullopt;
    const std::string wanted = "CARD=" + cardId;
    std::optional<int32_t> best;
    int bestRank = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string& pcm = devices[i].PcmName;
        // The id must end the argument: CARD=Headset must not take CARD=Headset2.
        const size_t at = pcm.find(wanted);
        if (at == std::string::npos) continue;
        const size_t end = at + wanted.size();
        // Example: in "front:CARD=Headset,DEV=0" a ',' follows the id and it matches; in
        // "CARD=Headset2" a '2' follows it and it does not.
        if (end < pcm.size() && pcm[end] != ',') continue;
        const int rank = PcmRank(pcm);
        // Only a strictly lower rank replaces the best, so among equal ranks the earliest position
        // in `devices` wins.
        if (rank < 0 || (best && rank >= bestRank)) continue;
        best = static_cast<int32_t>(i);
        bestRank = rank;
    }
    return best;
}

std::optional<int32_t> TSoundCardPairing::DeviceFor(const std::string& hidrawNode,
                                                    TAlsaDevices::TDirection direction) const {
    return DeviceIn(hidrawNode, TAlsaDevices::Enumerate(direction));
}

std::optional<int32_t> TSoundCardPairing::DeviceIn(
    const std::string& hidrawNode, const std::vector<TAlsaDevices::TDevice>& devices) const {
    const std::optional<int32_t> card = CardOfHidraw(hidrawNode);
    if (!card) return std::nullopt;
    return PcmFor(CardId(*card), devices);
}
