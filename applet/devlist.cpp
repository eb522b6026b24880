// The device list form.
#include "devlist.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QNetworkInterface>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <string>
#include <vector>

#include "accesslist.h"
#include "appletmodule.h"
#include "devprops.h"
#include "message.h"
#include "misc.h"
#include "platform/capture.h"
#include "platform/scm.h"
#include "platform/winerror.h"
#include "statusrecord.h"

namespace applet {

namespace {

// The service name every service-manager call opens.
const char* const kServiceName = "TwQuaySrvc";
const char* const kDefaultProfile = "Default";
// How often the number of connected terminals is read again while the form is open.
constexpr int kTerminalsRefreshMs = 1000;

// One limit shared by every form; SetServiceWaitLimit changes it, and WaitForState reads it afresh
// on each poll.
uint32_t& ServiceWaitLimit() {
    static uint32_t limit = TfrmDevList::kServiceWaitLimitMs;
    return limit;
}

QString ReadGlobalsFailedText() {
    return QStringLiteral("Failed to read global settings! QUAY Service correctly installed?");
}

// Swallows user input to every window while it lives: the form repaints
// during a wait for the service, but no click or key re-enters it (and none
// is held back to act once the wait is over).
class InputBlocker : public QObject {
  public:
    // Installed on the application, so the filter sees every object's events before they are
    // delivered. The destructor removes it, so blocking ends with the blocker's scope.
    InputBlocker() { qApp->installEventFilter(this); }
    ~InputBlocker() override { qApp->removeEventFilter(this); }

  protected:
    // Returning true swallows the event. Input of every listed kind is dropped, and a close
    // request to any window is ignored, so the form cannot be closed mid-wait. Paint, timer and
    // other events pass on.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::Shortcut:
            case QEvent::ShortcutOverride:
            case QEvent::ContextMenu:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
                return true;
            case QEvent::Close:
                if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
                    event->ignore();
                    return true;
                }
                return false;
            default:
                return false;
        }
    }
};

// Lets the windows repaint for `ms` milliseconds without taking input. The
// events are processed here rather than in a nested event loop: such a loop
// returns at once for good once the application was asked to quit (by its
// last window closing), which would turn every wait into a busy loop.
void WaitRepainting(int ms) {
    // The blocker covers the whole wait, including the immediate pass below.
    InputBlocker blocker;
    // A zero or negative wait makes one pass over pending events; ShowServiceState(true) uses it
    // to repaint the status label at once.
    if (ms <= 0) {
        QCoreApplication::processEvents();
        return;
    }
    // The loop sleeps until an event arrives, the timer's own included, and ends once the
    // single-shot timer has fired. For example, WaitForState waits 10 ms between polls this way.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(ms);
    while (wake.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Service handles, closed when they go.
class ScHandle {
  public:
    // Owns one service handle: out() lets the open call fill it, and the destructor closes it.
    // Copying is deleted so the handle is closed once.
    ScHandle() = default;
    ~ScHandle() {
        if (h_ != nullptr) plat::CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    plat::SC_HANDLE* out() { return &h_; }
    plat::SC_HANDLE get() const { return h_; }

  private:
    plat::SC_HANDLE h_ = nullptr;
};

// Returns -1 when the status cannot be queried. WaitForState treats any negative result as
// failure, and ShowServiceState shows it as FAILED.
int CurrentState(plat::SC_HANDLE service) {
    plat::SERVICE_STATUS status;
    if (plat::QueryServiceStatus(service, &status) != plat::ERROR_SUCCESS) return -1;
    return static_cast<int>(status.dwCurrentState);
}

// Polls every 10 ms until the service is in `state`; false when the query
// fails or the wait limit passes first.
bool WaitForState(plat::SC_HANDLE service, int state) {
    // The state is checked before the time, so a service already in `state` succeeds even with a
    // limit of 0. With a limit of 0, a service in any other state fails after one query.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const int now = CurrentState(service);
        if (now == state) return true;
        if (now < 0 || clock.elapsed() >= static_cast<qint64>(ServiceWaitLimit())) return false;
        WaitRepainting(10);
    }
}

// A device list row that sorts "Default" first.
class DeviceRow : public QTreeWidgetItem {
  public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // Sorting goes through lisDevicesCompare, so "Default" is always the first row.
    bool operator<(const QTreeWidgetItem& other) const override {
        return TfrmDevList::lisDevicesCompare(text(0), other.text(0)) < 0;
    }
};

// The display text of a capture adapter: its description (the interface
// name when the system gives none) and its first IPv4 address.
QString AdapterText(const plat::CaptureDevice& device) {
    QString text = QString::fromStdString(device.description.empty() ? device.name : device.description);
    const QNetworkInterface nic = QNetworkInterface::interfaceFromName(QString::fromStdString(device.name));
    for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
        if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol) continue;
        const quint32 a = entry.ip().toIPv4Address();
        text += QStringLiteral(" (%1.%2.%3.%4)").arg(a >> 24).arg((a >> 16) & 0xFF).arg((a >> 8) & 0xFF).arg(a & 0xFF);
        break;
    }
    return text;
}

}  // namespace

QString ReadServiceVersion() {
    RegKey key;
    std::string version;
    if (key.Open(plat::kParametersKey, plat::KEY_READ) != 0 || !ReadString(key.get(), "Version", &version) ||
        version.empty())
        return QStringLiteral("?.??");
    return QString::fromStdString(version);
}

