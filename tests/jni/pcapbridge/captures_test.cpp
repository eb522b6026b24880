// The handle table of the Java packet bridge, on the loopback device of a
// network namespace of the test's own.
#include "captures.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>

#include "support/require.h"
#include "support/veth.h"

namespace {

using pcapbridge::CaptureTable;

// Counts the process's open descriptors by listing /proc/self/fd. The directory iterator's own
// descriptor is open during every count, so two counts still compare equally, and the tests use
// the difference to see whether a capture left a descriptor behind.
int OpenDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class CaptureTableTest : public testing::Test {
  protected:
    void SetUp() override {
        QUAY_REQUIRE_ROOT();
        std::string error;
        ASSERT_TRUE(testsupport::IsolateNetwork(&error)) << error;  // with lo up
    }

    // Returns the handle that Open gives for lo, and records a failure together with the error
    // text. 0 is the failed handle; EXPECT rather than ASSERT lets the caller's later checks still
    // run.
    int OpenLo(CaptureTable& table, int timeoutMs = 0) {
        std::string error;
        int handle = table.Open("lo", 1514, false, timeoutMs, &error);
        EXPECT_NE(handle, 0) << error;
        return handle;
    }
};

// Handles run from 1 to the table's capacity. A new handle is sought from just after the last one
// issued and wraps round, skipping slots still held.
TEST_F(CaptureTableTest, HandlesGoRoundTheTableAndAFullTableClosesTheNewCapture) {
    CaptureTable table(3);
    EXPECT_EQ(OpenLo(table), 1);
    EXPECT_EQ(OpenLo(table), 2);
    EXPECT_EQ(OpenLo(table), 3);

    // Counted after the three opens succeed, so that only the refused open could change the count.
    int before = OpenDescriptors();
    std::string error;
    EXPECT_EQ(table.Open("lo", 1514, false, 0, &error), 0) << "every slot is taken";
    EXPECT_EQ(error, "too many open captures");
    EXPECT_EQ(OpenDescriptors(), before) << "the capture made for it is closed again";

    EXPECT_TRUE(table.Close(2));
    EXPECT_EQ(table.Get(2), nullptr);
    EXPECT_FALSE(table.Close(2)) << "a second close finds nothing";
    EXPECT_NE(table.Get(1), nullptr);
    EXPECT_NE(table.Get(3), nullptr);
    // Slots 1 and 3 are held, so 2 is issued again even though it was only just closed.
    EXPECT_EQ(OpenLo(table), 2) << "the only free slot";

    EXPECT_TRUE(table.Close(1));
    EXPECT_TRUE(table.Close(3));
    // The last handle issued was 2, so the search starts at 3. After 3 is issued, the next search
    // wraps round to 1.
    EXPECT_EQ(OpenLo(table), 3) << "the turn goes on after the last handle issued";
    EXPECT_EQ(OpenLo(table), 1);
}

// With the rotation, a closed handle's number goes to a new capture only after the turn comes
// round again. A stale handle therefore finds nothing rather than someone else's capture.
TEST_F(CaptureTableTest, AClosedHandleIsNotIssuedAgainAtOnce) {
    CaptureTable table;
    int first = OpenLo(table);
    ASSERT_TRUE(table.Close(first));
    int second = OpenLo(table);
    EXPECT_NE(second, first);
    EXPECT_EQ(table.Get(first), nullptr);
}

TEST_F(CaptureTableTest, HandlesNeverIssuedFindNothing) {
    CaptureTable table(4);
    int handle = OpenLo(table);
    // Covers zero, negatives, a free slot just above the one handle issued, 4 (a free slot at the
    // capacity), 5 (past the capacity) and both int extremes; none of them may find or close
    // anything.
    for (int bad : {0, -1, handle + 1, 4, 5, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(table.Get(bad), nullptr);
        EXPECT_FALSE(table.Close(bad));
    }
    EXPECT_NE(table.Get(handle), nullptr) << "closing bad handles closed nothing";
}

TEST_F(CaptureTableTest, FailedOpensLeaveNothingOpen) {
    CaptureTable table;
    std::string error;
    (void)table.Open("qjnosuch0", 1514, false, 0, &error);
    // Counted after one failing open, so whatever such an open sets up once and keeps is not taken
    // for a leak.
    int before = OpenDescriptors();
    // An unknown name, an empty name and one longer than 15 bytes. Each fails twenty times, so a
    // descriptor lost on every call would show in the count.
    for (const char* name : {"qjnosuch0", "", "qjnamelongerthan15"}) {
        SCOPED_TRACE(name);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(table.Open(name, 1514, false, 0, &error), 0);
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// Get hands out a shared owner of the entry. Close takes the entry out of the table and sets its
// closed flag, but the capture is closed only when the last holder lets go.
TEST_F(CaptureTableTest, ACloseLeavesTheCaptureToWhoeverStillHoldsIt) {
    CaptureTable table;
    int before = OpenDescriptors();
    int handle = OpenLo(table, 1000);
    auto held = table.Get(handle);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(held->closed.IsSet());

    EXPECT_TRUE(table.Close(handle));
    EXPECT_EQ(table.Get(handle), nullptr);
    EXPECT_TRUE(held->closed.IsSet()) << "a reader waiting on the entry wakes";
    EXPECT_TRUE(held->capture.valid()) << "but the capture is still the holder's";
    EXPECT_EQ(held->readTimeoutMs, 1000);
    // The descriptor is still open because held keeps the entry alive.
    EXPECT_GT(OpenDescriptors(), before);

    held.reset();
    EXPECT_EQ(OpenDescriptors(), before) << "the last holder closed it";
}

}  // namespace
