// The access list form, driven with keys and clicks, checked against the
// store with quayreg export.
#include "accesslist.h"

#include <sqlite3.h>
#include <unistd.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest/QtTest>

#include "formtest.h"
#include "misc.h"
#include "platform/registry.h"

using applet::TfrmAccessList;

namespace {

const QString kKey = QStringLiteral("HKLM\\") + QString::fromLatin1(applet::kAccessListKey);

// One value to seed, written to the store with its bytes as they are, so a test can give a value a
// type and size that do not match each other.
struct Value {
    QByteArray name;
    uint32_t type;
    QByteArray data;
};

// The four bytes of v in host byte order, so on a little-endian host Dword("A", 1) stores 01 00 00
// 00 as a 4-byte DWORD.
Value Dword(const char* name, uint32_t v) {
    return {name, plat::REG_DWORD, QByteArray(reinterpret_cast<const char*>(&v), sizeof v)};
}

// The size includes the terminating NUL, so Text("IsWhiteList", "1") stores two bytes of type
// REG_SZ.
Value Text(const char* name, const char* text) {
    return {name, plat::REG_SZ, QByteArray(text, static_cast<int>(strlen(text)) + 1)};
}

// Replaces the access list key with `values`.
void Seed(const QList<Value>& values) {
    (void)plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, applet::kAccessListKey);
    // The old tree is deleted first, and a failure is ignored because the key may not exist, so
    // nothing from an earlier seed survives; a failed QCOMPARE here returns from Seed only, but it
    // still marks the test failed.
    applet::RegKey key;
    QCOMPARE(key.Create(applet::kAccessListKey, plat::KEY_ALL_ACCESS), 0u);
    for (const auto& v : values) {
        QCOMPARE(plat::RegSetValueEx(key.get(), v.name.constData(), v.type, v.data.constData(),
                                     static_cast<uint32_t>(v.data.size())),
                 0u);
    }
}

// Builds one line in the export format, with the value as eight lowercase hex digits:
// DwordLine("ActiveEntries", 2) gives "ActiveEntries"=dword:00000002 with the name in quotes.
QString DwordLine(const char* name, uint32_t v) {
    return QStringLiteral("\"%1\"=dword:%2").arg(QLatin1String(name)).arg(v, 8, 16, QLatin1Char('0'));
}

// Item texts in display order, so a comparison also checks how the form sorted the entries.
QStringList Texts(QListWidget* list) {
    QStringList t;
    for (int i = 0; i < list->count(); ++i) t << list->item(i)->text();
    return t;
}

// Text of the first selected item, or an empty string; the data tables use that empty string to
// mean no selection.
QString Selected(QListWidget* list) {
    const auto items = list->selectedItems();
    return items.isEmpty() ? QString() : items.first()->text();
}

// Holds the store's write lock from a second connection, as another
// program writing a long transaction would.
class WriteLock {
  public:
    // BEGIN IMMEDIATE takes the write lock at once and holds it until Release; locked() reports
    // whether it was granted, and the tests check it before they rely on it.
    explicit WriteLock(const QString& path) {
        sqlite3_open(path.toLocal8Bit().constData(), &db_);
        locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock() { Release(); }
    bool locked() const { return locked_; }
    // Release can be called early and again from the destructor: db_ is nulled, so the second call
    // does nothing. ROLLBACK ends the held transaction without writing anything.
    void Release() {
        if (db_ == nullptr) return;
        if (locked_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
        locked_ = false;
    }

  private:
    sqlite3* db_ = nullptr;
    bool locked_ = false;
};

}  // namespace

// Each slot runs against a fresh scoped store that init creates and cleanup drops; the helpers
// find the form's widgets by object name.
class AccessListTest : public QObject {
    Q_OBJECT

    template <typename T>
    static T* Child(QWidget* form, const char* name) {
        return formtest::Child<T>(form, name);
    }
    static QListWidget* Access(QWidget* f) { return Child<QListWidget>(f, "lisAccess"); }
    static QListWidget* Known(QWidget* f) { return Child<QListWidget>(f, "lisKnown"); }
    static QPushButton* Button(QWidget* f, const char* name) { return Child<QPushButton>(f, name); }

