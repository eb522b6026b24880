// The one function the applet module exports.
#include "appletmodule.h"
#include "cpl.h"

extern "C" __attribute__((visibility("default"))) long CPlApplet(void* hwndCPl, uint32_t msg, intptr_t lParam1,
                                                                 intptr_t lParam2) {
    return applet::AppletModuleMessage(hwndCPl, msg, lParam1, lParam2);
}
