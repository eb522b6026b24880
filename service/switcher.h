// The switcher loop and the session table: the heart of the service.
//
// DoSwitcherLoop starts the protocol library on the configured adapter,
// opens channels 0 to 254 and registers SwitcherCallback. From then on the
// library's protocol thread reports terminals connecting and disconnecting,
// and the table keeps one Session per terminal MAC: a connect creates the
// Session (or revives the one the terminal left) and starts its session
// thread; a disconnect marks it disconnected, or ends it at once when its
// IdleTimeout is negative. The table owns its Sessions; a session thread
// only says that it has ended, and the loop joins it and frees its Session
// (or starts a new thread for a terminal that came back). Besides, the loop
// re-reads the log switches every 15 s until hServiceQuit is set, then ends
// every session, waits for each, and returns.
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

// The Session of `mac`; with `create`, a new one in the table when there is
// none. Null otherwise.
Session* FindSession(const uint8_t* mac, bool create) PLAT_REQUIRES(sessionLock);
Session* AllocSession(const uint8_t* mac) PLAT_REQUIRES(sessionLock);
// Removes the Session from the table and destroys it; no session thread may
// run on it (none was started, or the table has joined it).
void FreeSession(Session* session) PLAT_REQUIRES(sessionLock);
int CreateSessionThread(Session* session) PLAT_REQUIRES(sessionLock);

// A session thread's last act: marks the Session's thread ended and sets
// the event behind SessionEndedFd. The thread touches the Session no more.
void SessionThreadEnded(Session* session);

// Polls readable while a session thread has ended that the table has not
// joined yet; ReapSessions takes it back.
int SessionEndedFd();

// Joins every session thread that has ended; then frees its Session, or
// starts a new thread on it when its terminal is connected again (and the
// service is not stopping), and gives freed room to waiting terminals.
void ReapSessions() PLAT_EXCLUDES(sessionLock);

// Tells every session to end and waits (on SessionEndedFd, reaping) until
// the table is empty.
void ShutdownAllSessions() PLAT_EXCLUDES(sessionLock);

// Sessions in the table now.
int SessionCount();

// Calls `visit` for every Session in the table, under sessionLock: it must
// only copy what it needs, never wait.
void VisitSessions(void (*visit)(void* context, const Session& session), void* context);

}  // namespace twquay
