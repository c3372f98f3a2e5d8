// Parameter messages (typed access, error texts, wire form), message copies and the
// notification messages. Delivery through servers is left to test_message_server.cpp.
#include <gtest/gtest.h>

#include "C_CrudMessage.h"
#include "C_LogMessage.h"
#include "C_SystemMessage.h"

// Parameter names match without regard to case. Setting "Remote_IP" overwrites the value of
// "remote_ip" but keeps its first spelling and position. Reading at an index out of range fails,
// and the text form lists name=value lines in insertion order.
TEST(SystemMessage, SetParamKeepsFirstSpellingAndOrder) {
    CSystemMessage message;
    message.SetParam("remote_ip", "y");
    message.SetParam("agent", "UA");
    message.SetParam("Remote_IP", "x");
    ASSERT_EQ(message.ParamCount(), 2);
    std::string name, value;
    ASSERT_TRUE(message.GetParamAt(0, name, value));
    EXPECT_EQ(name, "remote_ip");
    EXPECT_EQ(value, "x");
    EXPECT_FALSE(message.GetParamAt(2, name, value));
    EXPECT_FALSE(message.GetParamAt(-1, name, value));
    EXPECT_EQ(message.GetText(), "remote_ip=x\r\nagent=UA\r\n");
}

// A missing parameter leaves the output untouched and names the caller's spelling in the error.
// The Def variant still returns false but writes the default.
TEST(SystemMessage, MissingParamSetsErrorWithCallersSpelling) {
    CSystemMessage message;
    std::string value = "unchanged";
    EXPECT_FALSE(message.GetParam("Remote_IP", value));
    EXPECT_EQ(value, "unchanged");
    EXPECT_EQ(message.TakeLastError(), "param \"Remote_IP\" not set");
    EXPECT_FALSE(message.GetParamDef("x", value, "def"));
    EXPECT_EQ(value, "def");
    EXPECT_EQ(message.TakeLastError(), "param \"x\" not set");
}

