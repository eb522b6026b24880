// The applet module: what the control panel sees of the applet (one applet,
// its name, description and icon), the control-panel messages, and the
// opening of the applet's main form.
//
// CPlApplet (cplentry.cpp) hands every message to AppletModuleMessage;
// tests call it directly and replace the main form with SetMainFormRunner.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QIcon;
class QWidget;

namespace applet {

inline constexpr const char* kAppletModuleFile = "TwQuayCfgCPL.cpl";
inline constexpr const char* kAppletDescription = "Configures Tarnwick  QUAY Service";

// Handles one control-panel message (cpl.h). Never throws: an error is
// shown as an error message and answered with 1.
long AppletModuleMessage(void* hwndCPl, uint32_t msg, intptr_t lParam1, intptr_t lParam2);

// Opens the applet: creates the device list form, shows it modally and
// frees it.
void AppletModuleActivate(QWidget* parent);

// Replaces what AppletModuleActivate opens (an empty runner restores the
// device list form); returns the runner installed before.
using MainFormRunner = std::function<void(QWidget* parent)>;
MainFormRunner SetMainFormRunner(MainFormRunner runner);

// The file name, without directory, of the library or program these forms
// were loaded from.
std::string AppletModuleFileName();

// True when that file name is TwQuayCfgCPL.cpl, in any letter case: only
// then does the applet offer the configuration profiles.
bool IsAppletModuleFile();

// The command line of the process that hosts the applet, its words joined
// by blanks.
QString AppletCommandLine();

// Makes AppletCommandLine report `commandLine` instead (tests); nullopt
// restores the process's own.
void SetAppletCommandLine(std::optional<QString> commandLine);

// The applet's icon (needs the application object).
const QIcon& AppletIcon();

}  // namespace applet
