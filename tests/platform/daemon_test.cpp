// Daemon start: the handed descriptors reach 3 and 4, and an exec failure
// comes back to the starter, also when the starter's own descriptors put
// the report pipe where the handed ones go.
#include "platform/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"
#include "platform/wait.h"
#include "support/streams.h"
#include "support/tempdir.h"

namespace {

const std::string kHelper = std::string("\"") + HELPER_PATH + "\"";

off_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The starter (platform_helper) has standard input closed and 3 and 4 free,
// so the report pipe's write end is 4, where the lock file goes.
TEST(Daemon, AnExecFailureIsReportedWhenTheReportPipeSitsWhereTheHandedDescriptorsGo) {
    testsupport::TempDir dir;
    const std::string lock = dir / "lock";
    testsupport::RunResult r =
        testsupport::RunToEnd(kHelper + " spawn-daemon \"" + lock + "\" " + dir / "missing", 30000);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.out, "2\n") << "ERROR_FILE_NOT_FOUND from the exec";
    EXPECT_EQ(FileSize(lock), 0) << "the report must not land in a handed descriptor";
}

// The same starter, a daemon that runs: it has /dev/null at 3 and the lock
// file at 4, and tells so through a FIFO.
TEST(Daemon, TheHandedDescriptorsReachThreeAndFourPastALowReportPipe) {
    testsupport::TempDir dir;
    const std::string lock = dir / "lock", fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    plat::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    const std::string script = "readlink /proc/self/fd/3 /proc/self/fd/4 > " + fifo;
    testsupport::RunResult r =
        testsupport::RunToEnd(kHelper + " spawn-daemon \"" + lock + "\" /bin/sh -c \"" + script + "\"", 30000);
    EXPECT_EQ(r.out, "0\n");
    testsupport::StreamReader seen(reader.get());
    EXPECT_TRUE(seen.ReadToEnd(10000)) << seen.data;
    EXPECT_EQ(seen.data, "/dev/null\n" + lock + "\n");
    EXPECT_EQ(FileSize(lock), 0);
}

}  // namespace
