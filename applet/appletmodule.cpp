// The applet module and its control-panel messages.
#include "appletmodule.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <cstring>
#include <exception>
#include <memory>

#include "cpl.h"
#include "devlist.h"
#include "message.h"
#include "platform/debugout.h"
#include "platform/module.h"

namespace applet {

namespace {

// A function-local static, built at first use. It stays empty unless SetMainFormRunner installs a
// runner, so by default AppletModuleActivate opens the device list form.
MainFormRunner& Runner() {
    static MainFormRunner runner;
    return runner;
}

// Holds the icon AppletIcon draws on first use. CPL_EXIT resets it, so a later AppletIcon call
// draws it anew.
std::unique_ptr<QIcon>& IconHolder() {
    static std::unique_ptr<QIcon> icon;
    return icon;
}

// Draws the same picture at 16, 32 and 48 pixels, every measure scaled by `s`, so QIcon can pick
// the closest size. Arc angles are in sixteenths of a degree: -45*16 with span 90*16 draws the
// right-hand arc from -45° to 45°, and 135*16 the left-hand one.
QIcon DrawIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = size;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1F, 0x4E, 0x9A));
        p.drawRoundedRect(QRectF(0, 0, s, s), s / 6, s / 6);
        // A mast with two waves on each side.
        QPen pen(Qt::white, s / 14, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(s / 2, s * 0.42), QPointF(s / 2, s * 0.85));
        p.drawEllipse(QPointF(s / 2, s * 0.36), s / 18, s / 18);
        for (qreal r : {s * 0.17, s * 0.30}) {
            QRectF arc(s / 2 - r, s * 0.36 - r, 2 * r, 2 * r);
            p.drawArc(arc, -45 * 16, 90 * 16);
            p.drawArc(arc, 135 * 16, 90 * 16);
        }
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Copies at most size - 1 characters and always terminates. For example, the 32-byte szName holds
// at most 31 characters of kAppletName. `size` must be at least 1.
void CopyText(char* dst, size_t size, const char* src) {
    strncpy(dst, src, size - 1);
    dst[size - 1] = '\0';
}

// Declares one applet: CPL_GETCOUNT answers 1, and CPL_INQUIRE and CPL_DBLCLK answer 1 for any
// index but 0. CPL_INQUIRE zeroes the CPLINFO first, so unset fields are 0, and points hIcon at
// the held icon, which lives until CPL_EXIT. CPL_DBLCLK returns only after the main form has
// closed. Other messages, CPL_SELECT and CPL_STOP among them, answer 0.
long HandleMessage(void* hwndCPl, uint32_t msg, intptr_t lParam1, intptr_t lParam2) {
    switch (msg) {
        case CPL_INIT:
            // The host owns the application object; without one no form can open.
            if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
                plat::OutputDebugStringA("CPlApplet(): the host has no QApplication.\n");
                return 0;
            }
            return 1;
        case CPL_GETCOUNT:
            return 1;
        case CPL_INQUIRE: {
            auto* info = reinterpret_cast<CPLINFO*>(lParam2);
            if (lParam1 != 0 || info == nullptr) return 1;
            *info = CPLINFO{};
            info->idIcon = 1;
            info->idName = 2;
            info->idInfo = 3;
            info->lData = 0;
            CopyText(info->szName, sizeof info->szName, kAppletName);
            CopyText(info->szInfo, sizeof info->szInfo, kAppletDescription);
            info->hIcon = &AppletIcon();
            return 0;
        }
        case CPL_DBLCLK:
            if (lParam1 != 0) return 1;
            AppletModuleActivate(static_cast<QWidget*>(hwndCPl));
            return 0;
        case CPL_EXIT:
            IconHolder().reset();
            return 0;
        default:
            return 0;
    }
}

}  // namespace

// Every exception from the handling is caught here and answered with 1.
long AppletModuleMessage(void* hwndCPl, uint32_t msg, intptr_t lParam1, intptr_t lParam2) {
    QString error;
    try {
        return HandleMessage(hwndCPl, msg, lParam1, lParam2);
    } catch (const std::exception& e) {
        error = QString::fromLocal8Bit(e.what());
    } catch (...) {
        error = QStringLiteral("Unknown error.");
    }
    // Reporting sits in its own try block, so a failure while logging or showing the message still
    // does not escape to the host.
    try {
        plat::DebugPrintf(512, "CPlApplet(%u): %s\n", msg, error.toLocal8Bit().constData());
        // Without a QApplication no message box can be shown, so such an error leaves only the
        // debug line.
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr)
            ShowMessage(static_cast<QWidget*>(hwndCPl), error, MsgKind::Error);
    } catch (...) {
    }
    return 1;
}

void AppletModuleActivate(QWidget* parent) {
    if (Runner()) {
        Runner()(parent);
        return;
    }
    TfrmDevList form(parent);
    form.exec();
}

// The old runner is moved out before the new one goes in, so a caller can restore it later.
MainFormRunner SetMainFormRunner(MainFormRunner runner) {
    MainFormRunner old = std::move(Runner());
    Runner() = std::move(runner);
    return old;
}

// This function's own address locates the module that contains it: the .cpl when loaded as a
// library, the executable when linked into one. Only '/' separates directories, so
// "/usr/lib/TwQuayCfgCPL.cpl" gives "TwQuayCfgCPL.cpl", and a path without '/' comes back whole.
std::string AppletModuleFileName() {
    std::string path = plat::GetModuleFileName(reinterpret_cast<const void*>(&AppletModuleFileName));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsAppletModuleFile() {
    return strcasecmp(AppletModuleFileName().c_str(), kAppletModuleFile) == 0;
}

// Set only through SetAppletCommandLine; while it holds a value, the process's real arguments are
// ignored.
static std::optional<QString>& CommandLineOverride() {
    static std::optional<QString> commandLine;
    return commandLine;
}

// Words are joined by single blanks, so an argument containing blanks cannot be told apart from
// several arguments. ProfileFromCommandLine reads only the part after the last blank.
QString AppletCommandLine() {
    if (CommandLineOverride()) return *CommandLineOverride();
    return QCoreApplication::arguments().join(QLatin1Char(' '));
}

void SetAppletCommandLine(std::optional<QString> commandLine) {
    CommandLineOverride() = std::move(commandLine);
}

// Drawn on first call, which needs a QApplication, so CPL_INIT checks for one before CPL_INQUIRE
// can get here.
const QIcon& AppletIcon() {
    if (!IconHolder()) IconHolder() = std::make_unique<QIcon>(DrawIcon());
    return *IconHolder();
}

}  // namespace applet
