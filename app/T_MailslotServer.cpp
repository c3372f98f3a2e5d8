/*
 * Receives and parses commands sent over a per-user Unix datagram socket, and sends them from
 * other processes. TMailslotServer binds the socket, makes it owner-only and turns on sender
 * credentials. ReadCommand then takes one datagram without blocking, refuses other users and
 * oversized messages, and hands the bytes to ParseMailslotCommand. That parser checks exact
 * command words, or a "DIAL "/"DTMF " prefix with a checked argument. Each refusal becomes the
 * Ignored text and goes to OnLog. SendMailslotCommand is the sending side and uses the same
 * 128-byte limit and path.
 */
#include "T_MailslotServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "T_SingleInstance.h"

namespace {

// The trailing space is part of each prefix, so "DIAL" alone or "DIALX" is an unknown command, not
// an empty number.
constexpr std::string_view kDialPrefix = "DIAL ";
constexpr std::string_view kDtmfPrefix = "DTMF ";

TMailslotCommand Command(TMailslotCommandKind kind, std::string argument = {}) {
    TMailslotCommand command;
    command.Kind = kind;
    command.Argument = std::move(argument);
    return command;
}

// Kind stays None, so the caller acts on nothing and only the reason is logged.
TMailslotCommand Ignored(std::string why) {
    TMailslotCommand command;
    command.Ignored = std::move(why);
    return command;
}

bool IsNumberChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
           c == '*' || c == '.' || c == '-' || c == '_';
}

// A number that goes into a request URI's user part as it stands: no blanks, no URI or
// header delimiters.
TMailslotCommand ParseDial(std::string_view number, std::string_view text) {
    // The number is what follows "DIAL ". "DIAL " alone gives an empty number and is refused, as
    // is anything over 64 characters. The log line quotes the whole message.
    if (number.empty() || number.size() > kMailslotMaxNumber) {
        return Ignored("Mailslot: bad number in \"" + MailslotPrintable(text) + "\"");
    }
    for (const char c : number) {
        if (!IsNumberChar(c)) {
            return Ignored("Mailslot: bad number in \"" + MailslotPrintable(text) + "\"");
        }
    }
    return Command(TMailslotCommandKind::Dial, std::string(number));
}

TMailslotCommand ParseDtmf(std::string_view digits, std::string_view text) {
    if (digits.empty() || digits.size() > kMailslotMaxDigits) {
        return Ignored("Mailslot: bad digits in \"" + MailslotPrintable(text) + "\"");
    }
    for (const char c : digits) {
        // Each character must map to 0..11, so '#' is accepted here although a DIAL number could
        // not hold it.
        if (MailslotDtmfDigit(c) < 0) {
            return Ignored("Mailslot: bad digits in \"" + MailslotPrintable(text) + "\"");
        }
    }
    return Command(TMailslotCommandKind::Dtmf, std::string(digits));
}

// Only exact matches count: "idle", or "IDLE" followed by a space or line break, falls through to
// unknown command.
TMailslotCommand ParseText(std::string_view text) {
    if (text == "IDLE") return Command(TMailslotCommandKind::Idle);
    if (text == "CLOSE") return Command(TMailslotCommandKind::Close);
    if (text == "ACCEPT") return Command(TMailslotCommandKind::Accept);
    if (text == "REJECT") return Command(TMailslotCommandKind::Reject);
    if (text == "HANGUP") return Command(TMailslotCommandKind::Hangup);
    // substr stops at the text's end, so a shorter text compares unequal. "DIAL 1234" gives
    // ParseDial("1234", "DIAL 1234").
    if (text.substr(0, kDialPrefix.size()) == kDialPrefix) {
        return ParseDial(text.substr(kDialPrefix.size()), text);
    }
    if (text.substr(0, kDtmfPrefix.size()) == kDtmfPrefix) {
        return ParseDtmf(text.substr(kDtmfPrefix.size()), text);
    }
    return Ignored("Mailslot: unknown command \"" + MailslotPrintable(text) + "\"");
}

bool FillAddress(const std::string& path, sockaddr_un& address, std::string* error) {
    address = {};
    address.sun_family = AF_UNIX;
    // The path plus its terminating zero must fit in sun_path. An empty path, as MailslotPath
    // gives without a runtime folder, is refused too.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        if (error) *error = "mailslot path unusable: \"" + path + "\"";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

// Every command other than IDLE and CLOSE, including DIAL and DTMF, gives 0, the same as no
// command.
int32_t TMailslotCommand::LegacyResult() const {
    switch (Kind) {
        case TMailslotCommandKind::Idle:
            return 1;
        case TMailslotCommandKind::Close:
            return 2;
        default:
            return 0;
    }
}

int32_t MailslotDtmfDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '*') return 10;
    if (c == '#') return 11;
    return -1;
}

