// On the board the sample buffers are device memory behind the FPGA's bus:
// every read-out must touch each word it delivers with one 32-bit load, and
// only once. Here the library's view of the buffers is made inaccessible;
// each access then faults, its address is recorded, and the access is let
// through for that one instruction (single-stepped with the trap flag).
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "acquisition_fixture.h"
#include "oscilloscope.h"

namespace {

using namespace acqtest;

#if defined(__x86_64__) && defined(__linux__)

constexpr uint32_t kWords = QZ_ACQ_BUFFER_SIZE;
constexpr size_t kMaxAccesses = 4 * kWords;
constexpr greg_t kTrapFlag = 0x100;

// State shared with the signal handlers: fixed storage, no allocation.
uintptr_t g_lo, g_hi, g_page;
uintptr_t g_accesses[kMaxAccesses];
size_t g_count;
uintptr_t g_open[4];  // pages let through for the instruction being stepped
size_t g_open_count;

void on_fault(int, siginfo_t* si, void* context) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(si->si_addr);
    if (a < g_lo || a >= g_hi || g_open_count == 4) {
        signal(SIGSEGV, SIG_DFL);  // a fault of its own: let it crash
        return;
    }
    if (g_count < kMaxAccesses) g_accesses[g_count++] = a;
    const uintptr_t page = a & ~(g_page - 1);
    mprotect(reinterpret_cast<void*>(page), g_page, PROT_READ);
    g_open[g_open_count++] = page;
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void on_step(int, siginfo_t*, void* context) {
    for (size_t i = 0; i < g_open_count; ++i) mprotect(reinterpret_cast<void*>(g_open[i]), g_page, PROT_NONE);
    g_open_count = 0;
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
}

class AcqDeviceReads : public AcqTest {
protected:
    void SetUp() override {
        AcqTest::SetUp();
        if (HasFatalFailure()) return;
        buffer_[0] = reinterpret_cast<uintptr_t>(osc_GetDataBufferChA());
        buffer_[1] = reinterpret_cast<uintptr_t>(osc_GetDataBufferChB());
        ASSERT_EQ(buffer_[1], buffer_[0] + 4 * kWords) << "the two buffers follow each other";
        g_page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        ASSERT_EQ(buffer_[0] % g_page, 0u);
        g_lo = buffer_[0];
        g_hi = buffer_[1] + 4 * kWords;
        struct sigaction sa {};
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sa.sa_sigaction = on_fault;
        ASSERT_EQ(sigaction(SIGSEGV, &sa, &saved_segv_), 0);
        sa.sa_sigaction = on_step;
        ASSERT_EQ(sigaction(SIGTRAP, &sa, &saved_trap_), 0);
    }
    void TearDown() override {
        sigaction(SIGSEGV, &saved_segv_, nullptr);
        sigaction(SIGTRAP, &saved_trap_, nullptr);
        AcqTest::TearDown();
    }
    // The buffer words a call touches, one entry per access, in address order.
    std::vector<uintptr_t> accesses_of(const std::function<int()>& call) {
        g_count = 0;
        g_open_count = 0;
        void* lo = reinterpret_cast<void*>(g_lo);
        EXPECT_EQ(mprotect(lo, g_hi - g_lo, PROT_NONE), 0);
        const int rc = call();
        EXPECT_EQ(mprotect(lo, g_hi - g_lo, PROT_READ | PROT_WRITE), 0);
        EXPECT_EQ(rc, QZ_OK);
        EXPECT_LT(g_count, kMaxAccesses);
        std::vector<uintptr_t> seen(g_accesses, g_accesses + g_count);
        std::sort(seen.begin(), seen.end());
        return seen;
    }
    // Word addresses of count positions from pos, of the channels given.
    std::vector<uintptr_t> words(std::initializer_list<int> channels, uint32_t pos, uint32_t count) const {
        std::vector<uintptr_t> out;
        for (int ch : channels)
            for (uint32_t i = 0; i < count; ++i) out.push_back(buffer_[ch] + 4 * ((pos + i) % kWords));
        std::sort(out.begin(), out.end());
        return out;
    }

    uintptr_t buffer_[2] = {};
    struct sigaction saved_segv_ {}, saved_trap_ {};
};

TEST_F(AcqDeviceReads, EveryReadOutLoadsEachWordOnceAndByItself) {
    // Every read-out, across the end of the buffer, in both volts and codes.
    constexpr uint32_t kPos = 15800, kCount = 1000;
    poke(kWritePointer, (kPos + kCount - 1) % kWords);
    uint32_t w = 0;  // an engine that publishes its own pointer is followed as well
    ASSERT_EQ(qz_AcqGetWritePointer(&w), QZ_OK);
    const uint32_t newest = w + 1 + kWords - kCount, oldest = w + 1;
    std::vector<int16_t> raw(kWords), raw2(kWords);
    std::vector<uint16_t> un1(kWords), un2(kWords);
    std::vector<float> v(kWords), v2(kWords);
    struct Case {
        const char* what;
        std::initializer_list<int> channels;
        uint32_t pos, count;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"GetDataRaw", {0}, kPos, kCount,
         [&] { uint32_t n = kCount; return qz_AcqGetDataRaw(QZ_CH_1, kPos, &n, raw.data()); }},
        {"GetDataV", {1}, kPos, kCount,
         [&] { uint32_t n = kCount; return qz_AcqGetDataV(QZ_CH_2, kPos, &n, v.data()); }},
        {"GetDataPosRaw", {1}, kPos, kCount,
         [&] { uint32_t n = kCount; return qz_AcqGetDataPosRaw(QZ_CH_2, kPos, kPos + kCount - 1, raw.data(), &n); }},
        {"GetDataPosV", {0}, kPos, kCount,
         [&] { uint32_t n = kCount; return qz_AcqGetDataPosV(QZ_CH_1, kPos, kPos + kCount - 1, v.data(), &n); }},
        {"GetLatestDataRaw", {0}, newest, kCount,
         [&] { uint32_t n = kCount; return qz_AcqGetLatestDataRaw(QZ_CH_1, &n, raw.data()); }},
        {"GetLatestDataV", {1}, newest, kCount,
         [&] { uint32_t n = kCount; return qz_AcqGetLatestDataV(QZ_CH_2, &n, v.data()); }},
        {"GetOldestDataRaw, the whole buffer", {0}, oldest, kWords,
         [&] { uint32_t n = kWords; return qz_AcqGetOldestDataRaw(QZ_CH_1, &n, raw.data()); }},
        {"GetOldestDataV", {1}, oldest, kCount,
         [&] { uint32_t n = kCount; return qz_AcqGetOldestDataV(QZ_CH_2, &n, v.data()); }},
        {"GetDataRawV2", {0, 1}, kPos, kCount,
         [&] { uint32_t n = kCount; return qz_AcqGetDataRawV2(kPos, &n, un1.data(), un2.data()); }},
        {"GetDataV2, the whole buffers", {0, 1}, kPos, kWords,
         [&] { uint32_t n = kWords; return qz_AcqGetDataV2(kPos, &n, v.data(), v2.data()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uintptr_t> seen = accesses_of(c.call);
        const std::vector<uintptr_t> expected = words(c.channels, c.pos, c.count);
        EXPECT_EQ(seen.size(), expected.size()) << "one access per word delivered";
        EXPECT_TRUE(seen == expected) << "each word by its own load, no other";
    }
}

#else

TEST(AcqDeviceReads, EveryReadOutLoadsEachWordOnceAndByItself) {
    GTEST_SKIP() << "the accesses are traced by single-stepping, which this test does on x86-64 only";
}

#endif

}  // namespace
