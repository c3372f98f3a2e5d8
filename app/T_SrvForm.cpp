/*
 * Builds the settings window with Qt widgets and keeps it in step with the settings model the
 * logic owns. User actions are copied into the model and handed to its methods, and Refresh copies
 * the model back into the widgets. The FSyncing flag is raised while widgets are filled from the
 * model, so the signals those programmatic changes raise do not write the same values back. Three
 * timers drive polling of the logic, the level meters and the monitor text; RefreshTimers starts
 * and stops the last two from the model and the window's visibility. The window also serves the
 * logic as its host: it shows and hides itself, the incoming-call form and the keypad, and quits.
 */
#include "T_SrvForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "T_CallControl.h"
#include "T_SettingsModel.h"
#include "T_SrvFormLogic.h"

namespace {

// The window keeps this fixed size, and the constructor centres it on the primary screen.
constexpr int kWidth = 580;
constexpr int kHeight = 500;

QString Text(const std::string& text) {
    return PlainDisplayText(text);
}

// Sets a field only when it differs, so that a refresh never moves the user's cursor.
void SetField(QLineEdit* edit, const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (edit->text() != value) edit->setText(value);
}

void SetLabel(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

QLabel* PlainLabel(const char* text, QWidget* parent) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    // Plain text format, so label texts are never read as rich-text markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QProgressBar* Meter(int maximum, QWidget* parent) {
    auto* meter = new QProgressBar(parent);
    meter->setRange(0, maximum);
    meter->setValue(0);
    meter->setTextVisible(false);
    return meter;
}

void FillCombo(QComboBox* combo, const QStringList& items, const QString& current) {
    QStringList present;
    for (int i = 0; i < combo->count(); ++i)
        present << combo->itemText(i);
    // The items are rebuilt only when the list differs; a current text not in items gives indexOf
    // -1, and index -1 leaves the combo with no selection.
    if (present != items) {
        combo->clear();
        combo->addItems(items);
    }
    combo->setCurrentIndex(static_cast<int>(items.indexOf(current)));
}

QStringList DeviceItems(const std::vector<std::string>& devices) {
    // The two fixed choices always come first, so the device names start at index 2.
    QStringList items = {QString::fromLatin1(TSettingsModel::kDefaultCommunicationDevice),
                         QString::fromLatin1(TSettingsModel::kDefaultAudioDevice)};
    for (const std::string& device : devices)
        items << Text(device);
    return items;
}

}  // namespace

