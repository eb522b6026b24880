// The device list form: the profile list and its commands, the global
// settings, the command-line profile, and the service controlled from the
// form: the real twquaysrvc installed through the service control layer on
// a veth pair, and the test service where a service must hang.
#include "devlist.h"

#include <signal.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QtTest>

#include "appletmodule.h"
#include "devprops.h"
#include "formtest.h"
#include "misc.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/winerror.h"
#include "statusrecord.h"
#include "support/services.h"
#include "support/veth.h"

using applet::TfrmDevList;
using formtest::Sz;

namespace {

// Registry key paths as QStrings: profiles sit one key below kConfig, the global settings under
// kParams, and the service's Start value under kService.
const QString kConfig = QString::fromLatin1(applet::kConfigKey);
const QString kParams = QString::fromLatin1(plat::kParametersKey);
const QString kService = QString::fromLatin1(plat::kServiceKey);
// Message texts the log is compared with word for word, so any change to the applet's wording must
// be made here too.
const QString kSetStatusFailed =
    QStringLiteral("Failed to set service status. Please login with administrative privileges!");
const QString kInvalidKeepalive = QStringLiteral("Invalid keepalive timeout! Please enter a timeout in seconds!");
const QString kKeepaliveChanged = QStringLiteral(
    "You've changed the keepalive-timeout. Please change the configuration of the "
    "portable devices accordingly!");

// Builds a profile's key path from its name with a backslash separator; for example
// Profile("Default") is kConfig followed by "\Default".
QString Profile(const QString& name) {
    return kConfig + QLatin1Char('\\') + name;
}

using formtest::Find;

// Presses a named button of a form through formtest::Find; any dialog the click opens has to be
// answered by an OnModal handler armed beforehand.
void Click(QWidget* form, const char* name) {
    Find<QAbstractButton>(form, name)->click();
}

// The device list is the QTreeWidget named "lisDevices"; every helper below reads and changes the
// form through it.
QTreeWidget* List(QWidget* form) {
    return Find<QTreeWidget>(form, "lisDevices");
}

// Copies the four columns of each top-level row in display order, so a whole listing can be
// compared at once, order included.
QList<QStringList> Rows(QWidget* form) {
    QList<QStringList> rows;
    QTreeWidget* list = List(form);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QStringList row;
        for (int c = 0; c < 4; ++c) row << list->topLevelItem(i)->text(c);
        rows << row;
    }
    return rows;
}

// Clears the selection first so that only the named row ends up selected, then makes it both
// current and selected, since the tests act on it both by key and by command. QVERIFY2 returns
// from this helper only, so the calling test carries on after a missing caption.
void Select(QWidget* form, const QString& caption) {
    QTreeWidget* list = List(form);
    list->clearSelection();
    const auto found = list->findItems(caption, Qt::MatchExactly, 0);
    QVERIFY2(!found.isEmpty(), qPrintable(caption));
    list->setCurrentItem(found.first());
    found.first()->setSelected(true);
}

// Gives the first column of the first selected row, or an empty string when nothing is selected.
QString Selected(QWidget* form) {
    const auto rows = List(form)->selectedItems();
    return rows.isEmpty() ? QString() : rows.first()->text(0);
}

// Enabled state of New, Duplicate, Delete, Properties: buttons and menu.
QString Availability(QWidget* form) {
    // Builds four 0/1 digits for the buttons, a slash, then four for the menu actions, always in
    // the order New, Duplicate, Delete, Properties. For example "1101/1101" means everything but
    // Delete is enabled, on both buttons and menu.
    QString s;
    for (const char* name : {"cmdNew", "cmdDuplicate", "cmdDelete", "cmdProperties"})
        s += Find<QPushButton>(form, name)->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
    s += QLatin1Char('/');
    for (const char* name : {"mniNew", "mniDuplicate", "mniDelete", "mniProperties"})
        s += form->findChild<QAction*>(QString::fromLatin1(name))->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
    return s;
}

// The global settings a freshly installed gateway has.
bool SeedGlobals(const QString& netDevice = QStringLiteral("*")) {
    // Writes the five parameter values and then the Start value; because of && the Start value is
    // written only when the strings were written, and false comes back if either write fails. The
    // default "*" is the selector of the first adapter entry, "(auto-selection)".
    return formtest::SetStrings(kParams, {{"AppDirectory", QStringLiteral("/tmp")},
                                          {"NetDevice", netDevice},
                                          {"NetDeviceDesc", QString()},
                                          {"KeepaliveTimeoutSec", QStringLiteral("20")},
                                          {"KeepaliveTimeoutSecUser", QStringLiteral("20")}}) &&
           formtest::SetDword(kService, "Start", plat::SERVICE_DEMAND_START);
}

// The status colour is read from the label's WindowText palette role; the tests expect red for
// stopped or failed, blue while starting or stopping, and QColor(0, 0x80, 0) while running.
QColor StatusColour(QWidget* form) {
    return Find<QLabel>(form, "lblServiceStatus")->palette().color(QPalette::WindowText);
}

// The status label's text, for example "Stopped", "Running", "Starting..." or "FAILED".
QString StatusText(QWidget* form) {
    return Find<QLabel>(form, "lblServiceStatus")->text();
}

}  // namespace

// Without root the test is skipped, except when CI is exactly "true": there it fails, so a missing
// privilege cannot pass silently. QFAIL and QSKIP return from the test function, and do/while(0)
// lets the macro stand as one statement before a semicolon.
#define REQUIRE_ROOT()                                                                                           \
    do {                                                                                                         \
        if (geteuid() != 0) {                                                                                    \
            if (qEnvironmentVariable("CI") == QLatin1String("true")) QFAIL("needs root (services, veth pairs)"); \
            QSKIP("needs root (services, veth pairs)");                                                          \
        }                                                                                                        \
    } while (0)

// Qt Test runs each private slot as a test, calling init before and cleanup after each one, and
// runs each _data slot first to supply the rows of the slot with the same name.
class DevListTest : public QObject {
    Q_OBJECT

    std::unique_ptr<formtest::ScopedRegistry> reg_;
    // Records the messages the applet shows; a test sets its answer field to pick the reply, as in
    // the delete confirmation, and clears its messages between phases.
    std::unique_ptr<formtest::MessageLog> log_;

    // Exports every value under a key of the scoped store as text lines; the tests look for
    // entries built with Sz or for lines such as "Start"=dword:00000003.
    QStringList Values(const QString& key) { return formtest::ExportValues(*reg_, formtest::Hklm(key)); }

