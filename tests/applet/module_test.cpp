// The applet module: its control-panel messages in this process, the real
// TwQuayCfgCPL.cpl loaded as a host loads it, and the device list form
// that opening the applet shows.
#include "platform/module.h"

#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QtTest>
#include <stdexcept>

#include "appletmodule.h"
#include "cpl.h"
#include "devlist.h"
#include "formtest.h"
#include "misc.h"
#include "platform/registry.h"

namespace {

// Runs `check` on the modal window that `open` shows, then closes that
// window with Escape; returns what `open` returned.
template <typename Open>
long WithModal(Open open, std::function<void(QWidget*)> check) {
    // singleShot(0) queues the lambda for the next event-loop pass. That pass first comes inside
    // the modal loop that open() starts, so `check` sees the modal window, and Escape then ends
    // that loop so open() can return.
    QTimer::singleShot(0, [check] {
        QWidget* modal = QApplication::activeModalWidget();
        // QVERIFY in a lambda returns only from the lambda. A missing modal window records a
        // failure, and `check` and the Escape key are skipped.
        QVERIFY(modal != nullptr);
        check(modal);
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    return open();
}

// Creates the service key and its Parameters key in the test's scoped registry. Version is written
// as REG_SZ with the terminating zero counted (strlen + 1). A null `version` leaves Parameters
// without a Version value.
void StoreVersion(const char* version) {
    // An installed service: the device list reads its start type too.
    applet::RegKey service;
    // Create returns 0 on success. A failing QCOMPARE here returns from StoreVersion only, not
    // from the calling slot.
    QCOMPARE(service.Create(plat::kServiceKey, plat::KEY_ALL_ACCESS), 0u);
    applet::RegKey params;
    QCOMPARE(params.Create(plat::kParametersKey, plat::KEY_ALL_ACCESS), 0u);
    if (version != nullptr)
        QCOMPARE(plat::RegSetValueEx(params.get(), "Version", plat::REG_SZ, version,
                                     static_cast<uint32_t>(strlen(version) + 1)),
                 0u);
}

}  // namespace

// Each slot runs against a fresh ScopedRegistry made in init() and dropped in cleanup(), so keys
// one slot stores never reach the next.
class ModuleTest : public QObject {
    Q_OBJECT

    std::unique_ptr<formtest::ScopedRegistry> reg_;

  private slots:
    void init() { reg_ = std::make_unique<formtest::ScopedRegistry>(); }
    // Replaces any main-form runner a slot installed (the throwing one below) with an empty one
    // before the registry goes away.
    void cleanup() {
        applet::SetMainFormRunner({});
        reg_.reset();
    }

    // In-process sequence: INIT answers 1, GETCOUNT reports one applet, and INQUIRE fills the
    // CPLINFO whose address travels in lParam and answers 0. The name holds two spaces, while the
    // window caption has one.
    void inquireNamesTheOneApplet() {
        QCOMPARE(applet::AppletModuleMessage(nullptr, CPL_INIT, 0, 0), 1L);
        QCOMPARE(applet::AppletModuleMessage(nullptr, CPL_GETCOUNT, 0, 0), 1L);
        CPLINFO info{};
        QCOMPARE(applet::AppletModuleMessage(nullptr, CPL_INQUIRE, 0, reinterpret_cast<intptr_t>(&info)), 0L);
        QCOMPARE(QByteArray(info.szName), QByteArray("Tarnwick  QUAY Service"));
        QCOMPARE(QByteArray(info.szInfo), QByteArray("Configures Tarnwick  QUAY Service"));
        QVERIFY(info.hIcon != nullptr);
        // hIcon is read as a pointer to a QIcon, and that icon must not be null.
        QVERIFY(!static_cast<const QIcon*>(info.hIcon)->isNull());
        QCOMPARE(applet::AppletModuleMessage(nullptr, CPL_EXIT, 0, 0), 0L);
    }

    // A std::exception shows its own what() text; any other thrown value shows the fixed text
    // "Unknown error.".
    void anErrorWhileOpeningIsShownAndAnswered_data() {
        QTest::addColumn<bool>("standard");
        QTest::addColumn<QString>("shown");
        QTest::newRow("std::exception") << true << "The form could not be created.";
        QTest::newRow("anything else") << false << "Unknown error.";
    }
    void anErrorWhileOpeningIsShownAndAnswered() {
        QFETCH(bool, standard);
        QFETCH(QString, shown);
        formtest::MessageLog log;
        // The runner throws instead of opening the form. A true `standard` throws a runtime_error
        // whose text is the expected message; a false one throws the int 42.
        applet::SetMainFormRunner([standard](QWidget*) {
            if (standard) throw std::runtime_error("The form could not be created.");
            throw 42;
        });
        // DBLCLK still answers 1 after the throw, and the log holds exactly one message, of kind
        // Error.
        QCOMPARE(applet::AppletModuleMessage(nullptr, CPL_DBLCLK, 0, 0), 1L);
        QCOMPARE(log.texts(), QStringList{shown});
        QCOMPARE(log.messages.first().kind, applet::MsgKind::Error);
    }

    void deviceListCaptionCarriesTheServiceVersion_data() {
        QTest::addColumn<QString>("stored");  // "-" = no value, "!" = no key
        QTest::addColumn<QString>("caption");
        QTest::newRow("version") << "1.0"
                                 << "Tarnwick QUAY Service Configuration V1.0";
        QTest::newRow("empty") << ""
                               << "Tarnwick QUAY Service Configuration V?.??";
        QTest::newRow("missing") << "-"
                                 << "Tarnwick QUAY Service Configuration V?.??";
        QTest::newRow("no key") << "!"
                                << "Tarnwick QUAY Service Configuration V?.??";
    }
    void deviceListCaptionCarriesTheServiceVersion() {
        QFETCH(QString, stored);
        QFETCH(QString, caption);
        // "!" skips StoreVersion, so there is no service key at all. "-" passes nullptr, so the
        // keys exist without Version. The qPrintable pointer lives until the end of the full
        // expression, which covers the call.
        if (stored != QLatin1String("!")) StoreVersion(stored == QLatin1String("-") ? nullptr : qPrintable(stored));
        // Catches the message the form gives when the service key is missing, so the "no key" row
        // shows no real message box.
        formtest::MessageLog log;  // a store without the service says so
        applet::TfrmDevList form(nullptr);
        QCOMPARE(form.windowTitle(), caption);
    }

    void theDeviceListOpensTheAccessListModally() {
        StoreVersion("1.0");
        applet::TfrmDevList form(nullptr);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QString opened;
        QWidget* owner = nullptr;
        // Queued before the click. The button's slot runs the access list's modal loop, where this
        // fires; capturing by reference holds because the click returns only after Cancel has
        // closed that dialog.
        QTimer::singleShot(0, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            QVERIFY(modal != nullptr);
            opened = modal->objectName();
            owner = modal->parentWidget();
            QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("cmdCancel")), Qt::LeftButton);
        });
        // The access list must be modal and owned by the device list, and the device list must
        // stay visible after Cancel.
        QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("cmdAccessList")), Qt::LeftButton);
        QCOMPARE(opened, QStringLiteral("frmAccessList"));
        QCOMPARE(owner, static_cast<QWidget*>(&form));
        QVERIFY(form.isVisible());
    }

    // The please-wait form shows its text in lblMessage, is not modal, and carries none of the
    // four title-bar hints.
    void thePleaseWaitFormShowsItsMessage() {
        applet::TfrmMessage form(nullptr, QStringLiteral("Restarting service to apply configuration changes..."));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.windowTitle(), QStringLiteral("Please wait."));
        auto* label = form.findChild<QLabel*>(QStringLiteral("lblMessage"));
        QVERIFY(label != nullptr);
        QCOMPARE(label->text(), QStringLiteral("Restarting service to apply configuration changes..."));
        QVERIFY(!form.isModal());
        for (Qt::WindowType button : {Qt::WindowCloseButtonHint, Qt::WindowMinimizeButtonHint,
                                      Qt::WindowMaximizeButtonHint, Qt::WindowSystemMenuHint})
            QVERIFY(!form.windowFlags().testFlag(button));
    }

    // The module as a host loads it, under its own and under other file
    // names: the configuration profiles belong to TwQuayCfgCPL.cpl only.
    void theRealModuleOpensTheDeviceList_data() {
        // `profiles` is whether grbProfiles shows. The second row shows the file-name check
        // ignores case.
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("profiles");
        QTest::newRow("own name") << "TwQuayCfgCPL.cpl" << true;
        QTest::newRow("own name, other case") << "twquaycfgcpl.CPL" << true;
        QTest::newRow("another name") << "QuayCfg.cpl" << false;
    }
    void theRealModuleOpensTheDeviceList() {
        QFETCH(QString, fileName);
        QFETCH(bool, profiles);
        // The version gives the caption "V2.5". The two profiles, a device address and Default,
        // are what the device list shows when profiles are enabled.
        StoreVersion("2.5");
        QVERIFY(formtest::SetStrings(QString::fromLatin1(applet::kConfigKey) + QStringLiteral("\\02-5C-19-C0-00-01"),
                                     {{"ConnType", QStringLiteral("0")}}));
        QVERIFY(formtest::SetStrings(QString::fromLatin1(applet::kConfigKey) + QStringLiteral("\\Default"),
                                     {{"ConnType", QStringLiteral("0")}}));
        // The built module is copied under the row's file name, since the profile behaviour
        // depends on that name.
        const QString path = reg_->file(fileName);
        QVERIFY(QFile::copy(QStringLiteral(CPL_PATH), path));
        std::string error;
        // On failure LoadLibrary fills `error`, which becomes the failure message.
        plat::HMODULE module = plat::LoadLibrary(path.toLocal8Bit().constData(), &error);
        QVERIFY2(module != nullptr, error.c_str());
        auto applet = reinterpret_cast<APPLET_PROC>(plat::GetProcAddress(module, "CPlApplet"));
        QVERIFY(applet != nullptr);
        // Nothing but CPlApplet leaves the module.
        QVERIFY(plat::GetProcAddress(module, "_ZN6applet19AppletModuleMessageEPvjll") == nullptr);

        // The same sequence as the in-process test, now through the exported entry point only.
        QCOMPARE(applet(nullptr, CPL_INIT, 0, 0), 1L);
        QCOMPARE(applet(nullptr, CPL_GETCOUNT, 0, 0), 1L);
        CPLINFO info{};
        QCOMPARE(applet(nullptr, CPL_INQUIRE, 0, reinterpret_cast<intptr_t>(&info)), 0L);
        QCOMPARE(QByteArray(info.szName), QByteArray("Tarnwick  QUAY Service"));
        QString caption;
        // Starts as the opposite of the expected value, so if the check never runs, the comparison
        // after WithModal fails.
        bool profilesShown = !profiles;
        QString focused, selected;  // the list has the focus on "Default", selected, for Enter
        // DBLCLK passes the lData that INQUIRE returned. WithModal inspects the device list inside
        // its modal loop and then closes it with Escape.
        const long result = WithModal([&] { return applet(nullptr, CPL_DBLCLK, 0, info.lData); },
                                      [&](QWidget* modal) {
                                          caption = modal->windowTitle();
                                          auto* group = modal->findChild<QGroupBox*>(QStringLiteral("grbProfiles"));
                                          QVERIFY(group != nullptr);
                                          profilesShown = group->isVisibleTo(modal);
                                          auto* list = modal->findChild<QTreeWidget*>(QStringLiteral("lisDevices"));
                                          QVERIFY(list != nullptr);
                                          // Records the item only when the list itself holds the
                                          // focus and has a current item; otherwise `focused`
                                          // stays empty.
                                          if (modal->focusWidget() == list && list->currentItem() != nullptr)
                                              focused = list->currentItem()->text(0);
                                          if (!list->selectedItems().isEmpty())
                                              selected = list->selectedItems().first()->text(0);
                                      });
        // A normal close answers 0, while an exception while opening answers 1.
        QCOMPARE(result, 0L);
        QCOMPARE(caption, QStringLiteral("Tarnwick QUAY Service Configuration V2.5"));
        QCOMPARE(profilesShown, profiles);
        if (profiles) {
            QCOMPARE(focused, QStringLiteral("Default"));
            QCOMPARE(selected, QStringLiteral("Default"));
        }
        // STOP takes the same lData, then EXIT follows.
        QCOMPARE(applet(nullptr, CPL_STOP, 0, info.lData), 0L);
        QCOMPARE(applet(nullptr, CPL_EXIT, 0, 0), 0L);
        // The module stays loaded, as the host keeps it.
    }
};

// QTEST_MAIN creates the QApplication and runs each private slot in declaration order, with init()
// before and cleanup() after each one.
QTEST_MAIN(ModuleTest)
#include "module_test.moc"
