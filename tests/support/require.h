// Preconditions of tests that need privileges or a real network segment.
//
// Outside CI such a test skips with the reason when the machine cannot give
// it what it needs; under CI (CI=true) it fails instead, so that a CI run
// never passes by skipping the tests that matter.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

inline bool UnderCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && (strcmp(ci, "true") == 0 || strcmp(ci, "1") == 0);
}

}  // namespace testsupport

// Skips (or, under CI, fails) the current test when `cond` is false.
#define QUAY_REQUIRE(cond, why)                                          \
    do {                                                                 \
        if (!(cond)) {                                                   \
            if (testsupport::UnderCi()) GTEST_FAIL() << "needs " << why; \
            GTEST_SKIP() << "needs " << why;                             \
        }                                                                \
    } while (0)

#define QUAY_REQUIRE_ROOT() QUAY_REQUIRE(geteuid() == 0, "root (CAP_NET_ADMIN, CAP_NET_RAW)")
