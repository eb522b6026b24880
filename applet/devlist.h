// TfrmDevList: the applet's main window, opened when the applet is opened.
//
// It shows and controls the service TwQuaySrvc (state, start/stop, startup
// mode), lists the configuration profiles (one key per terminal's device
// address under ...\Parameters\Config, and "Default") and opens them in the
// properties form, and edits the global settings the service reads at its
// start: the capture adapter (NetDevice) and the keepalive time-out. Ok
// saves the global settings and, when something the running service reads
// only at its start has been saved, restarts the service.
//
// The group of configuration profiles is offered only when the applet runs
// from TwQuayCfgCPL.cpl. A device address or "Default" at the end of the
// command line opens that profile once the form is shown.
//
// While it waits for the service the form repaints, but takes no input.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace applet {

// The Version value of the service's parameters, or "?.??" when the key
// cannot be read or the value is empty or missing.
QString ReadServiceVersion();

// The profile name a command line asks for: its last word when that is
// exactly a device address (17 characters, ":" or "-" between the pairs;
// given back in upper case with "-") or "Default" in any letter case (given
// back as "Default"); empty otherwise.
QString ProfileFromCommandLine(const QString& commandLine);

// The "Connection Type" column of a profile: its kind and target, or
// "<Unknown>" when the profile cannot be read or has no known kind.
QString DescribeConnection(const QString& name);

class TfrmDevList : public QDialog {
    Q_OBJECT
  public:
    explicit TfrmDevList(QWidget* owner);

    enum class ServiceMode { Start, Stop, Restart };

    // The service's current state (1 stopped, 2 start pending, 3 stop
    // pending, 4 running), -1 when it cannot be read.
    static int QueryServiceState();

    // How long a wait for the stopped or running state lasts at most.
    static constexpr uint32_t kServiceWaitLimitMs = 30000;
    // Tests shorten it; returns the limit before.
    static uint32_t SetServiceWaitLimit(uint32_t ms);

    bool ConfigChanged() const { return FConfigChanged; }
    const QString& AutoStartDevice() const { return FAutoStartDevice; }

    // Row comparison of the device list: "Default" first, then by caption,
    // ignoring letter case. Negative, 0 or positive.
    static int lisDevicesCompare(const QString& left, const QString& right);

  public slots:
    void cmdOkClick();
    void cmdServiceStartStopClick();
    void cmbNetDevicesChange();
    void chkKeepaliveTimeoutClick();
    void cmdAccessListClick();
    void lisDevicesChange();
    void lisDevicesDblClick();
    void pmnuDevicesPopup();
    void mniNewClick();
    void mniDuplicateClick();
    void mniDeleteClick();
    void mniPropertiesClick();
    void tmrAutoStartTimer();
    void tmrTerminalsTimer();

  private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool lisDevicesKeyDown(int key);

    void LoadGlobalSettings();
    [[nodiscard]] bool SaveGlobalSettings();
    void FillDeviceList();
    QTreeWidgetItem* AddDeviceRow(const QString& name);
    void RefreshDeviceRow(QTreeWidgetItem* row);
    QTreeWidgetItem* SelectedRow() const;
    void EditNewProfile(QString name, const QString& templateName);
    void ShowServiceState(bool processMessages);
    bool SetServiceState(ServiceMode mode);
    void ParseCommandLine();

    bool FConfigChanged = false;
    QString FAutoStartDevice;

    QLabel* lblHead;
    QGroupBox* grbServiceStatus;
    QLabel* lblServiceStatus;
    QLabel* lblConnectedTerminals;
    QPushButton* cmdServiceStartStop;
    QComboBox* cmbStartupMode;
    QGroupBox* grbProfiles;
    QTreeWidget* lisDevices;
    QMenu* pmnuDevices;
    QAction* mniNew;
    QAction* mniDuplicate;
    QAction* mniDelete;
    QAction* mniProperties;
    QPushButton* cmdNew;
    QPushButton* cmdDuplicate;
    QPushButton* cmdDelete;
    QPushButton* cmdProperties;
    QGroupBox* grbGlobalSettings;
    QComboBox* cmbNetDevices;
    QCheckBox* chkKeepaliveTimeout;
    QLineEdit* edKeepaliveTimeout;
    QLabel* lblKeepaliveTimeoutSeconds;
    QPushButton* cmdAccessList;
    QPushButton* cmdOk;
    QPushButton* cmdCancel;
    QTimer* tmrAutoStart;
    QTimer* tmrTerminals;
};

}  // namespace applet