    // Waits until the form is the active window, so key clicks and focus changes reach it; a
    // failed QVERIFY returns from Show only.
    static void Show(TfrmAccessList& form) {
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
    }

    // Needs exactly one item with that exact text. It clicks the centre of the item's rectangle in
    // viewport coordinates, because list mouse events go to the viewport; with twice, the single
    // click is followed by a double-click, as a real double-click is.
    static void ClickEntry(QListWidget* list, const QString& text, bool twice = false) {
        const auto found = list->findItems(text, Qt::MatchExactly);
        QVERIFY2(found.size() == 1, qPrintable(text));
        const QPoint at = list->visualItemRect(found.first()).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        if (twice) QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    }

    // Enabled state of Remove, Remove All, Add, Add All and Clear.
    static QString ButtonStates(QWidget* f) {
        // One character per button, in the order listed above: "01011" means only Remove All, Add
        // All and Clear are enabled.
        QString s;
        for (const char* name : {"cmdRemoveFromAccessList", "cmdRemoveAllFromAccessList", "cmdAddToAccessList",
                                 "cmdAddAllToAccessList", "cmdClearKnownList"})
            s += Button(f, name)->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
        return s;
    }

    // The key as exported lines from this test's store, compared with lists built by DwordLine.
    QStringList Stored() { return formtest::ExportValues(*reg_, kKey); }

    std::unique_ptr<formtest::ScopedRegistry> reg_;

  private slots:
    // Some tests shorten the write timeout to 200 or raise it to 60000; init and cleanup set it
    // back to 5000 so no test inherits another's value.
    void init() {
        reg_ = std::make_unique<formtest::ScopedRegistry>();
        plat::RegSetThreadWriteTimeout(5000);
    }
    void cleanup() {
        plat::RegSetThreadWriteTimeout(5000);
        reg_.reset();
    }

    // A nonzero value lists a device, as 7 does here, and 0 makes it known. Each list is sorted
    // whatever the store order, and IsWhiteList and ActiveEntries are never shown. With nothing
    // selected, the two move-one buttons start disabled, and the form has neither a close button
    // nor a system menu.
    void loadSplitsListedFromKnownDevices() {
        Seed({Dword("IsWhiteList", 1), Dword("ActiveEntries", 2), Dword("02-5C-19-C0-00-02", 1),
              Dword("02-5C-19-C0-00-03", 0), Dword("02-5C-19-C0-00-01", 7)});
        TfrmAccessList form(nullptr);
        Show(form);
        QCOMPARE(form.windowTitle(), QStringLiteral("Access List"));
        QVERIFY(Child<QRadioButton>(&form, "rdbWhiteList")->isChecked());
        QCOMPARE(Texts(Access(&form)), (QStringList{"02-5C-19-C0-00-01", "02-5C-19-C0-00-02"}));
        QCOMPARE(Texts(Known(&form)), QStringList{"02-5C-19-C0-00-03"});
        QCOMPARE(ButtonStates(&form), QStringLiteral("01011"));
        QVERIFY(!form.windowFlags().testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!form.windowFlags().testFlag(Qt::WindowSystemMenuHint));
    }

    // The name is matched without regard to case. As the only value, it leaves both lists empty,
    // so every button is disabled.
    void keyWithOnlyIsWhiteListOffersNothingToMove() {
        Seed({Dword("isWHITElist", 1)});
        TfrmAccessList form(nullptr);
        Show(form);
        QVERIFY(Child<QRadioButton>(&form, "rdbWhiteList")->isChecked());
        QCOMPARE(Access(&form)->count(), 0);
        QCOMPARE(Known(&form)->count(), 0);
        QCOMPARE(ButtonStates(&form), QStringLiteral("00000"));
    }

    // Only the parameters key exists. Constructing the form, even without showing it, creates the
    // access list key, as the Open below proves, and picks black list mode.
    void missingKeyIsCreatedAndOpensAsEmptyBlackList() {
        {
            applet::RegKey params;
            QCOMPARE(params.Create(plat::kParametersKey, plat::KEY_ALL_ACCESS), 0u);
        }
        TfrmAccessList form(nullptr);
        QVERIFY(form.Loaded());
        QVERIFY(Child<QRadioButton>(&form, "rdbBlackList")->isChecked());
        applet::RegKey key;
        QCOMPARE(key.Open(applet::kAccessListKey, plat::KEY_READ), 0u);
    }

