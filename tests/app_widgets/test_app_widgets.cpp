// The windows over the real main-window logic (fakes for the SIP interface's call commands,
// the controller and the outside world): the tray menu's items, captions and icon in each
// state, the pop-up's buttons, place and focus, the keypad's keys and line, Apply writing
// the edited account, the window staying reachable without a tray, and texts from the
// network shown as plain text. The logic's own rules are left to tests/app.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <set>

#include "C_UASIPInterface.h"
#include "T_CallControl.h"
#include "T_CallControlFakes.h"
#include "T_Crypt.h"
#include "T_SrvForm.h"
#include "T_SrvFormTestSupport.h"

namespace {

const std::string kOfferSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

// A detected controller whose sound operations all succeed.
class TCallController : public ::TFakeController {
public:
    TCallController() : ::TFakeController(true, true) {}
    bool StartPlay(int32_t, int32_t, int32_t) override { return true; }
    bool StopPlay() override { return true; }
    bool StartRec(int32_t) override { return true; }
    bool StopRec() override { return true; }
    bool Ring(const std::string&) override { return true; }
    void SendDigit(int32_t digit) override { Digits->push_back(digit); }
    std::shared_ptr<std::vector<int32_t>> Digits = std::make_shared<std::vector<int32_t>>();
};

class WidgetTest : public ::testing::Test {
protected:
    // Runs before every test and again by hand inside the looping tests; the config file is
    // written here so that the logic built later in Make reads it during Init.
    void SetUp() override {
        SetTimeSource(&Time);
        WriteFile(Config.Path() + "VIDIV_config.ini", kTestConfig);
    }
    void TearDown() override {
        // The logic was built with Form.get(), so the form is detached first and the logic
        // destroyed before the form; the form never outlives a pointer it holds, nor the logic the
        // window it drives.
        if (Form) Form->SetLogic(nullptr);
        Logic.reset();
        Form.reset();
        // The manual time source is removed only after both objects that could read it are gone.
        SetTimeSource(nullptr);
    }
    // Builds the form first, then the logic on it, and attaches the logic to the form only after
    // Init has run.
    void Make(bool trayAvailable = false) {
        Form = std::make_unique<TSrv_form>();
        // Empty handlers, so that pressing Exit or opening the sound panel has no effect beyond
        // what the test watches.
        Form->OnQuit = [] {};
        Form->OnOpenSoundControlPanel = [] {};
        // The test, not the desktop, decides whether a tray exists; this decides where the window
        // goes after login.
        Form->Tray().ForceAvailable(trayAvailable);
        auto factory =
            std::make_unique<CUAFactory>(nullptr, Config.Path(), State.Path(), "/opt/vidiv/");
        factory->SetManualClock(true);
        Logic = std::make_unique<TTestLogic>(std::move(factory), Form.get(),
                                             std::vector<std::string>{});
        TAudioFamily family;
        // The logic owns the controller it creates, so only the shared digit vector is kept here;
        // it remains readable whatever the logic does with the controller.
        family.Create = [this](const TAudioRequest&) -> std::unique_ptr<CAudioController> {
            auto controller = std::make_unique<TCallController>();
            Digits = controller->Digits;
            return controller;
        };
        family.DeviceLabel = "Test audio device detected";
        Logic->SetAudioFamilies({family});
        Logic->SetMailslotReader([] {});
        Logic->Init(false);
        Form->SetLogic(Logic.get());
        Form->ShowWindow();
    }
    // The logic moves on only when polled, so each tick is one SystemPolling pass and tests choose
    // exactly how far time advances.
    void Tick(int count = 1) {
        for (int i = 0; i < count; ++i)
            Logic->SystemPolling();
    }
    void StartRunning(bool trayAvailable = false) {
        Make(trayAvailable);
        // At most 40 polls, so a start-up that never reaches SRV_RUNNING fails the assertion below
        // instead of hanging.
        for (int i = 0; i < 40 && Logic->GetSrvState() != SRV_RUNNING; ++i)
            Tick();
        // An ASSERT inside a void helper returns only from this helper; the calling test carries
        // on after a failure here.
        ASSERT_EQ(Logic->GetSrvState(), SRV_RUNNING);
        // Reports a successful registration as if it came from the SIP interface; the following
        // tick lets the form show it.
        Logic->GetSipInterface()->OnLoginEvent(true, "OK", 0);
        Tick();
    }
    // An incoming call, rung on the next tick.
    void Ring(const std::string& name, const std::string& number = "201") {
        // The fake signalling must be set before the call arrives, so that every later command
        // lands in Signalling.Commands.
        Logic->GetCallControl().SetSignalling(&Signalling);
        bool refuse = false;
        Logic->GetCallControl().ProcessIncomingCall(&Session, number, refuse, false, kOfferSdp,
                                                    name);
        // The logic may refuse an incoming call through the out-parameter; the tests need it
        // accepted for ringing.
        ASSERT_FALSE(refuse);
        Tick();
        ASSERT_EQ(Logic->GetCallControl().GetCallStatus(), TCallControl::CALL_RINGING);
    }
    // The visible items of the tray menu with their captions.
    std::map<TTrayItemId, QString> VisibleItems() {
        std::map<TTrayItemId, QString> items;
        // Walks every item id in enum order. Hidden items and separators are skipped, so
        // comparisons see only what a user could click.
        for (int id = 0; id < TRAY_ITEM_COUNT; ++id) {
            QAction* action = Form->Tray().Action(static_cast<TTrayItemId>(id));
            if (action->isVisible() && !action->isSeparator())
                items[static_cast<TTrayItemId>(id)] = action->text();
        }
        return items;
    }
    std::string IniText() { return ReadFile(Config.Path() + "VIDIV_config.ini"); }
    // rfind at position 0 matches only at the start of each command, so a command name matches
    // even when arguments follow it.
    bool SignallingSaid(const std::string& prefix) {
        for (const std::string& command : Signalling.Commands) {
            if (command.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    TTempDir Config;
    TTempDir State;
    TManualTimeSource Time;
    call_control_test::TFakeSignalling Signalling;
    call_control_test::TFakeSession Session{7};
    std::shared_ptr<std::vector<int32_t>> Digits;
    std::unique_ptr<TSrv_form> Form;
    std::unique_ptr<TTestLogic> Logic;
};

TEST(WidgetText, PlainDisplayTextDropsControlsAndKeepsMarkupAsText) {
    struct TCase {
        std::string In;
        bool KeepLineBreaks;
        QString Out;
    };
    // Each input is cleaned once with line breaks dropped or kept. For example, "a\tb\r\nc" turns
    // the tab, CR and LF into one space each, giving "a b  c". With KeepLineBreaks set, "\n"
    // survives.
    const TCase cases[] = {
        {"Alice", false, "Alice"},
        {"<b>Eve</b>", false, "<b>Eve</b>"},
        {"Ev\x07"
         "e\x1b[31m",
         false, "Eve[31m"},
        {"a\tb\r\nc", false, "a b  c"},
        {"line 1\nline 2", true, "line 1\nline 2"},
        // Direction overrides could make one number read as another.
        {"12\xe2\x80\xae"
         "43",
         false, "1243"},
        {"\xc2\x85next", false, "next"},  // a C1 control
        {"bad\xff", false, QString("bad") + QChar(0xFFFD)},
        {"Jos\xc3\xa9", false, QString("Jos") + QChar(0xE9)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(PlainDisplayText(c.In, c.KeepLineBreaks), c.Out);
    }
    const QFontMetrics metrics(QApplication::font());
    // A lone "&" would become a menu shortcut marker, so it is doubled to show literally.
    EXPECT_EQ(MenuCaption("Accept call from 2&01", metrics, 1000), "Accept call from 2&&01");
    // 300 characters cannot fit in 100 pixels, so the caption is cut to fit and ends with the
    // ellipsis character.
    const QString elided = MenuCaption(std::string(300, 'x'), metrics, 100);
    EXPECT_LE(metrics.horizontalAdvance(elided), 100);
    EXPECT_TRUE(elided.endsWith(QChar(0x2026)));
}

// The value is read as 0x00BBGGRR. 255 is pure red, 32768 = 0x8000 is green 128, and 0xFF0000 is
// pure blue.
TEST(WidgetText, StatusColoursAreBgr) {
    EXPECT_EQ(StatusColour(255), QColor(255, 0, 0));
    EXPECT_EQ(StatusColour(32768), QColor(0, 128, 0));
    EXPECT_EQ(StatusColour(0xFF0000), QColor(0, 0, 255));
}

TEST_F(WidgetTest, TrayMenuCaptionsAndIconFollowEachState) {
    StartRunning();
    using TItems = std::map<TTrayItemId, QString>;
    EXPECT_EQ(VisibleItems(),
              (TItems{{TRAY_LOGOUT, "Logout"}, {TRAY_SETTINGS, "Settings"}, {TRAY_EXIT, "Exit"}}));
    EXPECT_EQ(Form->Tray().GetIconState(), TTrayIcon::ICON_REGISTERED);

    // Logging out swaps Logout for Login and changes the icon at once, without a tick.
    Form->Tray().Action(TRAY_LOGOUT)->trigger();
    EXPECT_EQ(VisibleItems(),
              (TItems{{TRAY_LOGIN, "Login"}, {TRAY_SETTINGS, "Settings"}, {TRAY_EXIT, "Exit"}}));
    EXPECT_EQ(Form->Tray().GetIconState(), TTrayIcon::ICON_UNREGISTERED);
    Form->Tray().Action(TRAY_LOGIN)->trigger();
    EXPECT_EQ(Form->Tray().GetIconState(), TTrayIcon::ICON_REGISTERED);

    // A number from the network plants no shortcut and no control character.
    Ring("Alice", "2&01\x07");
    // The bell character is dropped and "&" is doubled in both call captions. The name "Alice" is
    // not used; the captions show the number.
    EXPECT_EQ(VisibleItems(), (TItems{{TRAY_ACCEPT_CALL, "Accept call from 2&&01"},
                                      {TRAY_REJECT_CALL, "Reject call from 2&&01"},
                                      {TRAY_LOGOUT, "Logout"},
                                      {TRAY_SETTINGS, "Settings"},
                                      {TRAY_EXIT, "Exit"}}));
    EXPECT_EQ(Form->Tray().GetIconState(), TTrayIcon::ICON_RINGING);

    // Answering goes through the logic, which needs one tick to reach CALL_ACTIVE. The pop-up
    // closes as well, because the call was answered elsewhere.
    Form->Tray().Action(TRAY_ACCEPT_CALL)->trigger();
    Tick();
    ASSERT_EQ(Logic->GetCallControl().GetCallStatus(), TCallControl::CALL_ACTIVE);
    EXPECT_EQ(VisibleItems(), (TItems{{TRAY_KEYPAD, "Show numeric keypad"},
                                      {TRAY_TERMINATE_CALL, "Close call with 2&&01"},
                                      {TRAY_LOGOUT, "Logout"},
                                      {TRAY_SETTINGS, "Settings"},
                                      {TRAY_EXIT, "Exit"}}));
    EXPECT_FALSE(Form->IncomingCallWindow().isVisible()) << "answered from the tray";

    // The keypad item opens the keypad, whose keys reach the call.
    Form->Tray().Action(TRAY_KEYPAD)->trigger();
    ASSERT_TRUE(Form->Keypad().isVisible());
    // The click travels through the logic to the controller's SendDigit and reaches Digits only
    // after a tick.
    Form->Keypad().Key(5)->click();
    Tick();
    EXPECT_EQ(*Digits, (std::vector<int32_t>{5}));

    // The level meters run only while the Play/Rec page of a call shows.
    EXPECT_FALSE(Form->LevelTimer().isActive());
    Form->ShowWindow();
    Form->PageControlGlobale->setCurrentIndex(TSettingsModel::PAGE_AUDIO);
    Form->pc_audio->setCurrentIndex(TSettingsModel::AUDIO_PLAY_REC);
    EXPECT_TRUE(Form->LevelTimer().isActive());
    Form->hide();
    EXPECT_FALSE(Form->LevelTimer().isActive()) << "no redraws while hidden";
    EXPECT_FALSE(Form->MonitorTimerOf().isActive());

    Form->Tray().Action(TRAY_TERMINATE_CALL)->trigger();
    // Two ticks are needed before the call's end removes its menu item and closes the keypad.
    Tick(2);
    EXPECT_FALSE(VisibleItems().count(TRAY_TERMINATE_CALL));
    EXPECT_FALSE(Form->Keypad().isVisible()) << "the keypad goes with the call";
}

TEST_F(WidgetTest, PopUpButtonsActOnTheCall) {
    struct TCase {
        const char* Button;
        const char* Command;  // what the SIP interface was asked, "" for nothing
        uint8_t StatusAfter;
    };
    const TCase cases[] = {
        {"accept", "AcceptCall", TCallControl::CALL_ACTIVE},
        {"reject", "RejectCall", TCallControl::CALL_IDLE},
        // Cancel only hides: the call keeps ringing.
        {"cancel", "", TCallControl::CALL_RINGING},
    };
    // Each case starts a fresh program and rings again, because the fixture is shared by all
    // cases; TearDown and SetUp run at the end of each case.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Button);
        StartRunning();
        Ring("Alice");
        TLaFormAccettazione& popUp = Form->IncomingCallWindow();
        ASSERT_TRUE(popUp.isVisible());
        EXPECT_EQ(popUp.IncomingCallCaption->text(), "INCOMING CALL");
        // Start-up and ringing also send commands; clearing them leaves only what the button
        // caused.
        Signalling.Commands.clear();
        const std::string button = c.Button;
        QPushButton* pressed = button == "accept"   ? popUp.BtnAccept
                               : button == "reject" ? popUp.BtnReject
                                                    : popUp.btnCancel;
        QTest::mouseClick(pressed, Qt::LeftButton);
        Tick(2);
        EXPECT_FALSE(popUp.isVisible());
        // An empty Command means the button must send nothing at all.
        if (*c.Command) {
            EXPECT_TRUE(SignallingSaid(c.Command));
        } else {
            EXPECT_TRUE(Signalling.Commands.empty());
        }
        EXPECT_EQ(Logic->GetCallControl().GetCallStatus(), c.StatusAfter);
        if (button == "cancel") {
            // Still answerable from the tray.
            Form->Tray().Action(TRAY_ACCEPT_CALL)->trigger();
            EXPECT_TRUE(SignallingSaid("AcceptCall"));
        }
        // Resets the fixture by hand for the next case. gtest's own TearDown later finds Form null
        // and skips detaching.
        TearDown();
        SetUp();
        Signalling.Commands.clear();
    }
}

TEST_F(WidgetTest, PopUpSitsTopRightWithoutTakingTheFocus) {
    StartRunning(true);
    Form->ShowWindow();
    QApplication::processEvents();
    // The window that had focus before the ring; on a real display it must still have focus
    // afterwards.
    QWidget* activeBefore = QApplication::activeWindow();
    Ring("Alice");
    QApplication::processEvents();
    TLaFormAccettazione& popUp = Form->IncomingCallWindow();
    ASSERT_TRUE(popUp.isVisible());
    EXPECT_TRUE(popUp.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(popUp.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(popUp.testAttribute(Qt::WA_ShowWithoutActivating));
    // The offscreen platform activates every window it shows, whatever it is asked; a
    // real display honours the flags.
    if (QGuiApplication::platformName() != "offscreen") {
        EXPECT_NE(QApplication::activeWindow(), &popUp);
        EXPECT_EQ(QApplication::activeWindow(), activeBefore);
    }
    ASSERT_NE(popUp.windowHandle(), nullptr);
    EXPECT_TRUE(popUp.windowHandle()->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    // Buttons that cannot take focus keep a click on them from pulling focus into the pop-up.
    for (QPushButton* button : {popUp.BtnAccept, popUp.BtnReject, popUp.btnCancel})
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = popUp.frameGeometry();
    // The frame's right edge is 40 pixels left of the usable area's right edge, and its top is 40
    // pixels below the area's top.
    EXPECT_EQ(frame.x() + frame.width(), area.x() + area.width() - 40);
    EXPECT_EQ(frame.y(), area.y() + 40);
}

TEST_F(WidgetTest, CallerNameWithMarkupAndControlsShowsAsText) {
    StartRunning();
    Ring("<b>Eve</b>\x07<img src=x>\xe2\x80\xae");
    TPlainLabel* label = Form->IncomingCallWindow().IncomingCallLabel;
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // The bell and the direction override are removed, while the markup stays as literal
    // characters; the number is appended in parentheses.
    EXPECT_EQ(label->FullText(), "<b>Eve</b><img src=x> (201)");
    for (const QChar c : label->text())
        EXPECT_FALSE(c.category() == QChar::Other_Control || c.unicode() == 0x202E);

    // A name longer than the label is cut to its width.
    TearDown();
    SetUp();
    StartRunning();
    Ring(std::string(400, 'W'));
    label = Form->IncomingCallWindow().IncomingCallLabel;
    EXPECT_TRUE(label->text().endsWith(QChar(0x2026)));
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width());
}

TEST(Keypad, KeysButtonsAndLabel) {
    std::vector<int32_t> sent;
    // The keypad is built with no logic behind it; its callback records each digit it sends.
    TformKeypad keypad([&sent](int32_t digit) { sent.push_back(digit); });
    keypad.Open();
    struct TCase {
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        int32_t Digit;  // -1: nothing sent
    };
    // "*" sends 10 and "#" sends 11. A slash counts as "#" only with the keypad modifier; a plain
    // slash or a letter sends nothing.
    const TCase cases[] = {
        {Qt::Key_7, Qt::NoModifier, 7},
        {Qt::Key_5, Qt::KeypadModifier, 5},
        {Qt::Key_Asterisk, Qt::KeypadModifier, 10},
        {Qt::Key_Asterisk, Qt::ShiftModifier, 10},
        {Qt::Key_Slash, Qt::KeypadModifier, 11},
        {Qt::Key_NumberSign, Qt::ShiftModifier, 11},
        {Qt::Key_A, Qt::NoModifier, -1},
        {Qt::Key_Slash, Qt::NoModifier, -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Key);
        sent.clear();
        QTest::keyClick(&keypad, c.Key, c.Modifiers);
        EXPECT_EQ(sent, c.Digit < 0 ? std::vector<int32_t>{} : std::vector<int32_t>{c.Digit});
    }
    // Each digit sent also shows on the line: 7, 5, two "*" and two "#".
    EXPECT_EQ(keypad.Label1->text(), "75**##");

    // The keys in telephone layout: "*" left of "0", "#" right of it.
    EXPECT_EQ(keypad.Key(10)->text(), "*");
    EXPECT_EQ(keypad.Key(11)->text(), "#");
    EXPECT_LT(keypad.Key(10)->x(), keypad.Key(0)->x());
    EXPECT_LT(keypad.Key(0)->x(), keypad.Key(11)->x());
    EXPECT_LT(keypad.Key(1)->y(), keypad.Key(4)->y());
    sent.clear();
    // Clicks all 12 keys, from 0 through 11, "*" and "#" included.
    for (int32_t digit = 0; digit < 12; ++digit)
        keypad.Key(digit)->click();
    EXPECT_EQ(sent.size(), 12u);
    // 18 keys so far; the line keeps the last 14.
    EXPECT_EQ(keypad.Label1->text(), "##0123456789*#");
    EXPECT_EQ(keypad.Label1->text().size(), 14);

    QTest::keyClick(&keypad, Qt::Key_Escape);
    EXPECT_FALSE(keypad.isVisible());
    keypad.Open();
    EXPECT_TRUE(keypad.Label1->text().isEmpty()) << "a fresh line each time it opens";
}

TEST_F(WidgetTest, ApplyWritesTheEditedAccount) {
    StartRunning();
    Form->ShowWindow();
    // Logging out turns the button into LogIn and makes the account fields editable once the pages
    // are refilled.
    QTest::mouseClick(Form->btn_logout, Qt::LeftButton);
    ASSERT_EQ(Form->btn_logout->text(), "&LogIn");
    Tick();  // the logout asked for the pages to be filled again
    ASSERT_TRUE(Form->edt_extension->isEnabled()) << "editable while logged out";
    EXPECT_EQ(Form->StatusLabel->text(), "201 not registered");
    // Red, the colour StatusColour(255) gives.
    EXPECT_EQ(Form->StatusLabel->palette().color(QPalette::WindowText), QColor(255, 0, 0));

    // Selecting all first means the typed text replaces the field's contents rather than appending
    // to them.
    auto type = [](QLineEdit* edit, const char* text) {
        edit->selectAll();
        QTest::keyClicks(edit, QString::fromLatin1(text));
    };
    type(Form->edt_username, "305");
    EXPECT_TRUE(Form->edt_password->text().isEmpty()) << "a new user name clears the password";
    type(Form->edt_extension, "305");
    type(Form->edt_password, "secret");
    // One "host:port" field is stored as separate server_ip and server_port entries.
    type(Form->edt_server_ip, "pbx.example:5070");
    type(Form->edt_expire_time, "90");
    type(Form->edt_domain, "corp.test");
    QTest::mouseClick(Form->btn_apply, Qt::LeftButton);

    const std::string ini = IniText();
    // The expected digest comes from the same factory the form saved with, so it must match the
    // stored line exactly.
    const std::string digest =
        Logic->GetFactory().CreateDigestCrypt()->DigestTriple("305", "secret");
    for (const std::string& line :
         {std::string("extension=305"), std::string("username=305"), "password=" + digest,
          std::string("server_ip=pbx.example"), std::string("server_port=5070"),
          std::string("login_expire_time=90"), std::string("domain=corp.test")}) {
        EXPECT_NE(ini.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(ini.find("secret"), std::string::npos) << "only the digest is stored";
    // After Apply the edit shows the placeholder rather than the password typed in.
    EXPECT_EQ(Form->edt_password->text().toStdString(), TSrvFormLogic::kPasswordPlaceholder);
}

TEST_F(WidgetTest, WindowStaysReachableWithoutATray) {
    struct TCase {
        bool TrayAvailable;
        bool VisibleAfterClose;  // shown or minimized, so still on the task bar
        bool ExitInWindow;
    };
    // Without a tray, closing leaves the window on the task bar and Exit is in the window. With a
    // tray, closing hides the window and Exit lives in the tray menu.
    for (const TCase& c : {TCase{false, true, true}, TCase{true, false, false}}) {
        SCOPED_TRACE(c.TrayAvailable);
        StartRunning(c.TrayAvailable);
        // The first automatic login puts the window away.
        EXPECT_EQ(Form->isVisible(), c.VisibleAfterClose);
        Form->ShowWindow();
        ASSERT_TRUE(Form->IsWindowVisible());
        Form->close();
        EXPECT_EQ(Form->isVisible(), c.VisibleAfterClose);
        EXPECT_FALSE(Form->IsWindowVisible());
        // isVisible also depends on the parent window, so the button counts as shown only while
        // the window itself is visible; isHidden below checks the button alone.
        EXPECT_EQ(Form->btn_exit->isVisible(), c.ExitInWindow && Form->isVisible());
        EXPECT_EQ(Form->btn_exit->isHidden(), !c.ExitInWindow);
        if (c.ExitInWindow) {
            int quits = 0;
            Form->OnQuit = [&quits] { ++quits; };
            QTest::mouseClick(Form->btn_exit, Qt::LeftButton);
            // Exit frees the account at once. The quit handler runs only after later ticks, at
            // most 20 of them.
            EXPECT_EQ(Logic->GetSrvState(), SRV_FREE_ACCOUNT_A);
            for (int i = 0; i < 20 && quits == 0; ++i)
                Tick();
            EXPECT_EQ(quits, 1);
            // Ending the program closes the window: a refusal here would keep it running.
            EXPECT_TRUE(Form->close());
        }
        TearDown();
        SetUp();
    }
}

TEST_F(WidgetTest, MonitorShowsLinesAsPlainTextAndKeepsTheLast100) {
    Make();
    // Drains the lines written during start-up, so the widget shows only this test's lines.
    Logic->TakeMonitorLines();
    Logic->Monitor("bad\x07line <b>bold</b>");
    // Lines reach the widget only when MonitorTick runs.
    Form->MonitorTick();
    EXPECT_TRUE(Form->monitor->toPlainText().contains("badline <b>bold</b>"));
    for (int i = 0; i < 150; ++i)
        Logic->Monitor("line " + std::to_string(i));
    Form->MonitorTick();
    const QStringList lines = Form->monitor->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 100);
    EXPECT_TRUE(lines.back().endsWith("line 149"));
    EXPECT_TRUE(lines.front().endsWith("line 50"));
}

}  // namespace
