// The new-configuration dialog, driven with keys and clicks.
#include "newconfig.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest/QtTest>

#include "formtest.h"

using applet::MsgKind;
using applet::TfrmNewConfig;

namespace {

// Compared literally with the logged message text, which is of kind Plain when Ok is refused.
const QString kBadMac = QStringLiteral("Please enter a valid MAC address (e.g. 02-5C-19-00-00-01)");
const QString kBadDectNo = QStringLiteral("Please enter a valid DECT number (e.g. 616240)");
// kGrey is the Base colour of a field whose choice is not picked. Window() gives the application's
// default Base, the colour of the picked choice's fields.
const QColor kGrey(0x80, 0x80, 0x80);

}  // namespace

class NewConfigTest : public QObject {
    Q_OBJECT

    template <typename T>
    static T* Child(QWidget* form, const char* name) {
        return formtest::Child<T>(form, name);
    }

    // A shown, active dialog: keys go where the focus is.
    static void Show(TfrmNewConfig& form) {
        // show() alone does not make the dialog active, so the focus checks would fail. The wait
        // makes sure keys land where the dialog's focus is.
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
    }

    // Types `text`: ASCII as QTest types it, other characters as keys that
    // carry them (QTest::keyClicks takes ASCII only).
    static void Type(QWidget* w, const QString& text) {
        // Characters below 128 go through keyClick(char). Others are sent with the key code of
        // their upper-case form and their own text, so é goes as key É with text "é".
        for (QChar c : text) {
            if (c.unicode() < 128)
                QTest::keyClick(w, char(c.unicode()));
            else
                QTest::sendKeyEvent(QTest::Click, w, Qt::Key(c.toUpper().unicode()), QString(c), Qt::NoModifier);
        }
    }

    static QColor Base(QWidget* w) { return w->palette().color(QPalette::Base); }
    static QColor Window() { return QApplication::palette(static_cast<QWidget*>(nullptr)).color(QPalette::Base); }

  private slots:
    void opensWithMacChoiceAndEmc2921() {
        TfrmNewConfig form(nullptr);
        Show(form);
        QCOMPARE(form.windowTitle(), QStringLiteral("New configuration"));
        QVERIFY(Child<QRadioButton>(&form, "rdbMac")->isChecked());
        // Index 0 is 322, so kEmc2921 is index 1. The rows of dectNumberRange use the same
        // numbering.
        QCOMPARE(Child<QComboBox>(&form, "cmbEmc")->currentIndex(), TfrmNewConfig::kEmc2921);
        QCOMPARE(Child<QComboBox>(&form, "cmbEmc")->currentText(), QStringLiteral("2921  (TW 53012 Modules)"));
        QCOMPARE(Child<QComboBox>(&form, "cmbEmc")->itemText(0), QStringLiteral("322  (TW 53010 Modules)"));
        // The mask shows each unfilled position as '_' and keeps the dashes fixed.
        QCOMPARE(Child<QLineEdit>(&form, "edMac")->displayText(), QStringLiteral("__-__-__-__-__-__"));
        QCOMPARE(QApplication::focusWidget(), Child<QLineEdit>(&form, "edMac"));
        // When the form opens, only the MAC field has the active colour. The DECT field and the
        // EMC list are grey, and the list's Button role is grey too.
        QCOMPARE(Base(Child<QLineEdit>(&form, "edMac")), Window());
        QCOMPARE(Base(Child<QLineEdit>(&form, "edDectNo")), kGrey);
        QCOMPARE(Base(Child<QComboBox>(&form, "cmbEmc")), kGrey);
        QCOMPARE(Child<QComboBox>(&form, "cmbEmc")->palette().color(QPalette::Button), kGrey);
        QVERIFY(Child<QPushButton>(&form, "cmdOk")->isDefault());
    }

