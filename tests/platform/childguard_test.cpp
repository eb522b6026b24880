// Children that cannot outlive us: the parent-death signal across the thread
// that started them, another account, and the records of their process
// groups that a later process ends once their recorder has died.
#include "platform/childguard.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"
#include "support/procstat.h"
#include "support/require.h"
#include "support/tempdir.h"
#include "support/waituntil.h"

namespace {

// Reads until PipeRead reports anything but success, as at the end of the child's output, and
// returns all of it in one string.
std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    size_t got = 0;
    while (plat::PipeRead(fd, buf, sizeof buf, &got) == plat::ERROR_SUCCESS) out.append(buf, got);
    return out;
}

// Returns the whole file, or an empty string when it cannot be opened.
std::string FileText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SpawnOptions, AChildWithAParentDeathSignalOutlivesTheThreadThatStartedIt) {
    plat::ChildProcess child;
    plat::Thread starter;
    ASSERT_EQ(plat::Thread::Start(
                  [&]() -> uint32_t {
                      plat::SpawnOptions o;
                      o.parentDeathSignal = SIGKILL;
                      return plat::CreateChildWithPipes("/bin/sleep 1000", "", &child, {}, o);
                  },
                  0, &starter),
              0u);
    // Starts at 1, so a Join that does not set it fails the check below.
    uint32_t started = 1;
    starter.Join(&started);
    ASSERT_EQ(started, 0u);
    // The kernel sends the signal when the starting thread ends: a child
    // forked on the thread that just ended would be gone now.
    EXPECT_EQ(plat::WaitForSingle(child.process.WaitFd(), 500), plat::WAIT_TIMEOUT)
        << "the child died with the thread that started it";
    EXPECT_EQ(getsid(child.process.pid()), child.process.pid()) << "the child leads a session of its own";
    child.process.Terminate(0);
    EXPECT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
}

TEST(SpawnOptions, AChildRunsUnderTheAccountWithItsIdsGroupsAndEnvironment) {
    QUAY_REQUIRE_ROOT();
    plat::Account nobody;
    ASSERT_EQ(plat::LookupAccount("nobody", &nobody), 0u);
    plat::SpawnOptions o;
    o.account = &nobody;
    plat::ChildProcess child;
    ASSERT_EQ(plat::CreateChildWithPipes(
                  "/bin/sh -c \"id -u; id -g; id -G; echo $HOME; echo $USER; echo $LOGNAME; echo $TWQUAY_RUNDIR\"", "/",
                  &child, {}, o),
              0u);
    child.stdinWrite.reset();
    std::string groups;
    // id -G prints the groups separated by spaces; the expected line lists the account's groups in
    // the same order.
    for (gid_t g : nobody.groups) groups += (groups.empty() ? "" : " ") + std::to_string(g);
    const std::string want = std::to_string(nobody.uid) + "\n" + std::to_string(nobody.gid) + "\n" + groups + "\n" +
                             nobody.home + "\nnobody\nnobody\n";
    std::string got = ReadAll(child.stdoutRead.get());
    // Only the prefix is compared. The last line is the run directory, whose path is not known in
    // advance, so the check is only that a "/" follows.
    EXPECT_EQ(got.substr(0, want.size()), want);
    EXPECT_NE(got.find("/", want.size()), std::string::npos) << "the run directory is named: " << got;
}

TEST(SpawnOptions, AnAccountThatCannotBeUsedFailsTheStartWithItsOwnError) {
    QUAY_REQUIRE_ROOT();
    plat::Account a;
    EXPECT_EQ(plat::LookupAccount("no-such-account-twq", &a), plat::ERROR_NONE_MAPPED);

    plat::Account nobody;
    ASSERT_EQ(plat::LookupAccount("nobody", &nobody), 0u);
    testsupport::TempDir dir;  // 0700, root's
    // Set explicitly, so the mode does not depend on how the directory was made; nobody then
    // cannot enter it.
    chmod(dir.path().c_str(), 0700);
    plat::SpawnOptions o;
    o.account = &nobody;
    plat::ChildProcess child;
    EXPECT_EQ(plat::CreateChildWithPipes("/bin/true", dir.path(), &child, {}, o), plat::ERROR_ACCESS_DENIED)
        << "the working directory is entered as the account";

    plat::Account bogus = nobody;
    // The all-ones uid, which the second start must fail on with its own error.
    bogus.uid = static_cast<uid_t>(-1);  // no process can have it
    o.account = &bogus;
    EXPECT_EQ(plat::CreateChildWithPipes("/bin/true", "/", &child, {}, o), plat::ERROR_PRIVILEGE_NOT_HELD);
}

