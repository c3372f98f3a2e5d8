// Asks the desktop's sound server (PulseAudio, or PipeWire through its PulseAudio
// protocol) which of its sinks and sources sit on an ALSA card. A server holds the cards
// it uses open, so a headset's own card is then reached through the server: the ALSA
// "pulse" PCM with the server's device name. Each question runs a main loop of its own
// for at most a short time-out and leaves nothing running; no answer means no server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class TSoundServerDevices {
public:
    // The server's devices on one card; empty where it has none.
    struct TCardDevices {
        std::string Sink;
        std::string Source;  // never a sink's monitor
    };
    // The question as the controllers ask it; tests script the answer.
    using TQuery = std::function<TCardDevices(int32_t card)>;

    static constexpr std::chrono::milliseconds kTimeout{1000};

    // The first sink and the first source (monitors skipped) whose "alsa.card" property is
    // `card`; both empty when no server answers within `limit` or none is on the card.
    static TCardDevices ForCard(int32_t card, std::chrono::milliseconds limit = kTimeout);
    // The PCM that opens a server device through the ALSA pulse plugin
    // ("pulse:DEVICE=<name>"); empty for a name that cannot be passed as the argument.
    static std::string PcmName(const std::string& serverDevice);
};