// Looks only at the word after the last blank; a command line without a blank gives no profile. A
// 17-character word that IsMacText accepts is upper-cased with ':' turned into '-'. "default" in
// any case becomes "Default". Anything else gives an empty name, which starts nothing.
QString ProfileFromCommandLine(const QString& commandLine) {
    const qsizetype blank = commandLine.lastIndexOf(QLatin1Char(' '));
    if (blank < 0) return {};
    const QString last = commandLine.mid(blank + 1);
    // Exactly an address: anything after it would become part of a key path.
    if (last.size() == 17 && IsMacText(last.toStdString()))
        return last.toUpper().replace(QLatin1Char(':'), QLatin1Char('-'));
    if (last.compare(QLatin1String(kDefaultProfile), Qt::CaseInsensitive) == 0)
        return QString::fromLatin1(kDefaultProfile);
    return {};
}

// An empty name is refused before the path is built, so kConfigKey itself is never read as a
// profile. A ConnType that is missing or not a number becomes -1 and shows "<Unknown>". Type 0,
// for example, reads "TELNET  host:port".
QString DescribeConnection(const QString& name) {
    RegKey key;
    const std::string path = std::string(kConfigKey) + "\\" + name.toStdString();
    if (name.isEmpty() || key.Open(path.c_str(), plat::KEY_READ) != plat::ERROR_SUCCESS)
        return QStringLiteral("<Unknown>");
    auto text = [&key](const char* value) { return QString::fromStdString(ReadText(key.get(), value)); };
    switch (StrToIntDef(ReadText(key.get(), "ConnType"), -1)) {
        case 0:
            return QStringLiteral("TELNET  ") + text("HostName") + ":" + text("HostPort");
        case 1:
            return QStringLiteral("Raw TCP  ") + text("HostName") + ":" + text("HostPort");
        case 2:
            return QStringLiteral("COM Port:  ") + text("ComPortsUser");
        case 3:
            return QStringLiteral("Application:  ") + text("Application") + " " + text("AppParameters");
        default:
            return QStringLiteral("<Unknown>");
    }
}

// Returns below 0, 0 or above 0. "Default" sorts before every other name. Other names compare by
// locale after case folding, so "abc" and "ABC" compare equal.
int TfrmDevList::lisDevicesCompare(const QString& left, const QString& right) {
    const QString def = QString::fromLatin1(kDefaultProfile);
    if (left == def) return right == def ? 0 : -1;
    if (right == def) return 1;
    return QString::localeAwareCompare(left.toCaseFolded(), right.toCaseFolded());
}

// Returns the previous limit so a caller can restore it.
uint32_t TfrmDevList::SetServiceWaitLimit(uint32_t ms) {
    const uint32_t old = ServiceWaitLimit();
    ServiceWaitLimit() = ms;
    return old;
}

