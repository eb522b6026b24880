// The table of open captures behind the Java handles.
//
// Java holds a capture as a 32-bit number: the 1-based index of its slot in
// this table, 0 meaning none. Every native call looks its handle up here, so
// 0, a handle never issued and one already closed all find nothing.
//
// Slots are handed out in turn, round the table, so a closed handle is not
// issued again until every other slot has been used since: a stale handle in
// a Java program finds nothing rather than somebody else's capture.
//
// Entries are shared: a call holds its entry for as long as it works on the
// capture, and Close only takes the entry out of the table and sets its
// `closed` event. The capture itself is closed when the last holder lets go,
// so a close on one thread never pulls the capture from under a read on
// another, and the event wakes that reader at once.
//
//   pcapbridge::CaptureTable table;
//   int handle = table.Open("eth1", 1514, false, 500, &error);   // 0: failed
//   if (auto held = table.Get(handle)) Use(held->capture);
//   table.Close(handle);
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/event.h"

namespace pcapbridge {

struct OpenCapture {
    plat::Capture capture;  // immediate mode, non-blocking; readers wait on its WaitFd
    plat::Event closed;     // set once the handle is closed
    int readTimeoutMs = 0;  // how long a read waits for a frame: 0 until one comes, < 0 not at all
    std::mutex readLock;    // one libpcap read at a time (its frame is valid until the next)
    std::mutex sendLock;    // one libpcap send at a time
};

class CaptureTable {
  public:
    static constexpr size_t kDefaultSlots = 65536;

    explicit CaptureTable(size_t slots = kDefaultSlots) : capacity_(slots) {}
    CaptureTable(const CaptureTable&) = delete;
    CaptureTable& operator=(const CaptureTable&) = delete;

    // Opens a capture on `device` and stores it: its handle, or 0 with the
    // reason in *error. Whichever step fails, nothing stays open. A read
    // time-out of 0 means a read waits until a frame comes or the handle is
    // closed; one below 0 that it takes only a frame already there.
    [[nodiscard]] int Open(const std::string& device, int snapLength, bool promiscuous, int readTimeoutMs,
                           std::string* error);

    // The entry behind `handle`, held for the caller; null when there is none.
    [[nodiscard]] std::shared_ptr<OpenCapture> Get(int handle);

    // Takes the entry out of the table and wakes its readers; false when the
    // handle is unknown. Whoever still holds the entry keeps it working
    // until they let go; the last one closes the capture.
    bool Close(int handle);

  private:
    std::mutex lock_;
    size_t capacity_;
    std::vector<std::shared_ptr<OpenCapture>> slots_;  // grows up to capacity_
    size_t next_ = 0;                                  // slot where the search for a free one starts
};

}  // namespace pcapbridge