    // A value that is not a 4-byte DWORD must not be read as whatever its
    // first bytes happen to be: it is a known device, and IsWhiteList of
    // another kind means a black list.
    void valuesOfOtherKindsReadAsKnownDevices() {
        // A text IsWhiteList means black list. The text "1", the binary value, the 8-byte DWORD
        // and the 2-byte DWORD all land in the known list; only the proper 4-byte DWORD 05 is
        // listed.
        Seed({Text("IsWhiteList", "1"),
              Dword("ActiveEntries", 3),
              Text("02-5C-19-C0-00-01", "1"),
              {"02-5C-19-C0-00-02", plat::REG_BINARY, QByteArray("\x01\x00\x00\x00", 4)},
              {"02-5C-19-C0-00-03", plat::REG_DWORD, QByteArray("\x01\x00\x00\x00\x00\x00\x00\x00", 8)},
              {"02-5C-19-C0-00-04", plat::REG_DWORD, QByteArray("\x01\x00", 2)},
              Dword("02-5C-19-C0-00-05", 1)});
        TfrmAccessList form(nullptr);
        Show(form);
        QVERIFY(Child<QRadioButton>(&form, "rdbBlackList")->isChecked());
        QCOMPARE(Texts(Access(&form)), QStringList{"02-5C-19-C0-00-05"});
        QCOMPARE(Texts(Known(&form)),
                 (QStringList{"02-5C-19-C0-00-01", "02-5C-19-C0-00-02", "02-5C-19-C0-00-03", "02-5C-19-C0-00-04"}));
        // Ok stores them as what they were read as: DWORD 0.
        QTest::mouseClick(Button(&form, "cmdOk"), Qt::LeftButton);
        // Ok recounts ActiveEntries from 3 to 1 and writes the listed entries first, then the
        // known ones, each group sorted.
        QCOMPARE(Stored(), (QStringList{DwordLine("IsWhiteList", 0), DwordLine("ActiveEntries", 1),
                                        DwordLine("02-5C-19-C0-00-05", 1), DwordLine("02-5C-19-C0-00-01", 0),
                                        DwordLine("02-5C-19-C0-00-02", 0), DwordLine("02-5C-19-C0-00-03", 0),
                                        DwordLine("02-5C-19-C0-00-04", 0)}));
    }

    // After a move, the entry that took the moved one's place is selected, or the new last entry
    // when the last one moved: moving B2 selects C3, C3 selects B2, A1 selects B2, and moving the
    // only entry leaves nothing selected. Each row runs once per direction.
    void moveEntrySelectsTheFollowingOrTheLastEntry_data() {
        QTest::addColumn<bool>("fromKnown");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("moved");
        QTest::addColumn<QString>("selectedAfter");  // "" = no selection
        const QStringList three{"A1", "B2", "C3"};
        for (bool fromKnown : {false, true}) {
            const char* dir = fromKnown ? "add" : "remove";
            QTest::addRow("%s middle of three", dir) << fromKnown << three << "B2"
                                                     << "C3";
            QTest::addRow("%s last of three", dir) << fromKnown << three << "C3"
                                                   << "B2";
            QTest::addRow("%s first of three", dir) << fromKnown << three << "A1"
                                                    << "B2";
            QTest::addRow("%s the only entry", dir) << fromKnown << QStringList{"A1"} << "A1"
                                                    << "";
        }
    }
    void moveEntrySelectsTheFollowingOrTheLastEntry() {
        QFETCH(bool, fromKnown);
        QFETCH(QStringList, entries);
        QFETCH(QString, moved);
        QFETCH(QString, selectedAfter);
        // Every entry is seeded 1 when removing and 0 when adding, so the source list holds all of
        // them at the start.
        QList<Value> values{Dword("IsWhiteList", 0), Dword("ActiveEntries", 0)};
        QList<QByteArray> names;
        for (const QString& e : entries) names << e.toLatin1();
        for (const QByteArray& n : names) values << Dword(n.constData(), fromKnown ? 0 : 1);
        Seed(values);
        TfrmAccessList form(nullptr);
        Show(form);
        QListWidget* source = fromKnown ? Known(&form) : Access(&form);
        QListWidget* target = fromKnown ? Access(&form) : Known(&form);
        QPushButton* move = Button(&form, fromKnown ? "cmdAddToAccessList" : "cmdRemoveFromAccessList");
        QPushButton* moveAll = Button(&form, fromKnown ? "cmdAddAllToAccessList" : "cmdRemoveAllFromAccessList");
        // Nothing is selected when the form opens, so the move-one button starts disabled.
        QVERIFY(!move->isEnabled());
        ClickEntry(source, moved);
        QVERIFY(move->isEnabled());
        QTest::mouseClick(move, Qt::LeftButton);

        QStringList left = entries;
        left.removeOne(moved);
        QCOMPARE(Texts(source), left);
        QCOMPARE(Texts(target), QStringList{moved});
        QCOMPARE(Selected(source), selectedAfter);
        // Move-one follows whether the source still has a selection, and move-all follows whether
        // the source still has entries.
        QCOMPARE(move->isEnabled(), !selectedAfter.isEmpty());
        QCOMPARE(moveAll->isEnabled(), !left.isEmpty());
        // The moved entry arrives in the target list unselected.
        QVERIFY(Selected(target).isEmpty());
        // The other side's move-one button follows its own list's selection.
        QVERIFY(!Button(&form, fromKnown ? "cmdRemoveFromAccessList" : "cmdAddToAccessList")->isEnabled());
    }