// The closing steps run in order. The settings and profiles are loaded, and the service state is
// shown without processing events. The terminal count is read once, so the label is filled before
// the first tick. Autostart is stopped until ParseCommandLine decides, and pmnuDevicesPopup then
// enables buttons for the first selection.
TfrmDevList::TfrmDevList(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmDevList"));
    const QString designCaption = QStringLiteral("Tarnwick QUAY Service Configuration");
    setWindowTitle(designCaption);

    // Head panel.
    auto* head = new QWidget(this);
    head->setObjectName(QStringLiteral("pnlHead"));
    // Auto-fill makes the head panel actually paint the Window colour set in its palette.
    head->setAutoFillBackground(true);
    {
        QPalette p = head->palette();
        p.setColor(QPalette::Window, QColor(0x1F, 0x4E, 0x9A));
        p.setColor(QPalette::WindowText, Qt::white);
        head->setPalette(p);
        auto* picture = new QLabel(head);
        picture->setPixmap(AppletIcon().pixmap(32, 32));
        lblHead = new QLabel(QStringLiteral("Device Connection Configuration"), head);
        QFont f = lblHead->font();
        f.setBold(true);
        f.setPointSizeF(f.pointSizeF() * 1.3);
        lblHead->setFont(f);
        auto* l = new QHBoxLayout(head);
        l->setContentsMargins(12, 8, 12, 8);
        l->addWidget(picture);
        l->addSpacing(8);
        l->addWidget(lblHead, 1);
    }

    // Service status.
    grbServiceStatus = new QGroupBox(QStringLiteral(" Service Status "), this);
    grbServiceStatus->setObjectName(QStringLiteral("grbServiceStatus"));
    // A Maximum vertical policy keeps this group at its hint, so spare height goes to the profile
    // list.
    grbServiceStatus->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    lblServiceStatus = new QLabel(grbServiceStatus);
    lblServiceStatus->setObjectName(QStringLiteral("lblServiceStatus"));
    {
        QFont f = lblServiceStatus->font();
        f.setBold(true);
        lblServiceStatus->setFont(f);
    }
    // The terminals the running service has connected, from the status record
    // it publishes; empty while none publishes (or it cannot be read).
    lblConnectedTerminals = new QLabel(grbServiceStatus);
    lblConnectedTerminals->setObjectName(QStringLiteral("lblConnectedTerminals"));
    cmdServiceStartStop = new QPushButton(QStringLiteral("&Start"), grbServiceStatus);
    cmdServiceStartStop->setObjectName(QStringLiteral("cmdServiceStartStop"));
    cmdServiceStartStop->setAutoDefault(false);
    cmbStartupMode = new QComboBox(grbServiceStatus);
    cmbStartupMode->setObjectName(QStringLiteral("cmbStartupMode"));
    // The item order follows the service start values: index = Start - SERVICE_AUTO_START.
    // LoadGlobalSettings and SaveGlobalSettings both convert this way.
    cmbStartupMode->addItems({QStringLiteral("Automatic"), QStringLiteral("Manual"), QStringLiteral("Deactivated")});
    cmbStartupMode->setCurrentIndex(0);
    {
        auto* l = new QGridLayout(grbServiceStatus);
        auto* state = new QHBoxLayout;
        state->addWidget(new QLabel(QStringLiteral("The QUAY Service is currently"), grbServiceStatus));
        state->addWidget(lblServiceStatus);
        state->addWidget(lblConnectedTerminals);
        state->addStretch(1);
        l->addLayout(state, 0, 0);
        l->addWidget(cmdServiceStartStop, 0, 1);
        auto* mode = new QLabel(QStringLiteral("Startup &Mode:"), grbServiceStatus);
        mode->setBuddy(cmbStartupMode);
        auto* modeRow = new QHBoxLayout;
        modeRow->addWidget(mode);
        modeRow->addWidget(cmbStartupMode);
        modeRow->addStretch(1);
        l->addLayout(modeRow, 1, 0);
        l->setColumnStretch(0, 1);
    }

    // Configuration profiles.
    grbProfiles = new QGroupBox(QStringLiteral(" Configuration Profiles "), this);
    grbProfiles->setObjectName(QStringLiteral("grbProfiles"));
    lisDevices = new QTreeWidget(grbProfiles);
    lisDevices->setObjectName(QStringLiteral("lisDevices"));
    lisDevices->setColumnCount(4);
    lisDevices->setHeaderLabels({QStringLiteral("Device Address"), QStringLiteral("EMC"), QStringLiteral("Dect No"),
                                 QStringLiteral("Connection Type")});
    lisDevices->setRootIsDecorated(false);
    lisDevices->setSelectionMode(QAbstractItemView::SingleSelection);
    lisDevices->setSelectionBehavior(QAbstractItemView::SelectRows);
    lisDevices->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lisDevices->setAllColumnsShowFocus(true);
    lisDevices->setContextMenuPolicy(Qt::CustomContextMenu);
    // Headers cannot be clicked, so the rows stay in DeviceRow's order on column 0.
    lisDevices->header()->setSectionsClickable(false);
    lisDevices->setColumnWidth(0, 140);
    lisDevices->setColumnWidth(1, 50);
    lisDevices->setColumnWidth(2, 70);
    lisDevices->setSortingEnabled(true);
    lisDevices->sortByColumn(0, Qt::AscendingOrder);
    lisDevices->header()->setSortIndicatorShown(false);
    // The selection stays visible while the list has no focus.
    {
        QPalette p = lisDevices->palette();
        p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Active, QPalette::Highlight));
        p.setColor(QPalette::Inactive, QPalette::HighlightedText, p.color(QPalette::Active, QPalette::HighlightedText));
        lisDevices->setPalette(p);
    }
    // Key presses in the list go to eventFilter first, for Enter, Insert and Delete.
    lisDevices->installEventFilter(this);

    pmnuDevices = new QMenu(this);
    pmnuDevices->setObjectName(QStringLiteral("pmnuDevices"));
    auto newAction = [this](const char* name, const char* caption) {
        auto* action = pmnuDevices->addAction(QString::fromLatin1(caption));
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    mniNew = newAction("mniNew", "New");
    mniDuplicate = newAction("mniDuplicate", "Duplicate");
    mniDelete = newAction("mniDelete", "Delete");
    pmnuDevices->addSeparator();
    mniProperties = newAction("mniProperties", "Properties");
    // Properties is the menu's default action, the one the other entry points (Enter,
    // double-click) also lead to.
    pmnuDevices->setDefaultAction(mniProperties);

    auto newButton = [](const char* name, const char* caption, QWidget* parent) {
        auto* button = new QPushButton(QString::fromLatin1(caption), parent);
        button->setObjectName(QString::fromLatin1(name));
        button->setAutoDefault(false);
        return button;
    };
    cmdNew = newButton("cmdNew", "&New", grbProfiles);
    cmdDuplicate = newButton("cmdDuplicate", "D&uplicate", grbProfiles);
    cmdDelete = newButton("cmdDelete", "&Delete", grbProfiles);
    cmdProperties = newButton("cmdProperties", "&Properties", grbProfiles);
    {
        auto* l = new QVBoxLayout(grbProfiles);
        l->addWidget(lisDevices, 1);
        auto* row = new QHBoxLayout;
        row->addWidget(cmdNew);
        row->addWidget(cmdDuplicate);
        row->addWidget(cmdDelete);
        row->addStretch(1);
        row->addWidget(cmdProperties);
        l->addLayout(row);
    }

    // Global settings.
    grbGlobalSettings = new QGroupBox(QStringLiteral(" Global Settings "), this);
    grbGlobalSettings->setObjectName(QStringLiteral("grbGlobalSettings"));
    grbGlobalSettings->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    cmbNetDevices = new QComboBox(grbGlobalSettings);
    cmbNetDevices->setObjectName(QStringLiteral("cmbNetDevices"));
    cmbNetDevices->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // The combo is sized for 30 characters, so a long adapter name does not widen the dialog; the
    // tooltip carries the full text.
    cmbNetDevices->setMinimumContentsLength(30);
    chkKeepaliveTimeout = new QCheckBox(QStringLiteral("&Keepalive Timeout:"), grbGlobalSettings);
    chkKeepaliveTimeout->setObjectName(QStringLiteral("chkKeepaliveTimeout"));
    edKeepaliveTimeout = new QLineEdit(grbGlobalSettings);
    edKeepaliveTimeout->setObjectName(QStringLiteral("edKeepaliveTimeout"));
    edKeepaliveTimeout->setMaximumWidth(70);
    lblKeepaliveTimeoutSeconds = new QLabel(QStringLiteral("Seconds"), grbGlobalSettings);
    lblKeepaliveTimeoutSeconds->setObjectName(QStringLiteral("lblKeepaliveTimeoutSeconds"));
    cmdAccessList = newButton("cmdAccessList", "Access &List...", grbGlobalSettings);
    {
        auto* l = new QGridLayout(grbGlobalSettings);
        auto* device = new QLabel(QStringLiteral("Net&work Device:"), grbGlobalSettings);
        device->setBuddy(cmbNetDevices);
        l->addWidget(device, 0, 0);
        l->addWidget(cmbNetDevices, 0, 1, 1, 3);
        l->addWidget(chkKeepaliveTimeout, 1, 0);
        auto* keep = new QHBoxLayout;
        keep->addWidget(edKeepaliveTimeout);
        keep->addWidget(lblKeepaliveTimeoutSeconds);
        keep->addStretch(1);
        l->addLayout(keep, 1, 1);
        l->addWidget(cmdAccessList, 1, 3);
        l->setColumnStretch(2, 1);
    }

    // Ok is not the default button: Enter stays with the focused control
    // (keyPressEvent). No button here is an auto-default one either, since
    // the dialog would make the first of them the default when it opens.
    cmdOk = newButton("cmdOk", "Ok", this);
    cmdCancel = newButton("cmdCancel", "Cancel", this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cmdOk);
    buttons->addWidget(cmdCancel);

    tmrAutoStart = new QTimer(this);
    tmrAutoStart->setObjectName(QStringLiteral("tmrAutoStart"));
    tmrAutoStart->setSingleShot(true);
    tmrTerminals = new QTimer(this);
    tmrTerminals->setObjectName(QStringLiteral("tmrTerminals"));
    // The terminal count is re-read every kTerminalsRefreshMs while the form is open.
    tmrTerminals->setInterval(kTerminalsRefreshMs);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 10);
    layout->addWidget(head);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(10, 4, 10, 0);
    body->addWidget(grbServiceStatus);
    body->addWidget(grbProfiles, 1);
    body->addWidget(grbGlobalSettings);
    body->addLayout(buttons);
    layout->addLayout(body, 1);
    resize(600, 560);

    connect(cmdOk, &QPushButton::clicked, this, &TfrmDevList::cmdOkClick);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(cmdServiceStartStop, &QPushButton::clicked, this, &TfrmDevList::cmdServiceStartStopClick);
    connect(cmbNetDevices, &QComboBox::currentIndexChanged, this, &TfrmDevList::cmbNetDevicesChange);
    connect(chkKeepaliveTimeout, &QCheckBox::clicked, this, &TfrmDevList::chkKeepaliveTimeoutClick);
    connect(cmdAccessList, &QPushButton::clicked, this, &TfrmDevList::cmdAccessListClick);
    connect(lisDevices, &QTreeWidget::itemSelectionChanged, this, &TfrmDevList::lisDevicesChange);
    connect(lisDevices, &QTreeWidget::itemDoubleClicked, this, &TfrmDevList::lisDevicesDblClick);
    // Enabling is refreshed before the menu pops up; aboutToShow refreshes it again for menus
    // opened any other way.
    connect(lisDevices, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        pmnuDevicesPopup();
        pmnuDevices->popup(lisDevices->viewport()->mapToGlobal(at));
    });
    connect(pmnuDevices, &QMenu::aboutToShow, this, &TfrmDevList::pmnuDevicesPopup);
    connect(mniNew, &QAction::triggered, this, &TfrmDevList::mniNewClick);
    connect(mniDuplicate, &QAction::triggered, this, &TfrmDevList::mniDuplicateClick);
    connect(mniDelete, &QAction::triggered, this, &TfrmDevList::mniDeleteClick);
    connect(mniProperties, &QAction::triggered, this, &TfrmDevList::mniPropertiesClick);
    connect(cmdNew, &QPushButton::clicked, this, &TfrmDevList::mniNewClick);
    connect(cmdDuplicate, &QPushButton::clicked, this, &TfrmDevList::mniDuplicateClick);
    connect(cmdDelete, &QPushButton::clicked, this, &TfrmDevList::mniDeleteClick);
    connect(cmdProperties, &QPushButton::clicked, this, &TfrmDevList::mniPropertiesClick);
    connect(tmrAutoStart, &QTimer::timeout, this, &TfrmDevList::tmrAutoStartTimer);
    connect(tmrTerminals, &QTimer::timeout, this, &TfrmDevList::tmrTerminalsTimer);

    FAutoStartDevice.clear();
    LoadGlobalSettings();
    FillDeviceList();
    ShowServiceState(false);
    tmrTerminalsTimer();
    tmrTerminals->start();
    setWindowTitle(designCaption + QStringLiteral(" V") + ReadServiceVersion());
    tmrAutoStart->stop();
    // The profiles belong to the control-panel module only; under any other
    // file name the form offers the service and the global settings alone.
    grbProfiles->setVisible(IsAppletModuleFile());
    // With the profiles hidden, the height shrinks to the layout's hint, so no gap is left where
    // they were.
    if (grbProfiles->isHidden())
        resize(width(), minimumSizeHint().height());
    else
        lisDevices->setFocus();
    // The list opens with its first row ("Default") selected, so that Enter
    // acts on the row that has the focus.
    if (QTreeWidgetItem* first = lisDevices->topLevelItem(0)) {
        lisDevices->setCurrentItem(first);
        first->setSelected(true);
    }
    // ParseCommandLine runs after the list is filled, so the autostart timer can find the
    // profile's row.
    ParseCommandLine();
    pmnuDevicesPopup();
}

