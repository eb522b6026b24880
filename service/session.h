// One terminal's session: its record, its session thread and its child
// program.
//
// The session table (switcher) creates a Session per terminal MAC and starts
// ThreadSession on it. The session thread reads the terminal's profile,
// starts the configured program with pipes as its standard streams (or, when
// the profile asks for one, a pseudo-terminal of its own), types a
// login if configured, and starts the two copy threads (xfer). When the child
// ends it is started again; when the session is asked to end (hEventFreeing)
// or the terminal stays away longer than its IdleTimeout, the child is
// stopped and the thread ends by handing the Session back to the table
// (onTerminated).
//
// Threads and ownership: only the session thread creates and closes the
// child's process, pipes, quit event and copy threads, and it closes them
// only after both copy threads have ended. The table writes `channel` and
// `disconnectTime` and sets or clears the two events under sessionLock;
// other threads read those fields without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "config.h"
#include "platform/event.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace twquay {

struct Session {
    Session* prev = nullptr;  // links of sessionList
    Session* next = nullptr;
    plat::Event hEventFreeing;                 // set: the session is to end
    plat::Event hEventConnected;               // set while the terminal is connected
    void (*onTerminated)(Session*) = nullptr;  // the session thread's last act
    uint8_t mac[6] = {};
    char macText[20] = {};             // "00-0A-1B-2C-3D-4E"
    std::atomic<int32_t> channel{-1};  // library channel of the current connection

    plat::Process hProcess;       // current child program
    plat::UniqueFd hChildStdin;   // our write end of its standard input (or its terminal's master)
    plat::UniqueFd hChildStdout;  // our read end of its standard output and error (or the master)
    plat::Event hQuitEvent;       // its named quit event, when it asked for one
    plat::Thread hThreadDectToPipe;
    plat::Thread hThreadPipeToDect;
    plat::Thread hSessionThread;  // not valid while no session thread runs

    // Monotonic seconds (plat::MonotonicSeconds) of the last disconnect; 0
    // while connected or never disconnected.
    std::atomic<uint32_t> disconnectTime{0};
    SessionConfig config{};

    // Wake the copy threads: set by the library callback when the channel
    // has data (dataWake) or room (txWake), and by the table on every
    // connect and disconnect, so that a wait never misses a change of
    // channel or state.
    plat::Event dataWake;
    plat::Event txWake;

    uint32_t childStartTick = 0;  // when the current child was started

    // What the status record shows (status.cpp reads them without a lock,
    // except `program`). The copy threads count the bytes they pass on and
    // stamp the last of them; the table stamps every connect; the session
    // thread sets the child's pid (0: none runs) and, under sessionLock, the
    // program it started.
    std::atomic<uint64_t> bytesToTerminal{0};
    std::atomic<uint64_t> bytesFromTerminal{0};
    std::atomic<uint32_t> lastTransfer{0};  // plat::MonotonicSeconds(); 0: nothing passed yet
    std::atomic<uint32_t> connectTime{0};   // plat::MonotonicSeconds() of the last connect
    std::atomic<int32_t> childPid{0};
    char program[kConfigTextSize] = {};
};

// Counts bytes a copy thread passed on (one call per transfer).
void CountToTerminal(Session* session, int32_t bytes);
void CountFromTerminal(Session* session, int32_t bytes);

// Names the session thread (the caller) and the copy threads after their
// roles and the session's channel ("session ch3", "dect2pipe ch3",
// "pipe2dect ch3"), again whenever the channel has changed since the last
// call; *named keeps the channel named last (-1: name them now).
void NameSessionThreads(Session* session, int32_t* named);

// Thread entry of a session thread; the argument is the Session.
uint32_t ThreadSession(void* arg);

// Builds the command line, starts the child with pipes, runs the auto-login
// and starts the copy threads. 0, or -1 with nothing left running.
int LaunchChildProcess(Session* session);

// Asks the child to quit (its quit event, 1000 ms), else terminates it and
// what it started in its process group, joins the copy threads and closes
// the child's handles.
int TerminateChildProcess(Session* session);

// A dynamic variable resolver. With `release` clear: -1 fails the whole
// expansion, 0 leaves the placeholder as written, 1 replaces it by the text
// put in *value. With `release` set: frees *value and returns 1.
using DynVarResolver = int (*)(void* context, const char* name, char** value, int release);

// Replaces the placeholders "<name>" or "<name,start>" or
// "<name,start,length>" in `buffer` (`size` bytes, NUL-terminated) by what
// the resolver gives. -1 when the resolver failed or the text would not fit.
int EnumDynVars(char* buffer, size_t size, DynVarResolver resolver, void* context);

// The service's resolver: <QuitEventName> becomes the name of a fresh named
// quit event for the child (kept in session->hQuitEvent).
int ResolveSessionVar(void* context, const char* name, char** value, int release);

// Longest child command line, NUL included.
constexpr size_t kCommandLineSize = 512;

}  // namespace twquay