// Integer reads accept decimal, "$"-prefixed hex ($1F is 31) and the full int32 range, down to
// INT32_MIN. They reject trailing junk, empty text and 2147483648. Bool reads accept any valid
// integer (zero is false) and "true"/"false" in any case, but not "yes"; 2147483648 fails as an
// int yet reads as true.
TEST(SystemMessage, TypedReads) {
    struct Case {
        const char* text;
        bool intOk;
        int32_t intValue;
        bool boolOk;
        bool boolValue;
    };
    const Case cases[] = {
        {"12", true, 12, true, true},
        {"12a", false, 0, false, false},
        {"$1F", true, 31, true, true},
        {"-1", true, -1, true, true},
        {"0", true, 0, true, false},
        {"yes", false, 0, false, false},
        {"TRUE", false, 0, true, true},
        {"false", false, 0, true, false},
        {"", false, 0, false, false},
        {"2147483648", false, 0, true, true},
        {"-2147483648", true, INT32_MIN, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh message per case keeps one case's error from carrying into the next.
        CSystemMessage message;
        message.SetParam("p", c.text);
        int32_t number = 0;
        EXPECT_EQ(message.GetParamInt("p", number), c.intOk);
        if (c.intOk) {
            EXPECT_EQ(number, c.intValue);
        } else {
            // Taking the int error here leaves only the bool read's own error for the check below.
            EXPECT_EQ(message.TakeLastError(), "invalid \"p\" format");
        }
        bool flag = false;
        EXPECT_EQ(message.GetParamBool("p", flag), c.boolOk);
        if (c.boolOk) {
            EXPECT_EQ(flag, c.boolValue);
        } else {
            EXPECT_EQ(message.TakeLastError(), "invalid \"p\" param format");
        }
    }
}

// A failed read with a default writes the default and returns false. Reading -1 as unsigned
// succeeds with 0xFFFFFFFF, so the default 3 is unused. Int64 keeps values beyond 32 bits, and
// true is stored as "-1".
TEST(SystemMessage, DefaultsReplaceFailedReads) {
    CSystemMessage message;
    message.SetParam("bad", "x1");
    int32_t number = 5;
    EXPECT_FALSE(message.GetParamIntDef("bad", number, 7));
    EXPECT_EQ(number, 7);
    uint32_t unsignedNumber = 0;
    message.SetParamInt("neg", -1);
    EXPECT_TRUE(message.GetParamUIntDef("neg", unsignedNumber, 3));
    EXPECT_EQ(unsignedNumber, 0xFFFFFFFFu);
    bool flag = false;
    EXPECT_FALSE(message.GetParamBoolDef("missing", flag, true));
    EXPECT_TRUE(flag);
    int64_t big = 0;
    message.SetParamInt64("big", -5000000000LL);
    EXPECT_TRUE(message.GetParamInt64("big", big));
    EXPECT_EQ(big, -5000000000LL);
    message.SetParamBool("t", true);
    std::string text;
    message.GetParam("t", text);
    EXPECT_EQ(text, "-1");
}

// Date-times are stored as day/month/year and hour.minute.second, and midnight is stored as the
// date alone. Text that is not a date fails with the "param format" error.
TEST(SystemMessage, DateTimeParams) {
    CSystemMessage message;
    const TDateTime stamp = EncodeDateTime(2026, 12, 8, 13, 6, 16, 0);
    message.SetParamDateTime("at", stamp);
    std::string text;
    message.GetParam("at", text);
    EXPECT_EQ(text, "08/12/26 13.06.16");
    TDateTime back = 0;
    ASSERT_TRUE(message.GetParamDateTime("at", back));
    EXPECT_NEAR(back, stamp, 1e-8);
    message.SetParamDateTime("midnight", EncodeDateTime(2026, 1, 2, 0, 0, 0, 0));
    message.GetParam("midnight", text);
    EXPECT_EQ(text, "02/01/26");
    message.SetParam("expires", "soon");
    EXPECT_FALSE(message.GetParamDateTime("expires", back));
    EXPECT_EQ(message.TakeLastError(), "invalid \"expires\" param format");
}

// The wire form is a 4-hex-digit code, then for each parameter a 2-hex-digit name length, the
// name, a 4-hex-digit value length and the value. "0001", "05agent", "0002UA" is code 1 with
// agent=UA. Names are matched without case on decode.
TEST(SystemMessage, WireForm) {
    CSystemMessage message;
    message.Code = 1;
    message.SetParam("agent", "UA");
    std::string wire;
    ASSERT_TRUE(message.Encode(wire));
    EXPECT_EQ(wire, "000105agent0002UA");

    CSystemMessage decoded;
    ASSERT_TRUE(decoded.Decode(wire));
    EXPECT_EQ(decoded.Code, 1);
    std::string value;
    EXPECT_TRUE(decoded.GetParam("AGENT", value));
    EXPECT_EQ(value, "UA");

    CSystemMessage empty;
    ASSERT_TRUE(empty.Encode(wire));
    EXPECT_EQ(wire, "0000");
}

TEST(SystemMessage, DecodeFailures) {
    struct Case {
        const char* wire;
        bool ok;
        int32_t code;
        int32_t params;
    };
    // Decode first clears existing parameters. A failure keeps the code and any parameters decoded
    // before the failing one, and it rejects zero-length names and empty values. Input too short
    // for the code, or with non-hex code digits, succeeds with code 0.
    const Case cases[] = {
        {"000105agent0000", false, 1, 0},  // an empty value cannot be decoded
        {"000105agent0002UA02ab0001c", true, 1, 2},
        {"000105agent0002UA00", false, 1, 1},  // zero name length
        {"000105agent0009UA", false, 1, 0},    // value runs past the end
        {"00FF05age", false, 255, 0},          // name runs past the end
        {"zzzz", true, 0, 0},                  // a non-hexadecimal code reads as 0
        {"00a1", true, 0xA1, 0},
        {"01", true, 0, 0},
        {"", true, 0, 0},
        {"0001GGagent", false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        CSystemMessage message;
        // The stale parameter never appears in the counts, showing it is cleared in every case.
        message.SetParam("stale", "x");
        EXPECT_EQ(message.Decode(c.wire), c.ok);
        EXPECT_EQ(message.Code, c.code);
        EXPECT_EQ(message.ParamCount(), c.params);
    }
}

// A 256-character name does not fit the two-hex-digit length (at most 255), so Encode fails,
// empties the output and reports "too long". A value of 65535 fits four hex digits; 65536 does
// not.
TEST(SystemMessage, OverlongParamIsRefusedNotCorrupted) {
    CSystemMessage message;
    message.SetParam(std::string(256, 'n'), "v");
    std::string wire = "old";
    EXPECT_FALSE(message.Encode(wire));
    EXPECT_TRUE(wire.empty());
    EXPECT_NE(message.TakeLastError().find("too long"), std::string::npos);

    CSystemMessage big;
    big.SetParam("sdp", std::string(65535, 'v'));
    EXPECT_TRUE(big.Encode(wire));
    CSystemMessage back;
    EXPECT_TRUE(back.Decode(wire));
    big.SetParam("sdp", std::string(65536, 'v'));
    EXPECT_FALSE(big.Encode(wire));
}

// The clone must carry every field, including those left by Stamp, and keep the log protocol.
TEST(MessageClone, LogMessageCopiesEveryField) {
    CLogMessage log;
    log.Time = 45000.25;
    log.ObjectID = -7;
    log.SourceName = "Src";
    log.Text = "a\r\nb";
    log.Direction = DIRECTION_OUTGOING;
    log.EventType = 4;
    log.Owner.OwnerIndex = 3;
    log.Owner.OwnerName = "owner";
    log.DumpEnabled = false;
    log.Stamp();
    std::unique_ptr<CMessage> clone = log.Clone();
    auto* copy = dynamic_cast<CLogMessage*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Time, log.Time);
    EXPECT_EQ(copy->ObjectID, log.ObjectID);
    EXPECT_EQ(copy->SourceName, log.SourceName);
    EXPECT_EQ(copy->Text, log.Text);
    EXPECT_EQ(copy->Direction, log.Direction);
    EXPECT_EQ(copy->EventType, log.EventType);
    EXPECT_EQ(copy->Owner, log.Owner);
    EXPECT_EQ(copy->DumpEnabled, log.DumpEnabled);
    EXPECT_EQ(copy->EnqueueTick, log.EnqueueTick);
    EXPECT_EQ(copy->CreateTime, log.CreateTime);
    EXPECT_EQ(copy->GetProtocol(), PROTOCOL_LOG);
    EXPECT_EQ(copy->ProtocolText(), "LOG");
}

// A message whose copy fails half-way: Clone must give nothing rather than a half copy.
class THalfCopyMessage : public CSystemMessage {
public:
    // NewMessage gives Clone an empty target of this type; CopyTo fills the base part and then
    // reports failure.
    std::unique_ptr<CMessage> NewMessage() const override {
        return std::make_unique<THalfCopyMessage>();
    }
    bool CopyTo(CMessage* target) const override {
        CSystemMessage::CopyTo(target);
        return false;
    }
};

// When CopyTo fails, Clone returns nothing. A plain clone copies the code and parameters but
// leaves the attachment behind.
TEST(MessageClone, NeverReturnsAHalfCopy) {
    THalfCopyMessage message;
    message.SetParam("a", "b");
    EXPECT_EQ(message.Clone(), nullptr);

    CSystemMessage plain;
    plain.Code = 9;
    plain.SetParam("a", "b");
    CSystemMessage attachment;
    plain.SetAttachment(&attachment);
    auto clone = plain.Clone();
    auto* copy = dynamic_cast<CSystemMessage*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Code, 9);
    EXPECT_EQ(copy->GetAttachment(), nullptr);  // the attachment is not copied
    EXPECT_EQ(copy->GetText(), "a=b\r\n");
}