    // Double-clicking C moves it into the access list between B and D. Known keeps A selected,
    // because C was the last of A and C; moving D out of B, C and D then selects C. With entries
    // and a selection on both sides, every button is enabled.
    void doubleClickMovesAndSortsIn() {
        Seed({Dword("IsWhiteList", 0), Dword("ActiveEntries", 2), Dword("B", 1), Dword("D", 1), Dword("C", 0),
              Dword("A", 0)});
        TfrmAccessList form(nullptr);
        Show(form);
        ClickEntry(Known(&form), QStringLiteral("C"), true);
        QCOMPARE(Texts(Access(&form)), (QStringList{"B", "C", "D"}));
        QCOMPARE(Texts(Known(&form)), QStringList{"A"});
        QCOMPARE(Selected(Known(&form)), QStringLiteral("A"));
        ClickEntry(Access(&form), QStringLiteral("D"), true);
        QCOMPARE(Texts(Access(&form)), (QStringList{"B", "C"}));
        QCOMPARE(Texts(Known(&form)), (QStringList{"A", "D"}));
        QCOMPARE(Selected(Access(&form)), QStringLiteral("C"));
        QCOMPARE(ButtonStates(&form), QStringLiteral("11111"));
    }

    // Remove All gives "00011". Add All then gives "01000", because Clear is disabled once the
    // known list is empty.
    void removeAllAndAddAllMoveEverything() {
        Seed({Dword("IsWhiteList", 1), Dword("ActiveEntries", 2), Dword("B", 1), Dword("A", 1), Dword("C", 0)});
        TfrmAccessList form(nullptr);
        Show(form);
        QTest::mouseClick(Button(&form, "cmdRemoveAllFromAccessList"), Qt::LeftButton);
        QCOMPARE(Texts(Access(&form)), QStringList{});
        QCOMPARE(Texts(Known(&form)), (QStringList{"A", "B", "C"}));
        QCOMPARE(ButtonStates(&form), QStringLiteral("00011"));
        QTest::mouseClick(Button(&form, "cmdAddAllToAccessList"), Qt::LeftButton);
        QCOMPARE(Texts(Access(&form)), (QStringList{"A", "B", "C"}));
        QCOMPARE(Texts(Known(&form)), QStringList{});
        QCOMPARE(ButtonStates(&form), QStringLiteral("01000"));
    }

