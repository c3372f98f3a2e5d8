// The one-way command channel into the running user agent: a Unix datagram socket in the
// user's runtime folder that only the same user may write to. Other local processes (and
// `vidiv --send TEXT`) drop one command per datagram; the main loop takes at most one per
// tick, without waiting.
//
// Commands are compared whole and with letter case: "IDLE", "CLOSE", "ACCEPT", "REJECT",
// "HANGUP", "DIAL <number>" and "DTMF <digits>". Anything else is ignored (and said so in
// the log), including a command followed by a line break.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "T_FileDescriptor.h"

enum class TMailslotCommandKind : uint8_t {
    None,  // no message, or a message that is not a command
    Idle,
    Close,
    Dial,
    Accept,
    Reject,
    Hangup,
    Dtmf,
};

struct TMailslotCommand {
    TMailslotCommandKind Kind = TMailslotCommandKind::None;
    std::string Argument;  // the number of DIAL, the digits of DTMF; empty otherwise
    std::string Text;      // the message itself when it is a command
    std::string Ignored;   // why a message was not taken (empty when none arrived)

    // The design's result code of ReadCommand: 1 for "IDLE", 2 for "CLOSE", else 0.
    int32_t LegacyResult() const;
};

// The longest message the mailslot takes; longer datagrams are dropped whole.
inline constexpr size_t kMailslotMessageSize = 128;
// The longest number "DIAL" takes and the most digits one "DTMF" sends.
inline constexpr size_t kMailslotMaxNumber = 64;
inline constexpr size_t kMailslotMaxDigits = 32;

// Parses one message's bytes. Pure: no I/O, any input allowed.
TMailslotCommand ParseMailslotCommand(std::string_view text);

// The digit value (0..9, 10 for '*', 11 for '#') of a DTMF character, or -1.
int32_t MailslotDtmfDigit(char c);

// Makes arbitrary bytes safe to put into one log line (control and non-ASCII bytes as \xNN),
// cut to the mailslot's message size.
std::string MailslotPrintable(std::string_view text);

// The socket's path: the runtime folder + "ua_sonivert".
std::string MailslotPath();

class TMailslotServer {
public:
    // Binds the socket at `path`. Only call while holding the single-instance lock: a stale
    // socket left there by a crash is removed first. `ownerUid` is the only sender accepted (the
    // kernel reports a sender's real uid).
    explicit TMailslotServer(std::string path = MailslotPath(), uid_t ownerUid = ::getuid());
    ~TMailslotServer();
    TMailslotServer(const TMailslotServer&) = delete;
    TMailslotServer& operator=(const TMailslotServer&) = delete;

    bool IsOpen() const { return FHandle.IsValid(); }
    const std::string& GetLastError() const { return FLastError; }
    const std::string& GetPath() const { return FPath; }
    // The descriptor, for a read-readiness watcher; -1 when not open.
    int GetHandle() const { return FHandle.Get(); }

    // Takes one waiting message, never waits. Kind None when none waits, the socket is
    // not open, the sender is another user, or the text is not a command.
    TMailslotCommand ReadCommand();

    // Log lines about refused or ignored messages.
    std::function<void(const std::string&)> OnLog;

private:
    bool Create();
    void Log(const std::string& line);

    std::string FPath;
    uid_t FOwnerUid;
    TFileDescriptor FHandle;
    bool FBound = false;  // the socket file is ours to remove
    std::string FLastError;
};

// Sends one command to the running instance at `path`; false with `error` set when the
// text is too long, no instance listens, or its queue is full.
bool SendMailslotCommand(std::string_view text, std::string* error,
                         const std::string& path = MailslotPath());
