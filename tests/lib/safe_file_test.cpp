// SPDX-License-Identifier: GPL-3.0-or-later
// Files that appear under their name only when complete: the temporary
// beside the destination, one at a time, the rename through a link, the
// permissions kept, and nothing left by a discard.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/safe_file.h"
#include "process.h"

namespace {

std::string text_of(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int entries(const std::string& folder)
{
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

void put(int fd, const std::string& text) { ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

TEST(SafeFile, AppearsOnlyWhenCommitted)
{
    TempDir dir;
    const std::string target = dir.file("page.html");
    const int fd = safe_file_open(target.c_str());
    ASSERT_GE(fd, 0);
    put(fd, "complete");
    EXPECT_FALSE(file_exists(target));
    ASSERT_EQ(entries(dir.path()), 1);
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename().string().rfind(".page.html.", 0), 0u);
    // Up to SAFE_FILE_MAX_OPEN at a time; each is committed or discarded on
    // its own.
    std::vector<int> others;
    for (int k = 1; k < SAFE_FILE_MAX_OPEN; ++k) {
        others.push_back(safe_file_open(dir.file(std::to_string(k) + "other").c_str()));
        ASSERT_GE(others.back(), 0) << k;
    }
    errno = 0;
    EXPECT_EQ(safe_file_open(dir.file("one too many").c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(entries(dir.path()), SAFE_FILE_MAX_OPEN);
    for (std::size_t k = 0; k < others.size(); ++k) {
        if (k % 2 == 0) {
            put(others[k], "other");
            ASSERT_TRUE(safe_file_commit(others[k]));
        } else {
            safe_file_discard(others[k]);
        }
    }
    ASSERT_TRUE(safe_file_commit(fd));
    EXPECT_EQ(text_of(target), "complete");
    EXPECT_EQ(text_of(dir.file("1other")), "other");
    EXPECT_FALSE(file_exists(dir.file("2other")));
    EXPECT_EQ(entries(dir.path()), 1 + SAFE_FILE_MAX_OPEN / 2);
}

TEST(SafeFile, DiscardLeavesTheOldFile)
{
    TempDir dir;
    const std::string target = dir.file("page.html");
    std::ofstream(target) << "old";
    const int fd = safe_file_open(target.c_str());
    ASSERT_GE(fd, 0);
    put(fd, "new");
    safe_file_discard(fd);
    EXPECT_EQ(text_of(target), "old");
    EXPECT_EQ(entries(dir.path()), 1);
    // And the next one may come.
    const int again = safe_file_open(target.c_str());
    ASSERT_GE(again, 0);
    safe_file_discard(again);
}

TEST(SafeFile, ReplacesTheLinkedFileAndKeepsItsPermissions)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    const std::string real = dir.file("real/page.html");
    std::ofstream(real) << "old";
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    const std::string link = dir.file("link.html");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    const int fd = safe_file_open(link.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(entries(dir.file("real")), 2) << "the temporary lies beside the linked file";
    put(fd, "new");
    ASSERT_TRUE(safe_file_commit(fd));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(text_of(real), "new");
    struct stat st {};
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(SafeFile, MissingFolderIsAResult)
{
    TempDir dir;
    errno = 0;
    EXPECT_EQ(safe_file_open(dir.file("no/page.html").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