    // End selects the last known entry in sort order. After Alt+D moves it, the selection falls
    // back to the new last entry, 02. QTRY is needed because the mnemonic click arrives later, and
    // Return in the list triggers the default Ok button.
    void keysDriveTheForm() {
        Seed({Dword("IsWhiteList", 0), Dword("ActiveEntries", 1), Dword("02-5C-19-C0-00-01", 1),
              Dword("02-5C-19-C0-00-03", 0), Dword("02-5C-19-C0-00-02", 0)});
        TfrmAccessList form(nullptr);
        Show(form);
        Known(&form)->setFocus();
        QTest::keyClick(Known(&form), Qt::Key_End);
        QCOMPARE(Selected(Known(&form)), QStringLiteral("02-5C-19-C0-00-03"));
        // A mnemonic clicks its button after the button has shown itself pressed.
        QTest::keyClick(&form, Qt::Key_D, Qt::AltModifier);  // "A&dd to List"
        QTRY_COMPARE(Texts(Access(&form)), (QStringList{"02-5C-19-C0-00-01", "02-5C-19-C0-00-03"}));
        QCOMPARE(Selected(Known(&form)), QStringLiteral("02-5C-19-C0-00-02"));
        QTest::keyClick(&form, Qt::Key_W, Qt::AltModifier);  // "(&White list)"
        QTRY_VERIFY(Child<QRadioButton>(&form, "rdbWhiteList")->isChecked());
        Access(&form)->setFocus();
        QTest::keyClick(Access(&form), Qt::Key_Return);  // Ok is the default button
        QVERIFY(!form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QCOMPARE(Stored(), (QStringList{DwordLine("IsWhiteList", 1), DwordLine("ActiveEntries", 2),
                                        DwordLine("02-5C-19-C0-00-01", 1), DwordLine("02-5C-19-C0-00-03", 1),
                                        DwordLine("02-5C-19-C0-00-02", 0)}));
    }

    // Enter on a focused button presses that button and nothing else: the
    // list buttons move entries and leave the form open with the store as it
    // was; Cancel closes it without writing.
    void enterOnAFocusedButtonPressesThatButton_data() {
        // Before each press, A is made current in the access list and C in the known list, so
        // every button under test is enabled.
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        QTest::addColumn<QStringList>("access");
        QTest::addColumn<QStringList>("known");
        QTest::addColumn<int>("result");  // -1: the form stays open
        QTest::newRow("Add to List") << "cmdAddToAccessList" << int(Qt::Key_Return) << QStringList{"A", "B", "C"}
                                     << QStringList{"D"} << -1;
        QTest::newRow("Add All to List") << "cmdAddAllToAccessList" << int(Qt::Key_Enter)
                                         << QStringList{"A", "B", "C", "D"} << QStringList{} << -1;
        QTest::newRow("Remove") << "cmdRemoveFromAccessList" << int(Qt::Key_Return) << QStringList{"B"}
                                << QStringList{"A", "C", "D"} << -1;
        QTest::newRow("Remove All") << "cmdRemoveAllFromAccessList" << int(Qt::Key_Return) << QStringList{}
                                    << QStringList{"A", "B", "C", "D"} << -1;
        QTest::newRow("Clear List") << "cmdClearKnownList" << int(Qt::Key_Return) << QStringList{"A", "B"}
                                    << QStringList{} << -1;
        QTest::newRow("Cancel") << "cmdCancel" << int(Qt::Key_Return) << QStringList{"A", "B"} << QStringList{"C", "D"}
                                << int(QDialog::Rejected);
        QTest::newRow("Ok") << "cmdOk" << int(Qt::Key_Return) << QStringList{"A", "B"} << QStringList{"C", "D"}
                            << int(QDialog::Accepted);
    }
    void enterOnAFocusedButtonPressesThatButton() {
        QFETCH(QString, button);
        QFETCH(int, key);
        QFETCH(QStringList, access);
        QFETCH(QStringList, known);
        QFETCH(int, result);
        // A count that Ok rewrites: a save shows in the store.
        Seed({Dword("IsWhiteList", 1), Dword("ActiveEntries", 9), Dword("A", 1), Dword("B", 1), Dword("C", 0),
              Dword("D", 0)});
        const QStringList before = Stored();
        TfrmAccessList form(nullptr);
        Show(form);
        // setCurrentItem selects without a mouse click; value(0) yields a null item if the text is
        // missing, and the isEnabled check below would then catch it.
        Access(&form)->setCurrentItem(Access(&form)->findItems(QStringLiteral("A"), Qt::MatchExactly).value(0));
        Known(&form)->setCurrentItem(Known(&form)->findItems(QStringLiteral("C"), Qt::MatchExactly).value(0));
        QPushButton* target = Button(&form, button.toLatin1().constData());
        QVERIFY(target->isEnabled());
        target->setFocus(Qt::TabFocusReason);
        QVERIFY(target->hasFocus());
        // Key_Enter is the keypad key and Key_Return the main one; both must press the focused
        // button, not the default Ok.
        QTest::keyClick(target, Qt::Key(key));
        QCOMPARE(form.isVisible(), result < 0);
        QCOMPARE(Texts(Access(&form)), access);
        QCOMPARE(Texts(Known(&form)), known);
        // A button that leaves the form open must not write, so the export must equal the one
        // taken before the form opened.
        if (result < 0) {
            QCOMPARE(Stored(), before);
            return;
        }
        QCOMPARE(form.result(), result);
        if (result == QDialog::Rejected) {
            QCOMPARE(Stored(), before);
        } else {
            // Ok rewrites the seeded ActiveEntries of 9 as 2, the count of A and B.
            QCOMPARE(Stored(),
                     (QStringList{DwordLine("IsWhiteList", 1), DwordLine("ActiveEntries", 2), DwordLine("A", 1),
                                  DwordLine("B", 1), DwordLine("C", 0), DwordLine("D", 0)}));
        }
    }

    // The text value Note is read as a known device, so Clear removes it together with C and D,
    // and Ok writes only the mode, the count and the two listed entries.
    void okAfterClearInBlackListModeWritesNoKnownDevices() {
        Seed({Dword("IsWhiteList", 1), Dword("ActiveEntries", 2), Dword("A", 1), Dword("B", 1), Dword("C", 0),
              Dword("D", 0), Text("Note", "kept nowhere")});
        TfrmAccessList form(nullptr);
        Show(form);
        QTest::mouseClick(Child<QRadioButton>(&form, "rdbBlackList"), Qt::LeftButton);
        QTest::mouseClick(Button(&form, "cmdClearKnownList"), Qt::LeftButton);
        QCOMPARE(Known(&form)->count(), 0);
        // Nothing is left to add or clear.
        QCOMPARE(ButtonStates(&form), QStringLiteral("01000"));
        QTest::mouseClick(Button(&form, "cmdOk"), Qt::LeftButton);
        QCOMPARE(Stored(), (QStringList{DwordLine("IsWhiteList", 0), DwordLine("ActiveEntries", 2), DwordLine("A", 1),
                                        DwordLine("B", 1)}));
    }

    // Trace: listed 01 and 05 load against known 07 (text), 09 and F9-67-30. F9-67-30 moves in and
    // 01 moves out, so the listed group is 05 and F9-67-30 with ActiveEntries 2, followed by the
    // known group 01, 07, 09, the text value now a DWORD 0.
    void okWritesTheListsAsShown() {
        Seed({Dword("IsWhiteList", 0), Dword("ActiveEntries", 9), Dword("02-5C-19-C0-00-09", 0),
              Dword("02-5C-19-C0-00-01", 1), Dword("02-5C-19-F9-67-30", 0), Dword("02-5C-19-C0-00-05", 1),
              Text("02-5C-19-C0-00-07", "text")});
        TfrmAccessList form(nullptr);
        Show(form);
        ClickEntry(Known(&form), QStringLiteral("02-5C-19-F9-67-30"));
        QTest::mouseClick(Button(&form, "cmdAddToAccessList"), Qt::LeftButton);
        ClickEntry(Access(&form), QStringLiteral("02-5C-19-C0-00-01"));
        QTest::mouseClick(Button(&form, "cmdRemoveFromAccessList"), Qt::LeftButton);
        QTest::mouseClick(Child<QRadioButton>(&form, "rdbWhiteList"), Qt::LeftButton);
        QTest::mouseClick(Button(&form, "cmdOk"), Qt::LeftButton);
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QCOMPARE(Stored(), (QStringList{DwordLine("IsWhiteList", 1), DwordLine("ActiveEntries", 2),
                                        DwordLine("02-5C-19-C0-00-05", 1), DwordLine("02-5C-19-F9-67-30", 1),
                                        DwordLine("02-5C-19-C0-00-01", 0), DwordLine("02-5C-19-C0-00-07", 0),
                                        DwordLine("02-5C-19-C0-00-09", 0)}));
    }

    void cancelWritesNothing_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Cancel") << false;
        QTest::newRow("Escape") << true;
    }
    // The form empties both lists and switches mode before it is dismissed, so an unchanged export
    // shows that nothing at all was written.
    void cancelWritesNothing() {
        QFETCH(bool, escape);
        Seed({Dword("IsWhiteList", 1), Dword("ActiveEntries", 1), Dword("A", 1), Dword("B", 0), Text("Other", "x")});
        const QStringList before = Stored();
        TfrmAccessList form(nullptr);
        Show(form);
        QTest::mouseClick(Button(&form, "cmdRemoveAllFromAccessList"), Qt::LeftButton);
        QTest::mouseClick(Button(&form, "cmdClearKnownList"), Qt::LeftButton);
        QTest::mouseClick(Child<QRadioButton>(&form, "rdbBlackList"), Qt::LeftButton);
        if (escape)
            QTest::keyClick(&form, Qt::Key_Escape);
        else
            QTest::mouseClick(Button(&form, "cmdCancel"), Qt::LeftButton);
        QVERIFY(!form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Rejected));
        QCOMPARE(Stored(), before);
    }

