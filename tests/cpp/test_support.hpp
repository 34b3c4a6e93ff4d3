// Helpers shared by the core tests: matrix comparison, temporary files, robot fixtures.
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include <Eigen/Core>
#include <gtest/gtest.h>

namespace vorn::testing {

/// Passes when A and B have the same shape and every entry differs by at most `tol`;
/// otherwise prints both matrices and their difference.
template <class A, class B>
::testing::AssertionResult matrices_near(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b,
                                         double tol) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) {
    return ::testing::AssertionFailure() << "shape " << a.rows() << "x" << a.cols() << " vs "
                                         << b.rows() << "x" << b.cols();
  }
  const Eigen::MatrixXd diff = a.template cast<double>() - b.template cast<double>();
  if (diff.cwiseAbs().maxCoeff() <= tol || diff.size() == 0) return ::testing::AssertionSuccess();
  std::ostringstream out;
  out << "\nfirst:\n" << a << "\nsecond:\n" << b << "\ndifference:\n" << diff;
  return ::testing::AssertionFailure() << out.str();
}

/// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  /// Writes `content` to `relative` below the directory (creating parents); returns the path.
  std::string write(const std::string& relative, std::string_view content) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

/// Changes the working directory for one scope.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path) {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) != nullptr) old_ = buffer;
    EXPECT_EQ(::chdir(path.c_str()), 0);
  }
  ~WorkingDirectory() {
    if (!old_.empty()) (void)::chdir(old_.c_str());
  }

 private:
  std::string old_;
};

/// A deterministic generator for random configurations in tests.
inline std::mt19937_64& rng() {
  static std::mt19937_64 engine(20261218);
  return engine;
}

}  // namespace vorn::testing
