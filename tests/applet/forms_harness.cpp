// Opens one of the applet's forms directly, without the device list, on the
// registry store $TWQUAY_REGISTRY: for trying a form by hand and for the
// screenshots (scripts/screenshots.sh).
//
//   applet_forms newconfig | accesslist | devlist | devprops NAME [PAGE] | message [TEXT]
//
// newconfig prints the device address it was accepted with; the others
// print "Ok" or "Cancel". devprops opens the profile NAME on its page PAGE
// (a tab's caption; "Type" by default). The message form stays until the
// program is ended.
#include <QApplication>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "accesslist.h"
#include "appletmodule.h"
#include "devlist.h"
#include "devprops.h"
#include "message.h"
#include "newconfig.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setWindowIcon(applet::AppletIcon());
    const char* form = argc > 1 ? argv[1] : "";
    int result = -1;
    if (strcmp(form, "newconfig") == 0) {
        QString name;
        result = applet::TfrmNewConfig::Execute(nullptr, &name);
        if (result == QDialog::Accepted) printf("%s\n", qPrintable(name));
    } else if (strcmp(form, "accesslist") == 0) {
        result = applet::TfrmAccessList::ShowModal(nullptr);
    } else if (strcmp(form, "devlist") == 0) {
        applet::TfrmDevList list(nullptr);
        result = list.exec();
    } else if (strcmp(form, "devprops") == 0 && argc > 2) {
        if (argc > 3) {
            // Turn to the page once the form is up.
            const QString page = QString::fromLocal8Bit(argv[3]);
            QTimer::singleShot(200, [page] {
                QWidget* modal = QApplication::activeModalWidget();
                auto* pages = modal != nullptr ? modal->findChild<QTabWidget*>("pgcPages") : nullptr;
                for (int i = 0; pages != nullptr && i < pages->count(); ++i) {
                    if (pages->tabText(i) == page) pages->setCurrentIndex(i);
                }
            });
        }
        result = applet::TfrmDevProps::EditProfile(nullptr, QString::fromLocal8Bit(argv[2]));
    } else if (strcmp(form, "message") == 0) {
        applet::TfrmMessage message(nullptr,
                                    argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("Please wait..."));
        message.show();
        return QApplication::exec();
    } else {
        fprintf(stderr,
                "usage: applet_forms newconfig | accesslist | devlist | devprops NAME [PAGE] | "
                "message [TEXT]\n");
        return 2;
    }
    if (strcmp(form, "newconfig") != 0) printf("%s\n", result == QDialog::Accepted ? "Ok" : "Cancel");
    return result == QDialog::Accepted ? 0 : 1;
}
