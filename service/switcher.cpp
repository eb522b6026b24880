// Switcher loop, library callback and session table.
//
// Lock order: callbackLock, then sessionLock. The callback runs wholly under
// callbackLock, so that once the loop has unregistered it, taking the lock
// once proves that no callback is still inside the service. A connect is
// refused under sessionLock once the service is stopping, so no Session can
// appear after ShutdownAllSessions has told the others to end.
//
// The table holds at most MaxSessions Sessions. A new terminal that finds it
// full ends the Session away longest (evicted: out of reach of FindSession)
// and waits in waitingForRoom until that Session is freed, so that a new
// child never starts before the old one has gone; when every Session is
// connected, the new terminal is disconnected at once. Calls into the
// library are made outside sessionLock.
#include "switcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "platform/childguard.h"
#include "platform/mac.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "radiolan.h"
#include "session.h"

namespace twquay {

plat::Event hServiceQuit;
plat::CriticalSection sessionLock;

namespace {

constexpr int kChannels = 255;
constexpr uint32_t kHeartbeatMs = 15000;
constexpr auto kShutdownReport = std::chrono::seconds(30);

Session* sessionList = nullptr;
int sessionCount = 0;
// The Session on each channel, for the data and room events; under sessionLock.
Session* channelSessions[kChannels] = {};
std::condition_variable_any sessionsFreed;

// Terminals connected while the table was full, each waiting for the
// Session it evicted to be freed; under sessionLock. Never longer than
// MaxSessions: each entry has its own evicted Session.
struct WaitingTerminal {
    uint8_t mac[6];
    int32_t channel;
};
std::vector<WaitingTerminal> waitingForRoom;

// MaxSessions, also for a table whose settings were never read.
int MaxSessions() {
    return globalConfig.MaxSessions > 0 ? globalConfig.MaxSessions : kDefaultMaxSessions;
}

plat::CriticalSection callbackLock;
// Set (under sessionLock) when the loop begins to stop; unlike hServiceQuit
// it stays readable after the service entry has closed the event.
std::atomic<bool> stopping{false};

bool Stopping() {
    return stopping.load() || (hServiceQuit.valid() && plat::IsSignalled(hServiceQuit.WaitFd()));
}

void ForgetChannel(Session* s, int32_t channel) {
    if (channel >= 0 && channel < kChannels && channelSessions[channel] == s) channelSessions[channel] = nullptr;
}

// Wakes the copy threads so that they look at the session's state again.
void WakeCopyThreads(Session* s) {
    s->dataWake.Set();
    s->txWake.Set();
}

int InitDectLibrary() {
    DectDllInit();
    char* names[] = {globalConfig.NetDevice};
    if (DectInit(1, names) != 0) {
        LogDebug("DectInit() failed.\n");
        DectDllExit();
        return -1;
    }
    DectRegisterCallback(SwitcherCallback);
    if (logDebug) {
        LogMessage("Opening channels...\n");
        LogMessage("  keepalive-timeout = %d seconds.\n", globalConfig.KeepaliveTimeoutSec);
    }
    int32_t keepaliveMs = KeepaliveMs(globalConfig.KeepaliveTimeoutSec);
    for (int32_t ch = 0; ch < kChannels; ++ch) {
        if (DectOpen(ch) != 0) {
            LogDebug("DectOpen(%d) failed.\n", ch);
            continue;
        }
        DectSetKeepaliveTimeout(ch, keepaliveMs);
    }
    LogDebug("DECT DLL initialized!\n");
    return 0;
}

}  // namespace

int SessionCount() {
    std::lock_guard guard(sessionLock);
    return sessionCount;
}

void VisitSessions(void (*visit)(void* context, const Session& session), void* context) {
    std::lock_guard guard(sessionLock);
    for (const Session* s = sessionList; s != nullptr; s = s->next) visit(context, *s);
}

Session* AllocSession(const uint8_t* mac) {
    auto* s = new (std::nothrow) Session();
    if (s == nullptr) return nullptr;
    if (plat::Event::Create(false, &s->hEventFreeing) != 0 || plat::Event::Create(false, &s->hEventConnected) != 0 ||
        s->dataWake.Create() != 0 || s->txWake.Create() != 0) {
        delete s;
        return nullptr;
    }
    memcpy(s->mac, mac, 6);
    snprintf(s->macText, sizeof s->macText, "%s", plat::FormatMac(mac).text);
    s->next = sessionList;
    if (sessionList != nullptr) sessionList->prev = s;
    sessionList = s;
    ++sessionCount;
    LogDebug("AllocSession(%s): Allocated session; sessions count: %d\n", s->macText, sessionCount);
    return s;
}

void FreeSession(Session* s) {
    s->hEventFreeing.Close();
    s->hEventConnected.Close();
    if (s->prev != nullptr) s->prev->next = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    if (sessionList == s) sessionList = s->next;
    for (int ch = 0; ch < kChannels; ++ch) ForgetChannel(s, ch);
    --sessionCount;
    LogDebug("FreeSession(%s): Freed session; sessions count: %d\n", s->macText, sessionCount);
    delete s;
    if (sessionCount == 0) sessionsFreed.notify_all();
}

Session* FindSession(const uint8_t* mac, bool create) {
    if (mac == nullptr) return nullptr;
    for (Session* s = sessionList; s != nullptr; s = s->next) {
        if (!s->evicted && memcmp(s->mac, mac, 6) == 0) return s;
    }
    if (!create) return nullptr;
    Session* s = AllocSession(mac);
    if (s != nullptr) s->onTerminated = DoSessionThreadOnTerminated;
    return s;
}

int CreateSessionThread(Session* s) {
    uint32_t err = plat::Thread::Start(ThreadSession, s, 1024, &s->hSessionThread);
    if (err != 0) {
        LogDebug("CreateSessionThread(): Failed to create session thread, Error:%u\n", err);
        return -1;
    }
    return 0;
}

namespace {

std::vector<WaitingTerminal>::iterator FindWaiting(const uint8_t* mac) PLAT_REQUIRES(sessionLock) {
    return std::find_if(waitingForRoom.begin(), waitingForRoom.end(),
                        [mac](const WaitingTerminal& w) { return memcmp(w.mac, mac, 6) == 0; });
}

// The Session whose terminal has been away longest, not yet evicted; null
// when every Session is connected.
Session* LongestAway() PLAT_REQUIRES(sessionLock) {
    Session* away = nullptr;
    for (Session* s = sessionList; s != nullptr; s = s->next) {
        if (s->evicted || s->disconnectTime == 0) continue;
        if (away == nullptr || s->disconnectTime < away->disconnectTime) away = s;
    }
    return away;
}

// Gives `channel` of terminal `mac` its Session, new or revived, and starts
// the session thread when none runs.
void ConnectSession(int32_t channel, const uint8_t* mac) PLAT_REQUIRES(sessionLock) {
    Session* s = FindSession(mac, true);
    if (s == nullptr) {
        LogDebug("HandleConnected(): could not find or create a session for channel %d.\n", channel);
        return;
    }
    ForgetChannel(s, s->channel);
    s->channel = channel;
    if (channel >= 0 && channel < kChannels) channelSessions[channel] = s;
    s->disconnectTime = 0;
    s->connectTime = plat::MonotonicSeconds();
    s->connected = true;
    s->hEventConnected.Set();
    WakeCopyThreads(s);
    if (!s->hSessionThread.valid() && CreateSessionThread(s) != 0) {
        LogDebug("HandleConnected(%s): could not create session thread.\n", s->macText);
        FreeSession(s);
    }
}

// Terminals that waited for room get their Sessions as Sessions are freed.
void AdmitWaiting() PLAT_REQUIRES(sessionLock) {
    while (!waitingForRoom.empty() && sessionCount < MaxSessions() && !Stopping()) {
        WaitingTerminal w = waitingForRoom.front();
        waitingForRoom.erase(waitingForRoom.begin());
        ConnectSession(w.channel, w.mac);
    }
}

}  // namespace

void HandleConnected(int32_t channel, const uint8_t* mac) {
    if (Stopping()) return;
    int32_t refuse = -1;  // the channel to disconnect, once out of the lock
    {
        plat::Guard guard(sessionLock);
        // Once more under the lock: ShutdownAllSessions flags every Session it
        // finds under this lock after the stop began, so none may appear later.
        if (Stopping()) return;
        if (auto w = FindWaiting(mac); w != waitingForRoom.end()) {
            w->channel = channel;  // back on another channel while it waits
            return;
        }
        const int limit = MaxSessions();
        if (FindSession(mac, false) == nullptr && sessionCount + static_cast<int>(waitingForRoom.size()) >= limit) {
            const plat::MacText newcomer = plat::FormatMac(mac);
            Session* away = LongestAway();
            if (away == nullptr) {
                LogMessage("HandleConnected(%s): all %d sessions are connected; disconnecting channel %d.\n",
                           newcomer.text, limit, channel);
                refuse = channel;
            } else {
                LogMessage("HandleConnected(%s): session table full (%d); ending the session of %s, away for %u s.\n",
                           newcomer.text, limit, away->macText, plat::MonotonicSeconds() - away->disconnectTime);
                away->evicted = true;
                away->hEventFreeing.Set();
                WaitingTerminal w{};
                memcpy(w.mac, mac, 6);
                w.channel = channel;
                waitingForRoom.push_back(w);
            }
        } else {
            ConnectSession(channel, mac);
        }
    }
    if (refuse >= 0) DectDisconnectReq(refuse, 0);
}

void HandleDisconnected(int32_t channel, const uint8_t* mac) {
    plat::Guard guard(sessionLock);
    if (auto w = FindWaiting(mac); w != waitingForRoom.end()) {
        // Gone before its room was made; the evicted Session ends all the same.
        if (w->channel == channel) waitingForRoom.erase(w);
        return;
    }
    Session* s = FindSession(mac, false);
    if (s == nullptr) {
        LogDebug("HandleDisconnected(): No session found (Channel:%d).\n", channel);
        return;
    }
    // The terminal may already be back on another channel; the end of its
    // old connection must not disconnect the new one.
    if (s->channel != channel) return;
    ForgetChannel(s, channel);
    s->disconnectTime = plat::MonotonicSeconds();
    s->connected = false;
    s->hEventConnected.Reset();
    WakeCopyThreads(s);
    if (s->config.IdleTimeout < 0) {
        LogDebug("HandleDisconnected(%s): TERMINATING SESSION DUE TO IDLE TIMEOUT -1\n", s->macText);
        s->hEventFreeing.Set();
    }
}

int32_t SwitcherCallback(int32_t channel, int32_t, int32_t event, void* p1, void* p2) {
    std::lock_guard inside(callbackLock);
    if (event == DATA_IND || event == TX_READY_IND) {
        // The most frequent events, and harmless while stopping: no look at
        // the stop event (a system call) for them.
        if (channel >= 0 && channel < kChannels) {
            std::lock_guard guard(sessionLock);
            if (Session* s = channelSessions[channel]) (event == DATA_IND ? s->dataWake : s->txWake).Notify();
        }
        return 0;
    }
    if (Stopping()) return 0;
    switch (event) {
        case PPPOE_CONN_STATUS_IND: {
            int32_t status = static_cast<const DECT_PPPOE_CONN_STATUS*>(p1)->up;
            const auto* mac = static_cast<const uint8_t*>(p2);
            LogDebug(
                "CALLBACK(%d): PPPOE_CONN_STATUS_IND: MAC=%s, "
                "status: %s\n",
                channel, plat::FormatMac(mac).text, status != 0 ? "CONNECTED" : "DISCONNECTED");
            if (status != 0)
                HandleConnected(channel, mac);
            else
                HandleDisconnected(channel, mac);
            break;
        }
        case PPPOE_OFFER_IND:
            if (logDebug) {
                const auto* offer = static_cast<const DECT_PPPOE_OFFER*>(p1);
                const uint8_t* m = offer->mac;
                LogMessage(
                    "CALLBACK(%d): PPPOE_OFFER_IND: MAC=%s, name=%s, "
                    "service=%s\n",
                    channel, plat::FormatMac(m).text, offer->acName, offer->serviceName);
            }
            break;
        default:
            break;
    }
    return 0;
}

namespace {

// Starts a new session thread for a Session whose terminal came back while
// its thread ended; false when the Session is to be freed.
bool ReviveSession(Session* s) PLAT_REQUIRES(sessionLock) {
    if (s->hEventConnected.IsSet() && !Stopping() && !s->evicted && !s->accountFailed) {
        LogDebug(
            "DoSessionThreadOnTerminated(%s): Restarting session thread due to connected "
            "state.\n",
            s->macText);
        s->hEventFreeing.Reset();
        if (CreateSessionThread(s) == 0) return true;
        LogMessage("DoSessionThreadOnTerminated(%s): Failed to restart session thread!\n", s->macText);
    }
    return false;
}

}  // namespace

void DoSessionThreadOnTerminated(Session* s) {
    int32_t disconnect = -1;
    {
        plat::Guard guard(sessionLock);
        LogDebug("DoSessionThreadOnTerminated(%s): Session thread terminated.\n", s->macText);
        s->hSessionThread.Close();
        // A terminal whose child cannot run under ChildAccount is not kept
        // connected without one.
        if (s->accountFailed && s->hEventConnected.IsSet()) disconnect = s->channel;
        if (!ReviveSession(s)) {
            FreeSession(s);
            AdmitWaiting();
        }
    }
    if (disconnect >= 0) DectDisconnectReq(disconnect, 0);
}

void ShutdownAllSessions() {
    LogDebug("ShutdownAllSessions(): Telling all sessions to free...\n");
    std::unique_lock guard(sessionLock);
    for (Session* s = sessionList; s != nullptr; s = s->next) s->hEventFreeing.Set();
    waitingForRoom.clear();
    LogDebug("ShutdownAllSessions(): Waiting until all sessions are freed...\n");
    if (!sessionsFreed.wait_for(guard, kShutdownReport, [] { return sessionCount == 0; })) {
        LogMessage("ShutdownAllSessions(): %d session(s) still alive after 30 seconds; waiting on.\n", sessionCount);
        sessionsFreed.wait(guard, [] { return sessionCount == 0; });
    }
    guard.unlock();
    LogDebug("ShutdownAllSessions(): All sessions freed.\n");
}

int DoSwitcherLoop() {
    LogMessage("DoSwitcherLoop(): Entered.\n");
    stopping = false;
    // Children of an earlier instance that died without ending them, and a
    // warden that ends ours should this instance die so.
    const std::string records = plat::ChildRecordDirectory();
    if (int ended = plat::EndRecordedGroups(records); ended > 0)
        LogMessage("DoSwitcherLoop(): Ended %d process group(s) left by an earlier instance.\n", ended);
    if (uint32_t err = plat::StartChildWarden(records); err != 0)
        LogMessage("DoSwitcherLoop(): Could not start the warden of the child programs, Error:%u\n", err);
    if (InitDectLibrary() != 0) {
        LogMessage("DoSwitcherLoop(): ERROR: failed to initialize DECT DLL (invalid NetDevice?)\n");
        return -1;
    }
    for (;;) {
        uint32_t r = plat::WaitForSingle(hServiceQuit.WaitFd(), kHeartbeatMs);
        if (r != plat::WAIT_TIMEOUT) break;
        ReadLogSwitches();
        LogDebug("DoSwitcherLoop(): Running...\n");
    }
    {
        std::lock_guard guard(sessionLock);
        stopping = true;
    }
    DectRegisterCallback(nullptr);
    { std::lock_guard drained(callbackLock); }  // a callback that was still running has returned
    ShutdownAllSessions();
    LogMessage("DoSwitcherLoop(): Returning...\n");
    return 0;
}

}  // namespace twquay
