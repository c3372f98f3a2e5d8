/*
 * Formats each log record into one pipe-separated line, pushes it into the bounded ring Lines, and
 * a jthread started in the constructor drains the ring to the open file with POSIX writes.
 * Producers and the writer meet only at WakeLock: WriteLine bumps Queued and sets WakeSet, and the
 * writer resets WakeSet, drains and bumps Done, which Flush waits on. OpenLogFile runs before the
 * thread starts because WriteLoop reads Enabled and Drain writes to File.
 */
#include "C_TxtLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "C_LogMessage.h"

namespace fs = std::filesystem;

CTxtLogger::CTxtLogger(const std::string& folder, const std::string& baseName)
    : CObserver(0, false), Folder(folder), BaseName(baseName.empty() ? "Log" : baseName) {
    if (!Folder.empty() && Folder.back() != '/') Folder += '/';
    OpenLogFile();
    WriteThread = std::jthread([this](std::stop_token stop) { WriteLoop(stop); });
}

CTxtLogger::~CTxtLogger() {
    // Let the writer finish what is queued before the ring and the file go.
    WriteThread.request_stop();
    {
        std::lock_guard guard(WakeLock);
        // Without WakeSet the writer's wait predicate stays false and the join below would block,
        // since that wait does not watch the stop request.
        WakeSet = true;
    }
    WakeEvent.notify_all();
    if (WriteThread.joinable()) WriteThread.join();
    if (File >= 0) ::close(File);
}

void CTxtLogger::OpenLogFile() {
    try {
        const std::string logFolder = Folder + "log/";
        std::error_code error;
        fs::create_directories(logFolder, error);
        auto nameOf = [&](int n) { return logFolder + BaseName + std::to_string(n) + ".txt"; };
        int n = 0;
        // Takes the lowest number with no file: with files 0, 1 and 2 present, n becomes 3.
        while (n < kFileCount && fs::exists(nameOf(n), error))
            ++n;
        // All nine present means no gap was left, so the cycle restarts at file 0.
        if (n == kFileCount) n = 0;
        FileName = nameOf(n);
        File = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (File < 0) return;
        // The gap after the newest file marks where the next start writes.
        fs::remove(nameOf((n + 1) % kFileCount), error);
        LinesWritten = 0;
        Enabled = true;
        WriteLine("Logger", Now(), 0, "Ok");
    } catch (...) {
        Enabled = false;
    }
}

bool CTxtLogger::CheckInMessage(CMessage& message) {
    return message.GetProtocol() == PROTOCOL_LOG;
}

bool CTxtLogger::OnMessage(CMessage& message) {
    auto* log = dynamic_cast<CLogMessage*>(&message);
    if (!log) return false;
    return WriteLine(log->SourceName, log->Time, log->ObjectID, log->Text);
}

std::string CTxtLogger::FormatLine(const std::string& name, TDateTime time, int32_t id,
                                   const std::string& text, int32_t capacity) {
    const std::string stamp = FormatLogTime(time);
    // The id prints unsigned and is cut to eight characters: -1 becomes 4294967295 and then
    // "42949672".
    const std::string idText = std::to_string(static_cast<uint32_t>(id));
    char head[96];
    std::snprintf(head, sizeof head, "%s|%4u|%20.20s|%8.8s|", stamp.c_str(),
                  static_cast<unsigned>(capacity), name.c_str(), idText.c_str());
    std::string line = head;
    line.reserve(line.size() + text.size() + 2);
    line += text;
    line += "\r\n";
    return line;
}

bool CTxtLogger::WriteLine(const std::string& name, TDateTime time, int32_t id,
                           const std::string& text) {
    if (!Enabled) return true;
    try {
        std::string line = FormatLine(name, time, id, text, Lines.Capacity());
        const bool stored = Lines.Push(std::move(line));
        {
            std::lock_guard guard(WakeLock);
            // Queued counts only lines the ring accepted, since only those are popped and counted
            // in Done, and Flush compares the two.
            if (stored) ++Queued;
            WakeSet = true;
        }
        WakeEvent.notify_one();
        return true;
    } catch (...) {
        return false;
    }
}

bool CTxtLogger::WriteBytes(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop resumes at the first unwritten byte
        // and retries calls interrupted by a signal.
        ssize_t n = ::write(File, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void CTxtLogger::Drain() {
    for (;;) {
        const uint32_t dropped = Lines.TakeDropped();
        // A nonzero count from TakeDropped becomes its own Logger line, written ahead of the next
        // queued line.
        if (dropped && !WriteFailed)
            WriteFailed = !WriteBytes(FormatLine(
                "Logger", Now(), 0, "Log ring full: " + std::to_string(dropped) + " lines dropped",
                Lines.Capacity()));
        std::string line;
        if (!Lines.Pop(line)) {
            if (Lines.IsEmpty()) break;
            continue;
        }
        if (!WriteFailed) {
            // The 250001st line since opening or the last wrap seeks back to byte 10000 and writes
            // the marker there, so the first 10000 bytes, with the opening line, stay and later
            // lines overwrite the rest.
            if (++LinesWritten > kWrapLines) {
                ::lseek(File, kWrapOffset, SEEK_SET);
                WriteFailed = !WriteBytes("\r\n #####   L O G   W R A P   ##### " +
                                          FormatShortDateTimeFull(Now()) + "\r\n");
                LinesWritten = 0;
            }
            // After a write error (a full disk, say) lines are taken and discarded, so
            // producers are never blocked by the log.
            if (!WriteFailed) WriteFailed = !WriteBytes(line);
        }
        {
            std::lock_guard guard(WakeLock);
            // Discarded lines count as done too, so Flush still returns after a write error.
            ++Done;
        }
        DoneEvent.notify_all();
    }
}

void CTxtLogger::WriteLoop(std::stop_token stop) {
    for (;;) {
        {
            std::unique_lock lock(WakeLock);
            WakeEvent.wait(lock, [this] { return WakeSet; });
            // WakeSet is reset under the lock before draining; a WriteLine arriving mid-drain sets
            // it again, so its line is picked up on the next pass.
            WakeSet = false;
        }
        if (Enabled) Drain();
        // Stop is checked only after a drain, so the destructor's final wake still empties the
        // ring.
        if (stop.stop_requested()) break;
    }
}

void CTxtLogger::Flush() {
    if (!Enabled) return;
    std::unique_lock lock(WakeLock);
    const uint64_t target = Queued;
    DoneEvent.wait(lock, [&] { return Done >= target; });
}
