// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quaytest.XXXXXX").string();
        // mkdtemp fills in the six X characters of tmpl's buffer in place and creates the
        // directory, so path_ names a directory that did not exist before.
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload reports a failed removal through ec instead of throwing, which a
        // destructor must not do.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Points TWQUAY_RUNDIR at a temporary directory while it lives.
class ScopedRunDir {
  public:
    ScopedRunDir() {
        const char* old = std::getenv("TWQUAY_RUNDIR");
        // hadOld_ tells a variable that was unset apart from one set to an empty value, so the
        // destructor restores exactly the earlier state.
        if (old != nullptr) saved_ = old, hadOld_ = true;
        setenv("TWQUAY_RUNDIR", dir_.path().c_str(), 1);
    }
    ~ScopedRunDir() {
        if (hadOld_)
            setenv("TWQUAY_RUNDIR", saved_.c_str(), 1);
        else
            unsetenv("TWQUAY_RUNDIR");
    }
    const std::string& path() const { return dir_.path(); }

  private:
    // dir_ is built before the constructor body runs and removed only after the destructor body
    // has restored the variable.
    TempDir dir_;
    std::string saved_;
    bool hadOld_ = false;
};

}  // namespace testsupport