// A CRUD clone keeps its fields, has the notification protocol with empty protocol text, and is
// named "CrudMessage".
TEST(MessageClone, NotificationMessages) {
    CCrudMessage crud;
    crud.SourceID = 4;
    crud.SourceName = "entity";
    crud.Info = "info";
    crud.Event = CRUD_EVENT_UPDATED;
    crud.EntityType = 2;
    crud.Success = true;
    auto clone = crud.Clone();
    auto* copy = dynamic_cast<CCrudMessage*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->IsCrudMessage());
    EXPECT_EQ(copy->SourceID, 4);
    EXPECT_EQ(copy->SourceName, "entity");
    EXPECT_EQ(copy->Info, "info");
    EXPECT_EQ(copy->Event, CRUD_EVENT_UPDATED);
    EXPECT_EQ(copy->EntityType, 2);
    EXPECT_TRUE(copy->Success);
    EXPECT_EQ(copy->GetProtocol(), PROTOCOL_NOTIFICATION);
    EXPECT_EQ(copy->ProtocolText(), "");
    EXPECT_EQ(copy->GetName(), "CrudMessage");
}

// Each class has its own default name, and the title follows the name. SetLastError returns true,
// and TakeLastError hands the error back once and then returns empty.
TEST(ObjectNames, DefaultsAndOverrides) {
    CObject object;
    EXPECT_EQ(object.GetName(), "CObject_obj");
    CSystemMessage message;
    EXPECT_EQ(message.GetName(), "SysMessage_obj");
    EXPECT_EQ(message.GetTitle(), "SysMessage_obj");
    message.SetName("mine");
    EXPECT_EQ(message.GetName(), "mine");
    EXPECT_TRUE(message.SetLastError("e"));
    EXPECT_EQ(message.TakeLastError(), "e");
    EXPECT_EQ(message.TakeLastError(), "");
}
