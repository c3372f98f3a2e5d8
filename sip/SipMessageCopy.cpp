/*
 * Builds a new message and assigns it the source's members one by one, so the copy never goes
 * through the raw text and needs no parse. A member added to the message class must also be added
 * here, or copies lose it.
 */
#include "SipMessageCopy.h"

std::unique_ptr<CSipMessage> DuplicateSipMessage(const CSipMessage& source) {
    auto copy = std::make_unique<CSipMessage>();
    copy->StartLine = source.StartLine;
    copy->HeaderBlock = source.HeaderBlock;
    copy->Headers = source.Headers;
    copy->MessageType = source.MessageType;
    copy->RawText = source.RawText;
    copy->LocalAddress = source.LocalAddress;
    copy->RemoteAddress = source.RemoteAddress;
    copy->RemotePort = source.RemotePort;
    copy->AnswerOptions = source.AnswerOptions;
    copy->Method = source.Method;
    copy->RequestUri = source.RequestUri;
    copy->StatusCode = source.StatusCode;
    copy->ReasonPhrase = source.ReasonPhrase;
    copy->Body = source.Body;
    copy->EnqueueTime = source.EnqueueTime;
    copy->EnqueueTick = source.EnqueueTick;
    copy->Direction = source.Direction;
    copy->EventType = source.EventType;
    copy->Owner = source.Owner;
    copy->DumpEnabled = source.DumpEnabled;
    return copy;
}