  private slots:
    // Both objects are created anew for each test, so messages and stored values start out empty
    // every time.
    void init() {
        reg_ = std::make_unique<formtest::ScopedRegistry>();
        log_ = std::make_unique<formtest::MessageLog>();
    }
    // Puts the command line and the service wait limit back to their defaults, because some tests
    // change these process-wide settings and the next test would otherwise start with them.
    void cleanup() {
        applet::SetAppletCommandLine(std::nullopt);
        TfrmDevList::SetServiceWaitLimit(TfrmDevList::kServiceWaitLimitMs);
        log_.reset();
        reg_.reset();
    }

    // Profiles are written in a scrambled order with known, unknown, missing and non-numeric
    // ConnType values, to check both the sort order and the text in the fourth column.
    void theListShowsDefaultFirstAndDescribesEachProfile() {
        QVERIFY(SeedGlobals());
        const QList<std::pair<QString, QList<std::pair<const char*, QString>>>> profiles = {
            {"zeta", {{"ConnType", "1"}, {"HostName", "raw.host"}, {"HostPort", "9"}}},
            {"02-5C-19-F9-67-30", {{"ConnType", "2"}, {"ComPortsUser", "COM3 COM5 "}}},
            {"Beta", {{"ConnType", "7"}}},
            {"Default", {{"ConnType", "0"}, {"HostName", "h0"}, {"HostPort", "23"}}},
            {"00-0A-1B-2C-3D-4E", {{"ConnType", "3"}, {"Application", "/bin/cat"}, {"AppParameters", "-u"}}},
            {"alpha", {{"HostName", "no type"}}},
            {"02-5C-19-C0-00-0A", {{"ConnType", "x"}}},
        };
        // Every profile's values are written as strings under its own key, ConnType included.
        for (const auto& [name, values] : profiles) QVERIFY(formtest::SetStrings(Profile(name), values));
        TfrmDevList form(nullptr);
        // "Default" comes first and the rest follow without regard to case: alpha, Beta, zeta.
        // ConnType 0 to 3 gives TELNET, Raw TCP, COM Port and Application; 7, "x" or no ConnType
        // gives <Unknown>. Only the names of the 02-5C-19 form get values in the second and third
        // column.
        QCOMPARE(Rows(&form), (QList<QStringList>{
                                  {"Default", "", "", "TELNET  h0:23"},
                                  {"00-0A-1B-2C-3D-4E", "", "", "Application:  /bin/cat -u"},
                                  {"02-5C-19-C0-00-0A", "2921", "10", "<Unknown>"},
                                  {"02-5C-19-F9-67-30", "322", "616240", "COM Port:  COM3 COM5 "},
                                  {"alpha", "", "", "<Unknown>"},
                                  {"Beta", "", "", "<Unknown>"},
                                  {"zeta", "", "", "Raw TCP  raw.host:9"},
                              }));
        // The fourth column's header caption.
        QCOMPARE(List(&form)->headerItem()->text(3), QStringLiteral("Connection Type"));
        // Unknown or missing connection types are shown in the list without any message.
        QCOMPARE(log_->texts(), QStringList{});
    }

    // The enabled state of commands follows the selection: with no row or no selection only New
    // works, with Default selected Delete stays off, and with any other profile selected all four
    // work.
    void commandsAreAvailableAsTheSelectionAllows() {
        QVERIFY(SeedGlobals());
        {
            // The block ends the empty form's life before the profiles are written for the second
            // form.
            TfrmDevList empty(nullptr);
            QCOMPARE(List(&empty)->topLevelItemCount(), 0);
            QCOMPARE(Availability(&empty), QStringLiteral("1000/1000"));
        }
        QVERIFY(formtest::SetStrings(Profile("Default"), {{"ConnType", "0"}}));
        QVERIFY(formtest::SetStrings(Profile("02-5C-19-C0-00-01"), {{"ConnType", "0"}}));
        TfrmDevList form(nullptr);
        QCOMPARE(Selected(&form), QStringLiteral("Default"));
        // The form opens with Default selected, so Delete is the only command that is off.
        QCOMPARE(Availability(&form), QStringLiteral("1101/1101"));
        List(&form)->clearSelection();
        QCOMPARE(Availability(&form), QStringLiteral("1000/1000"));
        Select(&form, "Default");
        QCOMPARE(Availability(&form), QStringLiteral("1101/1101"));
        Select(&form, "02-5C-19-C0-00-01");
        QCOMPARE(Availability(&form), QStringLiteral("1111/1111"));
        // Delete on "Default" does nothing, whichever way it is asked for.
        Select(&form, "Default");
        // Both the Delete key and the Delete button are tried on Default; an empty log shows that
        // no confirmation was even asked, and the key is still in the store.
        QTest::keyClick(List(&form), Qt::Key_Delete);
        Click(&form, "cmdDelete");
        QCOMPARE(log_->texts(), QStringList{});
        QVERIFY(formtest::KeyExists(Profile("Default")));
    }

    // The list opens on "Default", selected: Enter opens it without a click.
    void theListOpensWithDefaultSelectedForEnter() {
        QVERIFY(SeedGlobals());
        QVERIFY(formtest::SetStrings(Profile("02-5C-19-C0-00-01"), {{"ConnType", "0"}}));
        QVERIFY(formtest::SetStrings(Profile("Default"), {{"ConnType", "0"}}));
        TfrmDevList form(nullptr);
        // The window must be shown and active for the key click on the list to reach it.
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QVERIFY(List(&form)->currentItem() != nullptr);
        QCOMPARE(List(&form)->currentItem()->text(0), QStringLiteral("Default"));
        QCOMPARE(Selected(&form), QStringLiteral("Default"));
        QString opened;
        // OnModal arms a handler for the next modal dialog; it reads the properties dialog's
        // caption and cancels, which ends that dialog's exec so the key click returns.
        formtest::OnModal([&opened](QWidget* props) {
            opened = Find<QLabel>(props, "lblBlueCaption")->text();
            Click(props, "cmdCancel");
        });
        // Return on the list opens the current row's properties right away; the caption shows
        // which profile was opened.
        QTest::keyClick(List(&form), Qt::Key_Return);
        QCOMPARE(opened, QStringLiteral("Default"));
    }

