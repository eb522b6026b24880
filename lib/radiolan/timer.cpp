// Tasks, the message ring and the delta list of timers.
#include "timer.h"

#include <cstring>

namespace radiolan {

namespace {

struct Message {
    TaskId sender;
    TaskId dest;  // 0 = the scheduler itself
    uint16_t code;
    void* arg;
};

struct Timer {
    TimerId next;  // next in the delta list or in the free list
    TaskId owner;
    uint16_t delay;
    bool running;
};

TaskEntry g_tasks[kMaxTasks + 1];
TaskId g_current = 0;  // the task whose handler runs now

Message g_ring[kMessageRing];
int g_ringRead = 0, g_ringCount = 0;

Timer g_timers[kMaxTimers + 1];
TimerId g_timerHead = 0;     // delta list
TimerId g_timerFree = 0;     // free list of used-before ids
TimerId g_timerNextNew = 1;  // next never-used id

SchedulerClock g_clock = nullptr;
uint32_t g_lastPass = 0;  // clock reading at the start of the last pass

bool Queue(TaskId sender, TaskId dest, uint16_t code, void* arg) {
    if (g_ringCount >= kMessageRing) return false;
    g_ring[(g_ringRead + g_ringCount) % kMessageRing] = Message{sender, dest, code, arg};
    ++g_ringCount;
    return true;
}

bool Live(TaskId id) {
    return id >= 1 && id <= kMaxTasks && (g_tasks[id].flags & kTaskAllocated);
}

void Call(TaskId id, TaskId sender, uint16_t code, void* arg) {
    TaskEntry& t = g_tasks[id];
    if (t.handler == nullptr) return;
    TaskId saved = g_current;
    g_current = id;
    t.handler(&t, sender, code, arg);
    g_current = saved;
}

void StopTimersOf(TaskId task) PLAT_REQUIRES(protocolLock) {
    // Only running timers are stopped, so every stop succeeds.
    for (int id = 1; id <= kMaxTimers; ++id) {
        if (g_timers[id].running && g_timers[id].owner == task) (void)TimerStop(static_cast<TimerId>(id));
    }
}

// The task has ended: free its entry and tell its parent.
void Finish(TaskId id) {
    TaskId parent = g_tasks[id].parent;
    g_tasks[id] = TaskEntry{};
    if (Live(parent)) {
        if (g_tasks[parent].children > 0) --g_tasks[parent].children;
        Queue(id, parent, kMsgTaskEnded, nullptr);
    }
}

void Deliver(const Message& m) PLAT_REQUIRES(protocolLock) {
    if (m.dest == 0) {
        if (m.code == kMsgTaskEnded && Live(m.sender)) Finish(m.sender);
        return;
    }
    if (!Live(m.dest)) return;
    TaskEntry& t = g_tasks[m.dest];
    if (m.code == kMsgStart) t.flags &= static_cast<uint8_t>(~kTaskStartPending);
    Call(m.dest, m.sender, m.code, m.arg);
    if (m.code == kMsgStop && Live(m.dest)) {
        StopTimersOf(m.dest);
        t.flags = static_cast<uint8_t>((t.flags | kTaskStopping) & ~kTaskRunning);
        // Without room in the ring the task ends here rather than lingering.
        if (!Queue(m.dest, 0, kMsgTaskEnded, nullptr)) Finish(m.dest);
    }
}

}  // namespace

TaskId TaskCreate(TaskHandler handler, void* object) {
    if (handler == nullptr || g_ringCount >= kMessageRing) return 0;
    for (int id = kMaxTasks; id >= 1; --id) {
        if (g_tasks[id].flags & kTaskAllocated) continue;
        TaskEntry& t = g_tasks[id];
        t = TaskEntry{};
        t.flags = kTaskAllocated | kTaskRunning | kTaskStartPending;
        t.parent = g_current;
        t.handler = handler;
        Queue(g_current, static_cast<TaskId>(id), kMsgStart, object);
        if (Live(g_current)) ++g_tasks[g_current].children;
        return static_cast<TaskId>(id);
    }
    return 0;
}

bool TaskStop(TaskId id) {
    return Live(id) && Queue(g_current, id, kMsgStop, nullptr);
}

bool TaskSend(TaskId dest, uint16_t code, void* arg) {
    return code <= kMsgUserMax && Live(dest) && Queue(g_current, dest, code, arg);
}

TaskEntry* TaskGet(TaskId id) {
    return Live(id) ? &g_tasks[id] : nullptr;
}

TimerId TimerStart(uint16_t ms, TaskId task) {
    TimerId id;
    if (g_timerFree != 0) {
        id = g_timerFree;
        g_timerFree = g_timers[id].next;
    } else if (g_timerNextNew <= kMaxTimers) {
        id = g_timerNextNew++;
    } else {
        return 0;
    }
    Timer& t = g_timers[id];
    t.owner = task;
    t.running = true;
    // The list counts from the last pass: a timer started since then is
    // due that much later, measured from there.
    uint32_t due = static_cast<uint32_t>(ms) + SchedulerSinceLastPass();
    // Walk past every timer that expires no later than the new one.
    TimerId* link = &g_timerHead;
    uint16_t delay = static_cast<uint16_t>(due > 0xFFFF ? 0xFFFF : due);
    while (*link != 0 && g_timers[*link].delay <= delay) {
        delay = static_cast<uint16_t>(delay - g_timers[*link].delay);
        link = &g_timers[*link].next;
    }
    t.delay = delay;
    t.next = *link;
    if (t.next != 0) g_timers[t.next].delay = static_cast<uint16_t>(g_timers[t.next].delay - delay);
    *link = id;
    return id;
}

bool TimerStop(TimerId id) {
    if (id < 1 || id > kMaxTimers || !g_timers[id].running) return false;
    TimerId* link = &g_timerHead;
    while (*link != 0 && *link != id) link = &g_timers[*link].next;
    if (*link == 0) return false;
    Timer& t = g_timers[id];
    if (t.next != 0) g_timers[t.next].delay = static_cast<uint16_t>(g_timers[t.next].delay + t.delay);
    *link = t.next;
    t.running = false;
    t.next = g_timerFree;
    g_timerFree = id;
    return true;
}

int32_t TimerRemaining(TimerId id) {
    if (id < 1 || id > kMaxTimers || !g_timers[id].running) return -1;
    int32_t sum = 0;
    for (TimerId t = g_timerHead; t != 0; t = g_timers[t].next) {
        sum += g_timers[t].delay;
        if (t == id) return sum;
    }
    return -1;
}

bool SchedulerAdvance(uint16_t elapsedMs) {
    // Messages queued during delivery wait for the next pass.
    for (int n = g_ringCount; n > 0 && g_ringCount > 0; --n) {
        Message m = g_ring[g_ringRead];
        g_ringRead = (g_ringRead + 1) % kMessageRing;
        --g_ringCount;
        Deliver(m);
    }

    uint32_t left = elapsedMs;
    while (g_timerHead != 0 && g_timers[g_timerHead].delay <= left && g_ringCount < kMessageRing) {
        TimerId id = g_timerHead;
        Timer& t = g_timers[id];
        left -= t.delay;
        g_timerHead = t.next;
        t.running = false;
        t.next = g_timerFree;
        g_timerFree = id;
        if (Live(t.owner) && (g_tasks[t.owner].flags & kTaskRunning))
            Call(t.owner, 0, kMsgTimerExpired, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    }
    // With the ring full, due timers stay at the head with delay 0 and fire
    // in a later pass; the rest of the elapsed time goes to the first timer
    // that is not due yet, so no timer loses time.
    TimerId id = g_timerHead;
    while (id != 0 && g_timers[id].delay <= left) {
        left -= g_timers[id].delay;
        g_timers[id].delay = 0;
        id = g_timers[id].next;
    }
    if (id != 0) g_timers[id].delay = static_cast<uint16_t>(g_timers[id].delay - left);
    return g_timerHead != 0 || g_ringCount > 0;
}

void SchedulerSetClock(SchedulerClock clock) {
    g_clock = clock;
    if (clock != nullptr) g_lastPass = clock();
}

bool SchedulerAdvanceToNow() {
    if (g_clock == nullptr) return SchedulerAdvance(0);
    uint32_t now = g_clock();
    uint32_t elapsed = now - g_lastPass;
    g_lastPass = now;
    return SchedulerAdvance(static_cast<uint16_t>(elapsed > 0xFFFF ? 0xFFFF : elapsed));
}

uint32_t SchedulerSinceLastPass() {
    return g_clock != nullptr ? g_clock() - g_lastPass : 0;
}

int SchedulerPendingMessages() {
    return g_ringCount;
}

int32_t SchedulerNextExpiry() {
    return g_timerHead != 0 ? g_timers[g_timerHead].delay : -1;
}

void SchedulerReset() {
    memset(g_tasks, 0, sizeof g_tasks);
    memset(g_ring, 0, sizeof g_ring);
    memset(g_timers, 0, sizeof g_timers);
    g_current = 0;
    g_ringRead = g_ringCount = 0;
    g_timerHead = g_timerFree = 0;
    g_timerNextNew = 1;
    g_clock = nullptr;
    g_lastPass = 0;
}

}  // namespace radiolan
