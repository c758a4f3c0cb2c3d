// Telling a file that is still open for writing through a read lease, and the stamps that stand
// in where no lease can be taken.
#include "platform/system/file_writers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/system/fd.h"
#include "support/process.h"

namespace {

using platform::system::Writers;
using testsupport::TempDir;

platform::system::Fd open_file(const std::string& path, int flags) {
    return platform::system::Fd(::open(path.c_str(), flags | O_CLOEXEC));
}

TEST(FileWriters, AnOpenWriterHoldsTheFileAndNothingElseDoes) {
    TempDir dir;
    const std::string file = (dir.path() / "r.xml").string();
    std::ofstream(file) << "<testsuite/>";
    const std::string link = (dir.path() / "link.xml").string();
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const std::string fifo = (dir.path() / "fifo.xml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_EQ(platform::system::file_writers(file), Writers::none);
    {
        // Readers do not count; the probe's own lease is gone again, so it can be taken twice.
        platform::system::Fd reader = open_file(file, O_RDONLY);
        EXPECT_EQ(platform::system::file_writers(file), Writers::none);
        EXPECT_EQ(platform::system::file_writers(file), Writers::none);
    }
    for (int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_APPEND}) {
        SCOPED_TRACE(flags);
        platform::system::Fd writer = open_file(file, flags);
        ASSERT_TRUE(writer);
        EXPECT_EQ(platform::system::file_writers(file), Writers::some);
        EXPECT_EQ(platform::system::file_writers(link), Writers::some);
        writer.reset();
        EXPECT_EQ(platform::system::file_writers(file), Writers::none);
    }
    // Not a regular file: nothing a writer could still complete.
    EXPECT_EQ(platform::system::file_writers(dir.path().string()), Writers::none);
    EXPECT_EQ(platform::system::file_writers(fifo), Writers::none);
    EXPECT_EQ(platform::system::file_writers((dir.path() / "missing.xml").string()),
              Writers::unknown);
}

// A writer that opens the file while the probe holds its lease breaks it, and the kernel tells
// the holder with a signal; SIGIO, its default, would end the process within milliseconds here.
TEST(FileWriters, AWriterOpeningTheFileMeanwhileDoesNotEndTheProcess) {
    TempDir dir;
    const std::string file = (dir.path() / "r.xml").string();
    std::ofstream(file) << "<testsuite/>";
    struct Opener {
        pid_t pid;
        ~Opener() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } opener{::fork()};
    ASSERT_GE(opener.pid, 0);
    if (opener.pid == 0) {
        // Should the test process die of the signal, the opener must not outlive it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::alarm(60);
        for (;;)
            ::close(::open(file.c_str(), O_WRONLY));
    }
    int answers[3] = {0, 0, 0};
    auto probe = [&] { ++answers[static_cast<int>(platform::system::file_writers(file))]; };
    // Once the opener is seen at work, many probes meet it mid-lease.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            probe();
            return answers[static_cast<int>(Writers::some)] > 0;
        },
        std::chrono::seconds(20)));
    for (int i = 0; i < 20000; ++i)
        probe();
    EXPECT_EQ(answers[static_cast<int>(Writers::unknown)], 0);
}

// Without CAP_LEASE only the file's owner may take a lease (fcntl(2)). Capabilities belong to a
// thread, so one thread gives it up and asks about a file of another owner; the rest of the
// test process keeps its own.
TEST(FileWriters, AFileThatAllowsNoLeaseIsUnknown) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another owner";
    TempDir dir;
    const std::string file = (dir.path() / "theirs.xml").string();
    std::ofstream(file) << "<testsuite/>";
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);

    auto seen = std::async(std::launch::async, [&] {
                    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
                    __user_cap_data_struct data[2]{};
                    if (::syscall(SYS_capget, &header, data) != 0)
                        return std::make_pair(Writers::none, false);
                    data[CAP_LEASE / 32].effective &= ~(1U << (CAP_LEASE % 32));
                    if (::syscall(SYS_capset, &header, data) != 0)
                        return std::make_pair(Writers::none, false);
                    return std::make_pair(platform::system::file_writers(file), true);
                }).get();
    ASSERT_TRUE(seen.second) << "could not give up CAP_LEASE";
    EXPECT_EQ(seen.first, Writers::unknown);
    // With the capability the same file's lease is granted.
    EXPECT_EQ(platform::system::file_writers(file), Writers::none);
}

TEST(FileStamp, ChangesWithSizeAndModificationTime) {
    TempDir dir;
    const std::string file = (dir.path() / "r.xml").string();
    std::ofstream(file) << "abc";
    auto first = platform::system::file_stamp(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 3);
    EXPECT_EQ(platform::system::file_stamp(file), first);

    // Same size, another time: rewritten in place.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto touched = platform::system::file_stamp(file);
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->size, 3);
    EXPECT_EQ(touched->modified_ns, 1'000'000LL * 1'000'000'000 + 5);

    EXPECT_FALSE(platform::system::file_stamp((dir.path() / "missing.xml").string()));
}

}  // namespace