std::string MailslotPrintable(std::string_view text) {
    std::string out;
    // The text is cut to 128 bytes before escaping, so the result can be up to four times that
    // long. A line feed becomes "\x0A". The backslash itself is escaped, so a literal "\x41" typed
    // into a message cannot pass for an escape.
    for (const char c : text.substr(0, kMailslotMessageSize)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            out += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

TMailslotCommand ParseMailslotCommand(std::string_view text) {
    TMailslotCommand command = ParseText(text);
    // Text is filled only for a real command. An ignored message carries only its reason.
    if (command.Kind != TMailslotCommandKind::None) command.Text = std::string(text);
    return command;
}

std::string MailslotPath() {
    const std::string folder = RuntimeFolder();
    // The folder and the name are joined as they stand, with no "/" added between them.
    return folder.empty() ? std::string() : folder + "ua_sonivert";
}

TMailslotServer::TMailslotServer(std::string path, uid_t ownerUid)
    : FPath(std::move(path)), FOwnerUid(ownerUid) {
    // A failure here does not throw. IsOpen and GetLastError report it.
    Create();
}

TMailslotServer::~TMailslotServer() {
    FHandle.Close();
    // FBound is set only after this object's bind succeeded, so a path that failed earlier, or
    // that belonged to another file, is not removed.
    if (FBound) ::unlink(FPath.c_str());
}

bool TMailslotServer::Create() {
    sockaddr_un address{};
    if (!FillAddress(FPath, address, &FLastError)) return false;
    // Only a socket is taken for a crash's leftover; any other file there is not ours.
    struct stat info {};
    // lstat does not follow links, so a symbolic link at the path counts as "not a socket" and is
    // left alone.
    if (::lstat(FPath.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            FLastError = FPath + " exists and is not a socket";
            return false;
        }
        ::unlink(FPath.c_str());
    }
    TFileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.IsValid()) {
        FLastError = std::string("mailslot socket: ") + std::strerror(errno);
        return false;
    }
    // The kernel then attaches every sender's credentials, which ReadCommand checks.
    const int on = 1;
    if (::setsockopt(socket.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        FLastError = "mailslot " + FPath + ": " + std::strerror(errno);
        return false;
    }
    FBound = true;
    // FBound is set before chmod, so when chmod fails the destructor still removes the socket file
    // that bind created.
    FHandle = std::move(socket);
    // Writing to a Unix socket needs write permission on its file.
    if (::chmod(FPath.c_str(), 0600) != 0) {
        FLastError = "mailslot chmod: " + std::string(std::strerror(errno));
        FHandle.Close();
        return false;
    }
    return true;
}

void TMailslotServer::Log(const std::string& line) {
    const auto handler = OnLog;
    if (handler) handler(line);
}

TMailslotCommand TMailslotServer::ReadCommand() {
    if (!FHandle.IsValid()) return {};
    // The buffer is one byte over the limit, so a 129-byte datagram arrives whole with length 129
    // and is refused by the length check.
    char buffer[kMailslotMessageSize + 1];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // With nothing queued the non-blocking read fails, and the empty command (Kind None, no
    // reason) says nothing arrived.
    const ssize_t length = ::recvmsg(FHandle.Get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (length < 0) return {};

    const ucred* sender = nullptr;
    // When several credential items appear, the last valid one decides.
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_CREDENTIALS &&
            item->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            sender = reinterpret_cast<const ucred*>(CMSG_DATA(item));
        }
    }
    TMailslotCommand command;
    if (!sender || sender->uid != FOwnerUid) {
        command.Ignored =
            sender ? "Mailslot: message from user " + std::to_string(sender->uid) + " refused"
                   : "Mailslot: message without sender refused";
    } else if ((message.msg_flags & MSG_TRUNC) != 0 ||
               static_cast<size_t>(length) > kMailslotMessageSize) {
        command.Ignored = "Mailslot: message longer than 128 bytes ignored";
    } else {
        // Only a message from the owner, within 128 bytes, reaches the parser.
        command = ParseMailslotCommand(std::string_view(buffer, static_cast<size_t>(length)));
    }
    if (!command.Ignored.empty()) Log(command.Ignored);
    return command;
}

bool SendMailslotCommand(std::string_view text, std::string* error, const std::string& path) {
    // The length is checked here so that the receiver never gets a datagram it would drop.
    if (text.size() > kMailslotMessageSize) {
        if (error) *error = "message longer than 128 bytes";
        return false;
    }
    sockaddr_un address{};
    if (!FillAddress(path, address, error)) return false;
    TFileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.IsValid()) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Never block a script on a full queue: the instance takes one message per tick.
    const ssize_t sent = ::sendto(socket.Get(), text.data(), text.size(), MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A short send counts as failure. ENOENT means no socket file, and ECONNREFUSED means a file
    // nobody is bound to. A full queue falls into the strerror branch.
    if (sent != static_cast<ssize_t>(text.size())) {
        const int code = errno;
        if (error) {
            *error = code == ENOENT || code == ECONNREFUSED ? "no running instance at " + path
                                                            : path + ": " + std::strerror(code);
        }
        return false;
    }
    return true;
}
