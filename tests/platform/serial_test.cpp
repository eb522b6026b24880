#include "platform/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/event.h"
#include "platform/registry.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"
#include "support/peers.h"
#include "support/require.h"
#include "support/streams.h"
#include "support/tempdir.h"

namespace {

using namespace plat;

// A store of its own and a system without serial hardware, so that the
// serial device map holds exactly what a test puts there.
class SerialTest : public testing::Test {
  protected:
    void SetUp() override {
        setenv("TWQUAY_REGISTRY", (dir_ / "registry.db").c_str(), 1);
        setenv("TWQUAY_SYSFS", (dir_ / "sys").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TWQUAY_REGISTRY");
        unsetenv("TWQUAY_SYSFS");
    }
    void MapPort(const std::string& valueName, const std::string& com) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSerialCommKey, KEY_ALL_ACCESS, &key), 0u);
        ASSERT_EQ(RegSetValueEx(key, valueName.c_str(), REG_SZ, com.c_str(), static_cast<uint32_t>(com.size() + 1)),
                  0u);
        RegCloseKey(key);
    }

    testsupport::TempDir dir_;
};

TEST_F(SerialTest, PortNamesResolveThroughTheSerialMapElseToTtyS) {
    MapPort("/dev/ttyV7 VSerial", "COM7");  // a virtual pair: the user side...
    MapPort("/dev/ttyV8 VSerial", "COM8");  // ...and the side the bridge gets
    MapPort("/dev/ttyUSB0", "COM10");
    const std::string longest = "/" + std::string(254, 'p');  // 255 characters + NUL = 256
    struct Case {
        const char* name;
        std::string expected;
        uint32_t error;
    };
    const Case cases[] = {
        {"COM7", "/dev/ttyV7", 0},
        {"com8", "/dev/ttyV8", 0},
        {"\\\\.\\COM10", "/dev/ttyUSB0", 0},
        {"COM3", "/dev/ttyS2", 0},           // not in the map
        {"\\\\.\\COM12", "/dev/ttyS11", 0},  // the device prefix is not doubled
        {"/dev/pts/4", "/dev/pts/4", 0},     // a path is used as given
        {"ttyACM0", "/dev/ttyACM0", 0},
        {"\\\\.\\ttyACM0", "/dev/ttyACM0", 0},
        {"COM", "/dev/COM", 0},  // no number: no COM port
        {"", "", ERROR_INVALID_NAME},
        {"\\\\.\\", "", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "unchanged";
        EXPECT_EQ(SerialDevicePath(c.name, 256, &path), c.error);
        EXPECT_EQ(path, c.error == 0 ? c.expected : "unchanged");
    }
    std::string path;
    EXPECT_EQ(SerialDevicePath(longest, 256, &path), 0u);
    EXPECT_EQ(path, longest);
    EXPECT_EQ(SerialDevicePath(longest + "q", 256, &path), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(SerialDevicePath(std::string(100000, 'C'), 256, &path), ERROR_FILENAME_EXCED_RANGE);
    // A mapped path that does not fit is refused too, not cut.
    MapPort("/" + std::string(300, 'm'), "COM20");
    EXPECT_EQ(SerialDevicePath("COM20", 256, &path), ERROR_FILENAME_EXCED_RANGE);
}

// A UART that is the kernel's console now is not listed by the system any
// more (an entry left from before goes), and COM1 falling back to it finds
// a reserved port; an administrator's own entry makes it available.
TEST_F(SerialTest, AnActiveConsoleIsLeftOutOfTheMapUnlessAnAdministratorNamesIt) {
    for (const std::string uart : {"ttyS0", "ttyS1"}) {
        std::filesystem::create_directories(dir_ / ("sys/class/tty/" + uart));
        std::ofstream(dir_ / ("sys/class/tty/" + uart + "/type")) << "4\n";
    }
    std::filesystem::create_directories(dir_ / "sys/class/tty/console");
    std::ofstream(dir_ / "sys/class/tty/console/active") << "tty0 ttyS0\n";
    MapPort("/dev/ttyS0", "COM1");  // listed before the port became the console
    auto entries = [] {
        std::map<std::string, std::string> found;
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialCommKey, KEY_READ, &key), 0u);
        char name[256], data[64];
        for (uint32_t i = 0;; ++i) {
            uint32_t nameSize = sizeof name, dataSize = sizeof data;
            if (RegEnumValue(key, i, name, &nameSize, nullptr, data, &dataSize) != 0) break;
            found[std::string(name, nameSize)] = data;
        }
        RegCloseKey(key);
        return found;
    };
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(entries(), (Map{{"/dev/ttyS1", "COM2"}}));
    EXPECT_TRUE(IsActiveConsole("/dev/ttyS0"));
    EXPECT_FALSE(IsActiveConsole("/dev/ttyS1"));
    EXPECT_FALSE(IsActiveConsole("/dev/tty"));
    std::string path;
    ASSERT_EQ(SerialDevicePath("COM1", 256, &path), 0u);
    EXPECT_EQ(path, "/dev/ttyS0");
    EXPECT_TRUE(IsReservedConsole(path));
    EXPECT_FALSE(IsReservedConsole("/dev/ttyS1"));

    MapPort("/dev/ttyS0 console", "COM1");  // an administrator's choice
    EXPECT_EQ(entries(), (Map{{"/dev/ttyS1", "COM2"}, {"/dev/ttyS0 console", "COM1"}}));
    ASSERT_EQ(SerialDevicePath("COM1", 256, &path), 0u);
    EXPECT_EQ(path, "/dev/ttyS0");
    EXPECT_FALSE(IsReservedConsole(path));

    // Without a console list nothing is a console.
    std::filesystem::remove(dir_ / "sys/class/tty/console/active");
    EXPECT_FALSE(IsActiveConsole("/dev/ttyS0"));
}

