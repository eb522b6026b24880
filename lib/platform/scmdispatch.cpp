// The service side of the service control manager: the dispatcher, the
// handler registration and the status reports; see scm.h.
//
// The thread that calls StartServiceCtrlDispatcher becomes the dispatcher.
// It waits on four things at once: the control socket (one connection per
// control), a self-pipe written by the SIGTERM handler, an eventfd that every
// status report sets, and the end of the ServiceMain thread. Handler calls
// happen only on the dispatcher thread, one at a time; `inHandler` and
// `stopped` (guarded by the dispatcher's mutex) let a SERVICE_STOPPED report
// from another thread wait for a handler call in progress, after which no
// handler call starts again.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/fd.h"
#include "platform/scm.h"
#include "platform/scmchannel.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"

namespace plat {

struct ServiceStatusRec {
    int unused;
};

namespace {

// How long the dispatcher waits for ServiceMain to return after the service
// reported stopped.
constexpr uint32_t kMainGraceMs = 5000;
// How long a peer may take to send its request once connected.
constexpr uint32_t kRequestWaitMs = 1000;
constexpr size_t kServiceMainStack = 1024 * 1024;

ServiceStatusRec g_statusHandle;

struct Dispatcher {
    std::mutex lock;
    std::condition_variable handlerDone;
    bool running = false;  // between taking the channel and returning
    bool used = false;     // the channel has been taken (once per process)
    LPHANDLER_FUNCTION handler = nullptr;
    SERVICE_STATUS status;
    bool stopped = false;
    uint32_t stoppedTick = 0;
    bool inHandler = false;
    pthread_t thread{};
    std::string name;
    scmchan::Paths paths;
    UniqueFd wake;  // eventfd, set by every status report
    // ServiceMain's arguments; they live as long as the process, because
    // ServiceMain may outlive the dispatcher.
    std::vector<std::string> argStore;
    std::vector<char*> argv;
};

Dispatcher& D() {
    static Dispatcher* d = new Dispatcher;  // never destroyed: ServiceMain may outlive main
    return *d;
}

int g_signalWrite = -1;

void OnSigterm(int) {
    int saved = errno;
    char byte = 1;
    (void)!write(g_signalWrite, &byte, 1);
    errno = saved;
}

void Wake(Dispatcher& d) {
    uint64_t one = 1;
    (void)!write(d.wake.get(), &one, sizeof one);
}

void Drain(int fd) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

bool IsChannel() {
    const char* value = std::getenv(scmchan::kChannelEnv);
    if (value == nullptr || strcmp(value, scmchan::kChannelValue) != 0) return false;
    int listening = 0, type = 0, domain = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(scmchan::kChannelSocketFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
        return false;
    len = sizeof type;
    if (getsockopt(scmchan::kChannelSocketFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
        return false;
    len = sizeof domain;
    if (getsockopt(scmchan::kChannelSocketFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
        return false;
    struct stat st {};
    return fstat(scmchan::kChannelLockFd, &st) == 0 && S_ISREG(st.st_mode);
}

// Only root and our own user may talk to the service.
bool PeerAllowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

// One request from a fresh connection; false when none arrives in time.
bool ReadRequest(int fd, std::vector<char>* msg) {
    if (WaitForSingle(fd, kRequestWaitMs) != WAIT_OBJECT_0) return false;
    msg->resize(scmchan::kMaxMessage);
    ssize_t n;
    do {
        n = recv(fd, msg->data(), msg->size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < static_cast<ssize_t>(sizeof(scmchan::RequestHeader))) return false;
    msg->resize(static_cast<size_t>(n));
    return true;
}

void SendReply(int fd, uint32_t error, const SERVICE_STATUS& status) {
    scmchan::Reply r{scmchan::kMagic, error, status};
    (void)!send(fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool Accepts(uint32_t accepted, uint32_t control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return (accepted & SERVICE_ACCEPT_STOP) != 0;
        case SERVICE_CONTROL_SHUTDOWN:
            return (accepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0;
        default:
            return true;  // interrogate and the service's own controls
    }
}

// Hands a control to the handler on this (the dispatcher's) thread.
uint32_t Deliver(Dispatcher& d, uint32_t control, SERVICE_STATUS* after) {
    std::unique_lock guard(d.lock);
    *after = d.status;
    if (d.stopped) return ERROR_SERVICE_NOT_ACTIVE;
    switch (d.status.dwCurrentState) {
        case SERVICE_START_PENDING:
        case SERVICE_STOP_PENDING:
        case SERVICE_CONTINUE_PENDING:
        case SERVICE_PAUSE_PENDING:
            return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        default:
            break;
    }
    if (d.handler == nullptr) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (!Accepts(d.status.dwControlsAccepted, control)) return ERROR_INVALID_SERVICE_CONTROL;
    LPHANDLER_FUNCTION handler = d.handler;
    d.inHandler = true;
    guard.unlock();
    handler(control);
    guard.lock();
    d.inHandler = false;
    d.handlerDone.notify_all();
    *after = d.status;
    return ERROR_SUCCESS;
}

void Serve(Dispatcher& d, int fd) {
    if (!PeerAllowed(fd)) return;
    std::vector<char> msg;
    if (!ReadRequest(fd, &msg)) return;
    scmchan::RequestHeader h;
    memcpy(&h, msg.data(), sizeof h);
    if (h.magic != scmchan::kMagic) return;
    SERVICE_STATUS st;
    uint32_t err;
    if (h.kind == scmchan::kRequestControl) {
        err = Deliver(d, h.control, &st);
    } else {
        std::lock_guard guard(d.lock);
        st = d.status;
        err = ERROR_SERVICE_ALREADY_RUNNING;
    }
    SendReply(fd, err, st);
}

// Publishes `st` as the service's status; the caller holds d.lock.
void PublishLocked(Dispatcher& d, const SERVICE_STATUS& st) {
    d.status = st;
    (void)scmchan::WriteRecord(d.paths.status, st, getpid());
    if (st.dwCurrentState == SERVICE_STOPPED && !d.stopped) {
        d.stopped = true;
        d.stoppedTick = GetTickCount();
    }
}

// What SIGTERM asks for: the shutdown control once the service can take it.
// Returns true when the request is settled (delivered or moot).
bool DeliverShutdown(Dispatcher& d) {
    uint32_t state;
    {
        std::lock_guard guard(d.lock);
        if (d.stopped) return true;
        state = d.status.dwCurrentState;
    }
    if (state == SERVICE_STOP_PENDING) return true;
    if (state != SERVICE_RUNNING && state != SERVICE_PAUSED) return false;
    SERVICE_STATUS after;
    if (Deliver(d, SERVICE_CONTROL_SHUTDOWN, &after) == ERROR_INVALID_SERVICE_CONTROL) {
        // A service that does not take shutdown ends as SIGTERM ends a program.
        signal(SIGTERM, SIG_DFL);
        raise(SIGTERM);
    }
    return true;
}

void RunLoop(Dispatcher& d, Thread& serviceMain, int listener, int signalRead) {
    bool mainEnded = false;
    bool shutdownPending = false;
    UniqueFd channel(listener);
    for (;;) {
        bool stopped;
        uint32_t stoppedTick;
        bool haveHandler;
        {
            std::lock_guard guard(d.lock);
            stopped = d.stopped;
            stoppedTick = d.stoppedTick;
            haveHandler = d.handler != nullptr;
        }
        mainEnded = mainEnded || IsSignalled(serviceMain.WaitFd());
        if (stopped && channel.valid()) {
            // Controls from now on find the channel closed: not active.
            channel.reset();
            unlink(d.paths.socket.c_str());
        }
        if (stopped && (mainEnded || TickElapsed(GetTickCount(), stoppedTick) >= kMainGraceMs)) break;
        if (mainEnded && !haveHandler && !stopped) {
            // Nothing can ever stop a service whose ServiceMain has gone
            // without a handler: it is stopped now.
            std::lock_guard guard(d.lock);
            SERVICE_STATUS st = d.status;
            st.dwCurrentState = SERVICE_STOPPED;
            st.dwControlsAccepted = 0;
            PublishLocked(d, st);
            continue;
        }
        if (shutdownPending && DeliverShutdown(d)) shutdownPending = false;

        std::vector<int> fds{signalRead, d.wake.get()};
        if (!mainEnded) fds.push_back(serviceMain.WaitFd());
        if (channel.valid()) fds.push_back(channel.get());
        uint32_t timeout = INFINITE;
        if (stopped) timeout = kMainGraceMs - TickElapsed(GetTickCount(), stoppedTick);
        uint32_t which = WaitForMultiple(fds, timeout);
        if (which == WAIT_FAILED || which == WAIT_TIMEOUT) continue;
        int fd = fds[which - WAIT_OBJECT_0];
        if (fd == signalRead) {
            Drain(signalRead);
            shutdownPending = true;
        } else if (fd == d.wake.get()) {
            Drain(d.wake.get());
        } else if (fd == channel.get()) {
            for (;;) {
                UniqueFd conn(accept4(channel.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!conn.valid()) break;
                Serve(d, conn.get());
            }
        }
    }
    if (channel.valid()) unlink(d.paths.socket.c_str());
}

}  // namespace

uint32_t StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (table[1].lpServiceName != nullptr) return ERROR_INVALID_PARAMETER;
    Dispatcher& d = D();
    {
        std::lock_guard guard(d.lock);
        if (d.running) return ERROR_SERVICE_ALREADY_RUNNING;
        if (d.used || !IsChannel()) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        d.used = true;
    }
    // Our children must not see the channel (nor think they were started as
    // services).
    unsetenv(scmchan::kChannelEnv);
    fcntl(scmchan::kChannelSocketFd, F_SETFD, FD_CLOEXEC);
    fcntl(scmchan::kChannelLockFd, F_SETFD, FD_CLOEXEC);
    fcntl(scmchan::kChannelSocketFd, F_SETFL, O_NONBLOCK);
    const int listener = scmchan::kChannelSocketFd;
    // The lock descriptor stays open until the process ends: "stopped" for
    // everybody else is exactly "this process is gone".

    // The starter's request is already queued.
    UniqueFd starter;
    if (WaitForSingle(listener, kRequestWaitMs) == WAIT_OBJECT_0)
        starter.reset(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    std::vector<char> msg;
    std::string name;
    std::vector<std::string> args;
    if (!starter.valid() || !PeerAllowed(starter.get()) || !ReadRequest(starter.get(), &msg) ||
        !scmchan::DecodeStart(msg.data(), msg.size(), &name, &args) ||
        scmchan::PathsFor(name, &d.paths) != ERROR_SUCCESS) {
        close(listener);
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    }

    int sigPipe[2];
    if (pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(listener);
        return Win32ErrorFromErrno(errno);
    }
    UniqueFd signalRead(sigPipe[0]), signalWrite(sigPipe[1]);
    d.wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!d.wake.valid()) {
        close(listener);
        return Win32ErrorFromErrno(errno);
    }
    g_signalWrite = signalWrite.get();
    struct sigaction sa {};
    sa.sa_handler = OnSigterm;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);

    d.name = name;
    d.argStore.clear();
    d.argStore.push_back(name);
    d.argStore.insert(d.argStore.end(), args.begin(), args.end());
    d.argv.clear();
    for (std::string& a : d.argStore) d.argv.push_back(a.data());
    d.argv.push_back(nullptr);

    SERVICE_STATUS st;
    st.dwCurrentState = SERVICE_START_PENDING;
    {
        std::lock_guard guard(d.lock);
        d.running = true;
        d.thread = pthread_self();
        PublishLocked(d, st);
    }

    LPSERVICE_MAIN_FUNCTION serviceProc = table[0].lpServiceProc;
    Thread serviceMain;
    uint32_t err = Thread::Start(
        [serviceProc, &d] {
            serviceProc(static_cast<uint32_t>(d.argStore.size()), d.argv.data());
            return 0u;
        },
        kServiceMainStack, &serviceMain);
    if (err != ERROR_SUCCESS) {
        {
            std::lock_guard guard(d.lock);
            st.dwCurrentState = SERVICE_STOPPED;
            st.dwWin32ExitCode = err;
            PublishLocked(d, st);
            d.running = false;
        }
        SendReply(starter.get(), err, st);
        signal(SIGTERM, SIG_DFL);
        close(listener);
        return err;
    }
    SendReply(starter.get(), ERROR_SUCCESS, st);
    starter.reset();

    RunLoop(d, serviceMain, listener, signalRead.get());

    // A service removed while it ran goes now that it has stopped.
    (void)scmchan::RemoveEntry(d.name, true);
    signal(SIGTERM, SIG_DFL);
    g_signalWrite = -1;
    {
        std::lock_guard guard(d.lock);
        d.running = false;
        d.handler = nullptr;
    }
    serviceMain.Close();  // a ServiceMain still running is left to the end of the process
    return ERROR_SUCCESS;
}

uint32_t RegisterServiceCtrlHandler(const char* serviceName, LPHANDLER_FUNCTION handler, SERVICE_STATUS_HANDLE* out) {
    (void)serviceName;
    if (handler == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
    Dispatcher& d = D();
    std::lock_guard guard(d.lock);
    if (!d.running || d.stopped) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    d.handler = handler;
    *out = &g_statusHandle;
    return ERROR_SUCCESS;
}

uint32_t SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    if (handle != &g_statusHandle) return ERROR_INVALID_HANDLE;
    if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
        return ERROR_INVALID_PARAMETER;
    Dispatcher& d = D();
    std::unique_lock guard(d.lock);
    if (!d.running) return ERROR_INVALID_HANDLE;
    if (d.stopped) return ERROR_SUCCESS;  // stopped is final
    PublishLocked(d, *status);
    if (d.stopped && !pthread_equal(pthread_self(), d.thread)) d.handlerDone.wait(guard, [&] { return !d.inHandler; });
    guard.unlock();
    Wake(d);
    return ERROR_SUCCESS;
}

}  // namespace plat