    // `beeps` counts the refused keys. "0g2-5 z" keeps 0, 2 and 5 and refuses g, '-', blank and z:
    // four beeps. The mask supplies the dashes, so a typed '-' is refused.
    void typedKeysAreFiltered_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("beeps");
        QTest::newRow("mac lower case") << "edMac"
                                        << "025c19f96730"
                                        << "02-5C-19-F9-67-30" << 0;
        QTest::newRow("mac refuses non-hex") << "edMac"
                                             << "0g2-5 z"
                                             << "02-5_-__-__-__-__" << 4;
        QTest::newRow("dect refuses letters") << "edDectNo"
                                              << "61a6b240"
                                              << "616240" << 2;
        QTest::newRow("dect refuses sign and blank") << "edDectNo"
                                                     << "-1 2+"
                                                     << "12" << 3;
        // Characters from code 128 up pass the DECT key filter and are shown upper-cased.
        // dectNumberRange shows that Ok then refuses them.
        QTest::newRow("dect passes code 128 up, upper-cased")
            << "edDectNo" << QStringLiteral("1\u00e92") << QStringLiteral("1\u00c92") << 0;
    }
    void typedKeysAreFiltered() {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(int, beeps);
        formtest::MessageLog log;
        TfrmNewConfig form(nullptr);
        Show(form);
        auto* edit = Child<QLineEdit>(&form, field.toLatin1().constData());
        // A click near the left edge puts the cursor at the first mask position before typing.
        QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(4, edit->height() / 2));
        Type(edit, typed);
        QCOMPARE(edit->displayText(), shown);
        // The filter only beeps; it never logs a message.
        QCOMPARE(log.beeps, beeps);
        QVERIFY(log.messages.isEmpty());
    }

    void controlKeysPass() {
        formtest::MessageLog log;
        TfrmNewConfig form(nullptr);
        Show(form);
        auto* edMac = Child<QLineEdit>(&form, "edMac");
        // The focus is already on edMac when the form opens. Lower-case letters show upper-cased:
        // Backspace removes D, and Home then Delete blanks the first position instead of shifting
        // the rest left.
        QTest::keyClicks(edMac, "abcd");
        QTest::keyClick(edMac, Qt::Key_Backspace);
        QCOMPARE(edMac->displayText(), QStringLiteral("AB-C_-__-__-__-__"));
        QTest::keyClick(edMac, Qt::Key_Home);
        QTest::keyClick(edMac, Qt::Key_Delete);
        QCOMPARE(edMac->displayText(), QStringLiteral("_B-C_-__-__-__-__"));
        QCOMPARE(log.beeps, 0);
    }

    void okAcceptsACompleteMac() {
        formtest::MessageLog log;
        TfrmNewConfig form(nullptr);
        Show(form);
        // Twelve hex digits fill the mask; the dashes are not typed.
        QTest::keyClicks(Child<QLineEdit>(&form, "edMac"), "025c19c00001");
        QTest::keyClick(Child<QLineEdit>(&form, "edMac"), Qt::Key_Return);  // the default button
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QVERIFY(!form.isVisible());
        // The address is returned as shown, upper-case with dashes.
        QCOMPARE(form.DeviceAddress(), QStringLiteral("02-5C-19-C0-00-01"));
        QVERIFY(log.messages.isEmpty());
    }

    // A masked edit's text() leaves unfilled positions out, so a check on it
    // would take "02-5C-19-C0-00-0" for complete. Every one of these must be
    // refused.
    void okRefusesAnIncompleteMac_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("deleteAt");  // -1: none; else Home, Right n times, Delete
        QTest::newRow("nothing typed") << "" << -1;
        QTest::newRow("last position empty") << "025c19c0000" << -1;
        // Home, then Right deleteAt times, then Delete blanks one filled position.
        QTest::newRow("first position emptied") << "025c19c00001" << 0;
        QTest::newRow("middle position emptied") << "025c19c00001" << 7;
    }
    void okRefusesAnIncompleteMac() {
        QFETCH(QString, typed);
        QFETCH(int, deleteAt);
        formtest::MessageLog log;
        TfrmNewConfig form(nullptr);
        Show(form);
        auto* edMac = Child<QLineEdit>(&form, "edMac");
        QTest::keyClicks(edMac, typed);
        if (deleteAt >= 0) {
            QTest::keyClick(edMac, Qt::Key_Home);
            for (int i = 0; i < deleteAt; ++i) QTest::keyClick(edMac, Qt::Key_Right);
            QTest::keyClick(edMac, Qt::Key_Delete);
        }
        // A precondition of each row: at least one position is still unfilled before Ok.
        QVERIFY(edMac->displayText().contains(QLatin1Char('_')));
        // A refused Ok logs one Plain message, keeps the dialog open with result Rejected, and
        // puts the focus back in edMac.
        QTest::mouseClick(Child<QPushButton>(&form, "cmdOk"), Qt::LeftButton);
        QCOMPARE(log.texts(), QStringList{kBadMac});
        QCOMPARE(log.messages.first().kind, MsgKind::Plain);
        QVERIFY(form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Rejected));
        QCOMPARE(QApplication::focusWidget(), edMac);
    }

    // emcIndex 0 is 322 and 1 is 2921. 616240 is 0x96730, so with 322 it gives F9-67-30 and with
    // 2921 it gives C9-67-30. 1048575 (0xFFFFF) is the highest number the range check accepts;
    // 1048576 is refused.
    void dectNumberRange_data() {
        QTest::addColumn<int>("emcIndex");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("address");  // "" = refused
        QTest::newRow("2921, 0") << 1 << "0"
                                 << ""
                                 << "02-5C-19-C0-00-00";
        QTest::newRow("322, highest") << 0 << "1048575"
                                      << ""
                                      << "02-5C-19-FF-FF-FF";
        QTest::newRow("322, 616240") << 0 << "616240"
                                     << ""
                                     << "02-5C-19-F9-67-30";
        QTest::newRow("one above the highest") << 1 << "1048576"
                                               << ""
                                               << "";
        QTest::newRow("empty") << 1 << ""
                               << ""
                               << "";
        // A paste skips the key filter, so only the check at Ok refuses these.
        QTest::newRow("negative, pasted") << 1 << ""
                                          << "-5"
                                          << "";
        QTest::newRow("letters, pasted") << 1 << ""
                                         << "12ab"
                                         << "";
        QTest::newRow("code 128 up, typed") << 1 << QStringLiteral("1\u00e9") << ""
                                            << "";
    }
    void dectNumberRange() {
        QFETCH(int, emcIndex);
        QFETCH(QString, typed);
        QFETCH(QString, pasted);
        QFETCH(QString, address);
        formtest::MessageLog log;
        TfrmNewConfig form(nullptr);
        Show(form);
        auto* edDectNo = Child<QLineEdit>(&form, "edDectNo");
        // Clicking the DECT choice moves the focus to its field.
        QTest::mouseClick(Child<QRadioButton>(&form, "rdbDectNo"), Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), edDectNo);
        Type(edDectNo, typed);
        if (!pasted.isEmpty()) {
            QGuiApplication::clipboard()->setText(pasted);
            QTest::keyClick(edDectNo, Qt::Key_V, Qt::ControlModifier);
            // The field holds the pasted text unchanged, showing that a paste is not filtered.
            QCOMPARE(edDectNo->text(), pasted);
        }
        auto* cmbEmc = Child<QComboBox>(&form, "cmbEmc");
        cmbEmc->setFocus();
        // 2921 is preselected. Up moves to 322; Down stays at index 1, as the next comparison
        // checks.
        QTest::keyClick(cmbEmc, emcIndex == 0 ? Qt::Key_Up : Qt::Key_Down);
        QCOMPARE(cmbEmc->currentIndex(), emcIndex);
        // Return in the list triggers the default Ok button.
        QTest::keyClick(cmbEmc, Qt::Key_Return);
        if (address.isEmpty()) {
            QCOMPARE(log.texts(), QStringList{kBadDectNo});
            QCOMPARE(log.messages.first().kind, MsgKind::Plain);
            QVERIFY(form.isVisible());
            // After a refusal the focus returns to the DECT field, not the list.
            QCOMPARE(QApplication::focusWidget(), edDectNo);
        } else {
            QVERIFY(log.messages.isEmpty());
            QCOMPARE(form.result(), int(QDialog::Accepted));
            QCOMPARE(form.DeviceAddress(), address);
        }
    }

    void touchingAFieldPicksItsChoice() {
        TfrmNewConfig form(nullptr);
        Show(form);
        auto* rdbMac = Child<QRadioButton>(&form, "rdbMac");
        auto* rdbDectNo = Child<QRadioButton>(&form, "rdbDectNo");
        auto* edMac = Child<QLineEdit>(&form, "edMac");
        auto* edDectNo = Child<QLineEdit>(&form, "edDectNo");
        auto* cmbEmc = Child<QComboBox>(&form, "cmbEmc");

        // A click in the DECT field picks its choice: the MAC field turns grey, and the DECT field
        // and the EMC list take the active colour.
        QTest::mouseClick(edDectNo, Qt::LeftButton);
        QVERIFY(rdbDectNo->isChecked());
        QCOMPARE(Base(edMac), kGrey);
        QCOMPARE(Base(edDectNo), Window());
        QCOMPARE(Base(cmbEmc), Window());
        QCOMPARE(QApplication::focusWidget(), edDectNo);

        QTest::mouseClick(edMac, Qt::LeftButton);
        QVERIFY(rdbMac->isChecked());
        QCOMPARE(Base(edMac), Window());
        QCOMPARE(Base(edDectNo), kGrey);
        QCOMPARE(QApplication::focusWidget(), edMac);

        // Tab from the MAC field reaches the DECT number (the radio buttons
        // come first in the chain only for the first control).
        QTest::keyClick(edMac, Qt::Key_Tab);
        // Tab at most eight more times until the DECT field or the EMC list has the focus.
        // Reaching either one picks the DECT choice.
        QWidget* next = QApplication::focusWidget();
        for (int i = 0; i < 8 && next != edDectNo && next != cmbEmc; ++i) {
            QTest::keyClick(next, Qt::Key_Tab);
            next = QApplication::focusWidget();
        }
        QVERIFY(next == edDectNo || next == cmbEmc);
        QVERIFY(rdbDectNo->isChecked());
        QCOMPARE(Base(edMac), kGrey);

        // Entering the EMC list picks the DECT choice and leaves the focus there.
        QTest::mouseClick(edMac, Qt::LeftButton);
        QVERIFY(rdbMac->isChecked());
        // The Alt+E mnemonic focuses the EMC list and picks the DECT choice. The list's Base and
        // Button colours both become the active colour.
        QTest::keyClick(&form, Qt::Key_E, Qt::AltModifier);  // "&EMC:"
        QCOMPARE(QApplication::focusWidget(), cmbEmc);
        QVERIFY(rdbDectNo->isChecked());
        QCOMPARE(Base(cmbEmc), Window());
        QCOMPARE(cmbEmc->palette().color(QPalette::Button), Window());

        // A click on a choice moves the focus to its field (a mnemonic
        // clicks after the button has shown itself pressed).
        QTest::keyClick(&form, Qt::Key_A, Qt::AltModifier);  // "M&AC address:"
        // QTRY_ polls until the condition holds or its timeout passes, since the mnemonic's click
        // comes after the pressed look.
        QTRY_VERIFY(rdbMac->isChecked());
        QTRY_COMPARE(QApplication::focusWidget(), edMac);
        QTest::keyClick(&form, Qt::Key_D, Qt::AltModifier);  // "&DECT number:"
        QTRY_VERIFY(rdbDectNo->isChecked());
        QTRY_COMPARE(QApplication::focusWidget(), edDectNo);
    }

    // Execute runs the dialog modally. It writes the address into *name only when the result is
    // Accepted.
    void executeReturnsTheAddressOnOkOnly() {
        formtest::MessageLog log;
        // Ok with an EMC/DECT entry.
        QString name = QStringLiteral("unchanged");
        // Runs inside Execute's modal loop. It waits for the dialog to be active before sending
        // keys.
        QTimer::singleShot(0, this, [] {
            QWidget* dialog = QApplication::activeModalWidget();
            QVERIFY(dialog != nullptr);
            QVERIFY(QTest::qWaitForWindowActive(dialog));
            QTest::mouseClick(dialog->findChild<QRadioButton*>("rdbDectNo"), Qt::LeftButton);
            // Clicking the DECT choice moved the focus to edDectNo, so the digits go there, and
            // Return triggers Ok.
            QTest::keyClicks(QApplication::focusWidget(), "616240");
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        });
        QCOMPARE(TfrmNewConfig::Execute(nullptr, &name), int(QDialog::Accepted));
        QCOMPARE(name, QStringLiteral("02-5C-19-C9-67-30"));  // EMC 2921 preselected

        // Cancel (Escape) after typing leaves the name alone.
        QTimer::singleShot(0, this, [] {
            QWidget* dialog = QApplication::activeModalWidget();
            QVERIFY(dialog != nullptr);
            QVERIFY(QTest::qWaitForWindowActive(dialog));
            // The focus starts in edMac. A complete MAC followed by Escape rejects the dialog
            // without touching the name.
            QTest::keyClicks(QApplication::focusWidget(), "025c19c00001");
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        });
        QCOMPARE(TfrmNewConfig::Execute(nullptr, &name), int(QDialog::Rejected));
        QCOMPARE(name, QStringLiteral("02-5C-19-C9-67-30"));
        // Neither run logs a message.
        QVERIFY(log.messages.isEmpty());
    }
};

// QTEST_MAIN creates the QApplication and runs each private slot in declaration order.
QTEST_MAIN(NewConfigTest)
#include "newconfig_test.moc"
