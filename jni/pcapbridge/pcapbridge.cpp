// The seven native methods of tarnwick.ethernet.PcapBridge: list the capture
// adapters, open one, read its MAC address, receive and send raw frames,
// close it, and write to the debug output.
//
// Captures come from the platform capture module, opened in immediate mode
// and non-blocking; pcapnext waits for a frame itself, up to the read
// time-out given at open, and wakes when the handle is closed. Handles are
// slots of the capture table (captures.h). Every call checks its arguments
// against what Java really passed (handle, array lengths, nulls) and never
// reads or writes beyond a Java array.
//
// Exceptions: a Java exception raised by a JNI call or by the program's
// addDevice ends the call at once with its failure result and stays pending,
// so Java sees it thrown from the native method.
#include <jni.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "captures.h"
#include "jtext.h"
#include "platform/capture.h"
#include "platform/debugout.h"
#include "platform/tick.h"
#include "platform/wait.h"

namespace pcapbridge {

namespace {

static_assert(sizeof(jchar) == sizeof(char16_t));

constexpr size_t kLogLine = 512;

CaptureTable& Captures() {
    static CaptureTable* table = new CaptureTable;  // never destroyed: calls may run at exit
    return *table;
}

// The Java string's text as UTF-8; false (with a Java exception pending)
// when it could not be read.
bool ReadJavaString(JNIEnv* env, jstring text, Invalid mode, std::string* out) {
    jsize length = env->GetStringLength(text);
    std::u16string chars(static_cast<size_t>(length), u'\0');
    env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(chars.data()));
    if (env->ExceptionCheck()) return false;
    *out = Utf16ToUtf8(chars, mode);
    return true;
}

// A new local Java string; null with an exception pending on failure.
jstring NewJavaString(JNIEnv* env, const std::string& text, Invalid mode) {
    std::u16string chars = Utf8ToUtf16(text, mode);
    return env->NewString(reinterpret_cast<const jchar*>(chars.data()), static_cast<jsize>(chars.size()));
}

void DeleteLocal(JNIEnv* env, jobject ref) {
    if (ref != nullptr) env->DeleteLocalRef(ref);
}

// Reports one adapter to addDevice; false when Java raised an exception.
// Every local reference made here is gone again on return, so any number of
// adapters fits the caller's local frame.
bool ReportDevice(JNIEnv* env, jclass bridge, jmethodID addDevice, jclass deviceClass, jmethodID constructor,
                  const plat::CaptureDevice& device) {
    jstring name = NewJavaString(env, device.name, Invalid::Escape);
    jstring description = nullptr;
    if (name != nullptr && device.hasDescription) {
        description = NewJavaString(env, device.description, Invalid::Replace);
    }
    jobject object = nullptr;
    if (name != nullptr && (description != nullptr || !device.hasDescription)) {
        object = env->NewObject(deviceClass, constructor, name, description);
    }
    if (object != nullptr) env->CallStaticVoidMethod(bridge, addDevice, object);
    bool ok = !env->ExceptionCheck();
    DeleteLocal(env, object);
    DeleteLocal(env, description);
    DeleteLocal(env, name);
    return ok;
}

}  // namespace

}  // namespace pcapbridge

using pcapbridge::Captures;
using pcapbridge::Invalid;

