// The control-panel interface between a host and an applet module.
//
// A module is a shared library exporting CPlApplet. The host loads it and
// sends, in this order: CPL_INIT (non-zero: the module can run), CPL_GETCOUNT
// (the number of applets), CPL_INQUIRE for each applet (fills a CPLINFO),
// CPL_DBLCLK to open an applet (0 when it ran, 1 on an error the module has
// shown), CPL_STOP for each applet and CPL_EXIT before it unloads the module.
// The host owns the Qt application object: it exists before CPL_INIT and
// outlives CPL_EXIT. Nothing is thrown across this boundary.
#pragma once

#include <cstdint>

#define CPL_INIT 1
#define CPL_GETCOUNT 2
#define CPL_INQUIRE 3
#define CPL_SELECT 4
#define CPL_DBLCLK 5
#define CPL_STOP 6
#define CPL_EXIT 7

// What CPL_INQUIRE (lParam1 = applet index, lParam2 = CPLINFO*) tells about
// one applet. The host passes lData back with CPL_DBLCLK and CPL_STOP.
// hIcon is a QIcon* owned by the module, valid until CPL_EXIT.
struct CPLINFO {
    int32_t idIcon;
    int32_t idName;
    int32_t idInfo;
    intptr_t lData;
    char szName[32];
    char szInfo[64];
    const void* hIcon;
};

// hwndCPl: the host's window (a QWidget*, or null).
extern "C" {
typedef long (*APPLET_PROC)(void* hwndCPl, uint32_t msg, intptr_t lParam1, intptr_t lParam2);
long CPlApplet(void* hwndCPl, uint32_t msg, intptr_t lParam1, intptr_t lParam2);
}
