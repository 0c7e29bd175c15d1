/*
 * Creates a unique directory from a mkdtemp pattern, throwing when that fails, and removes its
 * whole tree on destruction, ignoring errors.
 */
#include "support/tempdir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace pctest {

TempDir::TempDir() {
    char pattern[] = "/tmp/pc-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace pctest