void TfrmDevList::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    CentreOnScreen(this);
}

// --- Global settings --------------------------------------------------------

void TfrmDevList::LoadGlobalSettings() {
    // If the parameters key cannot be opened, the controls keep their defaults and an error is
    // shown.
    RegKey params;
    if (params.Open(plat::kParametersKey, plat::KEY_READ) != plat::ERROR_SUCCESS) {
        ShowMessage(this, ReadGlobalsFailedText(), MsgKind::Error);
        return;
    }
    // Signals are held back while the items change, so the tooltip update runs once, at the end,
    // not for each intermediate index.
    cmbNetDevices->blockSignals(true);
    cmbNetDevices->clear();
    // Each item's data is the selector stored in NetDevice; the text is only what the user sees.
    const std::pair<const char*, const char*> fixed[] = {
        {"(auto-selection)", "*"},
        {"(auto-selection: TW 5310 USB device)", "*TW 5310"},
        {"(auto-selection: LAN)", "$6"},
        {"(auto-selection: Wireless LAN)", "$71"},
    };
    for (const auto& [text, selector] : fixed)
        cmbNetDevices->addItem(QString::fromLatin1(text), QString::fromLatin1(selector));
    std::vector<plat::CaptureDevice> devices;
    std::string error;
    // A listing failure leaves only the fixed entries, plus the detached one below if needed.
    if (plat::CaptureListDevices(&devices, &error) == 0) {
        for (const plat::CaptureDevice& device : devices) {
            // Loopback and the capture pseudo devices carry no radio modules.
            if (plat::CaptureIsPseudoDevice(device)) continue;
            cmbNetDevices->addItem(AdapterText(device), QString::fromStdString(device.name));
        }
    }
    // Nothing is selected until the stored selector is matched.
    cmbNetDevices->setCurrentIndex(-1);

    const QString selector = QString::fromStdString(ReadText(params.get(), "NetDevice"));
    const QString desc = QString::fromStdString(ReadText(params.get(), "NetDeviceDesc"));
    int found = -1;
    for (int i = 0; i < cmbNetDevices->count(); ++i) {
        if (cmbNetDevices->itemData(i).toString() == selector) {
            found = i;
            break;
        }
    }
    // A stored selector that matches no item is kept as an extra "<desc>(detached)" entry, so Ok
    // writes it back. Saving cuts the text at its first '(', so a description "eth0 " comes back
    // as "eth0 ".
    if (found < 0) {
        cmbNetDevices->addItem(desc + QStringLiteral("(detached)"), selector);
        found = cmbNetDevices->count() - 1;
    }
    cmbNetDevices->setCurrentIndex(found);
    cmbNetDevices->blockSignals(false);
    cmbNetDevicesChange();

    // Two values: KeepaliveTimeoutSecUser is the text the user typed, kept even while disabled;
    // KeepaliveTimeoutSec is the active timeout, and above 0 it ticks the box.
    edKeepaliveTimeout->setText(QString::fromStdString(ReadText(params.get(), "KeepaliveTimeoutSecUser")));
    chkKeepaliveTimeout->setChecked(StrToIntDef(ReadText(params.get(), "KeepaliveTimeoutSec"), 0) > 0);
    // Brings the edit and its label to the box's enabled state.
    chkKeepaliveTimeoutClick();
    params.Close();

    RegKey service;
    if (service.Open(plat::kServiceKey, plat::KEY_READ) != plat::ERROR_SUCCESS) {
        ShowMessage(this, ReadGlobalsFailedText(), MsgKind::Error);
        return;
    }
    uint32_t start = 0;
    // Only an in-range Start value moves the combo; for example, Start = SERVICE_AUTO_START + 1
    // selects index 1. Otherwise it stays at index 0.
    if (ReadDword(service.get(), "Start", &start) && start >= plat::SERVICE_AUTO_START &&
        start <= plat::SERVICE_DISABLED)
        cmbStartupMode->setCurrentIndex(static_cast<int>(start - plat::SERVICE_AUTO_START));
}