    // Enter on a focused button presses that button; the form has no
    // default button for it to fall through to.
    void enterOnAFocusedButtonPressesThatButton_data() {
        // Each row names the focused button, the key pressed and the result the form must end
        // with.
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("result");
        QTest::newRow("Return on Cancel") << "cmdCancel" << int(Qt::Key_Return) << int(QDialog::Rejected);
        QTest::newRow("keypad Enter on Ok") << "cmdOk" << int(Qt::Key_Enter) << int(QDialog::Accepted);
    }
    void enterOnAFocusedButtonPressesThatButton() {
        QFETCH(QString, button);
        QFETCH(int, key);
        QFETCH(int, result);
        QVERIFY(SeedGlobals());
        const QStringList before = Values(kParams);
        TfrmDevList form(nullptr);
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        // A changed keepalive value gives Ok something to save and lets Cancel be shown to save
        // nothing.
        Find<QLineEdit>(&form, "edKeepaliveTimeout")->setText(QStringLiteral("33"));
        // Find takes a char pointer, so the button name from the data column is converted to
        // Latin-1.
        auto* target = Find<QPushButton>(&form, button.toLatin1().constData());
        target->setFocus(Qt::TabFocusReason);
        QVERIFY(target->hasFocus());
        // The key is kept as an int in the data table and turned back into Qt::Key here.
        QTest::keyClick(target, Qt::Key(key));
        QVERIFY(!form.isVisible());
        QCOMPARE(form.result(), result);
        // An accepted form has stored the typed value; a rejected one has left the parameters as
        // they were and shown no message.
        if (result == QDialog::Accepted) {
            QVERIFY(Values(kParams).contains(Sz("KeepaliveTimeoutSecUser", "33")));
        } else {
            QCOMPARE(Values(kParams), before);
            QCOMPARE(log_->texts(), QStringList{});
        }
    }

    // Enter in a field presses no button (there is no default one): the
    // keepalive field takes Enter without starting, saving or closing.
    void enterInAFieldPressesNoButton() {
        QVERIFY(SeedGlobals());
        QVERIFY(formtest::SetStrings(Profile("Default"), {{"ConnType", "0"}}));
        const QStringList before = Values(kParams);
        TfrmDevList form(nullptr);
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        // No push button of the form may be the default; a failure names the button that is.
        for (auto* b : form.findChildren<QPushButton*>()) QVERIFY2(!b->isDefault(), qPrintable(b->objectName()));
        auto* field = Find<QLineEdit>(&form, "edKeepaliveTimeout");
        field->setText(QStringLiteral("33"));
        field->setFocus(Qt::TabFocusReason);
        QVERIFY(field->hasFocus());
        // Return in the keepalive field must leave the form open, the store unchanged and no
        // message shown.
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(form.isVisible());
        QCOMPARE(Values(kParams), before);
        QCOMPARE(log_->texts(), QStringList{});
    }

    // Each command is tried in turn on the same open form, and after each one the list and the
    // store are checked to agree.
    void newDuplicatePropertiesAndDeleteKeepTheListAndStoreInStep() {
        QVERIFY(SeedGlobals());
        QVERIFY(formtest::SetStrings(Profile("Default"), {{"ConnType", "0"}, {"HostName", "h0"}, {"HostPort", "23"}}));
        QVERIFY(
            formtest::SetStrings(Profile("zeta"), {{"ConnType", "1"}, {"HostName", "raw.host"}, {"HostPort", "9"}}));
        TfrmDevList form(nullptr);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        // Properties with Enter.
        Select(&form, "zeta");
        formtest::OnModal([](QWidget* props) {
            Find<QLineEdit>(props, "edHostName")->setText(QStringLiteral("changed"));
            Click(props, "cmdOk");
        });
        // Return on the list opens the selected profile's properties; zeta sorts last, so its row
        // is the last one, now with the changed host.
        QTest::keyClick(List(&form), Qt::Key_Return);
        QCOMPARE(Rows(&form).last(), (QStringList{"zeta", "", "", "Raw TCP  changed:9"}));
        // Saving a profile marks the configuration as changed, the state Ok later uses to decide
        // whether to restart the service.
        QVERIFY(form.ConfigChanged());

        // New with Insert: the address is asked for, the profile is "Default".
        formtest::OnModal([](QWidget* dialog) {
            // Twelve hex digits are typed without separators and stored as "02-5C-19-F9-67-30".
            // The nested OnModal is armed before Ok is clicked, because Ok opens the properties
            // dialog straight away; the new profile copies Default, hence "TELNET  h0:23".
            QTest::keyClicks(Find<QLineEdit>(dialog, "edMac"), QStringLiteral("025c19f96730"));
            Click(dialog, "cmdOk");
            formtest::OnModal([](QWidget* props) { Click(props, "cmdOk"); });
        });
        QTest::keyClick(List(&form), Qt::Key_Insert);
        QCOMPARE(Selected(&form), QStringLiteral("02-5C-19-F9-67-30"));
        QVERIFY(Rows(&form).contains(QStringList{"02-5C-19-F9-67-30", "322", "616240", "TELNET  h0:23"}));

        // Duplicate: the selected profile is the template.
        Select(&form, "zeta");
        // Duplicate copies the selected zeta, including the host changed above, instead of copying
        // Default.
        formtest::OnModal([](QWidget* dialog) {
            QTest::keyClicks(Find<QLineEdit>(dialog, "edMac"), QStringLiteral("025c19c00002"));
            Click(dialog, "cmdOk");
            formtest::OnModal([](QWidget* props) { Click(props, "cmdOk"); });
        });
        Click(&form, "cmdDuplicate");
        // The new profile is selected after it is created, which is why the Delete key below
        // removes it.
        QCOMPARE(Selected(&form), QStringLiteral("02-5C-19-C0-00-02"));
        QVERIFY(Rows(&form).contains(QStringList{"02-5C-19-C0-00-02", "2921", "2", "Raw TCP  changed:9"}));

        // Delete with the Delete key, after the question.
        log_->answer = QMessageBox::Yes;
        QTest::keyClick(List(&form), Qt::Key_Delete);
        QCOMPARE(log_->texts(), QStringList{"Delete configuration for device 02-5C-19-C0-00-02?"});
        QVERIFY(!formtest::KeyExists(Profile("02-5C-19-C0-00-02")));
        QCOMPARE(Rows(&form).size(), 3);

        // A double-click opens the properties; Cancel changes nothing.
        const auto rowsBefore = Rows(&form);
        Select(&form, "Default");
        formtest::OnModal([](QWidget* props) {
            Find<QLineEdit>(props, "edHostName")->setText(QStringLiteral("not saved"));
            Click(props, "cmdCancel");
        });
        // The double-click signal is emitted directly with the current item, and it leads to the
        // same properties dialog as Enter.
        emit List(&form)->itemDoubleClicked(List(&form)->currentItem(), 0);
        QCOMPARE(Rows(&form), rowsBefore);
        // Cancel leaves both the list and the stored HostName as they were.
        QVERIFY(!Values(Profile("Default")).contains(Sz("HostName", "not saved")));
    }

