// The status publisher: a thread of the service that keeps the status record
// (statusrecord.h) in the run directory up to date for quaystat and the
// applet.
//
// It writes the record at its start and then looks once a second; it writes
// again whenever what the record would say has changed (a session came, went
// or moved bytes, a counter moved, the state changed), and removes the
// record when it stops. It copies the session table under sessionLock and
// reads the library's counters, which take no lock the protocol thread waits
// for; nothing of the service ever waits for it or for a reader.
//
//   StartStatusPublisher("application");   // once hServiceQuit exists
//   DoSwitcherLoop();
//   StopStatusPublisher();                 // before DectDestroy
#pragma once

namespace twquay {

// `mode` is "service" or "application". A publisher that cannot start is
// logged; the service runs without it.
void StartStatusPublisher(const char* mode);
void StopStatusPublisher();

}  // namespace twquay