bool TfrmDevList::SaveGlobalSettings() {
    // Everything is checked before anything is written: a refused value
    // leaves the stored configuration as it was.
    RegKey params;
    // Both keys are opened with full access before any check, so a user without the rights is
    // stopped before validation.
    if (params.Open(plat::kParametersKey, plat::KEY_ALL_ACCESS) != plat::ERROR_SUCCESS) {
        ShowMessage(this, ConfigWriteFailedText(), MsgKind::Error);
        return false;
    }
    // A missing default (-1), "0", an empty text and "abc" are all below 1. With the box ticked
    // that refuses the save; unticked, the text is cleared, so an empty user value is stored.
    if (StrToIntDef(edKeepaliveTimeout->text().toStdString(), -1) < 1) {
        if (chkKeepaliveTimeout->isChecked()) {
            ShowMessage(this, QStringLiteral("Invalid keepalive timeout! Please enter a timeout in seconds!"),
                        MsgKind::Error);
            edKeepaliveTimeout->setFocus();
            return false;
        }
        edKeepaliveTimeout->clear();
    }
    RegKey service;
    if (service.Open(plat::kServiceKey, plat::KEY_ALL_ACCESS) != plat::ERROR_SUCCESS) {
        ShowMessage(this, ConfigWriteFailedText(), MsgKind::Error);
        return false;
    }

    // Writes are gathered first and applied below in one transaction.
    std::vector<std::pair<const char*, std::string>> writes;
    bool changed = false;
    // With no item selected (-1), neither device value is written.
    if (const int index = cmbNetDevices->currentIndex(); index >= 0) {
        const std::string selector = cmbNetDevices->itemData(index).toString().toStdString();
        // Only a new selector marks the configuration changed; a changed description alone does
        // not.
        if (selector != ReadText(params.get(), "NetDevice")) {
            writes.emplace_back("NetDevice", selector);
            changed = true;
        }
        QString desc = cmbNetDevices->itemText(index);
        if (const qsizetype paren = desc.indexOf(QLatin1Char('(')); paren >= 0) desc.truncate(paren);
        if (desc.toStdString() != ReadText(params.get(), "NetDeviceDesc"))
            writes.emplace_back("NetDeviceDesc", desc.toStdString());
    }
    // The user value is always written, changed or not.
    writes.emplace_back("KeepaliveTimeoutSecUser", edKeepaliveTimeout->text().toStdString());
    // Unticked stores "0" as the active timeout, whatever the edit holds.
    const std::string timeout = chkKeepaliveTimeout->isChecked() ? edKeepaliveTimeout->text().toStdString() : "0";
    const bool keepaliveChanged = timeout != ReadText(params.get(), "KeepaliveTimeoutSec");
    if (keepaliveChanged) writes.emplace_back("KeepaliveTimeoutSec", timeout);
    // An unselected combo (-1) counts as index 0, Automatic.
    const uint32_t start =
        plat::SERVICE_AUTO_START + static_cast<uint32_t>(std::max(0, cmbStartupMode->currentIndex()));

    // One transaction: the service reads all of it or none of it.
    uint32_t err = plat::ERROR_SUCCESS;
    {
        plat::RegTransaction tx;
        err = tx.Begin();
        for (const auto& [name, text] : writes) {
            // After the first failed write the rest are skipped, and the transaction is not
            // committed.
            if (err == plat::ERROR_SUCCESS) err = WriteString(params.get(), name, text);
        }
        if (err == plat::ERROR_SUCCESS)
            err = plat::RegSetValueEx(service.get(), "Start", plat::REG_DWORD, &start, sizeof start);
        if (err == plat::ERROR_SUCCESS) err = tx.Commit();
    }
    if (err != plat::ERROR_SUCCESS) {
        ShowMessage(this, ConfigWriteFailedText(), MsgKind::Error);
        return false;
    }
    // Only a device or timeout change asks cmdOkClick to restart the service; a new startup mode
    // alone does not.
    if (changed || keepaliveChanged) FConfigChanged = true;
    if (keepaliveChanged)
        ShowMessage(this,
                    QStringLiteral("You've changed the keepalive-timeout. Please change the "
                                   "configuration of the portable devices accordingly!"),
                    MsgKind::Information);
    return true;
}