    // The rows cover the keepalive rules: while checked, any value that is not above zero is
    // refused with one message and nothing is stored. While unchecked, the stored timeout becomes
    // "0", and the user value keeps the typed text only if it is a number, so "x1" is stored as
    // "".
    void keepaliveRulesAndTheirMessages_data() {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");  // the one message shown
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("user");     // KeepaliveTimeoutSecUser after Ok
        QTest::addColumn<QString>("seconds");  // KeepaliveTimeoutSec after Ok
        QTest::newRow("checked, 0") << true << "0" << kInvalidKeepalive << false << "20"
                                    << "20";
        QTest::newRow("checked, negative") << true << "-3" << kInvalidKeepalive << false << "20"
                                           << "20";
        QTest::newRow("checked, letters") << true << "abc" << kInvalidKeepalive << false << "20"
                                          << "20";
        QTest::newRow("checked, empty") << true << "" << kInvalidKeepalive << false << "20"
                                        << "20";
        QTest::newRow("unchecked, empty") << false << "" << kKeepaliveChanged << true << ""
                                          << "0";
        QTest::newRow("unchecked, letters") << false << "x1" << kKeepaliveChanged << true << ""
                                            << "0";
        QTest::newRow("unchecked, a number") << false << "33" << kKeepaliveChanged << true << "33"
                                             << "0";
        QTest::newRow("checked, changed") << true << "45" << kKeepaliveChanged << true << "45"
                                          << "45";
        // Keeping the stored 20 while checked saves without any message.
        QTest::newRow("checked, unchanged") << true << "20"
                                            << "" << true << "20"
                                            << "20";
    }
    // A refused keepalive leaves everything as stored, the adapter included.
    void keepaliveRulesAndTheirMessages() {
        QFETCH(bool, checked);
        QFETCH(QString, typed);
        QFETCH(QString, message);
        QFETCH(bool, saved);
        QFETCH(QString, user);
        QFETCH(QString, seconds);
        QVERIFY(SeedGlobals());
        const QStringList before = Values(kParams);
        TfrmDevList form(nullptr);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* check = Find<QCheckBox>(&form, "chkKeepaliveTimeout");
        // The box starts checked because the seeded KeepaliveTimeoutSec is 20.
        QVERIFY(check->isChecked());
        if (!checked) check->click();
        // The field and its label are enabled exactly when the box is checked.
        QCOMPARE(Find<QLineEdit>(&form, "edKeepaliveTimeout")->isEnabled(), checked);
        QCOMPARE(Find<QLabel>(&form, "lblKeepaliveTimeoutSeconds")->isEnabled(), checked);
        Find<QLineEdit>(&form, "edKeepaliveTimeout")->setText(typed);
        // The adapter is changed too, so that a refusal can be shown to keep even the adapter as
        // it was stored.
        Find<QComboBox>(&form, "cmbNetDevices")->setCurrentIndex(2);  // "$6"
        Click(&form, "cmdOk");
        QCOMPARE(log_->texts(), message.isEmpty() ? QStringList{} : QStringList{message});
        // The form closes only when the values were saved.
        QCOMPARE(form.isVisible(), !saved);
        const QStringList after = Values(kParams);
        // After a refusal the parameters match what was stored before, and no restart is asked
        // for.
        if (!saved) {
            QCOMPARE(after, before);
            QVERIFY(!form.ConfigChanged());
            return;
        }
        QVERIFY(after.contains(Sz("KeepaliveTimeoutSecUser", user)));
        QVERIFY(after.contains(Sz("KeepaliveTimeoutSec", seconds)));
        QVERIFY(after.contains(Sz("NetDevice", "$6")));
        QVERIFY(after.contains(Sz("NetDeviceDesc", "")));
        // After a save the field shows what was stored; for example "x1" typed while unchecked
        // turns into an empty field.
        QCOMPARE(Find<QLineEdit>(&form, "edKeepaliveTimeout")->text(), user);
        QVERIFY(form.ConfigChanged());
    }

    // The stored adapter "gone0" is not among the entries offered, so the form shows it as
    // detached, using its stored description.
    void adapterEntriesAndTheDetachedAdapter() {
        QVERIFY(SeedGlobals(QStringLiteral("gone0")));
        QVERIFY(formtest::SetStrings(kParams, {{"NetDeviceDesc", QStringLiteral("Old NIC ")}}));
        const QStringList before = Values(kParams);
        {
            TfrmDevList form(nullptr);
            auto* combo = Find<QComboBox>(&form, "cmbNetDevices");
            const QStringList fixed = {"(auto-selection)", "(auto-selection: TW 5310 USB device)",
                                       "(auto-selection: LAN)", "(auto-selection: Wireless LAN)"};
            const QStringList selectors = {"*", "*TW 5310", "$6", "$71"};
            for (int i = 0; i < 4; ++i) {
                QCOMPARE(combo->itemText(i), fixed[i]);
                QCOMPARE(combo->itemData(i).toString(), selectors[i]);
            }
            // The description "Old NIC " with its trailing space followed by "(detached)" gives
            // "Old NIC (detached)", shown as the last entry and as its tooltip.
            QCOMPARE(combo->currentText(), QStringLiteral("Old NIC (detached)"));
            QCOMPARE(combo->toolTip(), QStringLiteral("Old NIC (detached)"));
            QCOMPARE(combo->currentIndex(), combo->count() - 1);
            // Ok on an unchanged detached adapter writes nothing and does not ask for a restart.
            Click(&form, "cmdOk");
            QCOMPARE(Values(kParams), before);
            QVERIFY(!form.ConfigChanged());
        }
        TfrmDevList form(nullptr);
        auto* combo = Find<QComboBox>(&form, "cmbNetDevices");
        // The tooltip follows the current entry, so a long entry's text can be read in full.
        combo->setCurrentIndex(1);
        QCOMPARE(combo->toolTip(), QStringLiteral("(auto-selection: TW 5310 USB device)"));
        combo->setCurrentIndex(0);
        // Choosing auto-selection stores the "*" selector and clears the stored description.
        Click(&form, "cmdOk");
        const QStringList after = Values(kParams);
        QVERIFY(after.contains(Sz("NetDevice", "*")));
        QVERIFY(after.contains(Sz("NetDeviceDesc", "")));
        QVERIFY(form.ConfigChanged());
    }

