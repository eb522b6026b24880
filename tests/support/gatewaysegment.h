// A test fixture: a veth pair with the protocol library as an echoing
// gateway on its near end (EchoGateway, with a scratch store), for tests of
// the programs that play radio modules on the far end. Needs root.
//
//   class Quayterm : public testsupport::EchoGatewayOnSegment {};
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/echogateway.h"
#include "support/require.h"
#include "support/tempdir.h"
#include "support/veth.h"

namespace testsupport {

class EchoGatewayOnSegment : public testing::Test {
  protected:
    void SetUp() override {
        QUAY_REQUIRE_ROOT();
        std::string error;
        ASSERT_TRUE(veth_.Create(&error)) << error;
        ASSERT_TRUE(gateway_.Start(veth_.nearName(), store_.path(), &error)) << error;
    }
    void TearDown() override {
        gateway_.Stop();
        unsetenv("TWQUAY_REGISTRY");
    }

    VethPair veth_;
    TempDir store_;
    EchoGateway gateway_;
};

}  // namespace testsupport
