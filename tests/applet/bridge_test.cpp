// End to end: the properties form writes a terminal's profile (Telnet to a
// telnet host on loopback, with automatic login; or a console application
// on a pseudo-terminal), and the running service uses it when quayterm
// connects as that terminal: plink beside the service relays, the service
// types the login, the terminal sees the shell.
#include "bridge.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>
#include <string>

#include "devprops.h"
#include "message.h"
#include "support/peers.h"

namespace testsupport {
namespace {

using AppletBridge = BridgeTest;

// Fills the open properties form as an administrator would and presses Ok.
void FillTelnetProfile(const std::string& host, int port) {
    QTimer::singleShot(0, [host, port] {
        QWidget* form = QApplication::activeModalWidget();
        ASSERT_NE(form, nullptr);
        ASSERT_EQ(form->objectName(), QStringLiteral("frmDevProps"));
        auto edit = [form](const char* name) { return form->findChild<QLineEdit*>(QString::fromLatin1(name)); };
        form->findChild<QRadioButton*>(QStringLiteral("rdbConnTypeTelnet"))->click();
        edit("edHostName")->setText(QString::fromStdString(host));
        edit("edHostPort")->setText(QString::number(port));
        auto* login = form->findChild<QCheckBox*>(QStringLiteral("chkAutoLogin"));
        if (!login->isChecked()) login->click();
        edit("edLoginPrompt")->setText(QStringLiteral("login:"));
        edit("edUserName")->setText(QStringLiteral("tw"));
        edit("edPasswordPrompt")->setText(QStringLiteral("Password:"));
        edit("edPassword")->setText(QStringLiteral("vk"));
        edit("edShellPrompt")->setText(QStringLiteral("$ "));
        form->findChild<QRadioButton*>(QStringLiteral("rdbConnDuraRadio"))->click();
        form->findChild<QAbstractButton*>(QStringLiteral("cmdOk"))->click();
    });
}

TEST_F(AppletBridge, ATelnetProfileWrittenByTheAppletLogsTheTerminalIn) {
    TelnetServer host;
    std::string error;
    ASSERT_TRUE(host.Start(TelnetLogin{}, &error)) << error;

    QStringList messages;
    applet::SetMessageHandler([&messages](const applet::Message& m) {
        messages << m.text;
        return int(QMessageBox::Ok);
    });
    FillTelnetProfile(host.host(), host.port());
    QString name = QString::fromStdString(TerminalKey());
    const int result = applet::TfrmDevProps::CreateProfile(nullptr, &name, QString());
    applet::SetMessageHandler({});
    ASSERT_EQ(result, int(QDialog::Accepted)) << messages.join(QLatin1Char('\n')).toStdString();

    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    // The service logged in before the terminal's bytes flow: the terminal
    // is at the shell at once, without having been asked for anything.
    ASSERT_GE(log_.WaitFor("ScanLine() - '$ ' found", 15000), 0);
    ASSERT_TRUE(t.Send("hello\r"));
    std::string screen;
    EXPECT_TRUE(t.ReadUntil("got:hello", 10000, &screen)) << screen;
    EXPECT_EQ(screen.find("Password:"), std::string::npos) << screen;
}

TEST_F(AppletBridge, AConsoleApplicationCheckedToRunInAPseudoTerminalGetsOne) {
    QTimer::singleShot(0, [] {
        QWidget* form = QApplication::activeModalWidget();
        ASSERT_NE(form, nullptr);
        auto edit = [form](const char* name) { return form->findChild<QLineEdit*>(QString::fromLatin1(name)); };
        form->findChild<QRadioButton*>(QStringLiteral("rdbConnTypeApplication"))->click();
        edit("edApplication")->setText(QStringLiteral("/bin/sh"));
        edit("edAppParameters")->setText(QStringLiteral("-c \"tty; exec cat\""));
        auto* box = form->findChild<QCheckBox*>(QStringLiteral("chkPseudoTerminal"));
        ASSERT_NE(box, nullptr);
        if (!box->isChecked()) box->click();
        form->findChild<QAbstractButton*>(QStringLiteral("cmdOk"))->click();
    });
    QString name = QString::fromStdString(TerminalKey());
    ASSERT_EQ(applet::TfrmDevProps::CreateProfile(nullptr, &name, QString()), int(QDialog::Accepted));

    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    std::string screen;
    EXPECT_TRUE(t.ReadUntil("\r\n", 10000, &screen)) << screen;
    EXPECT_EQ(screen.rfind("/dev/pts/", 0), 0u) << screen;
}

}  // namespace
}  // namespace testsupport

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The form runs without a display, also when the tests are listed.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
