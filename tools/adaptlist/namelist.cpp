// The adapter lister's name buffer and output lines.
#include "namelist.h"

#include <cstdio>
#include <cstring>

std::string FormatAdapterList(const std::vector<std::string>& names) {
    char buffer[kAdapterNameBufferSize];
    size_t used = 0;
    int count = 0;
    for (const std::string& name : names) {
        if (name.empty()) break;
        // The name and its zero byte must fit whole.
        if (name.size() + 1 > sizeof buffer - used) break;
        memcpy(buffer + used, name.c_str(), name.size() + 1);
        used += name.size() + 1;
        ++count;
    }
    std::string out;
    const char* at = buffer;
    for (int i = 0; i < count; ++i) {
        char prefix[24];
        snprintf(prefix, sizeof prefix, "ETH%d: ", i);
        out += prefix;
        out += at;
        out += '\n';
        at += strlen(at) + 1;
    }
    return out;
}
