// ethdbg's /proc handlers in user space: the module compiled against the
// stand-in kernel headers for one kernel generation, run through the shim.
// One binary per generation, each running these same cases.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "shim.h"

namespace {

// Bits 4 and 5, the bits a write of "0" or "1" clears or sets in both registers.
constexpr uint32_t kMask = 0x30;

std::string logLines(uint32_t ge0, uint32_t ge1) {
    char buf[96];
    snprintf(buf, sizeof buf, "ATH_GE0_BASE:0x%x\nATH_GE1_BASE:0x%x\n", ge0, ge1);
    return buf;
}

// One suite name per kernel generation, so each binary's cases are told apart.
class ETHDBG_SUITE : public ::testing::Test {
protected:
    // Every test starts from a reset shim, with registers, log, counters and failure switches all
    // cleared.
    void SetUp() override { shim_reset(); }
    void TearDown() override {
        // Unloading first means the outstanding counters must be back at zero, catching leaks in
        // cleanup_module.
        if (loaded_) shim_unload();
        EXPECT_EQ(shim_allocs_outstanding(), 0) << "kmalloc without kfree";
        EXPECT_EQ(shim_maps_outstanding(), 0) << "ioremap without iounmap";
        EXPECT_EQ(shim_lock_depth(), 0) << "spinlock left held";
    }
    // Loads with both registers at the shim's "physical" addresses.
    void loadMapped(uint32_t ge0, uint32_t ge1) {
        shim_set_reg(0, ge0);
        shim_set_reg(1, ge1);
        // Passing the shim's two addresses with test_regs 0 makes the module map the fake
        // registers through ioremap.
        shim_set_params(SHIM_GE0_PHYS, SHIM_GE1_PHYS, 0);
        ASSERT_EQ(shim_load(), 0);
        loaded_ = true;
    }
    // Writes DATA the way write(2) callers do: again with the rest for as
    // long as the handler consumes something. Returns the handler calls.
    int writeAll(const std::string& data) {
        size_t off = 0;
        int calls = 0;
        while (off < data.size()) {
            long r = shim_write(data.data() + off, data.size() - off);
            ++calls;
            EXPECT_EQ(r, 1) << "one byte consumed per call";
            // A zero or negative return stops the loop; otherwise a handler that consumes nothing
            // would repeat forever.
            if (r <= 0) break;
            off += static_cast<size_t>(r);
        }
        return calls;
    }
    bool loaded_ = false;
};

TEST_F(ETHDBG_SUITE, RegistersTheEntryThroughThisKernelsInterface) {
    loadMapped(0, 0);
    EXPECT_TRUE(shim_entry_exists());
    EXPECT_STREQ(shim_entry_name(), "eth_flow_control");
    // 0644 is read-write for the owner and read-only for others.
    EXPECT_EQ(shim_entry_mode(), 0644u);
    EXPECT_TRUE(shim_entry_parent_null()) << "entry belongs at the /proc root";
    EXPECT_STREQ(shim_entry_api(), shim_expected_api());
    EXPECT_STREQ(shim_license(), "GPL");
    // While loaded, the module holds one mapping per register.
    EXPECT_EQ(shim_maps_outstanding(), 2);

    shim_unload();
    loaded_ = false;
    EXPECT_FALSE(shim_entry_exists());
}

TEST_F(ETHDBG_SUITE, WritesSwitchBitsFourAndFiveOfBothRegisters) {
    struct Case {
        const char* data;
        int flow;  // 1 set, 0 cleared, -1 unchanged
        int calls;
    };
    // The handler consumes one byte per call, and only "0" or "1" change the bits, so in "10" the
    // final "0" wins and in "x1" the "1" does; "2" and "\n" leave them alone.
    const Case cases[] = {
        {"0", 0, 1}, {"1", 1, 1}, {"2", -1, 1}, {"1\n", 1, 2}, {"0\n", 0, 2},
        {"10", 0, 2}, {"x1", 1, 2}, {"\n", -1, 1},
    };
    // Each case runs from starts with the mask bits both set, both clear and mixed, so a write
    // that ignores the old value shows up.
    const uint32_t starts[][2] = {
        {0x00000000, 0xffffffff}, {0xffffffff, 0x00000000}, {0xa5a5a5a5, 0x5a5a5a5a},
        {0x12345610, 0x87654320},
    };
    for (const Case& c : cases) {
        for (const auto& s : starts) {
            SCOPED_TRACE(testing::Message() << "write " << testing::PrintToString(std::string(c.data))
                                            << std::hex << " from " << s[0] << "/" << s[1]);
            shim_reset();
            loadMapped(s[0], s[1]);
            EXPECT_EQ(writeAll(c.data), c.calls);
            for (int i = 0; i < 2; ++i) {
                // For 0x12345610 and a "1": 0x12345610 & ~0x30 is 0x12345600, and or-ing 0x30
                // gives 0x12345630.
                uint32_t want = c.flow < 0 ? s[i] : (s[i] & ~kMask) | (c.flow ? kMask : 0);
                EXPECT_EQ(shim_reg(i), want) << "GE" << i;
            }
            EXPECT_EQ(shim_unlocked_accesses(), 0) << "register touched outside the lock";
            shim_unload();
            loaded_ = false;
        }
    }
}

TEST_F(ETHDBG_SUITE, ReadLogsBothRegistersAndReturnsEndOfFile) {
    loadMapped(0xa5a5a5a5, 0x5a5a5a5a);
    int eof = 0, touched = 1;
    // A read returns 0 and writes nothing to the reader's buffer; the register values go to the
    // kernel log.
    EXPECT_EQ(shim_read(4096, &eof, &touched), 0);
    EXPECT_TRUE(eof);
    EXPECT_FALSE(touched) << "the values go to the log, not to the reader";
    EXPECT_EQ(shim_log(), logLines(0xa5a5a5a5, 0x5a5a5a5a));

    shim_log_clear();
    writeAll("1\n");
    EXPECT_EQ(shim_read(1, &eof, &touched), 0);
    // Setting bits 4 and 5 turns 0xa5 into 0xb5 and 0x5a into 0x7a, and clearing them gives 0x85
    // and 0x4a below.
    EXPECT_EQ(shim_log(), logLines(0xa5a5a5b5, 0x5a5a5a7a));
    shim_log_clear();
    writeAll("0");
    EXPECT_EQ(shim_read(4096, &eof, &touched), 0);
    EXPECT_EQ(shim_log(), logLines(0xa5a5a585, 0x5a5a5a4a));
    EXPECT_EQ(shim_unlocked_accesses(), 0);
}

TEST_F(ETHDBG_SUITE, EmptyOrUnreadableWritesChangeNothing) {
    loadMapped(0x12345678, 0x9abcdef0);
    // A zero-length write returns before copy_from_user is ever called.
    EXPECT_EQ(shim_write("1", 0), 0) << "zero-length write consumes nothing";
    EXPECT_EQ(shim_copy_calls(), 0);
    shim_fail_copy_from_user();
    // A failed copy returns -EFAULT and leaves both registers untouched; since the switch is
    // one-shot, the next write succeeds.
    EXPECT_EQ(shim_write("1", 1), -EFAULT);
    EXPECT_EQ(shim_reg(0), 0x12345678u);
    EXPECT_EQ(shim_reg(1), 0x9abcdef0u);
    EXPECT_EQ(shim_write("1", 1), 1) << "the next write works again";
    EXPECT_EQ(shim_reg(0), 0x12345678u | kMask);
}

TEST_F(ETHDBG_SUITE, TestRegisterBlockStartsWithKnownValues) {
    // With test_regs 1 and no addresses, the module works on a kmalloc'd block instead of mapped
    // registers.
    shim_set_params(0, 0, 1);
    ASSERT_EQ(shim_load(), 0);
    loaded_ = true;
    // The block is taken right after loading, while it is still the newest allocation.
    const uint32_t* block = shim_last_alloc();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(shim_maps_outstanding(), 0) << "test block needs no mapping";
    int eof = 0, touched = 0;
    shim_read(64, &eof, &touched);
    EXPECT_EQ(shim_log(), logLines(0xa5a5a5a5, 0x5a5a5a5a));
    writeAll("1");
    EXPECT_EQ(block[0], 0xa5a5a5b5u);
    EXPECT_EQ(block[1], 0x5a5a5a7au);
    // TearDown checks that unloading frees the block.
}

TEST_F(ETHDBG_SUITE, LoadFailuresReleaseEverythingAndCreateNoEntry) {
    struct Case {
        const char* what;
        unsigned long ge0, ge1;
        int test_regs;
        void (*arm)();
        int want;
    };
    // Each case fails at a different step, from a bad parameter combination to an armed switch in
    // proc_create, ioremap or kmalloc.
    const Case cases[] = {
        {"entry cannot be created", SHIM_GE0_PHYS, SHIM_GE1_PHYS, 0, shim_fail_proc_create, -ENOMEM},
        {"entry cannot be created (test block)", 0, 0, 1, shim_fail_proc_create, -ENOMEM},
        {"ioremap fails", SHIM_GE0_PHYS, SHIM_GE1_PHYS, 0, shim_fail_ioremap, -ENOMEM},
        {"test block allocation fails", 0, 0, 1, shim_fail_kmalloc, -ENOMEM},
        {"only ge0_phys given", SHIM_GE0_PHYS, 0, 0, nullptr, -EINVAL},
        {"only ge1_phys given", 0, SHIM_GE1_PHYS, 0, nullptr, -EINVAL},
        {"no addresses off the device's SoC", 0, 0, 0, nullptr, -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shim_reset();
        shim_set_params(c.ge0, c.ge1, c.test_regs);
        if (c.arm) c.arm();
        EXPECT_EQ(shim_load(), c.want);
        EXPECT_FALSE(shim_entry_exists());
        EXPECT_EQ(shim_allocs_outstanding(), 0);
        EXPECT_EQ(shim_maps_outstanding(), 0);
        // "<3>" is the kernel's error log level prefix, so each failed load must log an error
        // naming the module.
        EXPECT_NE(std::string(shim_log()).find("<3>ethdbg: "), std::string::npos)
            << "a failed load says why";
    }
}

}  // namespace