void TfrmDevList::cmbNetDevicesChange() {
    cmbNetDevices->setToolTip(cmbNetDevices->currentText());
}

void TfrmDevList::chkKeepaliveTimeoutClick() {
    edKeepaliveTimeout->setEnabled(chkKeepaliveTimeout->isChecked());
    lblKeepaliveTimeoutSeconds->setEnabled(chkKeepaliveTimeout->isChecked());
}

// The access list form saves its own changes on its Ok, whatever this form's Ok or Cancel does
// later.
void TfrmDevList::cmdAccessListClick() {
    TfrmAccessList::ShowModal(this);
}

// --- Ok ---------------------------------------------------------------------

void TfrmDevList::cmdOkClick() {
    // A refused or failed save keeps the form open and restarts nothing:
    // the service would only come back with the old settings.
    if (!SaveGlobalSettings()) return;
    // The service is restarted only when something changed (settings or profiles) and it is
    // running; a stopped service reads the settings when next started.
    if (FConfigChanged && QueryServiceState() == plat::SERVICE_RUNNING) {
        // The message stays visible during the restart and closes when it goes out of scope.
        TfrmMessage message(this, QStringLiteral("Restarting service to apply configuration changes..."));
        message.show();
        // The start is tried only after the stop succeeded.
        const bool restarted = SetServiceState(ServiceMode::Stop) && SetServiceState(ServiceMode::Start);
        // The pause keeps the message up and lets the status label show the new state.
        if (restarted)
            WaitRepainting(1500);
        else
            ShowMessage(this,
                        QStringLiteral("Failed to restart service. Please login with administrative "
                                       "privileges!"),
                        MsgKind::Error);
    }
    // The settings were stored, so the form closes even when the restart failed.
    accept();
}

// --- Service ----------------------------------------------------------------

int TfrmDevList::QueryServiceState() {
    // Read-only access suffices for a status query; -1 when the manager or the service cannot be
    // opened.
    ScHandle scm, service;
    if (plat::OpenSCManager(plat::GENERIC_READ, scm.out()) != plat::ERROR_SUCCESS ||
        plat::OpenService(scm.get(), kServiceName, plat::SERVICE_QUERY_STATUS, service.out()) != plat::ERROR_SUCCESS)
        return -1;
    return CurrentState(service.get());
}

// The caption changes only in the two settled states; a pending state keeps the old caption with
// the button disabled. With processMessages set, the label is repainted at once through
// WaitRepainting(0).
void TfrmDevList::ShowServiceState(bool processMessages) {
    const int state = QueryServiceState();
    QString text;
    QColor colour;
    switch (state) {
        case plat::SERVICE_STOPPED:
            text = QStringLiteral("Stopped");
            colour = Qt::red;
            cmdServiceStartStop->setText(QStringLiteral("&Start"));
            break;
        case plat::SERVICE_START_PENDING:
            text = QStringLiteral("Starting...");
            colour = Qt::blue;
            break;
        case plat::SERVICE_STOP_PENDING:
            text = QStringLiteral("Stopping...");
            colour = Qt::blue;
            break;
        case plat::SERVICE_RUNNING:
            text = QStringLiteral("Running");
            colour = QColor(0, 0x80, 0);
            cmdServiceStartStop->setText(QStringLiteral("&Stop"));
            break;
        default:
            text = QStringLiteral("FAILED");
            colour = Qt::red;
            break;
    }
    lblServiceStatus->setText(text);
    QPalette p = lblServiceStatus->palette();
    p.setColor(QPalette::WindowText, colour);
    lblServiceStatus->setPalette(p);
    cmdServiceStartStop->setEnabled(state == plat::SERVICE_STOPPED || state == plat::SERVICE_RUNNING);
    if (processMessages) WaitRepainting(0);
}

