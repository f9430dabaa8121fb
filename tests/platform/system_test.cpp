/*
 * Checks how available memory is read from meminfo text, first on fixed strings and then on the
 * running machine, and how a closed standard stream is filled. The last test alters descriptor 0
 * of the whole test process, so it restores it before its check.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

using velkin::platform::detail::meminfo_available_gb;

TEST(Meminfo, MemAvailableInGibibytes) {
    const std::string text =
        "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    7602176 kB\nBuffers: 1 kB\n";
    auto gb = meminfo_available_gb(text);
    ASSERT_TRUE(gb.has_value());
    // 7602176 kB / 1048576 kB per GiB = 7.25.
    EXPECT_DOUBLE_EQ(*gb, 7.25);  // the fraction stays
    EXPECT_FALSE(meminfo_available_gb("MemTotal: 100 kB\nMemFree: 50 kB\n").has_value());
    EXPECT_FALSE(meminfo_available_gb("MemAvailable: lots\n").has_value());
    EXPECT_FALSE(meminfo_available_gb("MemAvailable: 12 MB\n").has_value());
    EXPECT_FALSE(meminfo_available_gb("").has_value());
    EXPECT_TRUE(meminfo_available_gb("MemAvailable: 1048576 kB").has_value());  // no final line feed
}

TEST(System, ThisMachine) {
    EXPECT_GE(velkin::platform::processor_count(), 1);
    auto ram = velkin::platform::available_ram_gb();
    ASSERT_TRUE(ram.has_value());  // Linux always reports it
    EXPECT_GT(*ram, 0.0);
    EXPECT_TRUE(velkin::platform::executable_path().is_absolute());
}

TEST(System, ClosedStandardStreamBecomesNullDevice) {
    // Keeps a duplicate of standard input so that dup2 can put it back.
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    velkin::platform::ensure_standard_streams();
    std::error_code ec;
    // Read before the restore, while descriptor 0 is still the replacement; the error_code form
    // doesn't throw on a failed read, so the restore still runs.
    auto target = std::filesystem::read_symlink("/proc/self/fd/0", ec);
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(target, std::filesystem::path("/dev/null"));
}