TEST_F(SerialTest, TheLockKeepsEvenRootOffAPortThatIsHeld) {
    testsupport::PtyPair cable;
    std::string error;
    ASSERT_TRUE(cable.Start(&error)) << error;
    SerialPort first, second;
    ASSERT_EQ(SerialPort::Open(cable.portA(), &first), 0u);
    // As root the terminal's exclusive mode would let us in; the lock does not.
    EXPECT_EQ(SerialPort::Open(cable.portA(), &second), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(second.valid());
    first.Close();
    EXPECT_EQ(SerialPort::Open(cable.portA(), &second), 0u) << "released with the handle";

    SerialPort none;
    EXPECT_EQ(SerialPort::Open(dir_ / "no-such-port", &none), ERROR_FILE_NOT_FOUND);
    std::ofstream(dir_ / "plain-file") << "x";
    EXPECT_EQ(SerialPort::Open(dir_ / "plain-file", &none), ERROR_NOT_SUPPORTED)
        << "a file never polls empty: a bridge on it would spin";
}

TEST_F(SerialTest, ConfigureSetsRawLineSettingsWithoutCarrierWait) {
    testsupport::PtyPair cable;
    std::string error;
    ASSERT_TRUE(cable.Start(&error)) << error;
    SerialPort port;
    ASSERT_EQ(SerialPort::Open(cable.portA(), &port), 0u);
    termios t{};
    ASSERT_EQ(tcgetattr(port.WaitFd(), &t), 0);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u) << "set at open: no read or write waits for a carrier";

    EXPECT_EQ(port.Configure(SerialSettings{}), 0u);
    ASSERT_EQ(tcgetattr(port.WaitFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_NE(t.c_cflag & (CLOCAL | CREAD), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // A pseudo terminal has no modem lines; the calls say so and change nothing.
    EXPECT_NE(port.SetDtr(true), 0u);
}

TEST_F(SerialTest, BytesArriveBothWaysAndAHungUpPortFails) {
    testsupport::PtyPair cable;
    std::string error;
    ASSERT_TRUE(cable.Start(&error)) << error;
    SerialPort port;
    ASSERT_EQ(SerialPort::Open(cable.portA(), &port), 0u);
    ASSERT_EQ(port.Configure(SerialSettings{}), 0u);
    plat::UniqueFd far = cable.OpenB();
    ASSERT_TRUE(far.valid());

    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    size_t written = 0;
    ASSERT_EQ(port.Write(all.data(), all.size(), &written), 0u);
    EXPECT_EQ(written, all.size());
    testsupport::StreamReader farIn(far.get());
    ASSERT_TRUE(farIn.ReadAtLeast(all.size(), 5000));
    EXPECT_EQ(farIn.data, all);

    uint32_t queued = 99;
    ASSERT_EQ(port.BytesQueued(&queued), 0u);
    EXPECT_EQ(queued, 0u);
    size_t got = 99;
    char buf[512];
    ASSERT_EQ(port.Read(buf, sizeof buf, &got), 0u);
    EXPECT_EQ(got, 0u) << "nothing queued: the read does not wait";

    ASSERT_TRUE(testsupport::WriteAll(far.get(), all));
    std::string in;
    while (in.size() < all.size()) {
        ASSERT_EQ(WaitForSingle(port.WaitFd(), 5000), WAIT_OBJECT_0);
        ASSERT_EQ(port.BytesQueued(&queued), 0u);
        EXPECT_GT(queued, 0u);
        ASSERT_EQ(port.Read(buf, sizeof buf, &got), 0u);
        in.append(buf, got);
    }
    EXPECT_EQ(in, all);

    // Unplugged: the wait wakes, and the port reports the failure from now on.
    cable.Stop();
    far.reset();
    ASSERT_EQ(WaitForSingle(port.WaitFd(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(port.BytesQueued(&queued), ERROR_GEN_FAILURE);
    EXPECT_EQ(port.Read(buf, sizeof buf, &got), ERROR_GEN_FAILURE);
    EXPECT_NE(port.Write("x", 1, &written), 0u);
}

TEST_F(SerialTest, AStalledPortTakesNoMoreAndWaitsForRoomWithATimeLimit) {
    // A pseudo terminal whose other side does not read: its buffer fills as
    // a serial line's does while CTS is low.
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    std::string slave = ptsname(master.get());
    termios raw{};
    ASSERT_EQ(tcgetattr(master.get(), &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(master.get(), TCSANOW, &raw), 0);

    SerialPort port;
    ASSERT_EQ(SerialPort::Open(slave, &port), 0u);
    ASSERT_EQ(port.Configure(SerialSettings{}), 0u);
    Event stop;
    ASSERT_EQ(Event::Create(false, &stop), 0u);
    const int others[] = {stop.WaitFd()};
    // The kernel moves written bytes on to the other side's input buffer a
    // little later, making room once more; the port is full when no room
    // comes for a while.
    const std::string block(4096, 'z');
    size_t total = 0, written = 0;
    bool full = false;
    for (int i = 0; i < 1000 && !full; ++i) {
        ASSERT_EQ(port.Write(block.data(), block.size(), &written), 0u);
        total += written;
        if (written == 0) full = port.WaitWritable(100, others) == WAIT_TIMEOUT;
    }
    ASSERT_TRUE(full) << "the port took " << total << " bytes and never filled";
    uint32_t t0 = GetTickCount();
    EXPECT_EQ(port.WaitWritable(300, others), WAIT_TIMEOUT);
    EXPECT_GE(TickElapsed(GetTickCount(), t0), 290u);

    stop.Set();
    EXPECT_EQ(port.WaitWritable(5000, others), WAIT_OBJECT_0 + 1);
    stop.Reset();

    // Reading the other side makes room, and the wait ends at once.
    testsupport::StreamReader drain(master.get());
    drain.ReadAtLeast(total, 5000);
    EXPECT_EQ(drain.data.size(), total);
    t0 = GetTickCount();
    EXPECT_EQ(port.WaitWritable(5000, others), WAIT_OBJECT_0);
    EXPECT_LT(TickElapsed(GetTickCount(), t0), 1000u);
}

}  // namespace