    // The form could not read the key (another program held the store's
    // write lock while the missing key had to be created). Meanwhile a list
    // is stored; Ok must not replace it with the empty lists it shows.
    void okAfterAFailedLoadKeepsTheStoredList() {
        // Collects the messages the form reports, which are read back through texts() and
        // messages.
        formtest::MessageLog log;
        {
            applet::RegKey params;
            QCOMPARE(params.Create(plat::kParametersKey, plat::KEY_ALL_ACCESS), 0u);
        }
        // The lock is taken after the parameters key exists but before the form is built, so only
        // the form's creation of the access list key meets it.
        WriteLock lock(reg_->path());
        QVERIFY(lock.locked());
        // A short timeout lets the blocked load give up quickly instead of waiting on the lock.
        plat::RegSetThreadWriteTimeout(200);
        TfrmAccessList form(nullptr);
        QVERIFY(!form.Loaded());
        lock.Release();
        Show(form);
        // After a failed load, neither mode is chosen.
        QVERIFY(!Child<QRadioButton>(&form, "rdbBlackList")->isChecked());
        QVERIFY(!Child<QRadioButton>(&form, "rdbWhiteList")->isChecked());

        // Seeding after the failed load stands for another program writing a list in the meantime.
        Seed({Dword("IsWhiteList", 1), Dword("ActiveEntries", 1), Dword("02-5C-19-C0-00-01", 1)});
        const QStringList stored = Stored();
        QTest::mouseClick(Button(&form, "cmdOk"), Qt::LeftButton);
        // Ok reports one error and closes the form, and the export below shows it wrote nothing.
        QCOMPARE(log.texts(), QStringList{"The access list could not be read, so it has not been saved."});
        QCOMPARE(log.messages.first().kind, applet::MsgKind::Error);
        QVERIFY(!form.isVisible());
        QCOMPARE(Stored(), stored);
    }