// Any mode other than Start first stops a service that is not stopped; any mode other than Stop
// then starts it unless it is already running. The result is true only when the service ends in
// the requested state. The handles close before the final refresh.
bool TfrmDevList::SetServiceState(ServiceMode mode) {
    bool result = false;
    {
        ScHandle scm, service;
        if (plat::OpenSCManager(plat::GENERIC_EXECUTE, scm.out()) != plat::ERROR_SUCCESS ||
            plat::OpenService(scm.get(), kServiceName, plat::SERVICE_ALL_ACCESS, service.out()) !=
                plat::ERROR_SUCCESS) {
            // The label is refreshed even when the service cannot be opened with full access.
            ShowServiceState(false);
            return false;
        }
        bool ok = true;
        if (mode != ServiceMode::Start && CurrentState(service.get()) != plat::SERVICE_STOPPED) {
            plat::SERVICE_STATUS status;
            (void)plat::ControlService(service.get(), plat::SERVICE_CONTROL_STOP, &status);
            ShowServiceState(true);
            // The label is repainted before and after the wait, showing "Stopping..." and then the
            // outcome.
            ok = WaitForState(service.get(), plat::SERVICE_STOPPED);
            ShowServiceState(true);
        }
        if (mode == ServiceMode::Stop) {
            result = ok;
        } else if (ok) {
            if (CurrentState(service.get()) != plat::SERVICE_RUNNING) {
                const uint32_t err = plat::StartService(service.get(), 0, nullptr);
                if (err != plat::ERROR_SUCCESS) {
                    std::string text;
                    // The system's text for the error is shown, or its number when there is none.
                    if (!plat::FormatSystemMessage(err, &text)) text = std::to_string(err);
                    ShowMessage(this, QString::fromStdString(text).trimmed(), MsgKind::Error);
                    ShowServiceState(false);
                    return false;
                }
                ShowServiceState(true);
                (void)WaitForState(service.get(), plat::SERVICE_RUNNING);
            }
            result = CurrentState(service.get()) == plat::SERVICE_RUNNING;
        }
    }
    ShowServiceState(false);
    return result;
}

void TfrmDevList::cmdServiceStartStopClick() {
    // Disabled first so a second click cannot start another change; ShowServiceState re-enables it
    // by state.
    cmdServiceStartStop->setEnabled(false);
    bool ok = false, started = false;
    if (QueryServiceState() == plat::SERVICE_RUNNING) {
        ok = SetServiceState(ServiceMode::Stop);
    } else {
        // Starting saves the settings first. FConfigChanged is cleared because the fresh start
        // reads them, so Ok need not restart again. Stopping saves nothing.
        if (!SaveGlobalSettings()) {
            ShowServiceState(false);
            return;
        }
        FConfigChanged = false;
        ok = started = SetServiceState(ServiceMode::Start);
    }
    if (!ok) {
        ShowMessage(this,
                    QStringLiteral("Failed to set service status. Please login with "
                                   "administrative privileges!"),
                    MsgKind::Error);
        return;
    }
    // After a start, two more seconds pass before the state is shown again, so a service that
    // stops on its own is shown as stopped.
    if (started) {
        WaitRepainting(2000);
        ShowServiceState(false);
    }
}

// --- Profiles ---------------------------------------------------------------

void TfrmDevList::FillDeviceList() {
    // With no configuration key the list stays empty.
    RegKey config;
    if (config.Open(kConfigKey, plat::KEY_READ) != plat::ERROR_SUCCESS) return;
    char name[plat::kRegMaxKeyName + 1];
    for (uint32_t index = 0;; ++index) {
        uint32_t size = sizeof name;
        // Enumeration ends at the first failure, the end of the subkeys included; `size` is reset
        // each pass because the call returns the name's length in it.
        if (plat::RegEnumKeyEx(config.get(), index, name, &size) != plat::ERROR_SUCCESS) break;
        AddDeviceRow(QString::fromUtf8(name, static_cast<qsizetype>(size)));
    }
}

// The row is inserted at its sorted place, then its other three columns are filled.
QTreeWidgetItem* TfrmDevList::AddDeviceRow(const QString& name) {
    auto* row = new DeviceRow;
    row->setText(0, name);
    lisDevices->addTopLevelItem(row);
    RefreshDeviceRow(row);
    return row;
}

void TfrmDevList::RefreshDeviceRow(QTreeWidgetItem* row) {
    const QString name = row->text(0);
    uint32_t emc = 0, dectNo = 0;
    // The two number columns are filled only for a name MacToDectNo converts; otherwise they are
    // blanked.
    if (MacToDectNo(name.toStdString(), &emc, &dectNo)) {
        row->setText(1, QString::number(emc));
        row->setText(2, QString::number(dectNo));
    } else {
        row->setText(1, QString());
        row->setText(2, QString());
    }
    row->setText(3, DescribeConnection(name));
}

