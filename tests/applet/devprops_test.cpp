// The device properties form and the profile operations, driven as a user
// drives them and checked against the store with quayreg export.
#include "devprops.h"

#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QtTest/QtTest>

#include "formtest.h"
#include "misc.h"
#include "platform/registry.h"

using applet::TfrmDevProps;
using formtest::Sz;

namespace {

// Root key of the profiles; each device profile is a subkey of it, built by Profile().
const QString kConfig = QString::fromLatin1(applet::kConfigKey);
// Key of the serial map, whose value names are device paths and whose data are COM names; init()
// fills it for every test.
const QString kSerial = QString::fromLatin1(plat::kSerialCommKey);
// Profile name used by most tests, in the dashed upper-case form that CreateProfile produces from
// a typed address.
const QString kDevice = QStringLiteral("02-5C-19-C0-00-01");
const QString kTelnetArgs = QStringLiteral("-quitevent <quiteventname> -telnet -P ");

// Joins with a backslash, so Profile("Default") is kConfig followed by "\Default".
QString Profile(const QString& name) {
    return kConfig + QLatin1Char('\\') + name;
}

using formtest::Find;

// Looks the line edit up by object name, so a renamed widget in the form breaks these tests rather
// than silently skipping a field.
QLineEdit* Edit(QWidget* form, const char* name) {
    return Find<QLineEdit>(form, name);
}

// Finds any QAbstractButton, so the same helper presses radio buttons, check boxes and push
// buttons. click() emits clicked/toggled as a user's press would, which is what makes the form
// show pages or enable fields; setChecked alone would not run those handlers.
void Click(QWidget* form, const char* name) {
    Find<QAbstractButton>(form, name)->click();
}

// Object names of the pages whose tabs are visible, in tab order; hidden pages are left out. Tests
// compare these lists to learn which pages a connection type shows.
QStringList VisibleTabs(QWidget* form) {
    auto* pages = Find<QTabWidget>(form, "pgcPages");
    QStringList tabs;
    for (int i = 0; i < pages->count(); ++i) {
        if (pages->isTabVisible(i)) tabs << pages->widget(i)->objectName();
    }
    return tabs;
}

// The COM port entries of the form that the test put into the serial map
// (the system's own ports may stand beside them).
QStringList TestPorts(QWidget* form, Qt::CheckState* state = nullptr, const char* only = nullptr) {
    // When `only` and `state` are both given, the check state of the entry whose text equals
    // `only` exactly is stored in *state, so one call can read a single port's state.
    auto* list = Find<QListWidget>(form, "lisComPorts");
    QStringList ports;
    for (int i = 0; i < list->count(); ++i) {
        const QString text = list->item(i)->text();
        if (only != nullptr && text == QLatin1String(only) && state != nullptr) *state = list->item(i)->checkState();
        // Keeps only names that start with "COM1" and have at least five characters: COM11, COM13
        // and COM110 pass, while COM1 (four characters) and COM2 are skipped, because those can
        // also come from the system's own ports.
        if (text.startsWith(QLatin1String("COM1")) && text.size() >= 5) ports << text;
    }
    return ports;
}

// Only sets entries to Checked; ports not named keep whatever state the form loaded for them.
void CheckPorts(QWidget* form, const QStringList& ports) {
    auto* list = Find<QListWidget>(form, "lisComPorts");
    for (int i = 0; i < list->count(); ++i) {
        if (ports.contains(list->item(i)->text())) list->item(i)->setCheckState(Qt::Checked);
    }
}

// Indexed by the ConnType number the data rows use: 0 Telnet, 1 Raw TCP, 2 COM Port, 3
// Application, matching the ConnType value each test expects in the store.
const char* const kTypeButtons[] = {"rdbConnTypeTelnet", "rdbConnTypeRawTcp", "rdbConnTypeComPort",
                                    "rdbConnTypeApplication"};

}  // namespace

