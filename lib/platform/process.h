// Child processes with anonymous pipes or a pseudo-terminal, and the pipes
// themselves.
//
// A child gets exactly three descriptors: standard input from one pipe, and
// standard output and standard error on the same write end of another; or,
// when it asks for a terminal, all three on the slave of a new
// pseudo-terminal. Nothing else is inherited (every descriptor of ours is
// close-on-exec and the spawn closes the rest). It runs in the given working
// directory with this process's environment.
//
// Every child begins a session of its own and leads its process group:
// whatever terminal we were started from stays ours. A child with pipes has
// no controlling terminal at all (it cannot open /dev/tty); a child with a
// pseudo-terminal has that one.
//
// The command line is one text, split into argv by the Microsoft C runtime
// rules, so the command lines stored in profiles keep their meaning. The
// program (argv[0]) is looked up as the Windows loader does: a name without a
// directory is searched in this executable's own directory, then in the
// working directory, then along PATH; a trailing ".exe" is dropped when only
// the name without it exists.
//
//   plat::ChildProcess child;
//   uint32_t err = plat::CreateChildWithPipes("\"comtap.exe\" COM1", "/srv", &child);
//   if (err != 0) Log("Could not create child process, Error:%u\n", err);
//   write(child.stdinWrite.get(), ...);  read(child.stdoutRead.get(), ...);
//   plat::WaitForSingle(child.process.WaitFd(), 1000);
//
//   plat::CreateChildWithTerminal("\"/bin/sh\" -i", "/srv", "vt100", &child);
//   // the same two descriptors, both on the terminal's master side
//
// SpawnOptions ask for more: a signal for the child when this process ends,
// another account to run under, and a record of the child's process group
// (childguard.h) so that nothing it started outlives us.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace plat {

// Longest command line a child can be given (as Windows allows).
constexpr size_t kMaxCommandLine = 32767;

// Splits a command line into arguments by the Microsoft C runtime rules:
// blanks separate; double quotes group; 2n backslashes before a quote give n
// backslashes and toggle quoting, 2n+1 give n backslashes and a literal quote;
// "" inside quotes is a literal quote. The first argument (the program) is
// taken up to the next blank outside quotes, with quotes removed and
// backslashes literal.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Resolves a program name to the file to run. `appDir` is searched first for a
// bare name (empty: this executable's directory), then `workDir` (empty: our
// own working directory), then PATH. Returns ERROR_FILE_NOT_FOUND when none
// has it.
[[nodiscard]] uint32_t FindProgram(const std::string& name, const std::string& workDir, const std::string& appDir,
                                   std::string* path);

// Directory of the running executable.
std::string ExecutableDirectory();

// An anonymous pipe; both ends are close-on-exec.
[[nodiscard]] uint32_t CreatePipe(UniqueFd* readEnd, UniqueFd* writeEnd);

// Bytes waiting in a pipe without reading them. ERROR_BROKEN_PIPE when it is
// empty and its writer has gone.
[[nodiscard]] uint32_t PipeBytesAvailable(int readFd, uint32_t* available);

// One write; returns a Win32 error (ERROR_BROKEN_PIPE when the reader has
// gone: never a SIGPIPE, see WriteNoSigpipe). A terminal's master side
// takes bytes also after its child has gone.
[[nodiscard]] uint32_t PipeWrite(int fd, const void* data, size_t len, size_t* written);

// write(2) for descriptors whose reader may have gone (pipes, FIFOs, stream
// sockets): a gone reader is the error EPIPE, never a SIGPIPE, whatever the
// process's disposition. SIGPIPE is blocked in the calling thread around the
// write and the one the write raised is taken back; a SIGPIPE that was
// already pending stays pending. The platform layer sets no process-wide
// signal disposition: a program that wants SIGPIPE ignored says so itself.
// Returns what write(2) returns, with its errno.
ssize_t WriteNoSigpipe(int fd, const void* data, size_t len);

// The same for writev(2): the parts go out with one system call.
ssize_t WritevNoSigpipe(int fd, const iovec* parts, int count);

// Ignores SIGPIPE for the rest of the process's life: for a program that
// wants it so (a service whose console may go away) and never restores the
// default. The two writes above then need no masking around the write: one
// system call each instead of four.
void IgnoreSigpipe();

// Writes all of `data`, waiting for room as long as it takes, unless one of
// `cancelFds` becomes signalled first: then ERROR_OPERATION_ABORTED, with
// *written telling how much went. Never blocks in the write itself (the
// descriptor is made non-blocking), so a reader that stops reading cannot
// hold the writer past its cancel condition. ERROR_BROKEN_PIPE when the
// reader has gone.
[[nodiscard]] uint32_t PipeWriteUntil(int fd, const void* data, size_t len, std::span<const int> cancelFds,
                                      size_t* written);