    // From the rows, the combo lists Automatic, Manual and Deactivated, written as 2, 3 and 4; a
    // stored 0 is also shown as Automatic.
    void startupModeIsReadAndWritten_data() {
        QTest::addColumn<uint32_t>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("choose");
        QTest::addColumn<uint32_t>("written");
        QTest::newRow("automatic") << 2u << "Automatic" << 1 << 3u;
        QTest::newRow("manual") << 3u << "Manual" << 2 << 4u;
        QTest::newRow("deactivated") << 4u << "Deactivated" << 0 << 2u;
        QTest::newRow("boot start") << 0u << "Automatic" << 2 << 4u;
    }
    void startupModeIsReadAndWritten() {
        QFETCH(uint32_t, stored);
        QFETCH(QString, shown);
        QFETCH(int, choose);
        QFETCH(uint32_t, written);
        QVERIFY(SeedGlobals());
        QVERIFY(formtest::SetDword(kService, "Start", stored));
        TfrmDevList form(nullptr);
        auto* mode = Find<QComboBox>(&form, "cmbStartupMode");
        QCOMPARE(mode->currentText(), shown);
        mode->setCurrentIndex(choose);
        Click(&form, "cmdOk");
        // The stored value is looked for as eight zero-padded hex digits; for example 3 becomes
        // "dword:00000003".
        QVERIFY(Values(kService).contains(QStringLiteral("\"Start\"=dword:%1").arg(written, 8, 16, QLatin1Char('0'))));
        // A change of the startup mode alone does not mark the configuration as changed.
        QVERIFY(!form.ConfigChanged());
    }

    void aStoreThatCannotBeReadOrWrittenIsReported() {
        {
            // With nothing seeded, reading fails: one message, status "FAILED" in red, and no
            // start or stop button.
            TfrmDevList form(nullptr);  // nothing installed
            QCOMPARE(log_->texts(), QStringList{"Failed to read global settings! QUAY Service correctly "
                                                "installed?"});
            QCOMPARE(StatusText(&form), QStringLiteral("FAILED"));
            QCOMPARE(StatusColour(&form), QColor(Qt::red));
            QVERIFY(!Find<QPushButton>(&form, "cmdServiceStartStop")->isEnabled());
        }
        // The messages of the first phase are dropped so the second phase can be checked on its
        // own.
        log_->messages.clear();
        QVERIFY(SeedGlobals());
        // The store is made read-only; the test is skipped where this does not take effect for the
        // user running it.
        formtest::ReadOnlyStore readOnly(*reg_);
        if (!readOnly.active()) QSKIP("the store stays writable for this user");
        TfrmDevList form(nullptr);
        form.show();
        QCOMPARE(log_->texts(), QStringList{});
        // The adapter is changed so that Ok has something to write; the failed write is reported
        // and the form stays open.
        Find<QComboBox>(&form, "cmbNetDevices")->setCurrentIndex(2);
        Click(&form, "cmdOk");
        QCOMPARE(log_->texts(), QStringList{applet::ConfigWriteFailedText()});
        QVERIFY(form.isVisible());
    }

    void cancelSavesNothing() {
        QVERIFY(SeedGlobals());
        const QStringList before = Values(kParams);
        TfrmDevList form(nullptr);
        form.show();
        // The adapter and keepalive are both changed before Cancel, so an unchanged store shows
        // that neither was saved.
        Find<QComboBox>(&form, "cmbNetDevices")->setCurrentIndex(3);
        Find<QLineEdit>(&form, "edKeepaliveTimeout")->setText(QStringLiteral("99"));
        Click(&form, "cmdCancel");
        QVERIFY(!form.isVisible());
        QCOMPARE(Values(kParams), before);
        QCOMPARE(log_->texts(), QStringList{});
    }

    // From the rows: the first word is skipped; an address given with colons, dashes or a mix, in
    // any case, becomes the upper-case dashed name, and "default" in any case becomes "Default".
    // An extra word before the address is accepted, while any text after it, a short address or a
    // line with no blank gives an empty name.
    void theCommandLineNamesExactlyOneProfile_data() {
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<QString>("profile");
        QTest::newRow("address, colons") << "quaycpl 02:5c:19:c0:00:05"
                                         << "02-5C-19-C0-00-05";
        QTest::newRow("address, dashes") << "quaycpl x.cpl 02-5C-19-c0-00-05"
                                         << "02-5C-19-C0-00-05";
        QTest::newRow("mixed separators") << "quaycpl 02:5C-19:C0-00:05"
                                          << "02-5C-19-C0-00-05";
        QTest::newRow("default") << "quaycpl dEfAuLt"
                                 << "Default";
        QTest::newRow("a path after the address") << "quaycpl 02:5c:19:00:00:01\\X"
                                                  << "";
        QTest::newRow("text after the address") << "quaycpl 02-5C-19-00-00-01x"
                                                << "";
        QTest::newRow("short address") << "quaycpl 02-5C-19-00-00-1"
                                       << "";
        QTest::newRow("no blank") << "02-5C-19-C0-00-05"
                                  << "";
        QTest::newRow("other word") << "quaycpl Defaults"
                                    << "";
    }
    // The parser and the form's AutoStartDevice must agree on every row.
    void theCommandLineNamesExactlyOneProfile() {
        QFETCH(QString, commandLine);
        QFETCH(QString, profile);
        QCOMPARE(applet::ProfileFromCommandLine(commandLine), profile);
        QVERIFY(SeedGlobals());
        applet::SetAppletCommandLine(commandLine);
        TfrmDevList form(nullptr);
        QCOMPARE(form.AutoStartDevice(), profile);
    }