// Qt Test class whose private slots run as test functions; init() and cleanup() run around each
// function and each data row, so every case starts from a fresh store and an empty message log.
class DevPropsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<formtest::ScopedRegistry> reg_;
    // Records the message boxes the applet raises; its `answer` sets the reply, and texts() and
    // messages are what tests compare.
    std::unique_ptr<formtest::MessageLog> log_;
    QString app_;     // an existing program
    QString appDir_;  // its directory

    // Exports the profile's values in the store's own order; several tests compare whole lists, so
    // that order is part of what they check.
    QStringList Values(const QString& name) { return formtest::ExportValues(*reg_, formtest::Hklm(Profile(name))); }

  private slots:
    // A new ScopedRegistry gives each case its own store, so values written by one case cannot
    // leak into the next.
    void init() {
        reg_ = std::make_unique<formtest::ScopedRegistry>();
        log_ = std::make_unique<formtest::MessageLog>();
        // The test binary itself, used wherever a program that really exists on disk is needed.
        app_ = QCoreApplication::applicationFilePath();
        // Keeps a trailing slash, so it equals what the form writes into the directory field and
        // the stored AppDirectory.
        appDir_ = QFileInfo(app_).absolutePath() + QLatin1Char('/');
        // Ports an administrator added; a pair of virtual ports among them.
        QVERIFY(formtest::SetStrings(kSerial, {{"/dev/ttyQ13", QStringLiteral("COM13")},
                                               {"/dev/ttyQ15", QStringLiteral("COM15")},
                                               {"/dev/ttyV17 VSerial", QStringLiteral("COM17")},
                                               {"/dev/ttyV18 VSerial", QStringLiteral("COM18")},
                                               {"/dev/ttyQ11", QStringLiteral("COM11")},
                                               {"/dev/ttyQ110", QStringLiteral("COM110")}}));
    }
    // Clears the injected file dialog runner first, because tests install lambdas that capture
    // their own locals by reference and those locals are gone once the test returns; the log and
    // store are then released in the reverse order of creation.
    void cleanup() {
        TfrmDevProps::SetFileDialogRunner({});
        log_.reset();
        reg_.reset();
    }

    // Every connection type stores exactly what the service needs for it,
    // beside what the user typed; nothing of an earlier type stays behind.
    void eachConnectionTypeIsSavedWithExactlyItsValues_data() {
        // Row types are indexes into kTypeButtons.
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("derived");  // Application, AppParameters[, AppDirectory]
        QTest::addColumn<QString>("autoLogin");
        // Only Telnet stores AutoLogin 1: the box is ticked for every row, but the effective value
        // is 1 only for the type that shows the auto-login page.
        QTest::newRow("Telnet") << 0
                                << QStringList{Sz("Application", "plink.exe"),
                                               Sz("AppParameters", kTelnetArgs + "2323 10.0.0.7")}
                                << "1";
        QTest::newRow("Raw TCP") << 1
                                 << QStringList{Sz("Application", "plink.exe"),
                                                Sz("AppParameters",
                                                   QStringLiteral("-quitevent <quiteventname> -raw -P 2323 10.0.0.7"))}
                                 << "0";
        // COM17 and COM18 form the virtual pair from init(), so ticking COM17 sends its other end
        // COM18 to the service, while COM13 goes through unchanged.
        QTest::newRow("COM Port") << 2
                                  << QStringList{Sz("Application", "comtap.exe"), Sz("AppParameters", "COM13 COM18 ")}
                                  << "0";
        // The console row's values depend on app_, which is only known at run time, so the test
        // function fills them in.
        QTest::newRow("Console Application") << 3 << QStringList{} << "0";
    }
    // The seeded profile is a console application with AppDirectory "/srv" and IdleTimeout 5;
    // every type then has to overwrite or drop these.
    void eachConnectionTypeIsSavedWithExactlyItsValues() {
        QFETCH(int, type);
        QFETCH(QStringList, derived);
        QFETCH(QString, autoLogin);
        // For type 3 the derived values are what the user typed into the application page,
        // including the directory.
        if (type == 3)
            derived = {Sz("Application", app_), Sz("AppParameters", "-q <quiteventname>"), Sz("AppDirectory", appDir_)};
        // The profile ran a program in a directory of its own before.
        QVERIFY(formtest::SetStrings(Profile(kDevice), {{"ConnType", QStringLiteral("3")},
                                                        {"AppDirectory", QStringLiteral("/srv")},
                                                        {"IdleTimeout", QStringLiteral("5")}}));
        // OnModal registers the callback that drives the form once EditProfile shows it; the
        // callback must end by pressing Ok or Cancel so that EditProfile can return.
        formtest::OnModal([&](QWidget* form) {
            // Selects the type first, so the later clicks reach pages this type shows and fill
            // fields the other types hide; every field is filled whatever the type, to show that
            // hidden values are kept only as the *User copies.
            Click(form, kTypeButtons[type]);
            Edit(form, "edHostName")->setText(QStringLiteral("10.0.0.7"));
            Edit(form, "edHostPort")->setText(QStringLiteral("2323"));
            Click(form, "rdbConnDuraIdleTimeout");
            Edit(form, "edIdleTimeout")->setText(QStringLiteral("600"));
            // Clearing the box and then clicking it leaves it ticked whatever the stored state
            // was, and the click runs the handler that enables the login fields.
            Find<QCheckBox>(form, "chkAutoLogin")->setChecked(false);
            Click(form, "chkAutoLogin");
            Edit(form, "edLoginPrompt")->setText(QStringLiteral("login:"));
            Edit(form, "edUserName")->setText(QStringLiteral("alice\\r\\n"));
            Edit(form, "edPasswordPrompt")->setText(QStringLiteral("Password:"));
            Edit(form, "edPassword")->setText(QStringLiteral("vk"));
            Edit(form, "edShellPrompt")->setText(QStringLiteral("$ "));
            // COM13 and COM17 are ticked; with `only` left null no check states are read.
            CheckPorts(form, {QStringLiteral("COM13"), QStringLiteral("COM17")});
            Edit(form, "edApplication")->setText(app_);
            Edit(form, "edAppParameters")->setText(QStringLiteral("-q <quiteventname>"));
            Edit(form, "edAppDirectory")->setText(appDir_);
            Click(form, "cmdOk");
        });
        // The parent is null and the profile name is kDevice; the result is the dialog's exec
        // code.
        QCOMPARE(TfrmDevProps::EditProfile(nullptr, kDevice), int(QDialog::Accepted));
        // No message box may appear: every row's input is valid.
        QCOMPARE(log_->texts(), QStringList{});
        // The order is the store's write order. AppDirectory sits second for type 3 because the
        // seeded key already existed; for other types the empty placeholder is removed below,
        // meaning "/srv" must be gone.
        QStringList want = {Sz("ConnType", QString::number(type)),
                            type == 3 ? Sz("AppDirectory", appDir_) : QString(),
                            Sz("IdleTimeout", "600"),
                            Sz("HostName", "10.0.0.7"),
                            Sz("HostPort", "2323"),
                            Sz("IdleTimeoutUser", "600"),
                            Sz("AutoLogin", autoLogin),
                            Sz("AutoLoginUser", "1"),
                            Sz("LoginPrompt", "login:"),
                            Sz("UserName", "alice\\r\\n"),
                            Sz("PasswordPrompt", "Password:"),
                            Sz("Password", "vk"),
                            Sz("ShellPrompt", "$ "),
                            Sz("ComPorts", "COM13 COM18 "),
                            Sz("ComPortsUser", "COM13 COM17 "),
                            Sz("ApplicationUser", app_),
                            Sz("AppParametersUser", "-q <quiteventname>"),
                            Sz("AppDirectoryUser", appDir_),
                            Sz("PseudoTerminalUser", "0"),
                            Sz("PseudoTerminal", "0")};
        // Drops the placeholder QString() that stands for "no AppDirectory" in the non-console
        // rows.
        want.removeAll(QString());
        // The console row's derived list ends with AppDirectory, which is already listed near the
        // top, so only Application and AppParameters are appended after the user values.
        if (type == 3) derived.removeLast();  // kept its place at the top
        want += derived;
        QCOMPARE(Values(kDevice), want);
    }

    // The check box on the Application page is kept as the user left it;
    // the service runs a child on a pseudo-terminal only for a console
    // application.
    void pseudoTerminalIsOnlyForAConsoleApplicationAndReadBack_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("pseudoTerminal");
        // Only this row stores PseudoTerminal 1; a checked box under Telnet or COM Port still
        // stores 0, while PseudoTerminalUser keeps the tick.
        QTest::newRow("Console Application, checked") << 3 << true << "1";
        QTest::newRow("Console Application, clear") << 3 << false << "0";
        QTest::newRow("Telnet, checked") << 0 << true << "0";
        QTest::newRow("COM Port, checked") << 2 << true << "0";
    }
    // The profile starts as a console application, so chkPseudoTerminal is reachable as soon as
    // the Application button is pressed.
    void pseudoTerminalIsOnlyForAConsoleApplicationAndReadBack() {
        QFETCH(int, type);
        QFETCH(bool, checked);
        QFETCH(QString, pseudoTerminal);
        QVERIFY(formtest::SetStrings(Profile(kDevice), {{"ConnType", QStringLiteral("3")}}));
        QString caption;
        // Application is pressed first so the box can be read and ticked, and the type of the row
        // is chosen only after that; host and port are filled so that Telnet and other types pass
        // validation.
        formtest::OnModal([&](QWidget* form) {
            Click(form, "rdbConnTypeApplication");
            auto* box = Find<QCheckBox>(form, "chkPseudoTerminal");
            caption = box->text();
            // A fresh console profile has the box cleared.
            QVERIFY(!box->isChecked());
            if (checked) Click(form, "chkPseudoTerminal");
            Edit(form, "edApplication")->setText(app_);
            Edit(form, "edHostName")->setText(QStringLiteral("10.0.0.7"));
            Edit(form, "edHostPort")->setText(QStringLiteral("23"));
            Click(form, kTypeButtons[type]);
            Click(form, "cmdOk");
        });
        QCOMPARE(TfrmDevProps::EditProfile(nullptr, kDevice), int(QDialog::Accepted));
        QCOMPARE(caption, QStringLiteral("Run in a pseudo-terminal"));
        const QStringList values = Values(kDevice);
        // On failure the message lists every stored value joined with '|'.
        QVERIFY2(values.contains(Sz("PseudoTerminal", pseudoTerminal)), qPrintable(values.join(QLatin1Char('|'))));
        QVERIFY(values.contains(Sz("PseudoTerminalUser", checked ? "1" : "0")));
        // Starts as the opposite of the expected value, so the compare fails if the second
        // callback never ran.
        bool shown = !checked;
        // Reopens the saved profile to prove PseudoTerminalUser is read back into the box, then
        // cancels so nothing more is written.
        formtest::OnModal([&](QWidget* form) {
            Click(form, "rdbConnTypeApplication");
            shown = Find<QCheckBox>(form, "chkPseudoTerminal")->isChecked();
            Click(form, "cmdCancel");
        });
        QCOMPARE(TfrmDevProps::EditProfile(nullptr, kDevice), int(QDialog::Rejected));
        QCOMPARE(shown, checked);
    }

    void durationButtonsAreStoredAndReadBack_data() {
        // "-" means the IdleTimeout value is not written at all.
        QTest::addColumn<QString>("stored");  // IdleTimeout; "-" = missing
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("saved");
        // A missing value, text that is not a number, and -1 all select rdbConnDuraRadio and are
        // saved back as -1; 0 selects Unlimited; a positive number selects the idle timeout
        // button.
        QTest::newRow("missing") << "-"
                                 << "rdbConnDuraRadio"
                                 << "-1";
        QTest::newRow("not a number") << "abc"
                                      << "rdbConnDuraRadio"
                                      << "-1";
        QTest::newRow("-1") << "-1"
                            << "rdbConnDuraRadio"
                            << "-1";
        QTest::newRow("0") << "0"
                           << "rdbConnDuraUnlimited"
                           << "0";
        QTest::newRow("300") << "300"
                             << "rdbConnDuraIdleTimeout"
                             << "300";
    }
    // IdleTimeoutUser is 300 in every row, so the edit always shows 300 and only the selected
    // button depends on IdleTimeout.
    void durationButtonsAreStoredAndReadBack() {
        QFETCH(QString, stored);
        QFETCH(QString, button);
        QFETCH(QString, saved);
        // A Raw TCP profile with host and port, so pressing Ok passes validation without the test
        // typing anything.
        QList<std::pair<const char*, QString>> values = {{"ConnType", QStringLiteral("1")},
                                                         {"HostName", QStringLiteral("h")},
                                                         {"HostPort", QStringLiteral("7")},
                                                         {"IdleTimeoutUser", QStringLiteral("300")}};
        if (stored != QLatin1String("-")) values.append({"IdleTimeout", stored});
        QVERIFY(formtest::SetStrings(Profile(kDevice), values));
        QString checked, idle;
        bool idleEnabled = false;
        // Records which of the three duration buttons the form checked on load; only one is
        // expected to match.
        formtest::OnModal([&](QWidget* form) {
            for (const char* name : {"rdbConnDuraRadio", "rdbConnDuraIdleTimeout", "rdbConnDuraUnlimited"}) {
                if (Find<QRadioButton>(form, name)->isChecked()) checked = QLatin1String(name);
            }
            idle = Edit(form, "edIdleTimeout")->text();
            // The timeout edit is expected to be enabled only when the idle timeout button is
            // selected.
            idleEnabled = Edit(form, "edIdleTimeout")->isEnabled();
            Click(form, "cmdOk");
        });
        QCOMPARE(TfrmDevProps::EditProfile(nullptr, kDevice), int(QDialog::Accepted));
        QCOMPARE(checked, button);
        QCOMPARE(idle, QStringLiteral("300"));
        QCOMPARE(idleEnabled, button == QLatin1String("rdbConnDuraIdleTimeout"));
        // Pressing Ok without changes stores the value the selected button stands for, e.g. "abc"
        // becomes -1.
        QVERIFY(Values(kDevice).contains(Sz("IdleTimeout", saved)));
    }

    // ConnType "x" is not a number; the form is expected to treat it as Telnet.
    void pagesFollowTheConnectionType() {
        QVERIFY(formtest::SetStrings(Profile(kDevice), {{"ConnType", QStringLiteral("x")}}));
        QList<QStringList> seen;
        QString firstTab;
        // Each starts as the opposite of the expected value, so the compares fail if the callback
        // never ran.
        bool loginFields[2] = {true, false};
        formtest::OnModal([&](QWidget* form) {
            firstTab = Find<QTabWidget>(form, "pgcPages")->currentWidget()->objectName();
            // The first entry is the state on load, before any type button is pressed.
            seen << VisibleTabs(form);  // "x" reads as Telnet
            for (const char* type : kTypeButtons) {
                Click(form, type);
                seen << VisibleTabs(form);
            }
            // Back to Telnet with auto-login still cleared, so the user name starts disabled and
            // must become enabled when the box is ticked.
            Click(form, "rdbConnTypeTelnet");
            loginFields[0] = Edit(form, "edUserName")->isEnabled();
            Click(form, "chkAutoLogin");
            loginFields[1] = Edit(form, "edUserName")->isEnabled();
            Click(form, "cmdCancel");
        });
        QCOMPARE(TfrmDevProps::EditProfile(nullptr, kDevice), int(QDialog::Rejected));
        QCOMPARE(firstTab, QStringLiteral("tshType"));
        const QStringList telnet = {"tshType", "tshHost", "tshTelnetAutoLogin", "tshDurability"};
        // Five lists: on load, then Telnet, Raw TCP, COM Port and Application. Only Telnet shows
        // the auto-login page, and each type shows one page of its own between tshType and
        // tshDurability.
        QCOMPARE(seen, (QList<QStringList>{telnet,
                                           telnet,
                                           {"tshType", "tshHost", "tshDurability"},
                                           {"tshType", "tshComPort", "tshDurability"},
                                           {"tshType", "tshApplication", "tshDurability"}}));
        QCOMPARE(loginFields[0], false);
        QCOMPARE(loginFields[1], true);
        // Cancel must leave the profile exactly as seeded, with ConnType "x" as its only value.
        QVERIFY2(Values(kDevice) == QStringList{Sz("ConnType", "x")}, "Cancel wrote something");
    }

    // WriteDefaultProfile returns 0 on success; the new device profile then starts from "Default".
    void rawTcpKeepsTheLoginChoiceForTelnet() {
        QVERIFY(TfrmDevProps::WriteDefaultProfile(QStringLiteral("Default")) == 0);
        formtest::OnModal([&](QWidget* form) {
            // The tick is made under Telnet and then Raw TCP is chosen, so the saved effective
            // AutoLogin is 0 while AutoLoginUser keeps the 1.
            Click(form, "chkAutoLogin");
            Click(form, "rdbConnTypeRawTcp");
            Click(form, "cmdOk");
        });
        QString name = kDevice;
        // A non-empty *name with an empty third argument creates kDevice straight from "Default",
        // with no naming dialog.
        QCOMPARE(TfrmDevProps::CreateProfile(nullptr, &name, QString()), int(QDialog::Accepted));
        const QStringList values = Values(kDevice);
        QVERIFY(values.contains(Sz("AutoLogin", "0")));
        QVERIFY(values.contains(Sz("AutoLoginUser", "1")));
        bool checked = false;
        QStringList tabs;
        // Switching back to Telnet must restore the tick from AutoLoginUser and show the
        // auto-login page again; Ok then stores AutoLogin 1.
        formtest::OnModal([&](QWidget* form) {
            Click(form, "rdbConnTypeTelnet");
            checked = Find<QCheckBox>(form, "chkAutoLogin")->isChecked();
            tabs = VisibleTabs(form);
            Click(form, "cmdOk");
        });
        QCOMPARE(TfrmDevProps::EditProfile(nullptr, kDevice), int(QDialog::Accepted));
        QVERIFY(checked);
        QVERIFY(tabs.contains(QStringLiteral("tshTelnetAutoLogin")));
        QVERIFY(Values(kDevice).contains(Sz("AutoLogin", "1")));
    }

    // The odd member of a virtual pair is listed and the even one goes to
    // the service; a stored port matches an entry only as a whole word.
    void comPortsListVirtualPairsByTheirUsersEnd() {
        // The stored user list names COM110 and COM17; COM11 is a prefix of COM110 but is not
        // named.
        QVERIFY(formtest::SetStrings(Profile(kDevice),
                                     {{"ConnType", QStringLiteral("2")}, {"ComPortsUser", "COM110 COM17 "}}));
        QStringList listed;
        // PartiallyChecked is never set by the form, so it shows whether each read took place.
        Qt::CheckState com11 = Qt::PartiallyChecked, com110 = Qt::PartiallyChecked, com17 = Qt::PartiallyChecked;
        formtest::OnModal([&](QWidget* form) {
            // Each call walks the whole list but records the state of one port only; only the
            // first call keeps the list of names.
            listed = TestPorts(form, &com11, "COM11");
            TestPorts(form, &com110, "COM110");
            TestPorts(form, &com17, "COM17");
            Click(form, "cmdOk");
        });
        QCOMPARE(TfrmDevProps::EditProfile(nullptr, kDevice), int(QDialog::Accepted));
        // COM18 is not listed because it is the service end of the COM17 pair; the others keep the
        // serial map's order.
        QCOMPARE(listed, (QStringList{"COM13", "COM15", "COM17", "COM11", "COM110"}));
        // COM11 must stay clear although "COM110" begins with "COM11": matching is by whole word.
        QCOMPARE(com11, Qt::Unchecked);
        QCOMPARE(com110, Qt::Checked);
        QCOMPARE(com17, Qt::Checked);
        const QStringList values = Values(kDevice);
        // In list order: COM17 (its service end COM18) comes before COM110.
        QVERIFY(values.contains(Sz("ComPorts", "COM18 COM110 ")));
        QVERIFY(values.contains(Sz("ComPortsUser", "COM17 COM110 ")));
        // A COM Port profile also stores the derived Application and AppParameters, the latter the
        // same port list as ComPorts.
        QVERIFY(values.contains(Sz("Application", "comtap.exe")));
        QVERIFY(values.contains(Sz("AppParameters", "COM18 COM110 ")));
    }

    // The kernel's console (a stand-in console list names ttyS0) is not
    // offered, even when a store the applet cannot write still lists it;
    // an administrator's own entry for it is.
    void theKernelConsoleIsNotOffered_data() {
        QTest::addColumn<QString>("store");
        QTest::addColumn<QStringList>("offered");
        // Only COM2 is offered unless the administrator's own "/dev/ttyS0 console" entry names
        // COM1.
        QTest::newRow("writable store") << "writable" << QStringList{"COM2"};
        QTest::newRow("read-only store with the old entry") << "read-only" << QStringList{"COM2"};
        QTest::newRow("administrator's entry") << "named" << QStringList{"COM1", "COM2"};
    }
    void theKernelConsoleIsNotOffered() {
        QFETCH(QString, store);
        QFETCH(QStringList, offered);
        // Builds a sysfs-like tree inside the test's store directory: both ttyS0 and ttyS1 get a
        // class/tty entry with a type file.
        const QString sys = reg_->file(QStringLiteral("sys"));
        for (const char* uart : {"ttyS0", "ttyS1"}) {
            QVERIFY(QDir().mkpath(sys + QStringLiteral("/class/tty/") + QLatin1String(uart)));
            QFile type(sys + QStringLiteral("/class/tty/") + QLatin1String(uart) + QStringLiteral("/type"));
            // write() returns the number of bytes written, 2 for "4\n".
            QVERIFY(type.open(QIODevice::WriteOnly) && type.write("4\n") == 2);
        }
        // TWQUAY_SYSFS points the applet at this tree instead of the real one.
        qputenv("TWQUAY_SYSFS", sys.toLocal8Bit());
        // A destructor-based guard, so the variable is removed even when a QVERIFY fails or QSKIP
        // returns early.
        struct Restore {
            ~Restore() { qunsetenv("TWQUAY_SYSFS"); }
        } restore;
        // Both UARTs listed while neither was the console.
        QVERIFY(formtest::KeyExists(kSerial));
        // Before the console is marked, the serial map already holds ttyS0 as COM1.
        QVERIFY(formtest::ExportValues(*reg_, formtest::Hklm(kSerial)).contains(Sz("/dev/ttyS0", "COM1")));
        // The "named" row adds a separate administrator's entry for ttyS0 that maps to COM1.
        if (store == QLatin1String("named"))
            QVERIFY(formtest::SetStrings(kSerial, {{"/dev/ttyS0 console", QStringLiteral("COM1")}}));
        // Marks ttyS0 as an active console; the line has 11 bytes, which the write must report.
        QVERIFY(QDir().mkpath(sys + QStringLiteral("/class/tty/console")));
        QFile active(sys + QStringLiteral("/class/tty/console/active"));
        QVERIFY(active.open(QIODevice::WriteOnly) && active.write("tty0 ttyS0\n") == 11);
        // Closed here so the contents are on disk before the form reads them.
        active.close();
        std::unique_ptr<formtest::ReadOnlyStore> readOnly;
        if (store == QLatin1String("read-only")) {
            // Makes the store unwritable for the form, so it cannot drop the old COM1 entry; if
            // the user can still write, for example with elevated rights, the row is skipped.
            readOnly = std::make_unique<formtest::ReadOnlyStore>(*reg_);
            if (!readOnly->active()) QSKIP("the store stays writable for this user");
        }
        QStringList listed;
        formtest::OnModal([&](QWidget* form) {
            auto* list = Find<QListWidget>(form, "lisComPorts");
            for (int i = 0; i < list->count(); ++i) {
                const QString text = list->item(i)->text();
                // Only COM1 and COM2 are collected; the other entries are not under test here.
                if (text == QLatin1String("COM1") || text == QLatin1String("COM2")) listed << text;
            }
            Click(form, "cmdCancel");
        });
        (void)TfrmDevProps::EditProfile(nullptr, kDevice);
        // Sorted because this test is about which ports are offered, not their order.
        listed.sort();
        QCOMPARE(listed, offered);
    }

    void validateInputNamesTheFirstBadField_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("duration");
        QTest::addColumn<QString>("idle");
        // The placeholders "app" and "dir" are replaced at run time with app_ and appDir_.
        QTest::addColumn<QString>("application");  // "app": an existing program
        QTest::addColumn<QString>("directory");    // "dir": an existing directory
        // An empty message means Ok must close the form with no message box.
        QTest::addColumn<QString>("message");      // empty: accepted
        QTest::addColumn<QString>("tab");
        // The object name expected to have focus; empty means focus is not checked.
        QTest::addColumn<QString>("field");
        const QString hostMsg = QStringLiteral("Please enter a host name or an IP address!");
        const QString portMsg = QStringLiteral("Please enter a valid host port!");
        const QString idleMsg = QStringLiteral("Please enter a valid timeout value!");
        const QString appMsg = QStringLiteral("Please choose an existing application!");
        const QString dirMsg = QStringLiteral("Please enter an existing directory!");
        // Only spaces in the host count as blank; the row also checks that the form trims the
        // field in place.
        QTest::newRow("blank host") << 0 << "   "
                                    << "23"
                                    << "rdbConnDuraRadio"
                                    << "1800"
                                    << ""
                                    << "" << hostMsg << "tshHost"
                                    << "edHostName";
        QTest::newRow("blank port") << 1 << " h "
                                    << " \t"
                                    << "rdbConnDuraRadio"
                                    << "1800"
                                    << ""
                                    << "" << portMsg << "tshHost"
                                    << "edHostPort";
        QTest::newRow("zero timeout") << 0 << "h"
                                      << "23"
                                      << "rdbConnDuraIdleTimeout"
                                      << "0"
                                      << ""
                                      << "" << idleMsg << "tshDurability"
                                      << "edIdleTimeout";
        // The timeout is validated even when Unlimited disables its edit, but no focus is expected
        // because a disabled field cannot take it; host and port are blank and not reported,
        // because COM Port hides the host page.
        QTest::newRow("letters in the disabled timeout") << 2 << ""
                                                         << ""
                                                         << "rdbConnDuraUnlimited"
                                                         << "12a"
                                                         << ""
                                                         << "" << idleMsg << "tshDurability"
                                                         << "";  // a disabled field takes no focus
        QTest::newRow("negative timeout") << 0 << "h"
                                          << "23"
                                          << "rdbConnDuraIdleTimeout"
                                          << "-5"
                                          << ""
                                          << "" << idleMsg << "tshDurability"
                                          << "edIdleTimeout";
        QTest::newRow("no application") << 3 << ""
                                        << ""
                                        << "rdbConnDuraRadio"
                                        << "1800"
                                        << " /no/such/program "
                                        << "" << appMsg << "tshApplication"
                                        << "edApplication";
        // A directory is not accepted as the application, even though it exists.
        QTest::newRow("a directory as application") << 3 << ""
                                                    << ""
                                                    << "rdbConnDuraRadio"
                                                    << "1800"
                                                    << "dir"
                                                    << "" << appMsg << "tshApplication"
                                                    << "edApplication";
        QTest::newRow("no directory") << 3 << ""
                                      << ""
                                      << "rdbConnDuraRadio"
                                      << "1800"
                                      << "app"
                                      << "/no/such/dir" << dirMsg << "tshApplication"
                                      << "edAppDirectory";
        // A console application with a valid program and directory passes, although the hidden
        // host page has a blank host and port.
        QTest::newRow("hidden pages are not checked") << 3 << ""
                                                      << ""
                                                      << "rdbConnDuraRadio"
                                                      << "1800"
                                                      << "app"
                                                      << "dir"
                                                      << ""
                                                      << ""
                                                      << "";
        // The missing directory is not reported for COM Port because the application page is
        // hidden; an idle timeout of 9 passes when the Radio button is chosen.
        QTest::newRow("COM port without host") << 2 << ""
                                               << ""
                                               << "rdbConnDuraRadio"
                                               << "9"
                                               << ""
                                               << "/no/such/dir"
                                               << ""
                                               << ""
                                               << "";
    }
    void validateInputNamesTheFirstBadField() {
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, duration);
        QFETCH(QString, idle);
        QFETCH(QString, application);
        QFETCH(QString, directory);
        QFETCH(QString, message);
        QFETCH(QString, tab);
        QFETCH(QString, field);
        // Replaces the placeholders with paths that exist on this machine.
        if (application == QLatin1String("app")) application = app_;
        if (application == QLatin1String("dir")) application = appDir_;
        if (directory == QLatin1String("dir")) directory = appDir_;
        bool open = false;
        QString shownTab, focused, hostAfter;
        formtest::OnModal([&](QWidget* form) {
            Click(form, kTypeButtons[type]);
            Edit(form, "edHostName")->setText(host);
            Edit(form, "edHostPort")->setText(port);
            // The duration column holds a button's object name; qPrintable's buffer lives until
            // the end of this call.
            Click(form, qPrintable(duration));
            Edit(form, "edIdleTimeout")->setText(idle);
            Edit(form, "edApplication")->setText(application);
            Edit(form, "edAppDirectory")->setText(directory);
            Click(form, "cmdOk");
            // A form still visible after Ok means validation refused the input; then the page,
            // focus and host text are read before Cancel closes it.
            open = form->isVisible();
            shownTab = Find<QTabWidget>(form, "pgcPages")->currentWidget()->objectName();
            focused = form->focusWidget() != nullptr ? form->focusWidget()->objectName() : "";
            hostAfter = Edit(form, "edHostName")->text();
            // Cancel is pressed only when the form is still open, since a form closed by Ok needs
            // no further press.
            if (open) Click(form, "cmdCancel");
        });
        const int result = TfrmDevProps::EditProfile(nullptr, kDevice);
        if (message.isEmpty()) {
            QCOMPARE(log_->texts(), QStringList{});
            QVERIFY(!open);
            QCOMPARE(result, int(QDialog::Accepted));
            return;
        }
        QCOMPARE(log_->texts(), QStringList{message});
        // Validation failures are raised as errors, and each row expects exactly one message.
        QCOMPARE(log_->messages.first().kind, applet::MsgKind::Error);
        QVERIFY(open);
        QCOMPARE(shownTab, tab);
        if (!field.isEmpty()) QCOMPARE(focused, field);
        // For Telnet and Raw TCP the host edit keeps the trimmed text, e.g. " h " becomes "h" and
        // "   " becomes empty.
        if (type <= 1) QCOMPARE(hostAfter, host.trimmed());
        QCOMPARE(result, int(QDialog::Rejected));
    }

    // A terminal without a profile of its own gets "Default": created with
    // the program and arguments the device list shows for it.
    void theFactoryProfileRunsItsTelnetClient() {
        // No "Default" profile exists yet, since init() writes only the serial map.
        QString host;
        formtest::OnModal([&](QWidget* form) {
            host = Edit(form, "edHostName")->text();
            Click(form, "cmdCancel");
        });
        // Cancel leaves the device without a profile of its own, but "Default" is still written
        // with the factory values.
        QCOMPARE(TfrmDevProps::EditProfile(nullptr, kDevice), int(QDialog::Rejected));
        QCOMPARE(host, QString::fromLatin1(TfrmDevProps::kFactoryHostName));
        QVERIFY(!formtest::KeyExists(Profile(kDevice)));
        const QString factory = QString::fromLatin1(TfrmDevProps::kFactoryHostName);
        // The compare is order-sensitive; the factory AppParameters are the Telnet prefix followed
        // by "23 " and the factory host.
        QCOMPARE(Values(QStringLiteral("Default")),
                 (QStringList{Sz("ConnType", "0"), Sz("HostName", factory), Sz("HostPort", "23"),
                              Sz("IdleTimeout", "1800"), Sz("IdleTimeoutUser", "1800"), Sz("AutoLogin", "0"),
                              Sz("LoginPrompt", "login:"), Sz("UserName", "tw"), Sz("PasswordPrompt", "Password:"),
                              Sz("Password", "vk"), Sz("ShellPrompt", ""), Sz("Application", "plink.exe"),
                              Sz("AppParameters", kTelnetArgs + "23 " + factory)}));
    }

    // The seeded "Default" is a Raw TCP template whose host and port must appear in the new
    // profile.
    void aNewProfileIsNamedInTheNewConfigurationDialog() {
        QVERIFY(formtest::SetStrings(Profile(QStringLiteral("Default")), {{"ConnType", QStringLiteral("1")},
                                                                          {"HostName", QStringLiteral("template.host")},
                                                                          {"HostPort", QStringLiteral("4000")}}));
        QString caption, host;
        // The outer callback drives the naming dialog; the inner OnModal, registered before the
        // dialog's Ok, drives the form that opens next.
        formtest::OnModal([&](QWidget* dialog) {
            QCOMPARE(dialog->objectName(), QStringLiteral("frmNewConfig"));
            // Typed key by key as a user would; the twelve hex digits become the name
            // "02-5C-19-F9-67-30": upper case, with a dash after every second digit.
            QTest::keyClicks(Edit(dialog, "edMac"), QStringLiteral("025c19f96730"));
            Click(dialog, "cmdOk");
            formtest::OnModal([&](QWidget* form) {
                // The blue caption on the form shows the new profile's name.
                caption = Find<QLabel>(form, "lblBlueCaption")->text();
                host = Edit(form, "edHostName")->text();
                Click(form, "cmdOk");
            });
        });
        QString name;
        QCOMPARE(TfrmDevProps::CreateProfile(nullptr, &name, QString()), int(QDialog::Accepted));
        QCOMPARE(name, QStringLiteral("02-5C-19-F9-67-30"));
        QCOMPARE(caption, name);
        QCOMPARE(host, QStringLiteral("template.host"));
        QVERIFY(Values(name).contains(Sz("HostPort", "4000")));

        // The same address again is refused before the form opens.
        formtest::OnModal([&](QWidget* dialog) {
            QTest::keyClicks(Edit(dialog, "edMac"), QStringLiteral("025c19f96730"));
            Click(dialog, "cmdOk");
        });
        QString again;
        QCOMPARE(TfrmDevProps::CreateProfile(nullptr, &again, QString()), int(QDialog::Rejected));
        QCOMPARE(log_->texts(), QStringList{"This configuration does already exist!"});
    }

    // "Default" holds only a host name; the profile named as the template does not exist.
    void aDuplicateOfAVanishedProfileStartsFromDefault() {
        QVERIFY(
            formtest::SetStrings(Profile(QStringLiteral("Default")), {{"HostName", QStringLiteral("from.default")}}));
        QString host;
        formtest::OnModal([&](QWidget* form) {
            host = Edit(form, "edHostName")->text();
            Click(form, "cmdCancel");
        });
        QString name = kDevice;
        // The third argument names a profile to duplicate; because it does not exist, the form
        // starts from "Default". Cancel then returns Rejected and creates nothing.
        QCOMPARE(TfrmDevProps::CreateProfile(nullptr, &name, QStringLiteral("02-5C-19-C0-00-99")),
                 int(QDialog::Rejected));
        QCOMPARE(host, QStringLiteral("from.default"));
        QVERIFY(!formtest::KeyExists(Profile(kDevice)));
    }

    void deleteAsksAndRemovesTheProfile_data() {
        QTest::addColumn<bool>("configKey");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("gone");
        // The answer is the reply the message log gives the box; result is what DeleteProfile
        // returns.
        QTest::newRow("yes") << true << int(QMessageBox::Yes) << int(QMessageBox::Yes) << true << true;
        QTest::newRow("no") << true << int(QMessageBox::No) << int(QMessageBox::No) << true << false;
        // When the profile key does not exist there is no question: the result is Yes, and the key
        // counts as gone.
        QTest::newRow("no Config key") << false << int(QMessageBox::No) << int(QMessageBox::Yes) << false << true;
    }
    void deleteAsksAndRemovesTheProfile() {
        QFETCH(bool, configKey);
        QFETCH(int, answer);
        QFETCH(int, result);
        QFETCH(bool, asked);
        QFETCH(bool, gone);
        // Rows without the key leave the profile unwritten.
        if (configKey) QVERIFY(formtest::SetStrings(Profile(kDevice), {{"ConnType", "0"}}));
        log_->answer = answer;
        QCOMPARE(TfrmDevProps::DeleteProfile(nullptr, kDevice), result);
        QCOMPARE(log_->texts(),
                 asked ? QStringList{"Delete configuration for device " + kDevice + "?"} : QStringList{});
        // The question offers Yes and No buttons.
        if (asked) QCOMPARE(log_->messages.first().buttons, applet::MsgButtons::YesNo);
        QCOMPARE(formtest::KeyExists(Profile(kDevice)), !gone);
    }

    // A store the applet may not write keeps the profile, and says so: the
    // row must stay in the device list.
    void deleteOnAReadOnlyStoreKeepsTheProfile() {
        // The store is made read-only after the profile exists, so the delete cannot succeed.
        QVERIFY(formtest::SetStrings(Profile(kDevice), {{"ConnType", "0"}}));
        formtest::ReadOnlyStore readOnly(*reg_);
        if (!readOnly.active()) QSKIP("the store stays writable for this user");
        log_->answer = QMessageBox::Yes;
        // A Yes reply still returns No because removal failed; the only message is the
        // write-failed text.
        const int result = TfrmDevProps::DeleteProfile(nullptr, kDevice);
        // Read while the store is still read-only, before readOnly is released at the end of the
        // test.
        const bool exists = formtest::KeyExists(Profile(kDevice));
        QCOMPARE(result, int(QMessageBox::No));
        QCOMPARE(log_->texts(), QStringList{applet::ConfigWriteFailedText()});
        QVERIFY(exists);
    }

    // CreateProfile starts the form from the seeded "Default"; Ok is valid input, but the save
    // cannot be written.
    void saveOnAReadOnlyStoreIsNotReportedAsDone() {
        QVERIFY(formtest::SetStrings(Profile(QStringLiteral("Default")), {{"ConnType", "0"}}));
        formtest::ReadOnlyStore readOnly(*reg_);
        if (!readOnly.active()) QSKIP("the store stays writable for this user");
        formtest::OnModal([&](QWidget* form) {
            Edit(form, "edHostName")->setText(QStringLiteral("h"));
            Edit(form, "edHostPort")->setText(QStringLiteral("23"));
            Click(form, "cmdOk");
        });
        QString name = kDevice;
        const int result = TfrmDevProps::CreateProfile(nullptr, &name, QString());
        // The failed write must turn Ok into Rejected, and the user is told with the write-failed
        // text.
        QCOMPARE(result, int(QDialog::Rejected));
        QCOMPARE(log_->texts(), QStringList{applet::ConfigWriteFailedText()});
    }

    // A session thread reads a profile whenever a terminal connects: it
    // must meet the old profile or the new one, never a part of each.
    void aProfileIsSavedInOneTransaction() {
        // Gives the device profile complete initial values, which the watcher reports as its first
        // snapshot.
        QVERIFY(TfrmDevProps::WriteDefaultProfile(kDevice) == 0);
        // Raised for the length of this test, then set back to 5000 once the watcher has finished.
        plat::RegSetThreadWriteTimeout(60000);
        QProcess watcher;
        // Runs in the child before exec and moves the watcher into its own process group, apart
        // from the test's.
        watcher.setChildProcessModifier([] { setpgid(0, 0); });
        // WATCH_PATH is a compile-time macro; the watcher watches the profile key passed as its
        // argument.
        watcher.start(QStringLiteral(WATCH_PATH), {Profile(kDevice)});
        QVERIFY(watcher.waitForStarted());
        // The watcher writes "ready" once it is watching; the form is opened only after that, so
        // no write can come before the watcher starts.
        QVERIFY(watcher.waitForReadyRead(30000));
        QCOMPARE(watcher.readLine().trimmed(), QByteArray("ready"));
        int commitsBefore = 0;
        formtest::OnModal([&](QWidget* form) {
            Click(form, "rdbConnTypeRawTcp");
            Edit(form, "edHostName")->setText(QStringLiteral("other.host"));
            Edit(form, "edHostPort")->setText(QStringLiteral("9"));
            Edit(form, "edLoginPrompt")->setText(QStringLiteral("user:"));
            Edit(form, "edPassword")->setText(QStringLiteral("secret"));
            Click(form, "rdbConnDuraUnlimited");
            // Counted just before Ok, so only what Ok writes is measured.
            commitsBefore = formtest::WalCommits(*reg_);
            Click(form, "cmdOk");
        });
        QCOMPARE(TfrmDevProps::EditProfile(nullptr, kDevice), int(QDialog::Accepted));
        // The whole save, with several changed fields and derived values, must come in exactly one
        // commit.
        QCOMPARE(formtest::WalCommits(*reg_) - commitsBefore, 1);
        // The watcher's standard input is closed before the test waits for it to finish.
        watcher.closeWriteChannel();
        QVERIFY(watcher.waitForFinished(30000));
        plat::RegSetThreadWriteTimeout(5000);
        const QStringList seen =
            QString::fromUtf8(watcher.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Exactly two snapshots: the initial profile and the saved one. A save seen half done
        // would add a line.
        QCOMPARE(seen.size(), 2);
        QVERIFY2(seen.first().contains(QLatin1String("HostName=192.168.1.20;")), qPrintable(seen.first()));
        // The last snapshot must show all the new values together: host, unlimited duration as
        // IdleTimeout 0, and the Raw TCP arguments built from port 9 and the new host.
        QVERIFY2(seen.last().contains(QLatin1String("HostName=other.host;")) &&
                     seen.last().contains(QLatin1String("IdleTimeout=0;")) &&
                     seen.last().contains(QLatin1String("-raw -P 9 other.host;")),
                 qPrintable(seen.last()));
    }

    void browseOffersExecutablesAndTakesTheDirectory() {
        // A console application profile, so the Browse button on the application page is shown.
        QVERIFY(formtest::SetStrings(Profile(kDevice), {{"ConnType", "3"}}));
        QStringList filters;
        // AnyFile is a sentinel: the runner must overwrite it with the dialog's mode.
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        // The runner is called instead of showing the dialog; what it returns is taken as the
        // chosen file.
        TfrmDevProps::SetFileDialogRunner([&](QFileDialog& dialog) {
            filters = dialog.nameFilters();
            mode = dialog.fileMode();
            return app_;
        });
        QString application, directory;
        formtest::OnModal([&](QWidget* form) {
            Click(form, "cmdBrowseApplication");
            application = Edit(form, "edApplication")->text();
            // Choosing a program also fills the directory field with the program's own directory.
            directory = Edit(form, "edAppDirectory")->text();
            Click(form, "cmdCancel");
        });
        (void)TfrmDevProps::EditProfile(nullptr, kDevice);
        // The filter list offers three filters in this order; the last, "*", matches files without
        // an extension.
        QCOMPARE(filters, (QStringList{"Applications (*.EXE)", "All Files (*.*)", "Executables (*)"}));
        QCOMPARE(mode, QFileDialog::ExistingFile);
        QCOMPARE(application, app_);
        QCOMPARE(directory, appDir_);
    }

    // Enter on a focused button presses that button; only from a field does
    // it fall through to the default Ok. A Cancel reached with Tab must not
    // save the profile.
    void enterOnAFocusedButtonPressesThatButton_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("openAfterKey");
        QTest::addColumn<int>("browses");
        QTest::addColumn<int>("result");
        // Enter on a focused Cancel rejects the dialog; with no store change expected.
        QTest::newRow("Return on Cancel") << "cmdCancel" << int(Qt::Key_Return) << false << 0 << int(QDialog::Rejected);
        QTest::newRow("keypad Enter on Cancel")
            << "cmdCancel" << int(Qt::Key_Enter) << false << 0 << int(QDialog::Rejected);
        // The browse button runs the file dialog once; the runner returns empty, so the form stays
        // open until the callback cancels it.
        QTest::newRow("Return on ...") << "cmdBrowseApplication" << int(Qt::Key_Return) << true << 1
                                       << int(QDialog::Rejected);
        QTest::newRow("Return on Ok") << "cmdOk" << int(Qt::Key_Return) << false << 0 << int(QDialog::Accepted);
        // Only from a field does Return reach the default Ok button, which saves the typed
        // parameters.
        QTest::newRow("Return in a field")
            << "edAppParameters" << int(Qt::Key_Return) << false << 0 << int(QDialog::Accepted);
    }
    void enterOnAFocusedButtonPressesThatButton() {
        QFETCH(QString, control);
        QFETCH(int, key);
        QFETCH(bool, openAfterKey);
        QFETCH(int, browses);
        QFETCH(int, result);
        // "Default" is edited as an ordinary profile here.
        const QString profile = QStringLiteral("Default");
        QVERIFY(TfrmDevProps::WriteDefaultProfile(profile) == 0);
        // Console application values with "-stored" parameters, so a save is visible when
        // AppParametersUser changes to "-typed".
        QVERIFY(formtest::SetStrings(Profile(profile), {{"ConnType", "3"},
                                                        {"ApplicationUser", app_},
                                                        {"AppParametersUser", "-stored"},
                                                        {"AppDirectoryUser", appDir_}}));
        // Snapshot compared with the store after each rejected row.
        const QStringList before = Values(profile);
        int browsed = 0;
        // Counts calls and returns an empty string, as if the user closed the file dialog without
        // choosing.
        TfrmDevProps::SetFileDialogRunner([&](QFileDialog&) {
            ++browsed;
            return QString();
        });
        bool focused = false, open = false;
        formtest::OnModal([&](QWidget* form) {
            // Typed into the field before focus moves, so any save would change AppParametersUser.
            Edit(form, "edAppParameters")->setText(QStringLiteral("-typed"));
            QWidget* target = Find<QWidget>(form, control.toLatin1().constData());
            // The window must be active for setFocus to take effect; `focused` records that the
            // key really went to the intended control.
            QApplication::setActiveWindow(form);
            target->setFocus(Qt::TabFocusReason);
            focused = target->hasFocus();
            QTest::keyClick(target, Qt::Key(key));
            open = form->isVisible();
            // Only the browse row leaves the form open; Cancel then closes it.
            if (open) Click(form, "cmdCancel");
        });
        QCOMPARE(TfrmDevProps::EditProfile(nullptr, profile), result);
        QVERIFY(focused);
        QCOMPARE(open, openAfterKey);
        QCOMPARE(browsed, browses);
        // No message box in any row: the runner returns empty and nothing fails validation.
        QCOMPARE(log_->texts(), QStringList{});
        if (result == QDialog::Accepted)
            QVERIFY(Values(profile).contains(Sz("AppParametersUser", "-typed")));
        else
            QCOMPARE(Values(profile), before);
    }
};

// Creates the application object that the widgets need and runs every private slot of
// DevPropsTest.
QTEST_MAIN(DevPropsTest)
#include "devprops_test.moc"
