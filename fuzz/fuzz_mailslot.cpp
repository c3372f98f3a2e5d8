// Mailslot command text: any bytes parse without a crash; a taken command is one of the
// exact texts or carries an argument that is safe to put into a request URI (DIAL) or
// turns into keypad digits (DTMF); a text that is not taken always says why, in one
// printable log line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "T_MailslotServer.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckArgument(const TMailslotCommand& command, std::string_view text) {
    Check(!command.Argument.empty());
    Check(text.size() == 5 + command.Argument.size());
    Check(text.substr(5) == command.Argument);
    for (const char c : command.Argument) {
        Check(c != ' ' && c != '@' && c != '<' && c != '>' && c != ';' && c != ':' && c != '"');
        Check(c > 0x20 && c < 0x7F);
        if (command.Kind == TMailslotCommandKind::Dtmf) Check(MailslotDtmfDigit(c) >= 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const TMailslotCommand command = ParseMailslotCommand(text);
    switch (command.Kind) {
        case TMailslotCommandKind::None:
            Check(!command.Ignored.empty());
            Check(command.Argument.empty());
            for (const char c : command.Ignored) {
                Check(c >= 0x20 && c < 0x7F);
            }
            break;
        case TMailslotCommandKind::Idle:
            Check(text == "IDLE");
            break;
        case TMailslotCommandKind::Close:
            Check(text == "CLOSE");
            break;
        case TMailslotCommandKind::Accept:
            Check(text == "ACCEPT");
            break;
        case TMailslotCommandKind::Reject:
            Check(text == "REJECT");
            break;
        case TMailslotCommandKind::Hangup:
            Check(text == "HANGUP");
            break;
        case TMailslotCommandKind::Dial:
            Check(text.substr(0, 5) == "DIAL ");
            CheckArgument(command, text);
            break;
        case TMailslotCommandKind::Dtmf:
            Check(text.substr(0, 5) == "DTMF ");
            CheckArgument(command, text);
            break;
    }
    if (command.Kind != TMailslotCommandKind::None) {
        Check(command.Ignored.empty());
        Check(command.Text == text);
    } else {
        Check(command.Text.empty());
    }
    Check(command.LegacyResult() == (command.Kind == TMailslotCommandKind::Idle    ? 1
                                     : command.Kind == TMailslotCommandKind::Close ? 2
                                                                                   : 0));
    return 0;
}
