// Plays a block of PCM data again and again on an output device of its own until told
// to stop (the ring-back tone). A thread of its own keeps the device fed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ILoopPlayer.h"
#include "T_AlsaPcm.h"
#include "T_WakeEvent.h"

class TWaveLoopPlayer : public ILoopPlayer {
public:
    TWaveLoopPlayer() = default;
    ~TWaveLoopPlayer() override;
    TWaveLoopPlayer(const TWaveLoopPlayer&) = delete;
    TWaveLoopPlayer& operator=(const TWaveLoopPlayer&) = delete;

    int Play(int32_t deviceId, const std::string& pcmName, const TWaveFormat& format,
             std::vector<uint8_t> data) override;
    void Stop() override;
    bool IsPlaying() const override { return Playing; }
    // Times the data has been handed to the device in full.
    uint64_t GetRounds() const { return Rounds; }
    std::string ErrorText(int code) const override;

private:
    void Run(std::stop_token stop);

    TAlsaPcm Pcm;
    TWakeEvent Wake;
    std::vector<uint8_t> Data;
    size_t Offset = 0;
    int LastErrorCode = 0;
    std::string LastErrorText;
    std::atomic<bool> Playing{false};
    std::atomic<uint64_t> Rounds{0};
    std::jthread Thread;
};
