// The switcher loop and the session table: the heart of the service.
//
// DoSwitcherLoop starts the protocol library on the configured adapter,
// opens channels 0 to 254 and registers SwitcherCallback. From then on the
// library's protocol thread reports terminals connecting and disconnecting,
// and the table keeps one Session per terminal MAC: a connect creates the
// Session (or revives the one the terminal left) and starts its session
// thread; a disconnect marks it disconnected, or ends it at once when its
// IdleTimeout is negative. The loop itself only re-reads the log switches
// every 15 s until hServiceQuit is set, then frees every session and
// returns.
//
//   plat::Event::Create(false, &hServiceQuit);
//   DoSwitcherLoop();             // until someone sets hServiceQuit
//   hServiceQuit.Close();
#pragma once

#include <cstdint>

#include "platform/event.h"
#include "platform/lock.h"

namespace twquay {

struct Session;

// Set to stop the service; owned by the service entry, which creates it
// before DoSwitcherLoop and closes it after.
extern plat::Event hServiceQuit;

// Guards the session table and the per-Session fields the table writes.
extern plat::CriticalSection sessionLock;

// 0 after an orderly stop, -1 when the library could not be started.
int DoSwitcherLoop();

// The library callback (protocol thread).
int32_t SwitcherCallback(int32_t channel, int32_t userValue, int32_t event, void* p1, void* p2);

void HandleConnected(int32_t channel, const uint8_t* mac);
void HandleDisconnected(int32_t channel, const uint8_t* mac);

// The Session of `mac`; with `create`, a new one when there is none. Null
// otherwise. Caller holds sessionLock.
Session* FindSession(const uint8_t* mac, bool create);
Session* AllocSession(const uint8_t* mac);
void FreeSession(Session* session);
int CreateSessionThread(Session* session);
void DoSessionThreadOnTerminated(Session* session);
void ShutdownAllSessions();

// Sessions in the table now.
int SessionCount();

// Calls `visit` for every Session in the table, under sessionLock: it must
// only copy what it needs, never wait.
void VisitSessions(void (*visit)(void* context, const Session& session), void* context);

}  // namespace twquay
