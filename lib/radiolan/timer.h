// The cooperative timer scheduler of the protocol thread.
//
// Tasks (ids 1 to kMaxTasks) receive messages through one ring of
// kMessageRing entries; each link-layer instance is a task and gets its timer
// expiries as messages (code 0xFFFB, argument = the timer id). Timers (ids 1
// to kMaxTimers) form one delta list sorted by expiry: each entry's delay
// counts from the expiry of the entry before it, so a pass touches only what
// expires. SchedulerAdvance, called by the protocol thread with the
// milliseconds since its previous call, delivers the messages waiting when it
// began, then expires what is due. Nothing here takes a lock: the callers
// hold protocolLock (PLAT_REQUIRES), whichever thread they run on.
//
//   static void Handler(TaskEntry* self, TaskId sender, uint16_t code, void* arg) {
//       if (code == kMsgStart) self->context = arg;
//       else if (code == kMsgTimerExpired) ...;
//   }
//   TaskId task = TaskCreate(Handler, object);
//   TimerId t200 = TimerStart(1000, task);
//   SchedulerAdvance(elapsedMs);
#pragma once

#include <cstdint>

#include "locks.h"

namespace radiolan {

constexpr uint16_t kMsgStart = 0xFFFF;
constexpr uint16_t kMsgStop = 0xFFFD;
constexpr uint16_t kMsgTaskEnded = 0xFFFC;
constexpr uint16_t kMsgTimerExpired = 0xFFFB;
constexpr uint16_t kMsgUserMax = 0xFFEF;  // user codes are this or less

constexpr uint8_t kTaskAllocated = 0x04;
constexpr uint8_t kTaskRunning = 0x02;
constexpr uint8_t kTaskStartPending = 0x08;
constexpr uint8_t kTaskStopping = 0x10;

// Every terminal connection's link layer is a task with up to two timers
// running, and all of them may start or stop in one step (255 sessions at
// once): the tables and the ring are sized for that with room to spare.
constexpr int kMaxTasks = 500;
constexpr int kMaxTimers = 1000;
constexpr int kMessageRing = 1024;

using TaskId = uint16_t;   // 1 .. kMaxTasks; 0 = the scheduler, or none
using TimerId = uint16_t;  // 1 .. kMaxTimers; 0 = none

struct TaskEntry;
using TaskHandler = void (*)(TaskEntry* task, TaskId sender, uint16_t code, void* arg);

struct TaskEntry {
    uint8_t flags;
    uint16_t children;
    TaskId parent;
    TaskHandler handler;
    void* context;  // the task's object, stored by its handler on kMsgStart
};

// New task: the highest free id, or 0 without a handler, without a free id
// or with a full message ring. Its parent is the task running now.
TaskId TaskCreate(TaskHandler handler, void* object) PLAT_REQUIRES(protocolLock);
// Queues a stop: the task's handler sees kMsgStop, its timers are stopped
// and it ends. false when the id is not a live task or the ring is full.
[[nodiscard]] bool TaskStop(TaskId id) PLAT_REQUIRES(protocolLock);
// Queues a user message (code <= kMsgUserMax) from the running task; false
// when the code is not a user code, the task is not live or the ring is full.
[[nodiscard]] bool TaskSend(TaskId dest, uint16_t code, void* arg) PLAT_REQUIRES(protocolLock);
TaskEntry* TaskGet(TaskId id);

// A timer of `ms` for `task`; its id, or 0 when all are running.
TimerId TimerStart(uint16_t ms, TaskId task) PLAT_REQUIRES(protocolLock);
// True stopped; false when the id is not running.
[[nodiscard]] bool TimerStop(TimerId id) PLAT_REQUIRES(protocolLock);
// Milliseconds until the timer expires; -1 when it is not running.
int32_t TimerRemaining(TimerId id) PLAT_REQUIRES(protocolLock);

// One pass; true while timers run or messages wait afterwards (a hint,
// which the protocol thread does without: it asks SchedulerNextExpiry).
bool SchedulerAdvance(uint16_t elapsedMs) PLAT_REQUIRES(protocolLock);

// The millisecond clock of the protocol thread (null: none; time then moves
// only by SchedulerAdvance, as in tests). With a clock, SchedulerAdvanceToNow
// passes the time since the previous pass, and a timer started between two
// passes, from any thread, counts from its start: it runs its full time
// however long ago the last pass was.
using SchedulerClock = uint32_t (*)();
void SchedulerSetClock(SchedulerClock clock);
bool SchedulerAdvanceToNow() PLAT_REQUIRES(protocolLock);
// Milliseconds since the last pass by the clock (0 without a clock).
uint32_t SchedulerSinceLastPass();

// Messages waiting in the ring.
int SchedulerPendingMessages();
// Delay of the first timer in the list (counted from the last pass); -1
// when no timer runs.
int32_t SchedulerNextExpiry() PLAT_REQUIRES(protocolLock);

// Clears every table and the clock. For tests: live tasks and timers are
// forgotten.
void SchedulerReset();

}  // namespace radiolan
