// The process's text log: formats each log record into one line, queues it in a ring,
// and a write thread appends the lines to a cycle of nine numbered files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "C_Observer.h"
#include "C_StringList.h"
#include "DateTime.h"

class CTxtLogger : public CObserver {
public:
    static constexpr int32_t kRingCapacity = 5000;
    static constexpr int32_t kWrapLines = 250000;
    static constexpr off_t kWrapOffset = 10000;
    static constexpr int kFileCount = 9;

    // `folder` ends with a path separator; the files go to folder + "log/".
    CTxtLogger(const std::string& folder, const std::string& baseName);
    ~CTxtLogger() override;

    std::string GetDefaultName() const override { return "Logger"; }
    bool CheckInMessage(CMessage& message) override;
    bool OnMessage(CMessage& message) override;

    // Formats and queues one line; never waits for the disk.
    bool WriteLine(const std::string& name, TDateTime time, int32_t id, const std::string& text);
    static std::string FormatLine(const std::string& name, TDateTime time, int32_t id,
                                  const std::string& text, int32_t capacity = kRingCapacity);

    bool IsEnabled() const { return Enabled; }
    std::string GetFileName() const { return FileName; }
    // Waits until the write thread has written everything queued so far; for tests and
    // orderly shutdown.
    void Flush();

private:
    void OpenLogFile();
    void WriteLoop(std::stop_token stop);
    void Drain();
    bool WriteBytes(const std::string& bytes);

    std::string Folder;
    std::string BaseName;
    CStringList Lines{kRingCapacity};
    std::mutex WakeLock;
    std::condition_variable_any WakeEvent;
    bool WakeSet = false;  // manual-reset: set by each WriteLine, reset by the writer
    uint64_t Queued = 0;   // lines handed to the ring (guarded by WakeLock)
    uint64_t Done = 0;     // lines the writer has taken out (guarded by WakeLock)
    std::condition_variable DoneEvent;
    int32_t LinesWritten = 0;  // since the file was opened or last wrapped
    int File = -1;
    std::string FileName;
    bool Enabled = false;
    bool WriteFailed = false;
    std::jthread WriteThread;
};
