// The handle table of the Java packet bridge.
#include "captures.h"

#include <algorithm>
#include <utility>

namespace pcapbridge {

int CaptureTable::Open(const std::string& device, int snapLength, bool promiscuous, int readTimeoutMs,
                       std::string* error) {
    auto entry = std::make_shared<OpenCapture>();
    if (plat::Event::Create(false, &entry->closed) != 0) {
        *error = "out of descriptors";
        return 0;
    }
    plat::CaptureOptions options;
    options.snapLength = snapLength;
    options.promiscuous = promiscuous;
    options.immediate = true;  // every frame is handed over as soon as it arrives
    options.nonBlocking = true;
    if (plat::Capture::Open(device.c_str(), options, &entry->capture, error) != 0) return 0;
    entry->readTimeoutMs = std::max(readTimeoutMs, -1);

    // From here the entry owns the open capture: leaving without storing it
    // closes it.
    std::lock_guard guard(lock_);
    // next_ never passes slots_.size(), so the search reaches the end of the
    // vector before it would need a slot beyond it.
    for (size_t i = 0; i < capacity_; ++i) {
        size_t index = (next_ + i) % capacity_;
        if (index == slots_.size()) slots_.emplace_back();
        if (slots_[index] == nullptr) {
            slots_[index] = std::move(entry);
            next_ = (index + 1) % capacity_;
            return static_cast<int>(index + 1);
        }
    }
    *error = "too many open captures";
    return 0;
}

std::shared_ptr<OpenCapture> CaptureTable::Get(int handle) {
    std::lock_guard guard(lock_);
    if (handle <= 0 || static_cast<size_t>(handle) > slots_.size()) return nullptr;
    return slots_[static_cast<size_t>(handle) - 1];
}

bool CaptureTable::Close(int handle) {
    std::shared_ptr<OpenCapture> entry;
    {
        std::lock_guard guard(lock_);
        if (handle <= 0 || static_cast<size_t>(handle) > slots_.size()) return false;
        entry = std::exchange(slots_[static_cast<size_t>(handle) - 1], nullptr);
    }
    if (entry == nullptr) return false;
    entry->closed.Set();
    return true;  // the capture closes here unless a reader still holds it
}

}  // namespace pcapbridge
