// quaycpl: the control-panel host. Loads an applet module, hands it the
// application object and this program's command line, and opens its applet
// as a double-click in the control panel would.
//
//   quaycpl [MODULE.cpl] [DEVICE-ADDRESS | Default]
//
// Without a module the host loads TwQuayCfgCPL.cpl from its own directory.
// A trailing device address or "Default" names the profile the applet is to
// open; the applet reads it from the command line.
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QStringList>
#include <cstdio>
#include <cstring>
#include <string>

#include "cpl.h"
#include "platform/display.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/usage.h"

namespace {

const char* const kUsage =
    "usage: quaycpl [MODULE.cpl] [DEVICE-ADDRESS | Default]\n"
    "\n"
    "Opens the QUAY service configuration applet (TwQuayCfgCPL.cpl beside quaycpl, or\n"
    "MODULE.cpl). A trailing device address (02-5C-19-C0-00-01 or 02:5c:19:c0:00:01)\n"
    "or \"Default\" names the configuration profile the applet is to open.\n"
    "\n"
    "The applet changes the service's configuration: run it as root, keeping your\n"
    "desktop's display, for example\n"
    "  sudo -E quaycpl\n"
    "  pkexec env DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" quaycpl\n"
    "\n"
    "Exit status: 0 the applet was closed, 1 no display or no applet module,\n"
    "64 a command line quaycpl cannot use.\n";

const plat::Usage kCommandLine{"quaycpl", kUsage, "applet.md"};

bool EndsWithCpl(const char* arg) {
    size_t n = strlen(arg);
    return n > 4 && strcasecmp(arg + n - 4, ".cpl") == 0;
}

// While the application object is created Qt's messages are held back: a
// failure to open the display then ends the program with one plain line
// instead of an abort. Held messages are printed once the display is open.
QStringList g_heldMessages;

void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        g_heldMessages << qFormatLogMessage(type, context, text);
        return;
    }
    const QString reason = g_heldMessages.isEmpty() ? text.section(QLatin1Char('\n'), 0, 0) : g_heldMessages.first();
    fprintf(stderr, "quaycpl: cannot open the display \"%s\" (%s)\n", plat::DisplayName().c_str(), qPrintable(reason));
    fflush(stderr);
    _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string modulePath;
    int firstArg = 1;
    for (int i = 1; i < argc; ++i) {
        if (plat::IsHelpOption(argv[i]) || strcmp(argv[i], "/?") == 0) return kCommandLine.Help();
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') return kCommandLine.UnknownOption(argv[i]);
    }
    if (argc > 1 && EndsWithCpl(argv[1])) {
        modulePath = argv[1];
        firstArg = 2;
    } else {
        modulePath = plat::ExecutableDirectory() + "/TwQuayCfgCPL.cpl";
    }
    if (argc - firstArg > 1)
        return kCommandLine.Error(std::string("one profile at most: ") + argv[firstArg] + " and " + argv[firstArg + 1]);

    std::string why;
    if (!plat::DisplayAvailable(&why)) {
        fprintf(stderr,
                "quaycpl: no display to show the applet on (%s).\n"
                "Run quaycpl in a desktop session; as root keep the session's display:\n"
                "  sudo -E quaycpl\n"
                "  pkexec env DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" quaycpl\n",
                why.c_str());
        return 1;
    }

    qInstallMessageHandler(StartupMessageHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(nullptr);
    for (const QString& held : g_heldMessages) fprintf(stderr, "%s\n", qPrintable(held));
    g_heldMessages.clear();
    QApplication::setApplicationName(QStringLiteral("quaycpl"));

    std::string error;
    plat::HMODULE module = plat::LoadLibrary(modulePath.c_str(), &error);
    if (module == nullptr) {
        fprintf(stderr, "quaycpl: cannot load the applet module %s: %s\n", modulePath.c_str(), error.c_str());
        return 1;
    }
    auto applet = reinterpret_cast<APPLET_PROC>(plat::GetProcAddress(module, "CPlApplet"));
    if (applet == nullptr) {
        fprintf(stderr, "quaycpl: %s is no applet module (it has no CPlApplet)\n", modulePath.c_str());
        plat::FreeLibrary(module);
        return 1;
    }

    int status = 0;
    if (applet(nullptr, CPL_INIT, 0, 0) == 0) {
        fprintf(stderr, "quaycpl: the applet module %s failed to start\n", modulePath.c_str());
        status = 1;
    } else {
        const long count = applet(nullptr, CPL_GETCOUNT, 0, 0);
        if (count < 1) {
            fprintf(stderr, "quaycpl: the applet module %s offers no applet\n", modulePath.c_str());
            status = 1;
        } else {
            // Opens the first applet, the one a module with a single applet offers.
            CPLINFO info{};
            if (applet(nullptr, CPL_INQUIRE, 0, reinterpret_cast<intptr_t>(&info)) == 0 && info.hIcon != nullptr)
                QApplication::setWindowIcon(*static_cast<const QIcon*>(info.hIcon));
            if (applet(nullptr, CPL_DBLCLK, 0, info.lData) != 0) status = 1;
            for (long i = 0; i < count; ++i) applet(nullptr, CPL_STOP, i, i == 0 ? info.lData : 0);
        }
        QApplication::setWindowIcon(QIcon());
        applet(nullptr, CPL_EXIT, 0, 0);
    }
    // The module stays loaded until the process ends: Qt keeps pointers into
    // the meta objects of the module's classes for as long as it runs.
    return status;
}