    // Both an existing profile and a new one open for the command-line address, and so does
    // Default.
    void theCommandLineProfileOpensOnceTheFormIsShown_data() {
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("opened");
        QTest::newRow("existing, lower case") << "quaycpl 02:5c:19:c0:00:05" << true << "02-5C-19-C0-00-05";
        QTest::newRow("new") << "quaycpl 02:5c:19:c0:00:05" << false << "02-5C-19-C0-00-05";
        QTest::newRow("default") << "quaycpl DEFAULT" << true << "Default";
    }
    void theCommandLineProfileOpensOnceTheFormIsShown() {
        QFETCH(QString, commandLine);
        QFETCH(bool, exists);
        QFETCH(QString, opened);
        QVERIFY(SeedGlobals());
        // Default has its own host, so a new profile's copied values can be told apart from an
        // existing profile's own ones.
        QVERIFY(formtest::SetStrings(Profile("Default"),
                                     {{"ConnType", "1"}, {"HostName", "from.default"}, {"HostPort", "7"}}));
        if (exists)
            QVERIFY(formtest::SetStrings(Profile("02-5C-19-C0-00-05"),
                                         {{"ConnType", "1"}, {"HostName", "own"}, {"HostPort", "8"}}));
        applet::SetAppletCommandLine(commandLine);
        TfrmDevList form(nullptr);
        QString caption, host;
        QString firstModal;
        // The handler must be armed before show, since the profile opens as soon as the form is
        // shown; QTRY_VERIFY keeps the event loop running until the caption has been read.
        formtest::OnModal([&](QWidget* props) {
            firstModal = props->objectName();
            caption = Find<QLabel>(props, "lblBlueCaption")->text();
            host = Find<QLineEdit>(props, "edHostName")->text();
            Click(props, "cmdOk");
        });
        form.show();
        QTRY_VERIFY(!caption.isEmpty());
        QCOMPARE(firstModal, QStringLiteral("frmDevProps"));
        QCOMPARE(caption, opened);
        // "own" is expected only for an existing non-Default profile; a new address is filled from
        // Default.
        QCOMPARE(host, QLatin1String(exists && opened != QLatin1String("Default") ? "own" : "from.default"));
        QCOMPARE(Selected(&form), opened);
        // Ok on the opened profile leaves its key in the store and exactly one row in the list, so
        // an existing one is not listed twice.
        QVERIFY(formtest::KeyExists(Profile(opened)));
        QCOMPARE(List(&form)->findItems(opened, Qt::MatchExactly).size(), 1);
    }

    // ---- The service, controlled from the form ----------------------------

    void theServiceIsStartedAndStoppedFromTheForm() {
        // From here on the tests install a real service on a veth pair, which needs root.
        REQUIRE_ROOT();
        ServiceRig rig;
        // TWQUAYSRVC_PATH is the image path of the service being installed.
        QVERIFY2(rig.Install(*this, QStringLiteral(TWQUAYSRVC_PATH)), qPrintable(rig.error));
        TfrmDevList form(nullptr);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* button = Find<QPushButton>(&form, "cmdServiceStartStop");
        // A service installed for demand start begins stopped, shown in red with a Start button.
        QCOMPARE(StatusText(&form), QStringLiteral("Stopped"));
        QCOMPARE(StatusColour(&form), QColor(Qt::red));
        QCOMPARE(button->text(), QStringLiteral("&Start"));
        QVERIFY(button->isEnabled());

        // A saved profile asks for a restart; a start from the form clears it.
        Select(&form, "Default");
        // Saving Default through the properties marks the configuration as changed; the later
        // start clears the mark again.
        formtest::OnModal([](QWidget* props) { Click(props, "cmdOk"); });
        Click(&form, "cmdProperties");
        QVERIFY(form.ConfigChanged());

        // While the form waits for the service it takes no input: an Ok
        // clicked meanwhile neither closes it nor saves.
        bool clicked = false;
        // The timer fires while the click below is still waiting for the service; the click it
        // makes on Ok must neither close nor accept the form.
        QTimer::singleShot(100, &form, [&form, &clicked] {
            QTest::mouseClick(Find<QPushButton>(&form, "cmdOk"), Qt::LeftButton);
            clicked = true;
        });
        QCOMPARE(TfrmDevList::QueryServiceState(), int(plat::SERVICE_STOPPED));
        QElapsedTimer clock;
        clock.start();
        // The click returns only after the service is running and the pause that follows a start
        // is over, hence at least 1950 ms.
        button->click();
        QCOMPARE(log_->texts(), QStringList{});
        QCOMPARE(TfrmDevList::QueryServiceState(), int(plat::SERVICE_RUNNING));
        QVERIFY(clock.elapsed() >= 1950);  // the pause after a start
        QVERIFY(clicked);
        QVERIFY(form.isVisible());
        // The form's result is still Rejected because the Ok clicked during the wait had no
        // effect.
        QCOMPARE(form.result(), int(QDialog::Rejected));
        QCOMPARE(StatusText(&form), QStringLiteral("Running"));
        QCOMPARE(StatusColour(&form), QColor(0, 0x80, 0));
        QCOMPARE(button->text(), QStringLiteral("&Stop"));
        QVERIFY(!form.ConfigChanged());

        // Stopping goes the same way back to "Stopped" with a Start button.
        button->click();
        QCOMPARE(log_->texts(), QStringList{});
        QCOMPARE(TfrmDevList::QueryServiceState(), int(plat::SERVICE_STOPPED));
        QCOMPARE(StatusText(&form), QStringLiteral("Stopped"));
        QCOMPARE(button->text(), QStringLiteral("&Start"));
        QVERIFY(button->isEnabled());
    }

    void aDeactivatedServiceIsNotStarted() {
        REQUIRE_ROOT();
        ServiceRig rig;
        QVERIFY2(rig.Install(*this, QStringLiteral(TWQUAYSRVC_PATH)), qPrintable(rig.error));
        TfrmDevList form(nullptr);
        // Index 2 of the startup combo is Deactivated; the start meets the mode chosen here
        // without Ok having been pressed.
        Find<QComboBox>(&form, "cmbStartupMode")->setCurrentIndex(2);
        Click(&form, "cmdServiceStartStop");
        std::string disabled;
        QVERIFY(plat::FormatSystemMessage(plat::ERROR_SERVICE_DISABLED, &disabled));
        // Two messages in order: the system text for a disabled service with its line end trimmed,
        // then the request to log in with administrative privileges.
        QCOMPARE(log_->texts(), (QStringList{QString::fromStdString(disabled).trimmed(), kSetStatusFailed}));
        QCOMPARE(StatusText(&form), QStringLiteral("Stopped"));
        QVERIFY(Find<QPushButton>(&form, "cmdServiceStartStop")->isEnabled());
    }

