// Copy threads between a library channel and a child's pipes.
#include "xfer.h"

#include <algorithm>
#include <initializer_list>
#include <span>

#include "log.h"
#include "platform/process.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"
#include "radiolan.h"
#include "session.h"

namespace twquay {

namespace {

constexpr int kCopyBufferSize = 4096;
constexpr uint32_t kDelayedWriteMs = 2;

enum class WaitResult { Freeing, Child, Connected, Data, Room, Failed };

// Waits for the session to be freed, the child to end or the terminal to be
// connected, in that order of priority. With `holdChild` the end of the
// child counts as connected while the terminal is: its last output is still
// being passed on.
WaitResult WaitForConnect(Session* s, bool holdChild = false);

// Blocks until one of `fds` is signalled or `ms` pass; the wait's result,
// a failed wait logged.
uint32_t WaitAny(Session* s, std::initializer_list<int> fds, uint32_t ms) {
    uint32_t err = 0;
    const uint32_t w = plat::WaitForMultiple(std::span<const int>(fds.begin(), fds.size()), ms, &err);
    if (w == plat::WAIT_FAILED) LogDebug("WaitForConnect(%s): dwWaitResult==WAIT_FAILED, Error: %u\n", s->macText, err);
    return w;
}

WaitResult WaitForConnect(Session* s, bool holdChild) {
    switch (
        WaitAny(s, {s->hEventFreeing.WaitFd(), s->hProcess.WaitFd(), s->hEventConnected.WaitFd()}, plat::INFINITE)) {
        case plat::WAIT_OBJECT_0:
            LogDebug("WaitForConnect(%s): dwWaitResult==WAIT_FREEING\n", s->macText);
            return WaitResult::Freeing;
        case plat::WAIT_OBJECT_0 + 1:
            if (holdChild && s->hEventConnected.IsSet()) return WaitResult::Connected;
            LogDebug("WaitForConnect(%s): dwWaitResult==WAIT_OBJECT_CHILD\n", s->macText);
            return WaitResult::Child;
        case plat::WAIT_OBJECT_0 + 2:
            return WaitResult::Connected;
        default:
            return WaitResult::Failed;
    }
}

// Bytes from the terminal are waiting. The thread sleeps until the
// library's data indication (or a change of the session) wakes it.
//
// One wait a block: the wait's order (freeing, child, data) is the order of
// priority, so a wait that ends for data, or that finds data at once (a
// wait of no time), has seen the session go on; a disconnect clears
// `connected` and wakes the wait too. Only a look that found the session
// ending, or no connection, goes through WaitForConnect.
WaitResult WaitDectData(Session* s) {
    bool look = false;    // the last wait found the session changed: WaitForConnect looks first
    bool looked = false;  // the last wait or look saw neither the freeing nor the child's end
    for (;;) {
        if (look || !s->connected.load()) {
            WaitResult r = WaitForConnect(s);
            if (r != WaitResult::Connected) return r;
            looked = true;
        }
        s->dataWake.Arm();  // before looking: data after the look wakes the wait
        const bool data = DectGetBytesAvail(s->channel) > 0;
        if (data && looked) {
            s->dataWake.Disarm();
            return WaitResult::Data;
        }
        const uint32_t w = WaitAny(s, {s->hEventFreeing.WaitFd(), s->hProcess.WaitFd(), s->dataWake.WaitFd()},
                                   data ? 0 : plat::INFINITE);
        if (w == plat::WAIT_TIMEOUT) {
            s->dataWake.Disarm();
            return WaitResult::Data;
        }
        s->dataWake.Consume();
        if (w == plat::WAIT_FAILED) return WaitResult::Failed;
        looked = w == plat::WAIT_OBJECT_0 + 2;
        look = !looked;
    }
}

// Once the child has ended, what it wrote last still goes to a connected
// terminal: the block in hand, and the bytes in the pipe at that moment.
struct Drain {
    bool on = false;
    uint32_t left = 0;  // pipe bytes still to pass on
};

// The child has ended: starts passing on its last output if the terminal
// is connected. False when there is nothing to hold the session for.
bool StartDrain(Session* s, Drain* drain) {
    if (drain->on || !s->hEventConnected.IsSet()) return false;
    uint32_t waiting = 0;
    if (plat::PipeBytesAvailable(s->hChildStdout.get(), &waiting) != 0) waiting = 0;
    drain->on = true;
    drain->left = waiting;
    return true;
}

// The channel can take bytes. A full transmit queue frees as the library
// sends at the channel's rate; the library announces the first room it
// frees after DectGetTxFree found none (TX_READY_IND), and only that, or a
// change of the session, wakes the thread. `looked`: the caller's wait for
// the child's data has just seen the session go on, so room found at once
// is taken without looking again.
WaitResult WaitDectTxFree(Session* s, Drain* drain, bool looked) {
    if (looked && !drain->on && s->connected.load() && DectGetTxFree(s->channel) > 0) return WaitResult::Room;
    for (;;) {
        WaitResult r = WaitForConnect(s, drain->on);
        if (r == WaitResult::Child && StartDrain(s, drain)) continue;
        if (r != WaitResult::Connected) return r;
        s->txWake.Arm();
        if (DectGetTxFree(s->channel) > 0) {
            s->txWake.Disarm();
            return WaitResult::Room;
        }
        const uint32_t w = drain->on ? WaitAny(s, {s->hEventFreeing.WaitFd(), s->txWake.WaitFd()}, plat::INFINITE)
                                     : WaitAny(s, {s->hEventFreeing.WaitFd(), s->hProcess.WaitFd(), s->txWake.WaitFd()},
                                               plat::INFINITE);
        s->txWake.Consume();
        if (w == plat::WAIT_FAILED) return WaitResult::Failed;
    }
}

// Whether the child's last output has bytes left to pass on. On a
// pseudo-terminal more of it may still be on its way to the master than
// the first count saw (the line discipline holds only part of it at a
// time), so an exhausted count is taken again until it stays at zero.
bool DrainLeft(Session* s, Drain* drain) {
    if (drain->left == 0 && s->config.PseudoTerminal) {
        uint32_t waiting = 0;
        if (plat::PipeBytesAvailable(s->hChildStdout.get(), &waiting) == 0) drain->left = waiting;
    }
    return drain->left > 0;
}

// The child's output pipe has bytes. txWake is in the wait for the
// connects and disconnects only: transmit-ready indications do not set it
// while the thread waits here.
//
// While connected the one wait is the look (freeing, child, data in that
// order, so data is taken only when the session goes on), and WaitForConnect
// runs only when the wait found the session ending, the connection gone or
// the child's last output to pass on.
WaitResult WaitChildData(Session* s, Drain* drain) {
    bool look = false;
    for (;;) {
        if (look || drain->on || !s->connected.load()) {
            WaitResult r = WaitForConnect(s, drain->on && DrainLeft(s, drain));
            if (r == WaitResult::Child && StartDrain(s, drain) && DrainLeft(s, drain)) return WaitResult::Data;
            if (r != WaitResult::Connected) return r;
            if (drain->on) return WaitResult::Data;
        }
        const uint32_t w =
            WaitAny(s, {s->hEventFreeing.WaitFd(), s->hProcess.WaitFd(), s->hChildStdout.get(), s->txWake.WaitFd()},
                    plat::INFINITE);
        if (w == plat::WAIT_OBJECT_0 + 2) return WaitResult::Data;
        if (w == plat::WAIT_FAILED) return WaitResult::Failed;
        look = w != plat::WAIT_OBJECT_0 + 3;
        if (!look) s->txWake.Consume();  // a connect or disconnect: `connected` tells which
    }
}

}  // namespace

PeekResult PeekPipe(int pipeFd, uint32_t ms) {
    const uint32_t start = plat::GetTickCount();
    for (;;) {
        uint32_t available = 0;
        if (plat::PipeBytesAvailable(pipeFd, &available) != 0) return PeekResult::Failed;
        if (available > 0) return PeekResult::Data;
        uint32_t elapsed = plat::TickElapsed(plat::GetTickCount(), start);
        if (ms == 0 || elapsed >= ms) return PeekResult::Timeout;
        if (plat::WaitForSingle(pipeFd, ms - elapsed) == plat::WAIT_FAILED) return PeekResult::Failed;
    }
}

uint32_t THREAD_DECT_TO_PIPE(void* arg) {
    auto* s = static_cast<Session*>(arg);
    LogDebug("THREAD_DECT_TO_PIPE(%s): Started.\n", s->macText);
    char buffer[kCopyBufferSize];
    for (;;) {
        if (WaitDectData(s) != WaitResult::Data) {
            LogDebug(
                "THREAD_DECT_TO_PIPE(%s): Got exit-condition while waiting for data from "
                "DECT!\n",
                s->macText);
            break;
        }
        int32_t n = DectRead(s->channel, buffer, sizeof buffer);
        if (n <= 0) continue;
        if (logDebugRxTx) LogMessage("THREAD_DECT_TO_PIPE(%s): Read %d bytes from DECT.\n", s->macText, n);
        if (logDebugRxTxData) LogHexDump("DECT->PIPE", buffer, n);
        // A child that stops reading must not hold this thread past the end
        // of the session or of the child.
        int cancel[] = {s->hEventFreeing.WaitFd(), s->hProcess.WaitFd()};
        size_t written = 0;
        uint32_t err = plat::PipeWriteUntil(s->hChildStdin.get(), buffer, static_cast<size_t>(n), cancel, &written);
        if (err == plat::ERROR_BROKEN_PIPE) {
            LogDebug("THREAD_DECT_TO_PIPE(%s): Child process has closed peer end of pipe!\n", s->macText);
            break;
        }
        if (err != 0) {
            LogDebug("THREAD_DECT_TO_PIPE(%s): WriteFile Error:%u\n", s->macText, err);
            break;
        }
        CountFromTerminal(s, static_cast<int32_t>(written));
        if (logDebugRxTx)
            LogMessage("THREAD_DECT_TO_PIPE(%s): Wrote %d bytes to child process.\n", s->macText,
                       static_cast<int>(written));
    }
    LogDebug("THREAD_DECT_TO_PIPE(%s): Terminating.\n", s->macText);
    return 0;
}

uint32_t THREAD_PIPE_TO_DECT(void* arg) {
    auto* s = static_cast<Session*>(arg);
    LogDebug("THREAD_PIPE_TO_DECT(%s): Started.\n", s->macText);
    char buffer[kCopyBufferSize];
    Drain drain;
    for (;;) {
        if (logDebugRxTx) LogMessage("THREAD_PIPE_TO_DECT(%s): Waiting for data from child...\n", s->macText);
        if (WaitChildData(s, &drain) != WaitResult::Data) {
            LogDebug(
                "THREAD_PIPE_TO_DECT(%s): Got exit-condition while waiting for data from "
                "child!\n",
                s->macText);
            break;
        }
        if (logDebugRxTx) LogMessage("THREAD_PIPE_TO_DECT(%s): Starting to read from child...\n", s->macText);
        size_t want = drain.on ? std::min<size_t>(sizeof buffer, drain.left) : sizeof buffer;
        size_t got = 0;
        uint32_t err = plat::PipeRead(s->hChildStdout.get(), buffer, want, &got);
        if (err == plat::ERROR_BROKEN_PIPE) {
            LogDebug("THREAD_PIPE_TO_DECT(%s): Child process has closed peer end of pipe!\n", s->macText);
            break;
        }
        if (err != 0) {
            LogDebug("THREAD_PIPE_TO_DECT(%s): ReadFile Error:%u\n", s->macText, err);
            break;
        }
        if (drain.on) drain.left -= static_cast<uint32_t>(got);
        if (logDebugRxTx)
            LogMessage("THREAD_PIPE_TO_DECT(%s): Read %d bytes from child.\n", s->macText, static_cast<int>(got));
        size_t sent = 0;
        bool stop = false;
        while (sent < got) {
            if (WaitDectTxFree(s, &drain, sent == 0) != WaitResult::Room) {
                LogDebug(
                    "THREAD_PIPE_TO_DECT(%s): Got exit-condition while waiting for DECT "
                    "transmission!\n",
                    s->macText);
                stop = true;
                break;
            }
            uint32_t before = plat::GetTickCount();
            int32_t n = DectWrite(s->channel, buffer + sent, static_cast<int32_t>(got - sent));
            if (n < 1) continue;
            CountToTerminal(s, n);
            uint32_t took = plat::TickElapsed(plat::GetTickCount(), before);
            if (logDebugRxTx) {
                if (took > kDelayedWriteMs)
                    LogMessage("THREAD_PIPE_TO_DECT(%s): Delayed in DectWrite() %u.\n", s->macText, took);
                LogMessage("THREAD_PIPE_TO_DECT(%s): Wrote %d bytes to DECT.\n", s->macText, n);
            }
            if (logDebugRxTxData) LogHexDump("PIPE->DECT", buffer + sent, n);
            sent += static_cast<size_t>(n);
        }
        if (stop) break;
    }
    LogDebug("THREAD_PIPE_TO_DECT(%s): Terminating.\n", s->macText);
    return 0;
}

}  // namespace twquay
