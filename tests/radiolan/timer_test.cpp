/*
 * Tests the scheduler's tasks, timers and message ring through a recording handler that appends
 * "<task name>:<event>" to a shared log. SchedulerAdvance runs one pass: it delivers the messages
 * queued before the pass began, then expires the timers due within the given milliseconds by
 * posting expiry messages. Timers are kept as a delta list, so each one stores only its time after
 * the one before it. SchedulerReset clears all tasks, timers and messages before and after each
 * test, so ids and timing always start fresh.
 */
#include "timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace radiolan;

std::vector<std::string> g_log;

void Recorder(TaskEntry* self, uint16_t sender, uint16_t code, void* arg) {
    // The start message carries the name given to TaskCreate. It is kept as the context, so every
    // later entry is prefixed with it.
    if (code == kMsgStart) self->context = arg;
    std::string what = code == kMsgStart          ? "start"
                       : code == kMsgTimerExpired ? "timer" + std::to_string(reinterpret_cast<uintptr_t>(arg))
                       : code == kMsgStop         ? "stop"
                       : code == kMsgTaskEnded    ? "ended" + std::to_string(sender)
                                                  : "user" + std::to_string(code);
    g_log.push_back(static_cast<const char*>(self->context) + std::string(":") + what);
}

class TimerTest : public testing::Test {
  protected:
    void SetUp() override {
        SchedulerReset();
        g_log.clear();
    }
    void TearDown() override { SchedulerReset(); }
};

TEST_F(TimerTest, TimersExpireInOrderAndTheDeltaListKeepsWhatIsLeft) {
    uint16_t task = TaskCreate(Recorder, const_cast<char*>("A"));
    // Ids are handed out from the top, so the first task gets kMaxTasks.
    ASSERT_EQ(task, kMaxTasks) << "the highest free id";
    // A new task gets its start message only on the next pass.
    SchedulerAdvance(0);  // start message
    ASSERT_EQ(g_log, std::vector<std::string>{"A:start"});
    g_log.clear();

    uint16_t t1 = TimerStart(100, task), t2 = TimerStart(100, task), t3 = TimerStart(500, task);
    EXPECT_EQ(t1, 1);
    EXPECT_EQ(t2, 2);
    EXPECT_EQ(t3, 3);
    // Both 100 ms timers fire within 150 ms, leaving t3 500 - 150 = 350 ms. The result is true
    // here because a timer is still running.
    EXPECT_TRUE(SchedulerAdvance(150));
    EXPECT_EQ(g_log, (std::vector<std::string>{"A:timer1", "A:timer2"}));
    EXPECT_EQ(TimerRemaining(t3), 350);

    // A 200 ms timer goes ahead of t3 in the list, and t3's own delta shrinks so its total stays
    // 350.
    uint16_t t4 = TimerStart(200, task);  // reuses a freed id
    EXPECT_TRUE(t4 == 1 || t4 == 2);
    EXPECT_EQ(TimerRemaining(t3), 350);
    EXPECT_TRUE(TimerStop(t4));
    EXPECT_FALSE(TimerStop(t4));
    EXPECT_EQ(TimerRemaining(t3), 350) << "stopping gives the delay to the next timer";
    EXPECT_TRUE(SchedulerAdvance(349));
    EXPECT_EQ(g_log.size(), 2u);
    // The last 1 ms fires t3, and with no timer left the call returns false.
    EXPECT_FALSE(SchedulerAdvance(1));
    EXPECT_EQ(g_log.back(), "A:timer3");
}

TEST_F(TimerTest, EqualExpiriesFireInStartOrder) {
    uint16_t task = TaskCreate(Recorder, const_cast<char*>("T"));
    SchedulerAdvance(0);
    g_log.clear();
    uint16_t ids[5];
    const uint16_t delays[5] = {30, 10, 30, 20, 10};
    for (int i = 0; i < 5; ++i) ids[i] = TimerStart(delays[i], task);
    SchedulerAdvance(1000);
    std::vector<std::string> expected;
    // The delays sorted, keeping start order on ties: the two 10s (indices 1 and 4), then 20 (3),
    // then the two 30s (0 and 2).
    for (int i : {1, 4, 3, 0, 2}) expected.push_back("T:timer" + std::to_string(ids[i]));
    EXPECT_EQ(g_log, expected);
}

