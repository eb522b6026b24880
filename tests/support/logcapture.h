// Captures the debugger output of the code under test, in order, with the
// tick at which each message arrived, and waits for expected lines.
// LogCapture hooks this process's output; DebugMonitor (debugmonitor.h)
// receives other processes' output on the monitor socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/debugout.h"
#include "platform/tick.h"

namespace testsupport {

// The lines received so far, and waits for more.
class LineLog {
  public:
    struct Line {
        uint32_t tick;
        std::string text;
    };

    LineLog() = default;
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    void Add(const char* msg, size_t len) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(Line{plat::GetTickCount(), std::string(msg, len)});
        }
        cv_.notify_all();
    }

    // Waits until a line holding `text` has arrived after line index `from`;
    // its index, or -1 after timeoutMs.
    int WaitFor(const std::string& text, int timeoutMs, size_t from = 0) {
        std::unique_lock lock(mutex_);
        int found = -1;
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].text.find(text) != std::string::npos) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Lines holding `text`, in order.
    std::vector<Line> Matching(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::vector<Line> out;
        for (const Line& l : lines_) {
            if (l.text.find(text) != std::string::npos) out.push_back(l);
        }
        return out;
    }

    // Forgets every line captured so far.
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    size_t Size() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Line& l : lines_) out.push_back(l.text);
        return out;
    }

    // The tick at which line `index` arrived (0 when there is none).
    uint32_t Tick(size_t index) {
        std::lock_guard lock(mutex_);
        return index < lines_.size() ? lines_[index].tick : 0;
    }

    std::string All() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const Line& l : lines_) out += l.text + (l.text.empty() || l.text.back() != '\n' ? "\n" : "");
        return out;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
};

class LogCapture : public LineLog {
  public:
    LogCapture() { plat::SetDebugOutputHook(&LogCapture::Hook, this); }
    ~LogCapture() { plat::SetDebugOutputHook(nullptr, nullptr); }

  private:
    static void Hook(void* ctx, const char* msg, size_t len) { static_cast<LogCapture*>(ctx)->Add(msg, len); }
};

}  // namespace testsupport
