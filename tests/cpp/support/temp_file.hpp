#pragma once
// A file with the given content under the test temporary directory, named
// after the running test, removed when it goes out of scope.

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace korvane::testing {

class TempFile {
public:
    TempFile(const std::string& text, const std::string& prefix, const std::string& suffix) {
        path_ = ::testing::TempDir() + prefix +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace korvane::testing
