// adaptlist: prints the capture adapters, "ETH<n>: <device name>" per line,
// in the capture library's order, so that an administrator can find the
// name for the service's NetDevice setting. It takes no arguments and always
// exits with 0: without a capture library or adapters it prints nothing.
#include <cstdio>
#include <string>
#include <vector>

#include "namelist.h"
#include "platform/capture.h"

int main() {
    std::vector<plat::CaptureDevice> devices;
    std::string error;
    if (plat::CaptureListDevices(&devices, &error) != 0) return 0;
    std::vector<std::string> names;
    names.reserve(devices.size());
    for (const plat::CaptureDevice& d : devices) names.push_back(d.name);
    std::string out = FormatAdapterList(names);
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
