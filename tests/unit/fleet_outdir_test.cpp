// korvic-fleet's --out-dir: the file names (line number, host with all but
// letters, digits, '.' and '-' escaped) and files made new only: an existing
// file, a link or a folder in the way is refused and left as it was.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fleet_outdir.h"
#include "testutil.h"

namespace {

TEST(FleetOutdir, NamesEscapeAllButLettersDigitsDotAndDash)
{
    static const struct {
        int line;
        const char *host, *ext, *name;
    } kCases[] = {
        {7, "host.example", ".out", "0007-host.example.out"},
        {7, "host.example", ".err", "0007-host.example.err"},
        {1, "Web-01", ".out", "0001-Web-01.out"},
        {12345, "h", ".out", "12345-h.out"},                 // more lines than four digits
        {3, "::1", ".out", "0003-%3A%3A1.out"},
        {3, "fe80::1%eth0", ".err", "0003-fe80%3A%3A1%25eth0.err"},
        {4, "web_1", ".out", "0004-web%5F1.out"},
        {5, "..", ".out", "0005-...out"},                     // the number in front: never "." or ".."
        {6, "a/b", ".out", "0006-a%2Fb.out"},
        {8, "caf\xc3\xa9", ".out", "0008-caf%C3%A9.out"},
        {9, "sp ace\t", ".out", "0009-sp%20ace%09.out"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outdir_name(c.line, c.host, c.ext), c.name);
    }
    // Names apart for hosts apart, whatever their bytes.
    EXPECT_NE(outdir_name(1, "a%2Fb", ".out"), outdir_name(1, "a/b", ".out"));
}

class FleetOutdirFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_dir("fleet-outdir");
        std::string err;
        dfd_ = outdir_open(dir_ + "/out", &err);
        ASSERT_GE(dfd_, 0) << err;
    }
    void TearDown() override
    {
        if (dfd_ >= 0) close(dfd_);
        remove_tree(dir_);
    }
    std::string dir_;
    int dfd_ = -1;
};

TEST_F(FleetOutdirFiles, CreatesNewFilesWithMode0600)
{
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    mode_t old = umask(0);
    int fd = outdir_create(dfd_, "0001-h.out");
    umask(old);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    ASSERT_EQ(stat((dir_ + "/out/0001-h.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(dir_ + "/out/0001-h.out"), "abc");
    EXPECT_TRUE(outdir_exists(dfd_, "0001-h.out"));
    EXPECT_FALSE(outdir_exists(dfd_, "0002-h.out"));
}

// O_EXCL | O_NOFOLLOW: whatever holds the name stays as it was.
TEST_F(FleetOutdirFiles, RefusesWhatHoldsTheNameAlready)
{
    std::string out = dir_ + "/out/";
    write_file(out + "0001-h.out", "earlier");
    write_file(dir_ + "/target", "precious");
    ASSERT_EQ(symlink((dir_ + "/target").c_str(), (out + "0002-h.out").c_str()), 0);
    ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (out + "0003-h.out").c_str()), 0);   // dangling
    ASSERT_EQ(mkdir((out + "0004-h.out").c_str(), 0700), 0);
    for (const char *name : {"0001-h.out", "0002-h.out", "0003-h.out", "0004-h.out"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(outdir_create(dfd_, name), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_TRUE(outdir_exists(dfd_, name));
    }
    EXPECT_EQ(read_file(out + "0001-h.out"), "earlier");
    EXPECT_EQ(read_file(dir_ + "/target"), "precious");
    EXPECT_NE(access((dir_ + "/nowhere").c_str(), F_OK), 0) << "the dangling link made no file";
}

// A host run again (--resume) removes its own earlier files first: a link
// goes, not what it points at.
TEST_F(FleetOutdirFiles, RemoveTakesTheNameNotWhatALinkNames)
{
    std::string out = dir_ + "/out/";
    write_file(dir_ + "/target", "precious");
    ASSERT_EQ(symlink((dir_ + "/target").c_str(), (out + "0002-h.out").c_str()), 0);
    write_file(out + "0001-h.out", "earlier");
    EXPECT_TRUE(outdir_remove(dfd_, "0001-h.out"));
    EXPECT_TRUE(outdir_remove(dfd_, "0002-h.out"));
    EXPECT_TRUE(outdir_remove(dfd_, "0009-h.out"));   // not there: gone all the same
    EXPECT_FALSE(outdir_exists(dfd_, "0001-h.out"));
    EXPECT_FALSE(outdir_exists(dfd_, "0002-h.out"));
    EXPECT_EQ(read_file(dir_ + "/target"), "precious");
    int fd = outdir_create(dfd_, "0002-h.out");
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

TEST(FleetOutdir, OpenRefusesWhatIsNoFolder)
{
    std::string dir = make_temp_dir("fleet-outdir");
    write_file(dir + "/file", "x");
    std::string err;
    EXPECT_EQ(outdir_open(dir + "/file", &err), -1);
    EXPECT_EQ(err, dir + "/file: Not a directory");
    EXPECT_EQ(outdir_open(dir + "/no/such/parent", &err), -1);
    EXPECT_EQ(err, dir + "/no/such/parent: No such file or directory");
    int fd = outdir_open(dir, &err);   // an existing folder is taken as it is
    EXPECT_GE(fd, 0) << err;
    if (fd >= 0) close(fd);
    remove_tree(dir);
}

}   // namespace