// Rewrites the recorder's pid and start time in a record.
void SetRecorder(const std::string& record, int pid, unsigned long long start) {
    std::istringstream in(FileText(record));
    long long pgid = 0, childStart = 0;
    in >> pgid >> childStart;
    std::ofstream(record) << pgid << " " << childStart << " " << pid << " " << start << "\n";
}

// Keeps the group id and the recorder fields and replaces only the child's start time.
void SetChildStart(const std::string& record, unsigned long long start) {
    std::istringstream in(FileText(record));
    long long pgid = 0, childStart = 0, owner = 0, ownerStart = 0;
    in >> pgid >> childStart >> owner >> ownerStart;
    std::ofstream(record) << pgid << " " << start << " " << owner << " " << ownerStart << "\n";
}

TEST(ChildGuard, RecordedGroupsOfADeadRecorderEndAndNoOtherProcessIsTouched) {
    struct Case {
        const char* name;
        bool recorderDead;
        bool wrongChildStart;  // the group id now names a process started later
        bool leaderGone;       // only what the child started is left in its group
        bool ended;
    };
    constexpr Case kCases[] = {
        {"a recorder that runs looks after its own", false, false, false, false},
        {"the group of a dead recorder ends", true, false, false, true},
        {"a reused pid is spared", true, true, false, false},
        {"what the child left in its group ends", true, false, true, true},
    };
    // Setting the recorder to our own pid with ownStart + 1 makes the pid alive but its start time
    // wrong, which reads as a dead recorder whose pid went to another process.
    uint64_t ownStart = 0;
    ASSERT_TRUE(plat::ProcessStartTime(getpid(), &ownStart));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        plat::SpawnOptions o;
        o.recordDir = dir.path();
        plat::ChildProcess child;
        // The shell prints the pid of the backgrounded sleep. It then either exits, leaving only
        // that sleep in the group, or execs a second sleep, so the group leader stays.
        const char* script = c.leaderGone ? "/bin/sh -c \"sleep 1000 & echo $!; exit 0\""
                                          : "/bin/sh -c \"sleep 1000 & echo $!; exec sleep 1000\"";
        ASSERT_EQ(plat::CreateChildWithPipes(script, "", &child, {}, o), 0u);
        int leader = child.process.pid();
        int grandchild = testsupport::ReadPid(child.stdoutRead.get());
        ASSERT_GT(grandchild, 0);
        const std::string record = dir.path() + "/" + std::to_string(leader);
        ASSERT_FALSE(FileText(record).empty()) << "the group is recorded";
        if (c.leaderGone) {
            ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
            ASSERT_NE(child.process.ExitCode(), plat::STILL_ACTIVE);  // reaped: its pid is free
        }
        if (c.recorderDead) SetRecorder(record, getpid(), ownStart + 1);
        // A child start time of 1 makes the group id look as if it now names a process that
        // started later, so EndRecordedGroups must spare it.
        if (c.wrongChildStart) SetChildStart(record, 1);

        int ended = plat::EndRecordedGroups(dir.path());
        EXPECT_EQ(ended, c.ended ? 1 : 0);
        // Groups that should end get two seconds to go; spared ones are watched for 300 ms to see
        // that nothing touches them.
        EXPECT_EQ(testsupport::GoneWithin(grandchild, c.ended ? 2000 : 300), c.ended);
        if (!c.leaderGone) {
            EXPECT_EQ(testsupport::GoneWithin(leader, c.ended ? 2000 : 0), c.ended);
        }
        struct stat st {};
        // The record goes exactly when its recorder is dead, even in the reused-pid case, where
        // the group itself is spared.
        EXPECT_EQ(stat(record.c_str(), &st) == 0, !c.recorderDead) << "a dead recorder's record goes";

        // Kills the group and the sleeper whatever the case, so a spared group does not outlive
        // the test.
        kill(-leader, SIGKILL);
        kill(grandchild, SIGKILL);
        child.process.Terminate(0);
        (void)plat::WaitForSingle(child.process.WaitFd(), 5000);
    }
}

TEST(ChildGuard, TheRecordGoesWithTheChild) {
    testsupport::TempDir dir;
    plat::SpawnOptions o;
    o.recordDir = dir.path();
    plat::ChildProcess child;
    ASSERT_EQ(plat::CreateChildWithPipes("/bin/sleep 1000", "", &child, {}, o), 0u);
    // The record is named by the child's pid and must be readable and writable by its owner alone.
    const std::string record = dir.path() + "/" + std::to_string(child.process.pid());
    struct stat st {};
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    child.process.Terminate(0);
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    // The record is still there after the child is reaped; Close removes it.
    child.process.Close();
    EXPECT_NE(stat(record.c_str(), &st), 0) << "an ended child's group is no longer recorded";
}

}  // namespace