TEST_F(TimerTest, DueTimersWaitWhileTheMessageRingIsFull) {
    uint16_t task = TaskCreate(Recorder, const_cast<char*>("R"));
    SchedulerAdvance(0);
    uint16_t early = TimerStart(10, task);
    uint16_t later = TimerStart(100, task);
    // A pass delivers only what waited when it began, so messages queued
    // by a handler during delivery fill the ring for the expiry phase.
    static uint16_t s_task;
    // A captureless lambda converts to the handler type, so the target task id has to reach it
    // through a static.
    s_task = task;
    uint16_t filler = TaskCreate(
        [](TaskEntry*, uint16_t, uint16_t code, void*) {
            if (code == 7)
                for (int i = 0; i < kMessageRing; ++i) (void)TaskSend(s_task, 1, nullptr);  // fills the ring
        },
        nullptr);
    ASSERT_NE(filler, 0);
    SchedulerAdvance(0);  // filler's start
    ASSERT_TRUE(TaskSend(filler, 7, nullptr));
    g_log.clear();
    SchedulerAdvance(50);  // filler fills the ring; the 10 ms timer is due but must wait
    EXPECT_TRUE(g_log.empty()) << g_log.front();
    // The early timer is due (0 left) but has not fired, because its expiry message has no room in
    // the ring.
    EXPECT_EQ(TimerRemaining(early), 0);
    // The later timer is still charged all 50 ms of the pass: 100 - 50 = 50.
    EXPECT_EQ(TimerRemaining(later), 50) << "the whole pass counts for the later timer";

    SchedulerAdvance(0);  // delivers the ring full of messages, then the due timer fires
    // kMessageRing "R:user1" entries, then the waiting expiry as the last one.
    ASSERT_EQ(g_log.size(), kMessageRing + 1u);
    EXPECT_EQ(g_log.back(), "R:timer" + std::to_string(early));
    EXPECT_EQ(TimerRemaining(later), 50);
}

TEST_F(TimerTest, StoppingATaskStopsItsTimersAndTellsTheParent) {
    static uint16_t s_child = 0;
    uint16_t parent = TaskCreate(
        [](TaskEntry* self, uint16_t sender, uint16_t code, void* arg) {
            Recorder(self, sender, code, arg);
            if (code == kMsgStart) s_child = TaskCreate(Recorder, const_cast<char*>("C"));
        },
        const_cast<char*>("P"));
    SchedulerAdvance(0);  // parent starts and creates the child
    SchedulerAdvance(0);  // child starts
    ASSERT_NE(s_child, 0);
    // A task created inside a handler gets that handler's task as its parent, and the parent's
    // children count goes up.
    EXPECT_EQ(TaskGet(s_child)->parent, parent);
    EXPECT_EQ(TaskGet(parent)->children, 1);
    uint16_t t = TimerStart(10, s_child);
    g_log.clear();

    ASSERT_TRUE(TaskStop(s_child));
    SchedulerAdvance(0);
    // -1 means the id names no running timer.
    EXPECT_EQ(TimerRemaining(t), -1) << "its timer was stopped";
    SchedulerAdvance(0);  // task-ended to the scheduler, passed on to the parent
    // Waits past the child's 10 ms so a timer that was not stopped would show up in the log.
    SchedulerAdvance(100);
    EXPECT_EQ(g_log, (std::vector<std::string>{"C:stop", "P:ended" + std::to_string(s_child)}));
    EXPECT_EQ(TaskGet(s_child), nullptr);
    EXPECT_EQ(TaskGet(parent)->children, 0);
}

uint32_t g_now = 0;
uint32_t FakeClock() {
    return g_now;
}

TEST_F(TimerTest, TimerStartedLongAfterThePreviousPassRunsItsFullTime) {
    // At an ordinary time and across the 32-bit wrap of the clock.
    const uint32_t starts[] = {1000, 0xFFFFFFFFu - 600};
    for (uint32_t start : starts) {
        SCOPED_TRACE(start);
        SchedulerReset();
        g_log.clear();
        g_now = start;
        SchedulerSetClock(FakeClock);
        uint16_t task = TaskCreate(Recorder, const_cast<char*>("C"));
        SchedulerAdvanceToNow();  // the start message
        g_now += 900;             // an idle thread: no pass for 900 ms
        uint16_t t = TimerStart(500, task);
        // The 900 ms since the last pass must not be counted against the timer just started.
        EXPECT_EQ(SchedulerSinceLastPass(), 900u);
        g_now += 499;
        SchedulerAdvanceToNow();
        // Only the start entry is logged: 499 ms after its start, the 500 ms timer has not yet
        // fired.
        EXPECT_EQ(g_log.size(), 1u) << "fired early";
        g_now += 1;
        SchedulerAdvanceToNow();
        ASSERT_EQ(g_log.size(), 2u);
        EXPECT_EQ(g_log.back(), "C:timer" + std::to_string(t));
    }
}

TEST_F(TimerTest, RunsOutOfIdsCleanly) {
    // A task with no handler is refused with id 0.
    EXPECT_EQ(TaskCreate(nullptr, nullptr), 0);
    uint16_t task = TaskCreate(Recorder, const_cast<char*>("X"));
    SchedulerAdvance(0);
    g_log.clear();
    // Delays 1 to kMaxTimers are used so all the timers are started together.
    for (int i = 0; i < kMaxTimers; ++i) ASSERT_NE(TimerStart(static_cast<uint16_t>(i + 1), task), 0);
    EXPECT_EQ(TimerStart(1, task), 0);
    SchedulerAdvance(1000);
    EXPECT_EQ(g_log.size(), static_cast<size_t>(kMaxTimers));
    // Ids of expired timers are freed and can be used again.
    EXPECT_NE(TimerStart(1, task), 0) << "ids come back";
}

}  // namespace
