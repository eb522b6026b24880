// TfrmDevProps: edits one configuration profile, the key
// ...\Parameters\Config\<name> of a terminal's device address or "Default",
// and owns the profile operations the device list calls.
//
// The form keeps two kinds of values in a profile: what the administrator
// typed (ConnType, HostName, HostPort and the values ending in "User"), from
// which it is filled again, and what the service acts on (Application,
// AppParameters, AppDirectory, IdleTimeout, AutoLogin and the login texts),
// derived from the first kind on Ok. A profile is written in one registry
// transaction: a session that starts meanwhile reads the old profile or the
// new one, never a mix.
//
//   if (applet::IsPositive(applet::TfrmDevProps::EditProfile(this, name))) ...
//   QString name;  // empty: asked for with the new-configuration dialog
//   applet::TfrmDevProps::CreateProfile(this, &name, templateName);
//   applet::TfrmDevProps::DeleteProfile(this, name);  // QMessageBox::Yes when gone
#pragma once

#include <QDialog>
#include <QFileDialog>
#include <cstdint>
#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace applet {

// True for the results that mean "done": Ok of a form, Yes of a question.
bool IsPositive(int result);

// The message of every failed write of the configuration.
QString ConfigWriteFailedText();

class TfrmDevProps : public QDialog {
    Q_OBJECT
  public:
    // Connection types (ConnType); -1 when no type button is selected.
    enum ConnType { kTelnet = 0, kRawTcp = 1, kComPort = 2, kApplication = 3 };

    // The tag of the user's end of a virtual port pair carries these bits
    // over the number of the service's end.
    static constexpr uint32_t kVirtualPortMarker = 0xF0000000u;

    // The telnet host of the factory profile.
    static constexpr const char* kFactoryHostName = "192.168.1.20";

    explicit TfrmDevProps(QWidget* owner);

    // Opens the profile `name` (filled from "Default" when it cannot be
    // read) and saves it on Ok. QDialog::Accepted only when it was saved.
    static int EditProfile(QWidget* owner, const QString& name);

    // Creates a profile from `templateName` (or "Default") and saves it on
    // Ok. An empty *name is asked for with the new-configuration dialog and
    // passed back; a name asked for that exists already is refused.
    // QDialog::Accepted only when it was saved.
    static int CreateProfile(QWidget* owner, QString* name, const QString& templateName);

    // Asks and deletes the profile. QMessageBox::Yes when the profile is
    // gone (also when there was none), QMessageBox::No otherwise.
    static int DeleteProfile(QWidget* owner, const QString& name);

    // Fills the form from the profile; false (form unchanged) when its key
    // cannot be opened.
    bool LoadProfile(const QString& name);
    // Writes the whole profile in one transaction; a Win32 error number.
    [[nodiscard]] uint32_t SaveProfile(const QString& name);
    // Writes the factory profile (a Telnet profile) in one transaction.
    static uint32_t WriteDefaultProfile(const QString& name);

    void FillComPorts();
    void UpdatePages();
    bool ValidateInput();

    int ConnTypeValue() const { return FConnType; }

    // Replaces the browse dialog in tests: it gets the dialog set up as the
    // form would show it and returns the file chosen (empty: cancelled).
    using FileDialogRunner = std::function<QString(QFileDialog&)>;
    static FileDialogRunner SetFileDialogRunner(FileDialogRunner runner);

  public slots:
    void cmdOkClick();
    void cmdBrowseApplicationClick();
    void rgbConnTypeClick();

  private:
    void SetHeadCaption(const QString& name);
    void EnsureDefaultProfile();
    void ShowTypeTabAndRun();
    int RunModal();
    void Fail(QWidget* field, const QString& text);
    void showEvent(QShowEvent* event) override;

    int FConnType = kTelnet;

    QLabel* lblBlueCaption;
    QTabWidget* pgcPages;
    QWidget* tshType;
    QRadioButton* rdbConnTypeTelnet;
    QRadioButton* rdbConnTypeRawTcp;
    QRadioButton* rdbConnTypeComPort;
    QRadioButton* rdbConnTypeApplication;
    QWidget* tshHost;
    QLineEdit* edHostName;
    QLineEdit* edHostPort;
    QWidget* tshComPort;
    QListWidget* lisComPorts;
    QWidget* tshApplication;
    QLineEdit* edApplication;
    QPushButton* cmdBrowseApplication;
    QLineEdit* edAppParameters;
    QLineEdit* edAppDirectory;
    QCheckBox* chkPseudoTerminal;
    QWidget* tshTelnetAutoLogin;
    QCheckBox* chkAutoLogin;
    QGroupBox* grbAutoLogin;
    QLineEdit* edLoginPrompt;
    QLineEdit* edUserName;
    QLineEdit* edPasswordPrompt;
    QLineEdit* edPassword;
    QLineEdit* edShellPrompt;
    QWidget* tshDurability;
    QRadioButton* rdbConnDuraRadio;
    QRadioButton* rdbConnDuraIdleTimeout;
    QLineEdit* edIdleTimeout;
    QLabel* lblIdleTimeoutSeconds;
    QRadioButton* rdbConnDuraUnlimited;
    QPushButton* cmdOk;
    QPushButton* cmdCancel;
};

}  // namespace applet
