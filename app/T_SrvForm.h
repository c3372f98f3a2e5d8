// The window "VIDIV options and settings" with the tray icon, the incoming-call pop-up and
// the keypad: widgets that show and edit what the main window's logic holds and hand the
// user's actions to it. The monitor, account, audio (devices, level meters, statistics),
// codecs and options pages; Apply, Cancel, LogOut/LogIn, and Exit when no tray host is
// there to reach the program by.
//
// Threads: GUI thread only. The logic reaches this through ISrvFormHost from its own tick
// and the user's actions, never from another thread (reports go through its inbox).
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "I_SrvFormHost.h"
#include "T_FormKeypad.h"
#include "T_LaFormAccettazione.h"
#include "T_TrayIcon.h"
#include "T_WidgetText.h"

class TSrvFormLogic;
class TSettingsModel;

// A colour of the status label (a Delphi BGR value: 255 is red, 32768 green).
QColor StatusColour(int32_t bgr);

class TSrv_form : public QWidget, public ISrvFormHost {
public:
    static constexpr int kLevelInterval = 50;
    static constexpr int kMonitorInterval = 1000;

    explicit TSrv_form(QWidget* parent = nullptr);
    ~TSrv_form() override;

    // The logic this window shows; set once, before the first tick.
    void SetLogic(TSrvFormLogic* logic);
    // Starts the polling timer that drives the logic.
    void StartPolling();
    // What Quit and the sound panel do (tests keep them from reaching the desktop).
    std::function<void()> OnQuit;
    std::function<void()> OnOpenSoundControlPanel;

    // Reads everything shown from the logic again.
    void Refresh();

    TTrayIcon& Tray() { return *FTray; }
    TLaFormAccettazione& IncomingCallWindow() { return *FIncomingCall; }
    TformKeypad& Keypad() { return *FKeypad; }
    QTimer& LevelTimer() { return FLevelTimer; }
    QTimer& MonitorTimerOf() { return FMonitorTimer; }
    // The monitor page's timer tick, by hand.
    void MonitorTick();

    // ISrvFormHost
    void ShowWindow() override;
    void HideWindow() override;
    bool IsWindowVisible() const override;
    void BringToFront() override;
    void SelectDevicesPage() override;
    void OpenSoundControlPanel() override;
    void SetPollingInterval(int32_t milliseconds) override;
    void Quit() override;
    void ShowIncomingCall(const std::string& caption, const std::string& label) override;
    void CloseIncomingCall() override;
    bool IsIncomingCallVisible() const override;
    void StateChanged() override;

    // The controls, by the names the rest of the program knows them by.
    QLabel* StatusLabel;
    QLabel* StateLabel;  // hidden: the state's name
    QTabWidget* PageControlGlobale;
    QPlainTextEdit* monitor;
    QLineEdit* edt_server_ip;
    QLineEdit* edt_extension;
    QLineEdit* edt_username;
    QLineEdit* edt_password;
    QComboBox* combo_ip_list;
    QLineEdit* edt_local_port;
    QLineEdit* edt_expire_time;
    QLineEdit* edt_domain;
    QCheckBox* chk_autologin;
    QTabWidget* pc_audio;
    TPlainLabel* Label2;
    QLabel* LabelPlayed;
    QLabel* LabelRecorded;
    QLabel* CodecLabel;
    QProgressBar* VrPlay_A;
    QProgressBar* VrPlay_B;
    QProgressBar* VrJBSize;
    QLabel* LabelJBSize;
    QLabel* LostLabel;
    QListWidget* lst_codecs;
    QCheckBox* LocalPreferredCheck;
    QComboBox* PlayCombo;
    QComboBox* RecCombo;
    QPlainTextEdit* PreferredDeviceMemo;
    TPlainLabel* ActualPlayDevice;
    TPlainLabel* ActualRecDevice;
    QPushButton* btn_cancel;
    QPushButton* btn_apply;
    QPushButton* btn_logout;
    QPushButton* btn_exit;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* BuildMonitorPage();
    QWidget* BuildSipPage();
    QWidget* BuildAudioPage();
    QWidget* BuildPlayRecPage();
    QWidget* BuildCodecsPage();
    QWidget* BuildDevicesPage();
    QWidget* BuildCommandPanel();
    void ConnectEdits();

    TSettingsModel& Settings();
    void AccountEdited();
    void PageChanged();
    void Apply();
    void TrayAction(TTrayItemId id);
    void RefreshStatus();
    void RefreshAccount();
    void RefreshAudio();
    void RefreshDevices();
    void RefreshTray();
    void RefreshPages();
    void RefreshTimers();
    void RefreshTrayAvailability();
    void LevelTick();

    TSrvFormLogic* FLogic = nullptr;
    std::unique_ptr<TTrayIcon> FTray;
    std::unique_ptr<TLaFormAccettazione> FIncomingCall;
    std::unique_ptr<TformKeypad> FKeypad;
    QTimer FPolling;
    QTimer FLevelTimer;
    QTimer FMonitorTimer;
    std::deque<std::string> FShownMonitor;  // what the monitor shows, to add only news
    bool FSyncing = false;                  // fields are being filled from the logic
    bool FTrayAvailable = false;
    bool FQuitting = false;  // the program ends: closing is no longer refused
};
