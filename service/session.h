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

// What wakes a copy thread that waits for the library: the event it blocks
// on, and whether it is blocked (or about to be). Notify, from the library
// callback, sets the event only for a thread that waits, so an indication
// that finds the thread awake costs no system call; Set always does (a
// change of the session's state, which every wait must see).
//
// The thread: Arm(), look for data or room, and if there is none wait on
// WaitFd() and then Consume(); if there is, Disarm(). The look comes after
// the arming and the library makes its data or room visible before its
// indication, so either the look finds it or Notify finds the thread armed.
class CopyWake {
  public:
    [[nodiscard]] uint32_t Create() { return plat::Event::Create(false, &event_); }
    int WaitFd() const { return event_.WaitFd(); }
    bool Set() { return event_.Set(); }
    void Notify() {
        if (waiting_.exchange(false)) event_.Set();
    }
    void Arm() { waiting_ = true; }
    // Not waiting after all; a Notify that came meanwhile set the event,
    // which is taken back.
    void Disarm() {
        if (!waiting_.exchange(false)) event_.Reset();
    }
    // After the wait: takes the event back for the next one.
    void Consume() {
        waiting_ = false;
        event_.Reset();
    }

  private:
    plat::Event event_;
    std::atomic<bool> waiting_{false};
};

struct Session {
    Session* prev = nullptr;  // links of sessionList
    Session* next = nullptr;
    plat::Event hEventFreeing;    // set: the session is to end
    plat::Event hEventConnected;  // set while the terminal is connected
    // The same state for the copy threads' look between blocks, which costs
    // no system call; set before and cleared before the event changes, and
    // a change of either wakes the copy threads.
    std::atomic<bool> connected{false};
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

    // Wake the copy threads: notified by the library callback when the
    // channel has data (dataWake) or transmit room (txWake), and set by the
    // table on every connect and disconnect, so that a wait never misses a
    // change of channel or state.
    CopyWake dataWake;
    CopyWake txWake;

    uint32_t childStartTick = 0;  // when the current child was started
    uint32_t launchError = 0;     // system error of the last failed child start; 0 after a start

    // Set under sessionLock when the table ends this session to make room
    // for another terminal: the table no longer finds it by its MAC, and it
    // is freed, never restarted, when its thread ends.
    bool evicted = false;
    // Set by the session thread when the child could not be started under
    // ChildAccount: the session ends and its terminal is disconnected.
    std::atomic<bool> accountFailed{false};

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