QColor StatusColour(int32_t bgr) {
    // Unpacks a colour that holds red in the low byte and blue in the third: 0x0000FF gives red
    // 255, green 0, blue 0.
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

TSrv_form::TSrv_form(QWidget* parent)
    : QWidget(parent),
      FTray(std::make_unique<TTrayIcon>()),
      FIncomingCall(std::make_unique<TLaFormAccettazione>(TIncomingCallLogic::TActions{
          [this] { return FLogic && FLogic->GetCallControl().AcceptIncomingCall(); },
          [this] { return FLogic && FLogic->GetCallControl().TerminateCall(); }})),
      FKeypad(std::make_unique<TformKeypad>([this](int32_t digit) {
          if (FLogic) FLogic->GetCallControl().SendDtmf(digit);
      })) {
    setWindowTitle(QStringLiteral("VIDIV options and settings"));
    setWindowIcon(TTrayIcon::Icon(TTrayIcon::ICON_UNREGISTERED));
    setFixedSize(kWidth, kHeight);

    StatusLabel = PlainLabel("-", this);
    StatusLabel->setWordWrap(true);
    StateLabel = PlainLabel("", this);
    StateLabel->hide();
    // The tab order must match the TPage and TAudioPage values, because PageChanged and
    // RefreshPages convert between tab index and enum by a plain cast.
    PageControlGlobale = new QTabWidget(this);
    PageControlGlobale->addTab(BuildMonitorPage(), QStringLiteral(" Audio PC (Monitor)"));
    PageControlGlobale->addTab(BuildSipPage(), QStringLiteral("SIP"));
    PageControlGlobale->addTab(BuildAudioPage(), QStringLiteral("Audio"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(StatusLabel);
    layout->addWidget(StateLabel);
    layout->addWidget(PageControlGlobale, 1);
    layout->addWidget(BuildCommandPanel());
    // Connections are made after every page is built, because ConnectEdits uses the widget
    // pointers the builders set.
    ConnectEdits();

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // Only the intervals are set here: polling starts with StartPolling, and the level and monitor
    // timers start through RefreshTimers.
    FPolling.setInterval(TSrvFormLogic::kPollingInterval);
    FLevelTimer.setInterval(kLevelInterval);
    FMonitorTimer.setInterval(kMonitorInterval);
    connect(&FPolling, &QTimer::timeout, this, [this] {
        if (FLogic) FLogic->SystemPolling();
    });
    connect(&FLevelTimer, &QTimer::timeout, this, [this] { LevelTick(); });
    connect(&FMonitorTimer, &QTimer::timeout, this, [this] { MonitorTick(); });

    FTray->OnAction = [this](TTrayItemId id) { TrayAction(id); };
    FTray->OnActivated = [this] {
        if (FLogic) FLogic->TrayDoubleClick();
    };
    // Tray availability decides whether the Exit button shows.
    RefreshTrayAvailability();
    FTray->Show();
}

TSrv_form::~TSrv_form() {
    // The timers are stopped first, so no timeout handler runs while the window is torn down.
    FPolling.stop();
    FLevelTimer.stop();
    FMonitorTimer.stop();
}

// --- building the pages ---

QWidget* TSrv_form::BuildMonitorPage() {
    auto* page = new QWidget;
    monitor = new QPlainTextEdit(page);
    monitor->setReadOnly(true);
    monitor->setLineWrapMode(QPlainTextEdit::NoWrap);
    monitor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    monitor->setStyleSheet(QStringLiteral(
        "QPlainTextEdit { background: black; color: lime; font: 11px \"Courier New\"; }"));
    // The widget keeps at most kMonitorLines blocks, as the model's list does, so lines appended
    // by MonitorTick push the oldest out at the top.
    monitor->setMaximumBlockCount(static_cast<int>(TSettingsModel::kMonitorLines));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(monitor);
    return page;
}

QWidget* TSrv_form::BuildSipPage() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    auto field = [page, form](const char* label, const char* hint) {
        auto* edit = new QLineEdit(page);
        // The hint is HTML-escaped because tooltips may be read as rich text; this way it shows as
        // written.
        if (hint) edit->setToolTip(QString::fromLatin1(hint).toHtmlEscaped());
        form->addRow(PlainLabel(label, page), edit);
        return edit;
    };
    edt_server_ip = field("Server IP[:port]", "PBX IP:port ( 192.168.0.1:5060 )");
    edt_extension = field("User ID (Extension)", "User extension (123)");
    edt_username = field("Auth. User ID", "Authentication user name (user127)");
    edt_password = field("Auth. password", nullptr);
    edt_password->setEchoMode(QLineEdit::Password);
    combo_ip_list = new QComboBox(page);
    form->addRow(PlainLabel("Local IP", page), combo_ip_list);
    edt_local_port = field("Local SIP port", nullptr);
    edt_expire_time = field("Register expire time", "Expire time in s (60)");
    edt_domain = field("Domain", "Company domain (mycompany.com)");
    chk_autologin = new QCheckBox(QStringLiteral("Auto login on start"), page);
    chk_autologin->setChecked(true);
    form->addRow(QString(), chk_autologin);
    return page;
}

QWidget* TSrv_form::BuildAudioPage() {
    auto* page = new QWidget;
    pc_audio = new QTabWidget(page);
    pc_audio->addTab(BuildPlayRecPage(), QStringLiteral("Play/Rec"));
    pc_audio->addTab(BuildCodecsPage(), QStringLiteral("Codecs"));
    pc_audio->addTab(BuildDevicesPage(), QStringLiteral("Devices"));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(pc_audio);
    return page;
}

QWidget* TSrv_form::BuildPlayRecPage() {
    auto* page = new QWidget;
    Label2 = new TPlainLabel(page);
    Label2->SetFullText(QStringLiteral("No device detected"));
    LabelPlayed = PlainLabel("", page);
    LabelRecorded = PlainLabel("", page);
    CodecLabel = PlainLabel("---", page);
    VrPlay_A = Meter(130, page);
    VrPlay_B = Meter(130, page);
    VrJBSize = Meter(400, page);
    LabelJBSize = PlainLabel("Jitter Buffer Size", page);
    LostLabel = PlainLabel("Lost Packets: ", page);
    auto* grid = new QGridLayout(page);
    grid->addWidget(Label2, 0, 0, 1, 2);
    grid->addWidget(LabelPlayed, 1, 0, 1, 2);
    grid->addWidget(LabelRecorded, 2, 0, 1, 2);
    grid->addWidget(PlainLabel("Selected audio codec:", page), 3, 0);
    grid->addWidget(CodecLabel, 3, 1);
    grid->addWidget(VrPlay_A, 4, 0, 1, 2);
    grid->addWidget(VrPlay_B, 5, 0, 1, 2);
    grid->addWidget(LabelJBSize, 6, 0);
    grid->addWidget(VrJBSize, 6, 1);
    grid->addWidget(LostLabel, 7, 0, 1, 2);
    grid->setRowStretch(8, 1);
    return page;
}

QWidget* TSrv_form::BuildCodecsPage() {
    auto* page = new QWidget;
    lst_codecs = new QListWidget(page);
    LocalPreferredCheck = new QCheckBox(QStringLiteral("Ignore remote party preferences"), page);
    // Hidden, yet still read on Apply and refilled on Refresh, so the stored choice carries
    // through.
    LocalPreferredCheck->hide();
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(PlainLabel("Supported codecs", page));
    layout->addWidget(lst_codecs);
    layout->addWidget(LocalPreferredCheck);
    return page;
}

QWidget* TSrv_form::BuildDevicesPage() {
    auto* page = new QWidget;
    PlayCombo = new QComboBox(page);
    RecCombo = new QComboBox(page);
    PreferredDeviceMemo = new QPlainTextEdit(page);
    ActualPlayDevice = new TPlainLabel(page);
    ActualPlayDevice->SetFullText(QStringLiteral("---"));
    ActualRecDevice = new TPlainLabel(page);
    ActualRecDevice->SetFullText(QStringLiteral("---"));
    auto* form = new QFormLayout(page);
    form->addRow(PlainLabel("Preferred Play devices:", page), PlayCombo);
    form->addRow(PlainLabel("Using device:", page), ActualPlayDevice);
    form->addRow(PlainLabel("Preferred Rec devices:", page), RecCombo);
    form->addRow(PlainLabel("Using device:", page), ActualRecDevice);
    form->addRow(PlainLabel("Default devices:", page), PreferredDeviceMemo);
    return page;
}

QWidget* TSrv_form::BuildCommandPanel() {
    auto* panel = new QWidget(this);
    btn_exit = new QPushButton(QStringLiteral("E&xit"), panel);
    btn_cancel = new QPushButton(QStringLiteral("Cancel"), panel);
    btn_apply = new QPushButton(QStringLiteral("Apply"), panel);
    btn_logout = new QPushButton(QStringLiteral("&LogOut"), panel);
    auto* layout = new QHBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(btn_exit);
    layout->addStretch();
    layout->addWidget(btn_cancel);
    layout->addWidget(btn_apply);
    layout->addWidget(btn_logout);
    return panel;
}

void TSrv_form::ConnectEdits() {
    for (QLineEdit* edit : {edt_server_ip, edt_extension, edt_username, edt_password,
                            edt_local_port, edt_expire_time, edt_domain}) {
        // textEdited: the user's typing only, not the logic's own refills.
        connect(edit, &QLineEdit::textEdited, this, [this] { AccountEdited(); });
    }
    // activated fires only on the user's choice, unlike currentIndexChanged, which FillCombo would
    // also raise.
    connect(combo_ip_list, &QComboBox::activated, this, [this] { AccountEdited(); });
    // toggled also fires for the setChecked calls in Refresh, hence the FSyncing check.
    connect(chk_autologin, &QCheckBox::toggled, this, [this](bool checked) {
        if (FLogic && !FSyncing) Settings().AutoLogin = checked;
    });
    connect(LocalPreferredCheck, &QCheckBox::toggled, this, [this](bool checked) {
        if (FLogic && !FSyncing) Settings().LocalPreferredCheck = checked;
    });
    for (QComboBox* combo : {PlayCombo, RecCombo}) {
        // Either combo reports both current texts, so the model always holds a play and rec pair.
        connect(combo, &QComboBox::activated, this, [this] {
            if (FLogic)
                Settings().ChooseDevices(PlayCombo->currentText().toStdString(),
                                         RecCombo->currentText().toStdString());
        });
    }
    connect(PageControlGlobale, &QTabWidget::currentChanged, this, [this] { PageChanged(); });
    connect(pc_audio, &QTabWidget::currentChanged, this, [this] { PageChanged(); });
    connect(btn_apply, &QPushButton::clicked, this, [this] { Apply(); });
    // Cancel and LogOut/LogIn change the model, so the window is refreshed after each.
    connect(btn_cancel, &QPushButton::clicked, this, [this] {
        if (!FLogic) return;
        Settings().Cancel();
        Refresh();
    });
    connect(btn_logout, &QPushButton::clicked, this, [this] {
        if (!FLogic) return;
        Settings().LogOutLogIn();
        Refresh();
    });
    // Exit takes the same path as the tray menu's exit item.
    connect(btn_exit, &QPushButton::clicked, this, [this] { TrayAction(TRAY_EXIT); });
}

// --- the logic ---

void TSrv_form::SetLogic(TSrvFormLogic* logic) {
    FLogic = logic;
    Refresh();
}

void TSrv_form::StartPolling() {
    // Polling is started apart from construction, so the owner chooses when SystemPolling first
    // runs.
    FPolling.start();
}

TSettingsModel& TSrv_form::Settings() {
    // Valid only while FLogic is set; every caller checks that first.
    return FLogic->GetSettings();
}

void TSrv_form::AccountEdited() {
    if (!FLogic || FSyncing) return;
    // Starts from the model's fields, so LocalAddresses and Enabled, which are not read back from
    // the widgets here, are kept; then each edited field is taken from its widget.
    TSettingsModel::TAccountFields fields = Settings().Account;
    fields.Server = edt_server_ip->text().toStdString();
    fields.Extension = edt_extension->text().toStdString();
    fields.UserName = edt_username->text().toStdString();
    fields.Password = edt_password->text().toStdString();
    fields.SelectedAddress = combo_ip_list->currentIndex();
    fields.LocalPort = edt_local_port->text().toStdString();
    fields.ExpireTime = edt_expire_time->text().toStdString();
    fields.Domain = edt_domain->text().toStdString();
    Settings().EditAccount(fields);
    // A new user name clears the password.
    FSyncing = true;
    SetField(edt_password, Settings().Account.Password);
    FSyncing = false;
}

void TSrv_form::PageChanged() {
    if (!FLogic || FSyncing) return;
    // Tab indices are cast straight to the enums, relying on the constructor's tab order; entering
    // the devices page also relists the devices and refills that page.
    const auto page = static_cast<TSettingsModel::TPage>(PageControlGlobale->currentIndex());
    const auto audioPage = static_cast<TSettingsModel::TAudioPage>(pc_audio->currentIndex());
    Settings().SelectPage(page, audioPage);
    if (page == TSettingsModel::PAGE_AUDIO && audioPage == TSettingsModel::AUDIO_DEVICES) {
        Settings().DevicesPageEntered();
        RefreshDevices();
    }
    // SelectPage may have switched LevelMetersActive, and RefreshTimers applies it.
    RefreshTimers();
}

void TSrv_form::Apply() {
    if (!FLogic) return;
    TSettingsModel& settings = Settings();
    settings.AutoLogin = chk_autologin->isChecked();
    settings.LocalPreferredCheck = LocalPreferredCheck->isChecked();
    settings.DeviceMemo.clear();
    // The check boxes and the memo are gathered first; memo lines that are empty or only
    // whitespace are dropped, and kept lines are not trimmed, e.g. " USB" stays " USB".
    for (const QString& line : PreferredDeviceMemo->toPlainText().split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty()) settings.DeviceMemo.push_back(line.toStdString());
    }
    settings.Apply();
    // The refresh shows the placeholder password, the SIP page and the reset marks that Apply left
    // in the model.
    Refresh();
}

void TSrv_form::TrayAction(TTrayItemId id) {
    // The keypad is opened here; every other tray item goes to the logic.
    if (id == TRAY_KEYPAD) {
        FKeypad->Open();
        return;
    }
    if (FLogic) FLogic->TrayAction(id);
}

// --- showing what the logic holds ---

void TSrv_form::Refresh() {
    if (!FLogic) return;
    // FSyncing covers only the widget fills, so the currentChanged signals raised by RefreshPages
    // never reach SelectPage; the tray and timers are updated after it is lowered.
    FSyncing = true;
    RefreshStatus();
    RefreshAccount();
    RefreshAudio();
    RefreshPages();
    FSyncing = false;
    RefreshTray();
    RefreshTimers();
}

void TSrv_form::RefreshStatus() {
    SetLabel(StatusLabel, PlainDisplayText(FLogic->GetStatusText(), true));
    QPalette palette = StatusLabel->palette();
    const QColor colour = StatusColour(FLogic->GetStatusColour());
    // The palette is replaced only when the colour differs.
    if (palette.color(QPalette::WindowText) != colour) {
        palette.setColor(QPalette::WindowText, colour);
        StatusLabel->setPalette(palette);
    }
    SetLabel(StateLabel, QString::fromStdString(SrvStateName(FLogic->GetSrvState())));
}

void TSrv_form::RefreshAccount() {
    const TSettingsModel& settings = Settings();
    const TSettingsModel::TAccountFields& account = settings.Account;
    SetField(edt_server_ip, account.Server);
    SetField(edt_extension, account.Extension);
    SetField(edt_username, account.UserName);
    SetField(edt_password, account.Password);
    SetField(edt_local_port, account.LocalPort);
    SetField(edt_expire_time, account.ExpireTime);
    SetField(edt_domain, account.Domain);
    QStringList addresses;
    for (const std::string& address : account.LocalAddresses)
        addresses << QString::fromStdString(address);
    // The selected index is turned into its text for FillCombo; an index outside the list selects
    // nothing.
    FillCombo(combo_ip_list, addresses,
              account.SelectedAddress >= 0 && account.SelectedAddress < addresses.size()
                  ? addresses[account.SelectedAddress]
                  : QString());
    // Every account widget follows Enabled, which is false while logged in.
    for (QWidget* field : std::initializer_list<QWidget*>{
             edt_server_ip, edt_extension, edt_username, edt_password, combo_ip_list,
             edt_local_port, edt_expire_time, edt_domain}) {
        if (field->isEnabled() != account.Enabled) field->setEnabled(account.Enabled);
    }
    if (chk_autologin->isChecked() != settings.AutoLogin)
        chk_autologin->setChecked(settings.AutoLogin);
    const QString caption = QString::fromStdString(settings.LogoutCaption);
    if (btn_logout->text() != caption) btn_logout->setText(caption);
    btn_logout->setEnabled(settings.LogoutButtonEnabled);
}

void TSrv_form::RefreshAudio() {
    const TSettingsModel& settings = Settings();
    Label2->SetFullText(Text(FLogic->GetDeviceLabel()));
    const TSettingsModel::TStatistics& statistics = settings.Statistics;
    SetLabel(CodecLabel, Text(statistics.CodecLabel));
    SetLabel(LabelPlayed, PlainDisplayText(statistics.PlayedLabel, true));
    SetLabel(LabelRecorded, Text(statistics.RecordedLabel));
    SetLabel(LabelJBSize, Text(statistics.JitterLabel));
    SetLabel(LostLabel, Text(statistics.LostLabel));
    // Values are clamped to each meter's range: a jitter of 560 shows as 400 on the 0 to 400
    // meter, and a negative level shows as 0.
    VrJBSize->setValue(qBound(0, statistics.JitterValue, VrJBSize->maximum()));
    VrPlay_A->setValue(qBound(0, statistics.PlayLevelA, VrPlay_A->maximum()));
    VrPlay_B->setValue(qBound(0, statistics.PlayLevelB, VrPlay_B->maximum()));
    QStringList codecs;
    for (const std::string& codec : settings.CodecList)
        codecs << Text(codec);
    QStringList shown;
    for (int i = 0; i < lst_codecs->count(); ++i)
        shown << lst_codecs->item(i)->text();
    // The list is rebuilt only when its texts differ, so an unchanged list keeps the user's
    // selection.
    if (shown != codecs) {
        lst_codecs->clear();
        lst_codecs->addItems(codecs);
    }
    if (LocalPreferredCheck->isChecked() != settings.LocalPreferredCheck)
        LocalPreferredCheck->setChecked(settings.LocalPreferredCheck);
}

void TSrv_form::RefreshDevices() {
    const TSettingsModel& settings = Settings();
    // FSyncing is saved and restored rather than cleared, so a call made while it is already
    // raised leaves it raised.
    const bool syncing = FSyncing;
    FSyncing = true;
    FillCombo(PlayCombo, DeviceItems(settings.PlayDevices), Text(settings.PlayChoice));
    FillCombo(RecCombo, DeviceItems(settings.RecDevices), Text(settings.RecChoice));
    QStringList memo;
    for (const std::string& line : settings.DeviceMemo)
        memo << Text(line);
    PreferredDeviceMemo->setPlainText(memo.join(QLatin1Char('\n')));
    ActualPlayDevice->SetFullText(Text(settings.ActualPlayDevice));
    ActualRecDevice->SetFullText(Text(settings.ActualRecDevice));
    FSyncing = syncing;
}

void TSrv_form::RefreshPages() {
    const TSettingsModel& settings = Settings();
    // Moves the tabs to the model's pages; the currentChanged this raises is ignored by
    // PageChanged because Refresh holds FSyncing raised.
    if (PageControlGlobale->currentIndex() != settings.Page)
        PageControlGlobale->setCurrentIndex(settings.Page);
    if (pc_audio->currentIndex() != settings.AudioPage)
        pc_audio->setCurrentIndex(settings.AudioPage);
}

void TSrv_form::RefreshTray() {
    const std::vector<TTrayMenuItem> items = FLogic->TrayMenu();
    const uint8_t status = FLogic->GetCallControl().GetCallStatus();
    // Icon precedence: ringing first, then registered while logged in, else unregistered.
    TTrayIcon::TIconState state = TTrayIcon::ICON_UNREGISTERED;
    if (status == TCallControl::CALL_RINGING) {
        state = TTrayIcon::ICON_RINGING;
    } else if (FLogic->IsLogged()) {
        state = TTrayIcon::ICON_REGISTERED;
    }
    // The old state is compared before Update is given the new one, so the window icon is set only
    // on a change.
    const bool changed = state != FTray->GetIconState();
    FTray->Update(items, state);
    if (changed) setWindowIcon(TTrayIcon::Icon(state));
    // The keypad is put away once no call is active.
    if (status != TCallControl::CALL_ACTIVE && FKeypad->isVisible()) FKeypad->hide();
}

void TSrv_form::RefreshTimers() {
    if (!FLogic) return;
    const TSettingsModel& settings = Settings();
    // The level timer follows the model's flag, and the meters are zeroed on each switch so no
    // stale level stays after a call.
    if (settings.LevelMetersActive != FLevelTimer.isActive()) {
        if (settings.LevelMetersActive) {
            FLevelTimer.start();
        } else {
            FLevelTimer.stop();
        }
        VrPlay_A->setValue(0);
        VrPlay_B->setValue(0);
    }
    // Nothing is redrawn while hidden: the monitor waits in the logic (which keeps the last
    // lines) until the window shows again.
    const bool monitorShown = IsWindowVisible() && settings.Page != TSettingsModel::PAGE_SIP;
    // The monitor timer runs on the monitor and audio pages, not on the SIP page, and only while
    // the window is visible and not minimized; the logic is told of each change.
    if (monitorShown != FMonitorTimer.isActive()) {
        if (monitorShown) {
            FMonitorTimer.start();
        } else {
            FMonitorTimer.stop();
        }
        FLogic->SetMonitorShown(monitorShown);
    }
}

void TSrv_form::RefreshTrayAvailability() {
    FTrayAvailable = FTray->IsAvailable();
    // Without a tray the window is the only way to the program, and to its end.
    btn_exit->setVisible(!FTrayAvailable);
}

void TSrv_form::LevelTick() {
    // Runs on each level tick and fills only the two meters, not the other statistics.
    if (!FLogic) return;
    Settings().RefreshLevels();
    const TSettingsModel::TStatistics& statistics = Settings().Statistics;
    VrPlay_A->setValue(qBound(0, statistics.PlayLevelA, VrPlay_A->maximum()));
    VrPlay_B->setValue(qBound(0, statistics.PlayLevelB, VrPlay_B->maximum()));
}

void TSrv_form::MonitorTick() {
    if (!FLogic) return;
    Settings().MonitorTimer();
    const std::deque<std::string>& lines = Settings().MonitorLines;
    // Nothing is redrawn when the model's lines equal those already shown.
    if (lines == FShownMonitor) return;
    // Usually the old lines less a few at the top, plus new ones at the end: append those.
    size_t dropped = 0;
    // Finds the smallest count of top lines to drop so that the remaining shown lines match the
    // start of the model's lines. Example: shown A B C and model B C D; dropping 0 compares A B C
    // with B C D and fails, dropping 1 matches B C, so 2 lines are kept and only D is appended.
    while (dropped < FShownMonitor.size() &&
           !std::equal(FShownMonitor.begin() + static_cast<std::ptrdiff_t>(dropped),
                       FShownMonitor.end(), lines.begin(),
                       lines.begin() + std::min(lines.size(), FShownMonitor.size() - dropped)))
        ++dropped;
    const size_t kept = FShownMonitor.size() - dropped;
    // With no overlap, every shown line counts as dropped: the widget is cleared and all lines are
    // appended.
    if (kept == 0) monitor->clear();
    for (size_t i = kept; i < lines.size(); ++i)
        monitor->appendPlainText(Text(lines[i]));
    FShownMonitor = lines;
    // Scrolls to the bottom so the newest line stays in view.
    monitor->verticalScrollBar()->setValue(monitor->verticalScrollBar()->maximum());
}

// --- ISrvFormHost ---

void TSrv_form::ShowWindow() {
    // showNormal restores a minimized window, and BringToFront then raises and activates it.
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    BringToFront();
}

void TSrv_form::HideWindow() {
    RefreshTrayAvailability();
    if (FTrayAvailable) {
        hide();
    } else {
        // Hidden without a tray, nothing would lead back to the window.
        showMinimized();
    }
}

bool TSrv_form::IsWindowVisible() const {
    // A minimized window counts as not visible for the meters and the monitor.
    return isVisible() && !isMinimized();
}

void TSrv_form::BringToFront() {
    raise();
    activateWindow();
}

void TSrv_form::SelectDevicesPage() {
    // The tabs are set with FSyncing raised so PageChanged ignores them; the devices page is then
    // entered directly.
    FSyncing = true;
    PageControlGlobale->setCurrentIndex(TSettingsModel::PAGE_AUDIO);
    pc_audio->setCurrentIndex(TSettingsModel::AUDIO_DEVICES);
    FSyncing = false;
    if (!FLogic) return;
    Settings().DevicesPageEntered();
    RefreshDevices();
}

void TSrv_form::OpenSoundControlPanel() {
    // A set OnOpenSoundControlPanel replaces the default launch, and it is copied before it runs.
    const auto handler = OnOpenSoundControlPanel;
    if (handler) {
        handler();
        return;
    }
    // Failures are of no consequence: the window says what is missing.
    if (!QStandardPaths::findExecutable(QStringLiteral("pavucontrol")).isEmpty()) {
        // pavucontrol is tried first, then the sound panel of gnome-control-center; when neither
        // is on the path nothing starts.
        QProcess::startDetached(QStringLiteral("pavucontrol"), {});
    } else if (!QStandardPaths::findExecutable(QStringLiteral("gnome-control-center")).isEmpty()) {
        QProcess::startDetached(QStringLiteral("gnome-control-center"), {QStringLiteral("sound")});
    }
}

void TSrv_form::SetPollingInterval(int32_t milliseconds) {
    FPolling.setInterval(milliseconds);
}

void TSrv_form::Quit() {
    // FQuitting lets closeEvent accept the close that follows, and the timers stop so no tick
    // reaches the logic while quitting; a set OnQuit replaces the exit.
    FQuitting = true;
    FPolling.stop();
    FLevelTimer.stop();
    FMonitorTimer.stop();
    const auto handler = OnQuit;
    if (handler) {
        handler();
        return;
    }
    // exit, not quit: quit first asks every window to close, and this one refuses.
    QCoreApplication::exit(0);
}

void TSrv_form::ShowIncomingCall(const std::string& caption, const std::string& label) {
    FIncomingCall->ShowCall(caption, label);
}

void TSrv_form::CloseIncomingCall() {
    FIncomingCall->Logic().Hide();
}

bool TSrv_form::IsIncomingCallVisible() const {
    return FIncomingCall->Logic().IsVisible();
}

void TSrv_form::StateChanged() {
    // A state change from the logic refreshes the whole window, the tray and the timers.
    Refresh();
}

// --- window events ---

void TSrv_form::closeEvent(QCloseEvent* event) {
    // Only a close that follows Quit is accepted.
    if (FQuitting) {
        event->accept();
        return;
    }
    // The close button never ends the program; it only puts the window away.
    event->ignore();
    RefreshTrayAvailability();
    // With a tray and a logic, the logic decides what closing means; otherwise HideWindow runs,
    // which minimizes when there is no tray.
    if (FTrayAvailable && FLogic) {
        FLogic->WindowCloseRequested();
    } else {
        HideWindow();
    }
}

void TSrv_form::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!FLogic) return;
    // Showing recomputes the meters and timers and runs one monitor tick, so the lines gathered
    // while hidden appear at once.
    Settings().UpdateLevelMeters();
    RefreshTimers();
    MonitorTick();
}

void TSrv_form::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!FLogic) return;
    // Hiding recomputes the same state, which stops the meters and the monitor timer.
    Settings().UpdateLevelMeters();
    RefreshTimers();
}

void TSrv_form::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Minimizing and restoring change IsWindowVisible, so window-state changes recompute the
    // meters and timers as well.
    if (event->type() != QEvent::WindowStateChange || !FLogic) return;
    Settings().UpdateLevelMeters();
    RefreshTimers();
}