    // Ok restarts a running service only for a change it reads at start,
    // and shows "Please wait." meanwhile.
    void okRestartsTheServiceOnlyForAChange() {
        REQUIRE_ROOT();
        ServiceRig rig;
        QVERIFY2(rig.Install(*this, QStringLiteral(TWQUAYSRVC_PATH)), qPrintable(rig.error));
        QVERIFY2(rig.Start(), qPrintable(rig.error));
        // The service's process id before the form is opened; a different id later shows that the
        // service was restarted.
        const pid_t first = rig.Pid();
        QVERIFY(first > 0);
        {
            TfrmDevList form(nullptr);
            form.show();
            // Ok with nothing changed leaves the same process running.
            Click(&form, "cmdOk");
            QVERIFY(!form.isVisible());
            QCOMPARE(rig.Pid(), first);
        }
        TfrmDevList form(nullptr);
        form.show();
        Select(&form, "Default");
        formtest::OnModal([](QWidget* props) { Click(props, "cmdOk"); });
        // Saving a profile marks the configuration as changed, so the Ok that follows restarts the
        // service.
        Click(&form, "cmdProperties");
        QString pleaseWait;
        QTimer watch;
        // The click blocks during the restart while timers still fire, so this one polls the
        // top-level windows every 5 ms to catch the text of the visible message window.
        connect(&watch, &QTimer::timeout, &form, [&pleaseWait] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() == QLatin1String("frmMessage") && w->isVisible())
                    pleaseWait = w->findChild<QLabel*>(QStringLiteral("lblMessage"))->text();
            }
        });
        watch.start(5);
        Click(&form, "cmdOk");
        watch.stop();
        QVERIFY(!form.isVisible());
        QCOMPARE(log_->texts(), QStringList{});
        QCOMPARE(pleaseWait, QStringLiteral("Restarting service to apply configuration changes..."));
        QCOMPARE(TfrmDevList::QueryServiceState(), int(plat::SERVICE_RUNNING));
        QVERIFY(rig.Pid() > 0);
        // A running service with a new process id shows that a restart took place.
        QVERIFY(rig.Pid() != first);
    }

    // A refused keepalive writes nothing, and the running service is not
    // restarted for the profile saved before either: it would come back
    // with the old settings.
    void aRefusedKeepaliveNeitherSavesNorRestarts() {
        REQUIRE_ROOT();
        ServiceRig rig;
        QVERIFY2(rig.Install(*this, QStringLiteral(TWQUAYSRVC_PATH)), qPrintable(rig.error));
        QVERIFY2(rig.Start(), qPrintable(rig.error));
        const pid_t first = rig.Pid();
        TfrmDevList form(nullptr);
        form.show();
        Select(&form, "Default");
        formtest::OnModal([](QWidget* props) { Click(props, "cmdOk"); });
        Click(&form, "cmdProperties");
        // A profile change is pending before the refused keepalive is entered.
        QVERIFY(form.ConfigChanged());
        const QStringList before = Values(kParams);
        // Both the adapter and the keepalive are changed, so an unchanged store shows that neither
        // was written.
        Find<QComboBox>(&form, "cmbNetDevices")->setCurrentIndex(0);
        Find<QLineEdit>(&form, "edKeepaliveTimeout")->setText(QStringLiteral("0"));
        Click(&form, "cmdOk");
        QCOMPARE(log_->texts(), QStringList{kInvalidKeepalive});
        QVERIFY(form.isVisible());
        QCOMPARE(Values(kParams), before);
        // The same process id shows that no restart took place.
        QCOMPARE(rig.Pid(), first);
        QCOMPARE(TfrmDevList::QueryServiceState(), int(plat::SERVICE_RUNNING));
    }

    void theAdaptersOfThisMachineAreListedByName() {
        REQUIRE_ROOT();
        ServiceRig rig;
        QVERIFY2(rig.Install(*this, QStringLiteral(TWQUAYSRVC_PATH)), qPrintable(rig.error));
        TfrmDevList form(nullptr);
        auto* combo = Find<QComboBox>(&form, "cmbNetDevices");
        // In the test's own network: loopback (never offered) and the veth end.
        QCOMPARE(combo->count(), 5);
        const QString nic = QString::fromStdString(rig.veth.nearName());
        // Adapters of the machine are listed by their interface name, and the same name is stored
        // as the selector.
        QCOMPARE(combo->itemText(4), nic);
        QCOMPARE(combo->itemData(4).toString(), nic);
        // Install stored the veth end as NetDevice, so that entry is current.
        QCOMPARE(combo->currentIndex(), 4);
    }

    void theConnectedTerminalsAreCountedBesideTheStateWhileTheFormIsOpen() {
        QTemporaryDir run;
        // Status records are read from TWQUAY_RUNDIR, so it is pointed at a temporary directory
        // and restored afterwards.
        const QByteArray before = qgetenv("TWQUAY_RUNDIR");
        qputenv("TWQUAY_RUNDIR", run.path().toUtf8());
        // Writes a status record with the given number of connected and away sessions. The test's
        // own pid and its start ticks make the record look like it comes from a live publisher;
        // the first connected sessions are marked connected.
        auto publish = [&](int connected, int away) {
            twquay::StatusRecord r;
            r.state = "running";
            r.mode = "service";
            r.pid = static_cast<int32_t>(getpid());  // a live publisher
            r.pidStart = twquay::ProcessStartTicks(getpid());
            for (int i = 0; i < connected + away; ++i) {
                twquay::StatusSession s;
                s.mac = "02:5C:19:C0:00:0" + std::to_string(i);
                s.connected = i < connected;
                r.sessions.push_back(s);
            }
            return twquay::WriteStatusRecord(twquay::StatusRecordPath(), twquay::FormatStatusRecord(r)) == 0;
        };
        QVERIFY(SeedGlobals());
        // Two connected and one away give "(2 terminals connected)": only connected sessions are
        // counted.
        QVERIFY(publish(2, 1));
        {
            TfrmDevList form(nullptr);
            auto* label = Find<QLabel>(&form, "lblConnectedTerminals");
            QCOMPARE(label->text(), QStringLiteral("(2 terminals connected)"));
            // Read again while the form is open: a terminal leaves, then the
            // service stops publishing.
            QVERIFY(publish(1, 2));
            // QTRY_COMPARE keeps the event loop running until the open form has read the record
            // again; a single terminal is written without the plural s.
            QTRY_COMPARE(label->text(), QStringLiteral("(1 terminal connected)"));
            QVERIFY(publish(0, 3));
            QTRY_COMPARE(label->text(), QStringLiteral("(0 terminals connected)"));
            // Once the record file is gone the label is empty, not zero.
            QVERIFY(QFile::remove(QString::fromStdString(twquay::StatusRecordPath())));
            QTRY_COMPARE(label->text(), QString());
        }
        if (before.isNull())
            qunsetenv("TWQUAY_RUNDIR");
        else
            qputenv("TWQUAY_RUNDIR", before);
    }

    // The test service hangs for 60 seconds on a start or a stop; the form must give up after the
    // lowered limit and still report the pending state.
    void waitsForTheServiceEndAfterTheLimit_data() {
        QTest::addColumn<QString>("behaviour");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("shown");
        QTest::newRow("start hangs") << "slow-start=60000" << false << "Starting...";
        QTest::newRow("stop hangs") << "slow-stop=60000" << true << "Stopping...";
    }
    void waitsForTheServiceEndAfterTheLimit() {
        QFETCH(QString, behaviour);
        QFETCH(bool, running);
        QFETCH(QString, shown);
        REQUIRE_ROOT();
        ServiceRig rig;
        // The image path is the test service's path followed by a blank and the behaviour
        // argument, joined by string literal concatenation.
        QVERIFY2(rig.Install(*this, QStringLiteral(SCM_TEST_SERVICE_PATH " ") + behaviour), qPrintable(rig.error));
        // For the stop case the service has to be running first.
        if (running) QVERIFY2(rig.Start(), qPrintable(rig.error));
        // 1500 ms instead of the default, so the test ends well before the hang does.
        TfrmDevList::SetServiceWaitLimit(1500);
        TfrmDevList form(nullptr);
        form.show();
        QElapsedTimer clock;
        clock.start();
        Click(&form, "cmdServiceStartStop");
        const qint64 took = clock.elapsed();
        QCOMPARE(log_->texts(), QStringList{kSetStatusFailed});
        // The wait ends between 1500 and 15000 ms: after the limit, but without waiting out the
        // hang.
        QVERIFY2(took >= 1500 && took < 15000, qPrintable(QString::number(took)));
        QCOMPARE(StatusText(&form), shown);
        // The pending state stays blue with the button disabled, because the service has not
        // reached a final state.
        QCOMPARE(StatusColour(&form), QColor(Qt::blue));
        QVERIFY(!Find<QPushButton>(&form, "cmdServiceStartStop")->isEnabled());
    }

  public:
    // The service sandbox: a store, run directory and debug output of the
    // test's own, a veth pair for the gateway's adapter, and the service
    // installed under the name the applet controls.
    struct ServiceRig {
        // The sandbox provides the store, run directory and debug output the service uses; the
        // veth pair gives it an adapter.
        testsupport::ServiceSandbox sandbox;
        testsupport::VethPair veth;
        QString error;

        // Writes global settings that point the service at the sandbox directory and the near veth
        // end with debug logging on, and sets Default to run /bin/cat. It then registers the
        // service as "TwQuaySrvc" for demand start; any error is left in error and false is
        // returned.
        bool Install(DevListTest&, const QString& imagePath) {
            std::string why;
            // The network is isolated before the veth pair is created, which keeps the adapter
            // list predictable for the adapter test.
            if (!testsupport::IsolateNetwork(&why) || !veth.Create(&why)) {
                error = QString::fromStdString(why);
                return false;
            }
            if (!formtest::SetStrings(kParams, {{"AppDirectory", QString::fromStdString(sandbox.dir())},
                                                {"NetDevice", QString::fromStdString(veth.nearName())},
                                                {"NetDeviceDesc", QString()},
                                                {"KeepaliveTimeoutSec", QStringLiteral("20")},
                                                {"KeepaliveTimeoutSecUser", QStringLiteral("20")},
                                                {"LogDebug", QStringLiteral("1")}}) ||
                !formtest::SetStrings(Profile("Default"), {{"ConnType", "3"},
                                                           {"ApplicationUser", "/bin/cat"},
                                                           {"Application", "/bin/cat"},
                                                           {"AppParameters", ""}})) {
                error = QStringLiteral("cannot write the configuration");
                return false;
            }
            plat::SC_HANDLE scm = nullptr, svc = nullptr;
            uint32_t err = plat::OpenSCManager(plat::SC_MANAGER_ALL_ACCESS, &scm);
            if (err == 0)
                err = plat::CreateService(scm, "TwQuaySrvc", nullptr, plat::SERVICE_ALL_ACCESS,
                                          plat::SERVICE_WIN32_OWN_PROCESS, plat::SERVICE_DEMAND_START,
                                          plat::SERVICE_ERROR_NORMAL, imagePath.toLocal8Bit().constData(), &svc);
            // Both handles are closed whether or not creation succeeded; a handle never opened
            // stays null and is skipped.
            if (svc != nullptr) plat::CloseServiceHandle(svc);
            if (scm != nullptr) plat::CloseServiceHandle(scm);
            if (err != 0) error = QStringLiteral("cannot install the service: %1").arg(err);
            return err == 0;
        }
        // Starts the service past the form and waits until it runs.
        bool Start() {
            plat::SC_HANDLE scm = nullptr, svc = nullptr;
            uint32_t err = plat::OpenSCManager(plat::SC_MANAGER_ALL_ACCESS, &scm);
            if (err == 0) err = plat::OpenService(scm, "TwQuaySrvc", plat::SERVICE_ALL_ACCESS, &svc);
            if (err == 0) err = plat::StartService(svc, 0, nullptr);
            // Succeeds only if the start request was accepted and the service reached the running
            // state within 20 seconds.
            bool running = err == 0 && testsupport::ServiceSandbox::WaitState(svc, plat::SERVICE_RUNNING, 20000);
            if (svc != nullptr) plat::CloseServiceHandle(svc);
            if (scm != nullptr) plat::CloseServiceHandle(scm);
            // On failure the message carries the error code, which is 0 when only the wait timed
            // out, together with the sandbox log.
            if (!running)
                error = QStringLiteral("the service did not run (%1): %2")
                            .arg(err)
                            .arg(QString::fromStdString(sandbox.Log()));
            return running;
        }
        // The pid of the process running the service by name, used to tell whether a restart
        // happened.
        pid_t Pid() const { return sandbox.ServicePid("TwQuaySrvc"); }
    };
};

// QTEST_MAIN creates the application and runs every test slot; the moc include is needed because
// the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(DevListTest)
#include "devlist_test.moc"
