// Running one of our programs as another, ordinary user.
//
// The build tree may lie where that user cannot go (a build under root's
// home): then neither the program nor the shared libraries it loads from
// the tree can be reached, and the run fails before the program starts
// ("error while loading shared libraries"). AsUser copies the program and
// every library it loads from outside the system's library folders into a
// folder of its own that everyone may enter, and gives the command line
// that runs the copy as that user, with the copied libraries found first.
//
//   testsupport::AsUser nobody;
//   std::string cmd;
//   ASSERT_TRUE(nobody.Command(QUAYREG_PATH, &cmd, &error)) << error;
//   RunToEnd(cmd + " query HKLM\\...", 30000);
#pragma once

#include <string>

#include "support/tempdir.h"

namespace testsupport {

class AsUser {
  public:
    explicit AsUser(unsigned uid = 65534, unsigned gid = 65534) : uid_(uid), gid_(gid) {}

    // The start of a command line (program included, quoted; arguments are
    // appended by the caller) that runs a reachable copy of `program` as
    // the user. False with the reason in *error when the copy failed.
    bool Command(const std::string& program, std::string* command, std::string* error);

    // The folder that holds the copies.
    const std::string& folder() const { return dir_.path(); }

  private:
    bool CopyIn(const std::string& from, std::string* error);

    unsigned uid_, gid_;
    TempDir dir_;
};

}  // namespace testsupport