    // Ok while the store cannot be written: the stored list stays whole, the
    // user is told, and the form stays open to try again.
    void aFailedSaveKeepsTheStoredListAndSaysSo() {
        formtest::MessageLog log;
        Seed({Dword("IsWhiteList", 1), Dword("ActiveEntries", 2), Dword("A", 1), Dword("B", 1), Dword("C", 0)});
        const QStringList before = Stored();
        TfrmAccessList form(nullptr);
        Show(form);
        // Remove All gives Ok a change to save, so an unchanged store shows that the failed write
        // left nothing behind.
        QTest::mouseClick(Button(&form, "cmdRemoveAllFromAccessList"), Qt::LeftButton);

        WriteLock lock(reg_->path());
        QVERIFY(lock.locked());
        plat::RegSetThreadWriteTimeout(200);
        QTest::mouseClick(Button(&form, "cmdOk"), Qt::LeftButton);
        QCOMPARE(log.messages.size(), 1);
        QCOMPARE(log.messages.first().kind, applet::MsgKind::Error);
        QVERIFY2(log.texts().first().startsWith("Failed to save the access list (error "),
                 qPrintable(log.texts().first()));
        QVERIFY(log.texts().first().endsWith("). The stored list is unchanged."));
        // The form stays open after the failure, so the same edits can be saved again once the
        // lock is gone.
        QVERIFY(form.isVisible());
        lock.Release();
        QCOMPARE(Stored(), before);

        QTest::mouseClick(Button(&form, "cmdOk"), Qt::LeftButton);
        QVERIFY(!form.isVisible());
        // The retry saves: all three entries become known with ActiveEntries 0, and IsWhiteList
        // stays 1 because the mode was never changed.
        QCOMPARE(Stored(), (QStringList{DwordLine("IsWhiteList", 1), DwordLine("ActiveEntries", 0), DwordLine("A", 0),
                                        DwordLine("B", 0), DwordLine("C", 0)}));
    }