extern "C" {

// Calls the calling class's static addDevice once per capture adapter, in
// the system's order. 0 when all were reported; -1 when the adapters cannot
// be listed, when addDevice, the class tarnwick/ethernet/PcapDevice or its
// (String, String) constructor is missing, or when Java raised an exception
// (which stays pending).
JNIEXPORT jint JNICALL Java_tarnwick_ethernet_PcapBridge_findalldevs(JNIEnv* env, jclass bridge) {
    jmethodID addDevice = env->GetStaticMethodID(bridge, "addDevice", "(Ltarnwick/ethernet/PcapDevice;)V");
    if (addDevice == nullptr) return -1;
    jclass deviceClass = env->FindClass("tarnwick/ethernet/PcapDevice");
    if (deviceClass == nullptr) return -1;
    jmethodID constructor = env->GetMethodID(deviceClass, "<init>", "(Ljava/lang/String;Ljava/lang/String;)V");
    if (constructor == nullptr) {
        env->DeleteLocalRef(deviceClass);
        return -1;
    }

    std::vector<plat::CaptureDevice> devices;
    std::string error;
    int result = 0;
    if (plat::CaptureListDevices(&devices, &error) != 0) {
        plat::DebugPrintf(pcapbridge::kLogLine, "findalldevs(): %s\n", error.c_str());
        result = -1;
    }
    for (const plat::CaptureDevice& device : devices) {
        if (!pcapbridge::ReportDevice(env, bridge, addDevice, deviceClass, constructor, device)) {
            result = -1;
            break;
        }
    }
    env->DeleteLocalRef(deviceClass);
    return result;
}

// Opens a capture on the named interface: its handle, or 0. The read
// time-out is how long each pcapnext waits for a frame; 0: until one comes
// (or the handle is closed), as the capture library reads it; less than 0:
// it only takes a frame that is already there.
JNIEXPORT jint JNICALL Java_tarnwick_ethernet_PcapBridge_pcapopenlive(JNIEnv* env, jclass, jstring device,
                                                                      jint snapLength, jboolean promiscuous,
                                                                      jint readTimeoutMs) {
    if (device == nullptr) return 0;
    std::string name;
    if (!pcapbridge::ReadJavaString(env, device, Invalid::Escape, &name)) return 0;
    if (name.empty() || name.find('\0') != std::string::npos) {
        plat::OutputDebugStringA("pcapopenlive(): not a device name\n");
        return 0;
    }

    std::string error;
    int handle = Captures().Open(name, snapLength, promiscuous != JNI_FALSE, readTimeoutMs, &error);
    if (handle == 0) {
        plat::DebugPrintf(pcapbridge::kLogLine, "pcapopenlive(%s): %s\n", name.c_str(), error.c_str());
    }
    return handle;
}

// Closes the capture. Unknown and already closed handles are ignored. A
// pcapnext waiting on the same handle in another thread returns 0 at once;
// the capture itself closes when that call has let go of it.
JNIEXPORT void JNICALL Java_tarnwick_ethernet_PcapBridge_pcapclose(JNIEnv*, jclass, jint handle) {
    Captures().Close(handle);
}

// The interface's current MAC address into bytes 0..5: 0, or -1 (bad
// handle, array null or shorter than 6, address unknown) with the array
// untouched.
JNIEXPORT jint JNICALL Java_tarnwick_ethernet_PcapBridge_pcapgetmacaddr(JNIEnv* env, jclass, jint handle,
                                                                        jbyteArray mac) {
    std::shared_ptr<pcapbridge::OpenCapture> entry = Captures().Get(handle);
    if (entry == nullptr || mac == nullptr || env->GetArrayLength(mac) < 6) return -1;
    uint8_t address[6];
    if (!plat::GetInterfaceMac(entry->capture.device().c_str(), address)) return -1;
    env->SetByteArrayRegion(mac, 0, 6, reinterpret_cast<const jbyte*>(address));
    return env->ExceptionCheck() ? -1 : 0;
}

// Waits up to the read time-out (0: for as long as it takes) for the next
// frame and copies as much of it
// as fits to the start of the array: the number of bytes copied. 0 when no
// frame came, on a bad handle, a null or empty array (no frame is taken
// then), a failed capture, or when the handle is closed meanwhile; the array
// is untouched then.
JNIEXPORT jint JNICALL Java_tarnwick_ethernet_PcapBridge_pcapnext(JNIEnv* env, jclass, jint handle, jbyteArray buffer) {
    std::shared_ptr<pcapbridge::OpenCapture> entry = Captures().Get(handle);
    if (entry == nullptr || buffer == nullptr) return 0;
    jsize room = env->GetArrayLength(buffer);
    if (room <= 0) return 0;

    const bool forever = entry->readTimeoutMs == 0;
    const uint32_t timeout = static_cast<uint32_t>(std::max(entry->readTimeoutMs, 0));
    const uint32_t start = plat::GetTickCount();
    for (;;) {
        {
            std::lock_guard guard(entry->readLock);
            const uint8_t* frame = nullptr;
            int length = 0;
            int rc = entry->capture.Next(&frame, &length);
            if (rc < 0) return 0;
            if (rc == 1) {
                jsize copied = std::min<jsize>(room, length);
                env->SetByteArrayRegion(buffer, 0, copied, reinterpret_cast<const jbyte*>(frame));
                return env->ExceptionCheck() ? 0 : copied;
            }
        }
        uint32_t wait = plat::INFINITE;
        if (!forever) {
            uint32_t waited = plat::TickElapsed(plat::GetTickCount(), start);
            if (waited >= timeout) return 0;
            wait = timeout - waited;
        }
        // A readable capture may still hold no frame; then wait again.
        uint32_t woke = plat::WaitForMultiple({entry->closed.WaitFd(), entry->capture.WaitFd()}, wait);
        if (woke == plat::WAIT_OBJECT_0 || woke == plat::WAIT_FAILED) return 0;
    }
}

// Sends the first `length` bytes of the array as one frame: 0, or -1 (bad
// handle, array null, length outside 0..array length, send failed). The
// array is only read.
JNIEXPORT jint JNICALL Java_tarnwick_ethernet_PcapBridge_pcapsendpacket(JNIEnv* env, jclass, jint handle,
                                                                        jbyteArray frame, jint length) {
    std::shared_ptr<pcapbridge::OpenCapture> entry = Captures().Get(handle);
    if (entry == nullptr || frame == nullptr || length < 0 || length > env->GetArrayLength(frame)) {
        return -1;
    }
    jbyte* bytes = env->GetByteArrayElements(frame, nullptr);
    if (bytes == nullptr) return -1;
    int rc;
    {
        std::lock_guard guard(entry->sendLock);
        rc = entry->capture.Send(reinterpret_cast<const uint8_t*>(bytes), length);
    }
    env->ReleaseByteArrayElements(frame, bytes, JNI_ABORT);  // nothing is copied back
    return rc == 0 ? 0 : -1;
}

// Writes the text to the debug output as UTF-8, up to its first U+0000.
JNIEXPORT void JNICALL Java_tarnwick_ethernet_PcapBridge_debug(JNIEnv* env, jclass, jstring text) {
    if (text == nullptr) return;
    std::string message;
    if (!pcapbridge::ReadJavaString(env, text, Invalid::Replace, &message)) return;
    plat::OutputDebugStringA(message.c_str());
}

}  // extern "C"
