// The copy threads of a session: terminal to child and child to terminal.
//
// THREAD_DECT_TO_PIPE reads what the terminal sent from the library channel
// and writes it into the child's standard input; THREAD_PIPE_TO_DECT reads
// the child's output and writes it to the channel in as many library writes
// as its transmit room needs. Bytes pass unchanged. Both copy only while the
// terminal is connected (so a child that writes much blocks on its pipe
// while the terminal is away), read `channel` anew at every library call so
// that they follow a terminal that came back on another channel, and end
// when the session is freed, the child ends or a pipe fails. A child on a
// pseudo-terminal is copied the same way through the terminal's master.
//
// Waits are on descriptors and events: the session's freeing and connected
// events, the child's end, the child's output pipe, and the wake events the
// library callback sets on data and transmit room for a thread that waits
// for them (Session::dataWake, txWake). A thread wakes only for work or a
// change of the session.
#pragma once

#include <cstdint>

namespace twquay {

struct Session;

uint32_t THREAD_DECT_TO_PIPE(void* session);
uint32_t THREAD_PIPE_TO_DECT(void* session);

enum class PeekResult { Data, Timeout, Failed };

// Waits up to `ms` (0: just looks) for bytes in a pipe without reading them.
// Failed when the pipe cannot be queried or its writer has gone.
PeekResult PeekPipe(int pipeFd, uint32_t ms);

}  // namespace twquay