    // The library reads the key at every PADI. While Ok rebuilds it, a reader
    // must find the old list or the new one, never a missing key, a white
    // list without entries or half the entries.
    void aReaderSeesTheOldListOrTheNewOneOnly() {
        // Names run from 02-5C-19-C0-01-00 to -18, with i as two uppercase hex digits, so 25
        // names: the first 20 listed, the last 5 known.
        constexpr int kListed = 20, kKnown = 5;
        QList<QByteArray> names;
        for (int i = 0; i < kListed + kKnown; ++i)
            names << QStringLiteral("02-5C-19-C0-01-%1").arg(i, 2, 16, QLatin1Char('0')).toUpper().toLatin1();
        QList<Value> values{Dword("IsWhiteList", 1), Dword("ActiveEntries", kListed)};
        for (int i = 0; i < names.size(); ++i) values << Dword(names[i].constData(), i < kListed ? 1 : 0);
        Seed(values);

        TfrmAccessList form(nullptr);
        Show(form);
        // Black list mode plus ten removals give the after state expected below: white 0, ten
        // listed, fifteen known.
        QTest::mouseClick(Child<QRadioButton>(&form, "rdbBlackList"), Qt::LeftButton);
        for (int i = 0; i < kListed / 2; ++i) {
            ClickEntry(Access(&form), QString::fromLatin1(names[i]));
            QTest::mouseClick(Button(&form, "cmdRemoveFromAccessList"), Qt::LeftButton);
        }

        // The watcher takes the lock as often as it can, harder than any real
        // reader: give the save all the time it needs to get in.
        plat::RegSetThreadWriteTimeout(60000);
        QProcess watcher;
        // The watcher runs in a process group of its own.
        watcher.setChildProcessModifier([] { setpgid(0, 0); });
        watcher.start(QStringLiteral(WATCH_PATH), {});
        QVERIFY(watcher.waitForStarted());
        // Pressing Ok only after "ready" means the watcher already holds the before state.
        QVERIFY(watcher.waitForReadyRead(30000));
        QCOMPARE(watcher.readLine().trimmed(), QByteArray("ready"));
        QTest::mouseClick(Button(&form, "cmdOk"), Qt::LeftButton);
        QVERIFY(!form.isVisible());
        // Closing the watcher's input makes it take one last snapshot and print each distinct
        // state it saw.
        watcher.closeWriteChannel();
        QVERIFY(watcher.waitForFinished(30000));
        const QStringList seen =
            QString::fromLatin1(watcher.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QString before = QStringLiteral("white=1 active=20 listed=20 known=5");
        const QString after = QStringLiteral("white=0 active=10 listed=10 known=15");
        // Exactly these two lines: a missing key or a half-written list seen in between would have
        // added a line of its own.
        QCOMPARE(seen, (QStringList{before, after}));
    }
};

// QTEST_MAIN creates the QApplication the widgets need and runs every private slot; the moc
// include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(AccessListTest)
#include "accesslist_test.moc"
