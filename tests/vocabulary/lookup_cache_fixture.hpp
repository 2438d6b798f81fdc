#pragma once
// The look-up cache file suites' fixture: a folder of its own for each case.
#include "vocabulary/lookup_cache.hpp"

#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tolvaro::testing {

class LookupCacheFile : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
        _dir = make_temp_dir("lookup-cache");
        _path = _dir + "/" + LOOKUP_CACHE_FILE_NAME;
    }
    void TearDown() override {
        // A case may have left the folder read-only.
        std::error_code ignored;
        std::filesystem::permissions(_dir, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(_dir, ignored);
    }

    std::string _dir, _path;
};

}  // namespace tolvaro::testing