QTreeWidgetItem* TfrmDevList::SelectedRow() const {
    const QList<QTreeWidgetItem*> selected = lisDevices->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

// Called after every change to the selection. "Default" can never be deleted, and each button
// mirrors its menu item.
void TfrmDevList::pmnuDevicesPopup() {
    const QTreeWidgetItem* row = SelectedRow();
    mniNew->setEnabled(true);
    mniDuplicate->setEnabled(row != nullptr);
    mniProperties->setEnabled(row != nullptr);
    mniDelete->setEnabled(row != nullptr && row->text(0) != QLatin1String(kDefaultProfile));
    cmdNew->setEnabled(true);
    cmdDuplicate->setEnabled(mniDuplicate->isEnabled());
    cmdDelete->setEnabled(mniDelete->isEnabled());
    cmdProperties->setEnabled(mniProperties->isEnabled());
}

void TfrmDevList::lisDevicesChange() {
    pmnuDevicesPopup();
}

void TfrmDevList::lisDevicesDblClick() {
    pmnuDevicesPopup();
    if (mniProperties->isEnabled()) mniPropertiesClick();
}

// Enter, Insert and Delete are consumed even when their action is disabled, so the list never
// handles them itself and they do not reach the dialog. Other keys go on to the list.
bool TfrmDevList::lisDevicesKeyDown(int key) {
    pmnuDevicesPopup();
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (mniProperties->isEnabled()) mniPropertiesClick();
            return true;
        case Qt::Key_Insert:
            mniNewClick();
            return true;
        case Qt::Key_Delete:
            if (mniDelete->isEnabled()) mniDeleteClick();
            return true;
        default:
            return false;
    }
}

bool TfrmDevList::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lisDevices && event->type() == QEvent::KeyPress)
        return lisDevicesKeyDown(static_cast<QKeyEvent*>(event)->key());
    return QDialog::eventFilter(watched, event);
}

// Enter on a focused button presses that button. The buttons leave Enter
// to the form, as none of them is an auto-default one.
void TfrmDevList::keyPressEvent(QKeyEvent* event) {
    // Enter on a focused, enabled, visible button clicks it; every other key, Escape included,
    // goes to QDialog.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        auto* button = qobject_cast<QPushButton*>(focusWidget());
        if (button != nullptr && button->isEnabled() && button->isVisible()) {
            button->click();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

void TfrmDevList::mniPropertiesClick() {
    QTreeWidgetItem* row = SelectedRow();
    if (row == nullptr) return;
    // The row is refreshed and the change noted only when the editor reports a positive result.
    if (IsPositive(TfrmDevProps::EditProfile(this, row->text(0)))) {
        RefreshDeviceRow(row);
        FConfigChanged = true;
    }
}

// New starts with no name and no template.
void TfrmDevList::mniNewClick() {
    EditNewProfile(QString(), QString());
}

// Duplicate uses the selected profile's name as the template for the new one.
void TfrmDevList::mniDuplicateClick() {
    QTreeWidgetItem* row = SelectedRow();
    if (row == nullptr) return;
    EditNewProfile(QString(), row->text(0));
}

// `name` is a copy so CreateProfile can write the chosen name back through the pointer. The new
// row is then selected and scrolled into view.
void TfrmDevList::EditNewProfile(QString name, const QString& templateName) {
    if (!IsPositive(TfrmDevProps::CreateProfile(this, &name, templateName))) return;
    QTreeWidgetItem* row = AddDeviceRow(name);
    lisDevices->clearSelection();
    lisDevices->setCurrentItem(row);
    row->setSelected(true);
    lisDevices->scrollToItem(row);
    FConfigChanged = true;
}

void TfrmDevList::mniDeleteClick() {
    // The enabled state is refreshed first because this also runs from the Delete key and the
    // button, not just from the menu.
    pmnuDevicesPopup();
    QTreeWidgetItem* row = SelectedRow();
    if (!mniDelete->isEnabled() || row == nullptr) return;
    if (IsPositive(TfrmDevProps::DeleteProfile(this, row->text(0)))) {
        // Deleting the item also removes it from the tree; the buttons are then re-evaluated for
        // the new selection.
        delete row;
        FConfigChanged = true;
        pmnuDevicesPopup();
    }
}

// --- Command line -------------------------------------------------------------

void TfrmDevList::ParseCommandLine() {
    // A 1 ms timer defers the autostart until exec runs the event loop, that is, until after the
    // constructor has returned.
    FAutoStartDevice = ProfileFromCommandLine(AppletCommandLine());
    if (!FAutoStartDevice.isEmpty()) tmrAutoStart->start(1);
}

// Counts the sessions marked connected. Any read result other than Ok clears the label. One
// session gives "(1 terminal connected)", and any other count the plural.
void TfrmDevList::tmrTerminalsTimer() {
    twquay::StatusRecord record;
    std::string why;
    if (twquay::ReadStatusRecord(&record, &why) != twquay::StatusRead::Ok) {
        lblConnectedTerminals->clear();
        return;
    }
    int connected = 0;
    for (const twquay::StatusSession& s : record.sessions) connected += s.connected ? 1 : 0;
    lblConnectedTerminals->setText(connected == 1 ? QStringLiteral("(1 terminal connected)")
                                                  : QStringLiteral("(%1 terminals connected)").arg(connected));
}

// A case-insensitive match opens the existing profile's properties; with no match, the form
// creates a new profile under that name.
void TfrmDevList::tmrAutoStartTimer() {
    tmrAutoStart->stop();
    if (FAutoStartDevice.isEmpty()) return;
    for (int i = 0; i < lisDevices->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = lisDevices->topLevelItem(i);
        if (row->text(0).compare(FAutoStartDevice, Qt::CaseInsensitive) == 0) {
            lisDevices->clearSelection();
            lisDevices->setCurrentItem(row);
            row->setSelected(true);
            mniPropertiesClick();
            return;
        }
    }
    EditNewProfile(FAutoStartDevice, QString());
}

}  // namespace applet