// One read; ERROR_BROKEN_PIPE at the end of the stream. On a terminal's
// master side the end is EIO (every slave descriptor closed) and reads as
// ERROR_BROKEN_PIPE too; a descriptor made non-blocking (PipeWriteUntil on
// another descriptor of the same master) is waited on, not failed.
[[nodiscard]] uint32_t PipeRead(int fd, void* data, size_t len, size_t* got);

// An account a child can run under.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, the primary one among them
    std::string home;
};

// Looks `name` up in the system's account database (a name or a number).
// ERROR_NONE_MAPPED when there is no such account.
[[nodiscard]] uint32_t LookupAccount(const std::string& name, Account* out);

struct SpawnOptions {
    // Sent to the child when this process ends, however it ends (0: none).
    // The kernel sends it when the thread that started the child ends, so
    // such children are started from a thread of the platform layer that
    // lives as long as the process.
    int parentDeathSignal = 0;
    // The child runs under this account (null: ours): its user, group and
    // supplementary groups, and HOME, USER and LOGNAME in its environment,
    // all set before the program runs; its working directory is entered as
    // that account. TWQUAY_RUNDIR names our run directory, so that it finds
    // our named events.
    const Account* account = nullptr;
    // Records the child's process group in this directory before the
    // program runs (childguard.h), and forgets it once the child has been
    // ended or reaped. Empty: no record.
    std::string recordDir;
};

// A running or ended child. Its WaitFd polls readable once it has ended.
// Each child leads a process group of its own, so that it can be ended
// together with whatever it started.
class Process {
  public:
    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { Close(); }

    pid_t pid() const { return pid_; }
    int WaitFd() const { return pidfd_.get(); }
    bool valid() const { return pidfd_.valid(); }

    // Kills the child and everything in its process group (SIGKILL); its
    // exit code becomes `exitCode`.
    bool Terminate(uint32_t exitCode);

    // Kills what is left of the child's process group once the child has
    // ended by itself (programs it started and left running). Only until the
    // child is reaped, while its group id cannot belong to anyone else.
    void EndGroup();

    // Exit code once ended (128 + signal for a child killed by a signal we did
    // not send), STILL_ACTIVE while it runs.
    uint32_t ExitCode();

    // Releases the handle; a child that still runs goes on and is reaped later.
    void Close();

  private:
    friend uint32_t SpawnChild(const std::string&, const std::string&, const int*, const char*, const std::string*,
                               Process*, const std::string&, const SpawnOptions&);
    void ForgetRecord();
    pid_t pid_ = -1;
    std::string record_;  // file recording its process group, or empty
    UniqueFd pidfd_;
    bool reaped_ = false;
    bool terminated_ = false;
    uint32_t exitCode_ = 0;
    uint32_t terminateCode_ = 0;
};

// Starts `commandLine` in `workDir` (empty: ours) with the given descriptors
// as its standard input, output and error. The descriptors are borrowed: the
// caller still owns and closes them. Errors: ERROR_FILE_NOT_FOUND (no such
// program), ERROR_DIRECTORY (no such working directory),
// ERROR_FILENAME_EXCED_RANGE (command line over kMaxCommandLine),
// ERROR_INVALID_PARAMETER (empty command line), ERROR_ACCESS_DENIED,
// ERROR_BAD_EXE_FORMAT; with an account also ERROR_PRIVILEGE_NOT_HELD when
// the child could not become it, and what entering the working directory
// as that account gave (ERROR_ACCESS_DENIED, ...).
[[nodiscard]] uint32_t CreateProcess(const std::string& commandLine, const std::string& workDir, int stdinFd,
                                     int stdoutFd, int stderrFd, Process* out, const std::string& appDir = {},
                                     const SpawnOptions& options = {});

// A child wired to two fresh pipes: the parent keeps the write end of the
// child's standard input and the read end of its output (standard output and
// standard error together).
struct ChildProcess {
    Process process;
    UniqueFd stdinWrite;
    UniqueFd stdoutRead;
};

[[nodiscard]] uint32_t CreateChildWithPipes(const std::string& commandLine, const std::string& workDir,
                                            ChildProcess* out, const std::string& appDir = {},
                                            const SpawnOptions& options = {});

// Size of the pseudo-terminal CreateChildWithTerminal gives a child.
constexpr uint16_t kTerminalRows = 24;
constexpr uint16_t kTerminalColumns = 80;

// A child whose standard input, output and error are the slave of a new
// pseudo-terminal, its controlling terminal, with the kernel's default line
// discipline (echo, CR to LF on input, LF to CR LF on output, signal keys),
// kTerminalColumns x kTerminalRows, and TERM set to `terminalType`. Both
// descriptors of `out` are the master side (two descriptors of one open
// master: what is written goes to the child's input, what is read is its
// output). Once the child and everything that shared its terminal have
// gone, reads end with ERROR_BROKEN_PIPE after the last byte.
[[nodiscard]] uint32_t CreateChildWithTerminal(const std::string& commandLine, const std::string& workDir,
                                               const std::string& terminalType, ChildProcess* out,
                                               const std::string& appDir = {}, const SpawnOptions& options = {});

}  // namespace plat
