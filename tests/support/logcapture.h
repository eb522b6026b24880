// Captures the debugger output of the code under test, in order, with the
// tick at which each message arrived, and waits for expected lines.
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

class LogCapture {
public:
    struct Line {
        uint32_t tick;
        std::string text;
    };

    LogCapture() { plat::SetDebugOutputHook(&LogCapture::Hook, this); }
    ~LogCapture() { plat::SetDebugOutputHook(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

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

    std::string All() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const Line& l : lines_) out += l.text + (l.text.empty() || l.text.back() != '\n' ? "\n" : "");
        return out;
    }

private:
    static void Hook(void* ctx, const char* msg, size_t len) {
        auto* self = static_cast<LogCapture*>(ctx);
        {
            std::lock_guard lock(self->mutex_);
            self->lines_.push_back(Line{plat::GetTickCount(), std::string(msg, len)});
        }
        self->cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
};

}  // namespace testsupport
