// The device properties form and the profile operations.
#include "devprops.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <span>
#include <string>
#include <vector>

#include "message.h"
#include "misc.h"
#include "newconfig.h"
#include "platform/serial.h"
#include "platform/winerror.h"

namespace applet {

namespace {

// Used when a named profile cannot be read. EnsureDefaultProfile creates this profile when it is
// missing, and the device list treats it as the fallback for terminals without a profile of their
// own.
const char* const kDefaultProfile = "Default";
// Start of the service's AppParameters for a Telnet profile. SaveProfile appends the port, a blank
// and the host, so port 23 and host "h" give this text followed by "23 h".
const char* const kTelnetParameters = "-quitevent <quiteventname> -telnet -P ";
const char* const kRawTcpParameters = "-quitevent <quiteventname> -raw -P ";

// The profile key of `name`; empty for a name that is no single key name
// (an empty name would be the Config key itself).
std::string ProfilePath(const QString& name) {
    // An empty result is the caller's signal of a bad name: LoadProfile then returns false,
    // SaveProfile and WriteDefaultProfile return ERROR_INVALID_NAME, and DeleteProfile answers No.
    // A name such as "A\B" is refused here because it would reach a key below a profile.
    if (name.isEmpty() || name.contains(QLatin1Char('\\'))) return {};
    return std::string(kConfigKey) + "\\" + name.toStdString();
}

// Reads a string value of an open profile key as a QString, for filling the line edits.
QString Text(plat::HKEY key, const char* name) {
    return QString::fromStdString(ReadText(key, name));
}

// One runner is shared by every form because it is a function-local static. While it is empty,
// cmdBrowseApplicationClick runs the real file dialog. It is only replaced through
// SetFileDialogRunner.
TfrmDevProps::FileDialogRunner& DialogRunner() {
    static TfrmDevProps::FileDialogRunner runner;
    return runner;
}

// With a buddy, the label's "&" mnemonic moves the focus to that field, so Alt+N on "Host &Name"
// lands in edHostName.
QLabel* NewLabel(const QString& text, QWidget* parent, QWidget* buddy = nullptr) {
    auto* label = new QLabel(text, parent);
    if (buddy != nullptr) label->setBuddy(buddy);
    return label;
}

// Gives each edit an object name as well as optional starting text, so the field can be looked up
// by name.
QLineEdit* NewEdit(const char* name, QWidget* parent, const QString& text = {}) {
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

QRadioButton* NewRadio(const char* name, const QString& caption, QWidget* parent) {
    auto* button = new QRadioButton(caption, parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

// A description beside a choice, indented under it.
QLabel* NewNote(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setIndent(22);
    return label;
}

// Without wrapping, each given string stays one line as written. The scroll bar appears only when
// the lines do not fit.
QPlainTextEdit* NewReadOnlyNote(const QStringList& lines, QWidget* parent) {
    auto* note = new QPlainTextEdit(parent);
    note->setReadOnly(true);
    note->setPlainText(lines.join(QLatin1Char('\n')));
    note->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    note->setLineWrapMode(QPlainTextEdit::NoWrap);
    return note;
}

// The page of the tab widget that holds `field`.
QWidget* PageOf(QTabWidget* pages, QWidget* field) {
    // Returns the first page that contains the field. When the field is on no page the result is
    // nullptr, and Fail then only moves the focus.
    for (int i = 0; i < pages->count(); ++i) {
        if (pages->widget(i)->isAncestorOf(field)) return pages->widget(i);
    }
    return nullptr;
}

// Writes a profile's values in one transaction: a session thread reading the
// profile meanwhile sees the old one or the new one. Anything failing throws
// all of it away. With `deleteDirectory` the profile's AppDirectory goes too.
uint32_t WriteProfileValues(const std::string& path, std::span<const std::pair<const char*, std::string>> values,
                            bool deleteDirectory) {
    plat::RegTransaction tx;
    // Every step returns the first error it meets, and nothing after it runs, so Commit is reached
    // only when every write succeeded.
    if (uint32_t err = tx.Begin(); err != plat::ERROR_SUCCESS) return err;
    RegKey key;
    // Create opens the profile key, or makes it when the profile is new, so the same path serves
    // both new and existing profiles.
    if (uint32_t err = key.Create(path.c_str(), plat::KEY_ALL_ACCESS); err != plat::ERROR_SUCCESS) return err;
    for (const auto& [value, text] : values) {
        if (uint32_t err = WriteString(key.get(), value, text); err != plat::ERROR_SUCCESS) return err;
    }
    if (deleteDirectory) {
        uint32_t err = plat::RegDeleteValue(key.get(), "AppDirectory");
        // A missing AppDirectory is the wanted outcome, so ERROR_FILE_NOT_FOUND does not abort the
        // transaction.
        if (err != plat::ERROR_SUCCESS && err != plat::ERROR_FILE_NOT_FOUND) return err;
    }
    key.Close();
    return tx.Commit();
}

}  // namespace

// Dialog results (Accepted) and message box answers (Ok, Yes) can be tested with one call.
// EditProfile and CreateProfile return dialog codes, while DeleteProfile returns Yes or No.
bool IsPositive(int result) {
    return result == QDialog::Accepted || result == QMessageBox::Ok || result == QMessageBox::Yes;
}

// Shown whenever the configuration store cannot be opened for writing or a save of a profile
// fails.
QString ConfigWriteFailedText() {
    return QStringLiteral("Failed to change service configuration. Please login with administrative privileges!");
}

// All six pages are built whatever the connection type is. UpdatePages, called last, hides the
// tabs that do not belong to FConnType.
TfrmDevProps::TfrmDevProps(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmDevProps"));
    setWindowTitle(QStringLiteral("Tarnwick QUAY Service Configuration"));

    // A coloured band across the top of the form; SetHeadCaption puts the profile's name into it.
    lblBlueCaption = new QLabel(this);
    lblBlueCaption->setObjectName(QStringLiteral("lblBlueCaption"));
    lblBlueCaption->setAutoFillBackground(true);
    lblBlueCaption->setMargin(10);
    {
        QPalette p = lblBlueCaption->palette();
        p.setColor(QPalette::Window, QColor(0x1F, 0x4E, 0x9A));
        p.setColor(QPalette::WindowText, Qt::white);
        lblBlueCaption->setPalette(p);
        QFont f = lblBlueCaption->font();
        f.setBold(true);
        // The caption's font is its inherited size scaled by 1.3, so it follows the system font
        // size.
        f.setPointSizeF(f.pointSizeF() * 1.3);
        lblBlueCaption->setFont(f);
    }

    pgcPages = new QTabWidget(this);
    pgcPages->setObjectName(QStringLiteral("pgcPages"));

    // 1. Type
    tshType = new QWidget;
    // The pages are created without a parent; addTab later makes the tab widget their parent.
    tshType->setObjectName(QStringLiteral("tshType"));
    rdbConnTypeTelnet = NewRadio("rdbConnTypeTelnet", QStringLiteral("&Telnet"), tshType);
    rdbConnTypeRawTcp = NewRadio("rdbConnTypeRawTcp", QStringLiteral("&Raw TCP"), tshType);
    rdbConnTypeComPort = NewRadio("rdbConnTypeComPort", QStringLiteral("&COM Port"), tshType);
    rdbConnTypeApplication = NewRadio("rdbConnTypeApplication", QStringLiteral("Console &Application"), tshType);
    // The group makes the four type buttons exclusive. Each click goes to rgbConnTypeClick, which
    // derives FConnType from whichever button is checked.
    auto* typeGroup = new QButtonGroup(this);
    for (QRadioButton* b : {rdbConnTypeTelnet, rdbConnTypeRawTcp, rdbConnTypeComPort, rdbConnTypeApplication}) {
        typeGroup->addButton(b);
        connect(b, &QRadioButton::clicked, this, &TfrmDevProps::rgbConnTypeClick);
    }
    {
        auto* l = new QVBoxLayout(tshType);
        l->addWidget(new QLabel(
            QStringLiteral("Please select the type of connection you would like to use for this device."), tshType));
        // Each choice is laid out as spacing, the button, then its indented note, in the order of
        // this array.
        const std::pair<QRadioButton*, const char*> choices[] = {
            {rdbConnTypeTelnet,
             "Forwards radio connections to a TELNET server. This is the prefered way to use "
             "existing programs running on UNIX, LINUX or AS/400 computers."},
            {rdbConnTypeRawTcp,
             "Forwards radio connections to a TCP server. Use this to connect to your own program "
             "running somewhere on the LAN."},
            {rdbConnTypeComPort,
             "Forwards radio connections to a local COM port (physical or virtual). This allows "
             "you to use existing applications designed for COM ports or to connect a portable "
             "device to a modem."},
            {rdbConnTypeApplication,
             "Connects a radio connection to a locally executed console application "
             "(stdin/stdout redirection). This allows you to operate mobile text terminals "
             "without a TELNET server."},
        };
        // Structured bindings over the array keep each button next to its own description.
        for (const auto& [button, note] : choices) {
            l->addSpacing(6);
            l->addWidget(button);
            l->addWidget(NewNote(QString::fromLatin1(note), tshType));
        }
        l->addStretch(1);
    }

    // 2. Host
    tshHost = new QWidget;
    tshHost->setObjectName(QStringLiteral("tshHost"));
    edHostName = NewEdit("edHostName", tshHost);
    edHostPort = NewEdit("edHostPort", tshHost);
    {
        auto* l = new QGridLayout(tshHost);
        l->addWidget(NewLabel(QStringLiteral("Host &Name or IP Address:"), tshHost, edHostName), 0, 0);
        l->addWidget(edHostName, 0, 1);
        l->addWidget(NewLabel(QStringLiteral("Host &Port:"), tshHost, edHostPort), 1, 0);
        l->addWidget(edHostPort, 1, 1);
        l->setColumnStretch(1, 1);
        // The stretch in the empty third row pushes both fields to the top of the page.
        l->setRowStretch(2, 1);
    }

    // 3. COM Port
    tshComPort = new QWidget;
    tshComPort->setObjectName(QStringLiteral("tshComPort"));
    // Filled by FillComPorts with one checkable item per serial port. LoadProfile and SaveProfile
    // read and set the check marks.
    lisComPorts = new QListWidget(tshComPort);
    lisComPorts->setObjectName(QStringLiteral("lisComPorts"));
    {
        auto* l = new QVBoxLayout(tshComPort);
        auto* text = new QLabel(QStringLiteral("Please select one or more COM ports to be used for this device. The "
                                               "service will automatically assign one of these ports."),
                                tshComPort);
        text->setWordWrap(true);
        l->addWidget(text);
        l->addWidget(lisComPorts, 1);
    }

    // 4. Application
    tshApplication = new QWidget;
    tshApplication->setObjectName(QStringLiteral("tshApplication"));
    edApplication = NewEdit("edApplication", tshApplication);
    cmdBrowseApplication = new QPushButton(QStringLiteral("..."), tshApplication);
    cmdBrowseApplication->setObjectName(QStringLiteral("cmdBrowseApplication"));
    // Enter on a focused button presses that button, here as everywhere.
    cmdBrowseApplication->setAutoDefault(true);
    // Narrow fixed width, so the application path edit takes the rest of the row.
    cmdBrowseApplication->setFixedWidth(32);
    edAppParameters = NewEdit("edAppParameters", tshApplication);
    edAppDirectory = NewEdit("edAppDirectory", tshApplication);
    // Saved as PseudoTerminalUser in every case. The value the service gets, PseudoTerminal, is 1
    // only for a console application.
    chkPseudoTerminal = new QCheckBox(QStringLiteral("Run in a pseudo-terminal"), tshApplication);
    chkPseudoTerminal->setObjectName(QStringLiteral("chkPseudoTerminal"));
    {
        auto* l = new QGridLayout(tshApplication);
        l->addWidget(
            new QLabel(QStringLiteral("Please choose an application to execute for this device:"), tshApplication), 0,
            0, 1, 3);
        l->addWidget(NewLabel(QStringLiteral("&Application:"), tshApplication, edApplication), 1, 0);
        l->addWidget(edApplication, 1, 1);
        l->addWidget(cmdBrowseApplication, 1, 2);
        l->addWidget(NewLabel(QStringLiteral("&Parameters *:"), tshApplication, edAppParameters), 2, 0);
        l->addWidget(edAppParameters, 2, 1, 1, 2);
        l->addWidget(NewLabel(QStringLiteral("&Directory:"), tshApplication, edAppDirectory), 3, 0);
        l->addWidget(edAppDirectory, 3, 1, 1, 2);
        l->addWidget(chkPseudoTerminal, 4, 1, 1, 2);
        l->addWidget(NewReadOnlyNote({QStringLiteral("*) You may use the variable <quiteventname> in the "
                                                     "parameters to pass"),
                                      QStringLiteral("the name of a Win32 named event to the application."),
                                      QStringLiteral("The QUAY service signals this event to announce the"),
                                      QStringLiteral("termination of the process. This lets the application"),
                                      QStringLiteral("quit gracefully rather than being terminated without"),
                                      QStringLiteral("notice.")},
                                     tshApplication),
                     5, 0, 1, 3);
        l->setColumnStretch(1, 1);
        l->setRowStretch(5, 1);
    }

    // 5. Telnet Auto Login
    tshTelnetAutoLogin = new QWidget;
    tshTelnetAutoLogin->setObjectName(QStringLiteral("tshTelnetAutoLogin"));
    chkAutoLogin = new QCheckBox(QStringLiteral("Automatic &Login "), tshTelnetAutoLogin);
    chkAutoLogin->setObjectName(QStringLiteral("chkAutoLogin"));
    grbAutoLogin = new QGroupBox(tshTelnetAutoLogin);
    grbAutoLogin->setObjectName(QStringLiteral("grbAutoLogin"));
    // These starting texts show only until a profile is loaded, because LoadProfile overwrites
    // every auto-login field.
    edLoginPrompt = NewEdit("edLoginPrompt", grbAutoLogin, QStringLiteral("login:"));
    edLoginPrompt->setToolTip(QStringLiteral("Text to wait for before sending the user name"));
    edUserName = NewEdit("edUserName", grbAutoLogin, QStringLiteral("tw"));
    edUserName->setToolTip(QStringLiteral("User name to be sent to the host"));
    edPasswordPrompt = NewEdit("edPasswordPrompt", grbAutoLogin, QStringLiteral("Password:"));
    edPassword = NewEdit("edPassword", grbAutoLogin, QStringLiteral("vk"));
    edPassword->setToolTip(QStringLiteral("Password to be sent"));
    edShellPrompt = NewEdit("edShellPrompt", grbAutoLogin);
    edShellPrompt->setToolTip(QStringLiteral("Text to wait to verify correct login"));
    {
        auto* g = new QGridLayout(grbAutoLogin);
        // Caption and field pairs, placed one per grid row with each caption made the buddy of its
        // field.
        const std::pair<const char*, QLineEdit*> fields[] = {
            {"User name Prompt (to wait for):", edLoginPrompt},   {"User name *:", edUserName},
            {"Password Prompt (to wait for):", edPasswordPrompt}, {"Password *:", edPassword},
            {"Shell Prompt (to wait for):", edShellPrompt},
        };
        int row = 0;
        for (const auto& [caption, edit] : fields) {
            g->addWidget(NewLabel(QString::fromLatin1(caption), grbAutoLogin, edit), row, 0);
            // The row counter advances after the field is placed, so caption and field share a
            // row.
            g->addWidget(edit, row++, 1);
        }
        g->setColumnStretch(1, 1);
        auto* l = new QVBoxLayout(tshTelnetAutoLogin);
        l->addWidget(chkAutoLogin);
        l->addWidget(grbAutoLogin);
        l->addWidget(
            NewReadOnlyNote(
                {QStringLiteral("*) Special characters are supported. You may use \\t for a TAB "),
                 QStringLiteral("character, \\r for carriage return, \\n for line feed, \\e for ESC, \\b "),
                 QStringLiteral("for backspace or \\s for space. Use a carret and a letter to insert a "),
                 QStringLiteral("control character (e.g. ^C, ^K). Actually any ASCII character "),
                 QStringLiteral("can be inserted by using \\xHH where HH is the hexadecimal ASCII "),
                 QStringLiteral("value. Use \\\\ for a literal backslash and \\^ for a literal carret."), QString(),
                 QStringLiteral("By default, if no control characters were used, a \\r is "
                                "appended. "),
                 QStringLiteral("For example, to login to a AS/400 you may use \\t at the end of "),
                 QStringLiteral("the user name to advance to the password field and a ^K at the "),
                 QStringLiteral("end of the password field to submit the form.")},
                tshTelnetAutoLogin),
            1);
    }
    // Checking or clearing auto-login enables or disables every widget in grbAutoLogin through
    // UpdatePages.
    connect(chkAutoLogin, &QCheckBox::clicked, this, &TfrmDevProps::UpdatePages);

    // 6. Durability
    tshDurability = new QWidget;
    tshDurability->setObjectName(QStringLiteral("tshDurability"));
    rdbConnDuraRadio = NewRadio("rdbConnDuraRadio", QStringLiteral("&Radio Connection"), tshDurability);
    rdbConnDuraIdleTimeout = NewRadio("rdbConnDuraIdleTimeout", QStringLiteral("&Inactivity Timeout:"), tshDurability);
    // 1800 is also the value LoadProfile falls back to when IdleTimeoutUser is missing or not a
    // number.
    edIdleTimeout = NewEdit("edIdleTimeout", tshDurability, QStringLiteral("1800"));
    edIdleTimeout->setToolTip(
        QStringLiteral("This value specifies the maximum time to hold the telnet connection "
                       "without being used by the radio terminal"));
    edIdleTimeout->setMaximumWidth(80);
    lblIdleTimeoutSeconds = new QLabel(QStringLiteral("Seconds"), tshDurability);
    lblIdleTimeoutSeconds->setObjectName(QStringLiteral("lblIdleTimeoutSeconds"));
    rdbConnDuraUnlimited =
        NewRadio("rdbConnDuraUnlimited", QStringLiteral("&Unlimited (or host timeout)"), tshDurability);
    // The choice before any profile is loaded; LoadProfile sets one of the three from IdleTimeout.
    rdbConnDuraIdleTimeout->setChecked(true);
    // Every durability click reruns UpdatePages, so the seconds field and its label are enabled
    // only with Inactivity Timeout.
    for (QRadioButton* b : {rdbConnDuraRadio, rdbConnDuraIdleTimeout, rdbConnDuraUnlimited})
        connect(b, &QRadioButton::clicked, this, &TfrmDevProps::UpdatePages);
    {
        auto* l = new QVBoxLayout(tshDurability);
        auto* text = new QLabel(QStringLiteral("How long should either the TELNET-/Raw TCP-connection "
                                               "remain, the console application run or the COM port stay "
                                               "open:"),
                                tshDurability);
        text->setWordWrap(true);
        l->addWidget(text);
        l->addSpacing(6);
        l->addWidget(rdbConnDuraRadio);
        l->addWidget(NewNote(QStringLiteral("(for example, the TCP connection remains as long as "
                                            "the radio connection)"),
                             tshDurability));
        auto* idle = new QHBoxLayout;
        idle->addWidget(rdbConnDuraIdleTimeout);
        idle->addWidget(edIdleTimeout);
        idle->addWidget(lblIdleTimeoutSeconds);
        idle->addStretch(1);
        l->addLayout(idle);
        l->addWidget(NewNote(QStringLiteral("(for example, the TCP connection remains until the "
                                            "portable device stayed disconnected for the "
                                            "specified duration)"),
                             tshDurability));
        l->addWidget(rdbConnDuraUnlimited);
        l->addWidget(NewNote(QStringLiteral("(for example, the TCP connection remains until "
                                            "closed by the host or the QUAY service is stopped. "
                                            "The portable device can always reattach if it was "
                                            "disconnected in the meantime)"),
                             tshDurability));
        l->addStretch(1);
    }

    // The tabs are added once in this order. UpdatePages hides them instead of removing them, so
    // indexOf keeps working for every page.
    pgcPages->addTab(tshType, QStringLiteral("Type"));
    pgcPages->addTab(tshHost, QStringLiteral("Host"));
    pgcPages->addTab(tshComPort, QStringLiteral("COM Port"));
    pgcPages->addTab(tshApplication, QStringLiteral("Application"));
    pgcPages->addTab(tshTelnetAutoLogin, QStringLiteral("Telnet Auto Login"));
    pgcPages->addTab(tshDurability, QStringLiteral("Durability"));

    cmdOk = new QPushButton(QStringLiteral("Ok"), this);
    cmdOk->setObjectName(QStringLiteral("cmdOk"));
    // As the default button, Ok is pressed by Enter in a line edit, which runs the validation in
    // cmdOkClick.
    cmdOk->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    cmdCancel->setAutoDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cmdOk);
    buttons->addWidget(cmdCancel);

    auto* layout = new QVBoxLayout(this);
    // No top or side margin, so the caption band spans the full width. The body below gets side
    // margins of 10 of its own.
    layout->setContentsMargins(0, 0, 0, 10);
    layout->addWidget(lblBlueCaption);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(10, 0, 10, 0);
    body->addWidget(pgcPages, 1);
    body->addLayout(buttons);
    layout->addLayout(body, 1);
    resize(520, 470);

    connect(cmdOk, &QPushButton::clicked, this, &TfrmDevProps::cmdOkClick);
    // Cancel closes without saving. Only cmdOkClick accepts, and only after ValidateInput passes,
    // so an accepted form has been checked.
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(cmdBrowseApplication, &QPushButton::clicked, this, &TfrmDevProps::cmdBrowseApplicationClick);

    // Sets the first visibility and enabling of the pages before any profile is loaded.
    UpdatePages();
}

void TfrmDevProps::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // With an owner, the form opens 30 by 20 pixels down and right of the owner's frame, so both
    // stay visible; without one it is centred.
    if (QWidget* owner = parentWidget(); owner != nullptr)
        move(owner->frameGeometry().topLeft() + QPoint(30, 20));
    else
        CentreOnScreen(this);
}

void TfrmDevProps::SetHeadCaption(const QString& name) {
    lblBlueCaption->setText(name);
}

void TfrmDevProps::EnsureDefaultProfile() {
    const QString def = QString::fromLatin1(kDefaultProfile);
    // LoadProfile also fills the form from Default as a side effect, so callers load the wanted
    // profile after this. The result of the write is ignored: if it fails, the form keeps its
    // built-in values.
    if (!LoadProfile(def)) (void)WriteDefaultProfile(def);
}

int TfrmDevProps::RunModal() {
    // Every run starts on the Type tab, whatever tab was current before.
    pgcPages->setCurrentWidget(tshType);
    return exec();
}

// --- Profile operations -----------------------------------------------------

int TfrmDevProps::EditProfile(QWidget* owner, const QString& name) {
    // A fresh form for each edit, destroyed on return, so no values carry over between profiles.
    TfrmDevProps form(owner);
    form.SetHeadCaption(name);
    // The port list must exist before LoadProfile, because LoadProfile only sets the check marks
    // of listed items.
    form.FillComPorts();
    form.EnsureDefaultProfile();
    // A profile that cannot be read opens with the values of Default, and saving then creates it
    // under the requested name.
    if (!form.LoadProfile(name)) form.LoadProfile(QString::fromLatin1(kDefaultProfile));
    const int result = form.RunModal();
    // The profile is written only after the form has been accepted, so Cancel leaves the store
    // untouched.
    if (result == QDialog::Accepted && form.SaveProfile(name) != plat::ERROR_SUCCESS) {
        // Nothing was stored: the caller must not count the profile as saved.
        ShowMessage(owner, ConfigWriteFailedText(), MsgKind::Error);
        return QDialog::Rejected;
    }
    return result;
}

int TfrmDevProps::CreateProfile(QWidget* owner, QString* name, const QString& templateName) {
    TfrmDevProps form(owner);
    // Done before the name is asked, so Default exists even when the dialog for the new name is
    // cancelled.
    form.EnsureDefaultProfile();
    if (name->isEmpty()) {
        QString asked;
        // Only reached with an empty name. The new name comes from TfrmNewConfig, and its cancel
        // ends creation without a message.
        if (TfrmNewConfig::Execute(owner, &asked) != QDialog::Accepted) return QDialog::Rejected;
        // LoadProfile serves as an existence test here. Its side effect on the fields is
        // overwritten by the template or Default load below.
        if (form.LoadProfile(asked)) {
            ShowMessage(owner, QStringLiteral("This configuration does already exist!"), MsgKind::Error);
            return QDialog::Rejected;
        }
        *name = asked;
    }
    form.SetHeadCaption(*name);
    form.FillComPorts();
    // A template that is empty or cannot be read falls back to Default. A duplicate, for example,
    // starts from the profile it copies.
    if (templateName.isEmpty() || !form.LoadProfile(templateName))
        form.LoadProfile(QString::fromLatin1(kDefaultProfile));
    const int result = form.RunModal();
    if (result == QDialog::Accepted && form.SaveProfile(*name) != plat::ERROR_SUCCESS) {
        // The profile does not exist: the device list must not show a row for it.
        ShowMessage(owner, ConfigWriteFailedText(), MsgKind::Error);
        return QDialog::Rejected;
    }
    return result;
}

int TfrmDevProps::DeleteProfile(QWidget* owner, const QString& name) {
    // Names that are empty or contain a backslash are refused silently with No, and no key is
    // touched.
    if (ProfilePath(name).empty()) return QMessageBox::No;
    RegKey config;
    // The Config key is opened for writing before the user is asked, so a user without rights sees
    // the error instead of a confirmation that would then fail.
    uint32_t err = config.Open(kConfigKey, plat::KEY_ALL_ACCESS);
    // Without a Config key there is no profile to delete. Any other failure
    // (the store cannot be written) leaves the profile where it is.
    if (err == plat::ERROR_FILE_NOT_FOUND) return QMessageBox::Yes;
    if (err != plat::ERROR_SUCCESS) {
        ShowMessage(owner, ConfigWriteFailedText(), MsgKind::Error);
        return QMessageBox::No;
    }
    // Only an explicit Yes continues. Closing the box counts as No and leaves the profile in
    // place.
    if (ShowMessage(owner, QStringLiteral("Delete configuration for device ") + name + "?", MsgKind::Confirmation,
                    MsgButtons::YesNo) != QMessageBox::Yes)
        return QMessageBox::No;
    // The name is taken relative to the opened Config key. A profile that is already gone counts
    // as deleted.
    err = plat::RegDeleteTree(config.get(), name.toStdString().c_str());
    if (err == plat::ERROR_SUCCESS || err == plat::ERROR_FILE_NOT_FOUND) return QMessageBox::Yes;
    std::string text;
    // When the system has no text for the code, the number itself is shown.
    if (!plat::FormatSystemMessage(err, &text)) text = std::to_string(err);
    ShowMessage(owner, QStringLiteral("Could not delete configuration. Error: ") + QString::fromStdString(text),
                MsgKind::Error);
    return QMessageBox::No;
}

bool TfrmDevProps::LoadProfile(const QString& name) {
    const std::string path = ProfilePath(name);
    RegKey key;
    // On failure the form's fields are left exactly as they were, which lets callers try another
    // profile next.
    if (path.empty() || key.Open(path.c_str(), plat::KEY_READ) != plat::ERROR_SUCCESS) return false;
    plat::HKEY k = key.get();
    // A missing or non-numeric ConnType becomes 0.
    FConnType = StrToIntDef(ReadText(k, "ConnType"), 0);
    edHostName->setText(Text(k, "HostName"));
    edHostPort->setText(Text(k, "HostPort"));
    // IdleTimeout encodes the choice: -1 is Radio Connection, 0 is Unlimited, and any other number
    // is Inactivity Timeout. A missing value reads as -1. The seconds shown come from
    // IdleTimeoutUser, so switching choices keeps the user's number.
    const int idle = StrToIntDef(ReadText(k, "IdleTimeout"), -1);
    (idle == -1 ? rdbConnDuraRadio : idle == 0 ? rdbConnDuraUnlimited : rdbConnDuraIdleTimeout)->setChecked(true);
    edIdleTimeout->setText(QString::number(StrToIntDef(ReadText(k, "IdleTimeoutUser"), 1800)));
    chkAutoLogin->setChecked(StrToIntDef(ReadText(k, "AutoLoginUser"), 0) != 0);
    edLoginPrompt->setText(Text(k, "LoginPrompt"));
    edUserName->setText(Text(k, "UserName"));
    edPasswordPrompt->setText(Text(k, "PasswordPrompt"));
    edPassword->setText(Text(k, "Password"));
    edShellPrompt->setText(Text(k, "ShellPrompt"));
    // The trailing blank keeps COM1 from matching a stored COM10.
    const QString ports = Text(k, "ComPortsUser") + QLatin1Char(' ');
    // Only ports listed by FillComPorts can be checked. A stored port that is not listed now is
    // dropped at the next save, because SaveProfile builds both lists from the check marks.
    for (int i = 0; i < lisComPorts->count(); ++i) {
        QListWidgetItem* item = lisComPorts->item(i);
        item->setCheckState(ports.contains(item->text() + QLatin1Char(' ')) ? Qt::Checked : Qt::Unchecked);
    }
    edApplication->setText(Text(k, "ApplicationUser"));
    edAppParameters->setText(Text(k, "AppParametersUser"));
    edAppDirectory->setText(Text(k, "AppDirectoryUser"));
    chkPseudoTerminal->setChecked(StrToIntDef(ReadText(k, "PseudoTerminalUser"), 0) != 0);
    key.Close();
    UpdatePages();
    return true;
}

uint32_t TfrmDevProps::SaveProfile(const QString& name) {
    const std::string path = ProfilePath(name);
    // The same name rule as LoadProfile, so a profile that cannot be loaded cannot be saved
    // either.
    if (path.empty()) return plat::ERROR_INVALID_NAME;

    // What goes into the key, worked out before the store is touched.
    std::vector<std::pair<const char*, std::string>> values;
    auto add = [&values](const char* value, const QString& text) { values.emplace_back(value, text.toStdString()); };
    add("ConnType", QString::number(FConnType));
    add("HostName", edHostName->text());
    add("HostPort", edHostPort->text());
    // When no durability button is checked, IdleTimeout is not in the list, and the value already
    // stored stays as it was.
    if (rdbConnDuraRadio->isChecked())
        add("IdleTimeout", QStringLiteral("-1"));
    else if (rdbConnDuraUnlimited->isChecked())
        add("IdleTimeout", QStringLiteral("0"));
    else if (rdbConnDuraIdleTimeout->isChecked())
        add("IdleTimeout", edIdleTimeout->text());
    // Saved under every choice, so the seconds survive a switch to Radio or Unlimited and back.
    add("IdleTimeoutUser", edIdleTimeout->text());
    const bool autoLogin = chkAutoLogin->isChecked();
    // The service's AutoLogin is 1 only for a Telnet profile with the box checked. AutoLoginUser
    // keeps the box's state for the form, even for other types.
    add("AutoLogin", QLatin1String(FConnType == kTelnet && autoLogin ? "1" : "0"));
    add("AutoLoginUser", QLatin1String(autoLogin ? "1" : "0"));
    add("LoginPrompt", edLoginPrompt->text());
    add("UserName", edUserName->text());
    add("PasswordPrompt", edPasswordPrompt->text());
    add("Password", edPassword->text());
    add("ShellPrompt", edShellPrompt->text());
    // servicePorts is what the service uses; userPorts is what LoadProfile matches against the
    // list's names.
    QString servicePorts, userPorts;
    for (int i = 0; i < lisComPorts->count(); ++i) {
        const QListWidgetItem* item = lisComPorts->item(i);
        if (item->checkState() != Qt::Checked) continue;
        const uint32_t tag = item->data(Qt::UserRole).toUInt();
        // The tag holds the port number, plus kVirtualPortMarker for a virtual pair. Masking the
        // marker out gives the number the service needs.
        const uint32_t number = tag & ~kVirtualPortMarker;
        const bool virtualPair = (tag & kVirtualPortMarker) != 0;
        servicePorts += QStringLiteral("COM%1 ").arg(number);
        // For a virtual pair shown as COM5, the tag holds 6 with the marker, so ComPorts gets
        // "COM6 " and ComPortsUser gets "COM5 ". The number > 0 test keeps a zero from wrapping
        // around when 1 is subtracted.
        userPorts += QStringLiteral("COM%1 ").arg(virtualPair && number > 0 ? number - 1 : number);
    }
    add("ComPorts", servicePorts);
    add("ComPortsUser", userPorts);
    add("ApplicationUser", edApplication->text());
    add("AppParametersUser", edAppParameters->text());
    add("AppDirectoryUser", edAppDirectory->text());
    const bool pseudoTerminal = chkPseudoTerminal->isChecked();
    add("PseudoTerminalUser", QLatin1String(pseudoTerminal ? "1" : "0"));
    // Only a console application runs on a pseudo-terminal: the relays and
    // the serial bridge pass bytes that a line discipline would change.
    add("PseudoTerminal", QLatin1String(FConnType == kApplication && pseudoTerminal ? "1" : "0"));
    bool deleteDirectory = false;
    // Each type fixes what the service runs as Application and AppParameters; the user fields
    // above are stored either way.
    switch (FConnType) {
        case kTelnet:
        case kRawTcp:
            // Telnet and Raw TCP run the same relay with different switches, for example the
            // Telnet prefix followed by "23 h" for port 23 and host "h".
            add("Application", QStringLiteral("plink.exe"));
            add("AppParameters", QLatin1String(FConnType == kTelnet ? kTelnetParameters : kRawTcpParameters) +
                                     edHostPort->text() + QLatin1Char(' ') + edHostName->text());
            // Relay and COM profiles use no working directory, so an AppDirectory left from an
            // earlier application profile is removed.
            deleteDirectory = true;
            break;
        case kComPort:
            add("Application", QStringLiteral("comtap.exe"));
            // The serial bridge gets the same port list as ComPorts, such as "COM6 COM8 ".
            add("AppParameters", servicePorts);
            deleteDirectory = true;
            break;
        case kApplication:
            add("Application", edApplication->text());
            add("AppParameters", edAppParameters->text());
            // An empty directory removes AppDirectory rather than storing an empty string.
            if (edAppDirectory->text().isEmpty())
                deleteDirectory = true;
            else
                add("AppDirectory", edAppDirectory->text());
            break;
        // With no known type, Application and AppParameters are not written, and any stored ones
        // remain.
        default:
            break;
    }

    return WriteProfileValues(path, values, deleteDirectory);
}

uint32_t TfrmDevProps::WriteDefaultProfile(const QString& name) {
    const std::string path = ProfilePath(name);
    // ERROR_INVALID_NAME tells the caller that no key was touched.
    if (path.empty()) return plat::ERROR_INVALID_NAME;
    const std::string host = kFactoryHostName;
    // The factory profile is a Telnet profile: it carries what the service
    // runs for it too, so a terminal without a profile of its own reaches
    // the host the device list shows.
    const std::pair<const char*, std::string> values[] = {
        {"ConnType", "0"},
        {"HostName", host},
        {"HostPort", "23"},
        {"IdleTimeout", "1800"},
        {"IdleTimeoutUser", "1800"},
        {"AutoLogin", "0"},
        {"LoginPrompt", "login:"},
        {"UserName", "tw"},
        {"PasswordPrompt", "Password:"},
        {"Password", "vk"},
        {"ShellPrompt", ""},
        {"Application", "plink.exe"},
        {"AppParameters", std::string(kTelnetParameters) + "23 " + host},
    };
    // AppDirectory is left alone here. Values this list does not name, such as COM ports and the
    // user copies of the application fields, keep whatever the key held.
    return WriteProfileValues(path, values, false);
}

// --- Form -------------------------------------------------------------------

void TfrmDevProps::FillComPorts() {
    // When the serial map cannot be read, the list is left as it was, not cleared.
    RegKey key;
    if (key.Open(plat::kSerialCommKey, plat::KEY_READ) != plat::ERROR_SUCCESS) return;
    lisComPorts->clear();
    // The name buffer holds the longest value name plus a terminator. For the value, one byte of
    // the 512 is held back so the terminator always fits.
    std::vector<char> name(plat::kRegMaxValueName + 1);
    char value[512];
    for (uint32_t index = 0;; ++index) {
        // Both sizes are reset on each pass because the enumeration call overwrites them with the
        // lengths it returned.
        uint32_t nameSize = static_cast<uint32_t>(name.size());
        uint32_t type = 0, dataSize = sizeof value - 1;
        const uint32_t err = plat::RegEnumValue(key.get(), index, name.data(), &nameSize, &type, value, &dataSize);
        if (err == plat::ERROR_NO_MORE_ITEMS) break;
        if (err != plat::ERROR_SUCCESS) {
            if (err == plat::ERROR_MORE_DATA) continue;  // no port name is that long
            break;
        }
        // Only string values name a port; values of other types are skipped.
        if (type != plat::REG_SZ) continue;
        value[dataSize] = '\0';
        // A port the system listed that is the kernel's console now (a map
        // the applet could not refresh) is left out; an administrator's own
        // entry for it is offered.
        const std::string_view valueName(name.data(), nameSize);
        if (plat::IsSystemSerialMapName(valueName) && plat::IsActiveConsole(plat::SerialMapDevicePath(valueName)))
            continue;
        const QString port = QString::fromUtf8(value);
        // A value name containing "VSerial" marks the port as one member of a virtual pair.
        const bool isVirtual = std::string(name.data(), nameSize).find("VSerial") != std::string::npos;
        uint32_t number = 0;
        // Reads the digits after the first three characters, so "COM12" gives 12 and "COM5x" gives
        // 5. The 100000000 bound stops the loop before the number could overflow 32 bits. A name
        // of three characters or fewer gives 0.
        if (port.size() > 3) {
            for (qsizetype i = 3; i < port.size() && port[i].isDigit() && number < 100000000; ++i)
                number = number * 10 + static_cast<uint32_t>(port[i].digitValue());
        }
        // For a physical port the tag is simply its number, with no marker.
        uint32_t tag = number;
        if (isVirtual && port.size() > 3) {
            // A virtual pair shows its odd member; the service gets the even
            // one that follows it.
            if (number % 2 == 0) continue;
            tag = ((number + 1) & ~kVirtualPortMarker) | kVirtualPortMarker;
        }
        auto* item = new QListWidgetItem(port, lisComPorts);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        // The display text is the port name that LoadProfile matches; the tag is what SaveProfile
        // turns into service and user port names.
        item->setData(Qt::UserRole, tag);
    }
}

void TfrmDevProps::UpdatePages() {
    // The auto-login fields follow the checkbox, and the seconds field follows the Inactivity
    // Timeout button.
    for (QWidget* w : grbAutoLogin->findChildren<QWidget*>()) w->setEnabled(chkAutoLogin->isChecked());
    edIdleTimeout->setEnabled(rdbConnDuraIdleTimeout->isChecked());
    lblIdleTimeoutSeconds->setEnabled(rdbConnDuraIdleTimeout->isChecked());

    QRadioButton* const types[] = {rdbConnTypeTelnet, rdbConnTypeRawTcp, rdbConnTypeComPort, rdbConnTypeApplication};
    QButtonGroup* group = rdbConnTypeTelnet->group();
    // FConnType doubles as the index into types, so the array lists the buttons in the order of
    // the type values 0 to 3.
    if (FConnType >= 0 && FConnType < 4) {
        types[FConnType]->setChecked(true);
    } else {
        // An exclusive group will not let its checked button be cleared, so exclusivity is
        // switched off while all four are unchecked, then restored.
        group->setExclusive(false);
        for (QRadioButton* b : types) b->setChecked(false);
        group->setExclusive(true);
    }

    // Tabs are hidden, not removed, which keeps indexOf valid for every page, including in
    // ValidateInput.
    auto show = [this](QWidget* page, bool visible) { pgcPages->setTabVisible(pgcPages->indexOf(page), visible); };
    show(tshHost, FConnType == kTelnet || FConnType == kRawTcp);
    show(tshTelnetAutoLogin, FConnType == kTelnet);
    show(tshDurability, true);
    show(tshComPort, FConnType == kComPort);
    show(tshApplication, FConnType == kApplication);
    show(tshType, true);
}

void TfrmDevProps::rgbConnTypeClick() {
    // Maps the checked button to its type, or to -1 when none is checked, and UpdatePages then
    // shows the matching pages.
    FConnType = rdbConnTypeTelnet->isChecked()        ? kTelnet
                : rdbConnTypeRawTcp->isChecked()      ? kRawTcp
                : rdbConnTypeComPort->isChecked()     ? kComPort
                : rdbConnTypeApplication->isChecked() ? kApplication
                                                      : -1;
    UpdatePages();
}

void TfrmDevProps::Fail(QWidget* field, const QString& text) {
    // The message comes first; after it, the page holding the field is brought forward and the
    // field gets the focus, so the user sees what to correct.
    ShowMessage(this, text, MsgKind::Error);
    if (QWidget* page = PageOf(pgcPages, field); page != nullptr) pgcPages->setCurrentWidget(page);
    field->setFocus();
}

bool TfrmDevProps::ValidateInput() {
    // Only fields on visible pages are checked, in the order host, durability, application. The
    // first failure stops the check.
    auto visible = [this](QWidget* page) { return pgcPages->isTabVisible(pgcPages->indexOf(page)); };
    if (visible(tshHost)) {
        // Trimmed in place, so the text saved is the trimmed text.
        edHostName->setText(edHostName->text().trimmed());
        if (edHostName->text().isEmpty()) {
            Fail(edHostName, QStringLiteral("Please enter a host name or an IP address!"));
            return false;
        }
        edHostPort->setText(edHostPort->text().trimmed());
        if (edHostPort->text().isEmpty()) {
            Fail(edHostPort, QStringLiteral("Please enter a valid host port!"));
            return false;
        }
    }
    // The durability page is always visible, so the seconds must parse to a positive number even
    // with Radio or Unlimited chosen. "0", "-5" or "abc" are all refused.
    if (visible(tshDurability) && StrToIntDef(edIdleTimeout->text().toStdString(), -1) <= 0) {
        Fail(edIdleTimeout, QStringLiteral("Please enter a valid timeout value!"));
        return false;
    }
    if (visible(tshApplication)) {
        edApplication->setText(edApplication->text().trimmed());
        // The application must name an existing file. The directory may be empty, but a given
        // directory must exist.
        if (edApplication->text().isEmpty() || !QFileInfo(edApplication->text()).isFile()) {
            Fail(edApplication, QStringLiteral("Please choose an existing application!"));
            return false;
        }
        edAppDirectory->setText(edAppDirectory->text().trimmed());
        if (!edAppDirectory->text().isEmpty() && !QFileInfo(edAppDirectory->text()).isDir()) {
            Fail(edAppDirectory, QStringLiteral("Please enter an existing directory!"));
            return false;
        }
    }
    return true;
}

void TfrmDevProps::cmdOkClick() {
    // The form closes with Accepted only when every visible field passed.
    if (ValidateInput()) accept();
}

void TfrmDevProps::cmdBrowseApplicationClick() {
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("OpenDialogApplication"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setDefaultSuffix(QStringLiteral("exe"));
    // "*.EXE" finds hardly a program here: the executables filter shows the
    // files that may be run, whatever their names.
    const QString executables = QStringLiteral("Executables (*)");
    dialog.setNameFilters({QStringLiteral("Applications (*.EXE)"), QStringLiteral("All Files (*.*)"), executables});
    // The dialog's starting filter is kept, so choosing another name filter after Executables
    // takes the executable-only restriction away again.
    const QDir::Filters plain = dialog.filter();
    connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog, plain, executables](const QString& filter) {
        dialog.setFilter(filter == executables ? (plain | QDir::Executable) : plain);
    });
    // The dialog opens in the profile's working directory when one is set.
    if (!edAppDirectory->text().isEmpty()) dialog.setDirectory(edAppDirectory->text());
    QString chosen;
    // A set runner stands in for exec, and its returned path counts as the choice. An empty return
    // means nothing was chosen.
    if (DialogRunner()) {
        chosen = DialogRunner()(dialog);
    } else if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        chosen = dialog.selectedFiles().first();
    }
    // Cancel or an empty choice leaves both fields unchanged.
    if (chosen.isEmpty()) return;
    edApplication->setText(QDir::toNativeSeparators(chosen));
    // Choosing a program also sets the working directory to the program's folder, ending in a
    // separator.
    edAppDirectory->setText(QFileInfo(chosen).absolutePath() + QDir::separator());
}

TfrmDevProps::FileDialogRunner TfrmDevProps::SetFileDialogRunner(FileDialogRunner runner) {
    // Swaps in the new runner and hands back the old one, so the caller can restore it. An empty
    // runner brings back the real dialog.
    FileDialogRunner old = std::move(DialogRunner());
    DialogRunner() = std::move(runner);
    return old;
}

}  // namespace applet
