// A file name under the test's temporary folder that no other test, and no
// other run of the same suite beside this one, can take: made by mkstemps,
// so it exists (empty) from the start. The file goes when the name does.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

class temp_file {
public:
    // `stem` and `suffix` make the name readable: /tmp/stem-XXXXXX.suffix.
    explicit temp_file(const std::string &stem, const std::string &suffix = "")
    {
        std::string pattern = testing::TempDir();
        if (!pattern.empty() && pattern.back() != '/')
            pattern += '/';
        pattern += stem + "-XXXXXX" + suffix;
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
        EXPECT_GE(fd, 0) << "mkstemps " << pattern;
        if (fd >= 0)
            close(fd);
        path_ = name.data();
    }
    ~temp_file() { std::remove(path_.c_str()); }
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;

    const std::string &path() const { return path_; }
    operator const std::string &() const { return path_; }

    // The number of whole lines in the file now (a line still being
    // written does not count).
    size_t lines() const
    {
        std::ifstream in(path_);
        size_t count = 0;
        for (char c; in.get(c);)
            count += c == '\n';
        return count;
    }

private:
    std::string path_;
};
