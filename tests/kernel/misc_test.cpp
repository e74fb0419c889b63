// Critical sections, debug output, section load counts, the small services and
// the cryptographic exports, all called through the export table.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "ktest.h"
#include "xbe.h"

namespace {

// The layout title code sees: a 16-byte event header, then three 4-byte fields, 28 bytes in all.
// Tests read these fields directly to check the counts that the exports keep in the caller's
// memory.
struct CritSec {
    uint8_t event[16];
    LONG LockCount;
    int32_t RecursionCount;
    uint32_t OwningThread;
};
static_assert(sizeof(CritSec) == 28);

typedef void(__stdcall* CsFn)(CritSec*);
// Each accessor goes through the export table, so the tests also cover the binding of the ordinal.
// The table must have a row for it, since the result is dereferenced at once.
CsFn cs_init() { return (CsFn)find_export(291)->addr; }
CsFn cs_enter() { return (CsFn)find_export(277)->addr; }
CsFn cs_leave() { return (CsFn)find_export(294)->addr; }

TEST(CriticalSection, CountsInGuestMemoryOnOneThread)
{
    CritSec cs;
    // Filled with a pattern first, so a field that initialization leaves unwritten fails the
    // checks below.
    memset(&cs, 0xAB, sizeof cs);
    cs_init()(&cs);
    EXPECT_EQ(cs.event[0], 1);  // synchronization event
    EXPECT_EQ(cs.event[2], 4);
    EXPECT_EQ(cs.LockCount, -1);
    EXPECT_EQ(cs.RecursionCount, 0);
    EXPECT_EQ(cs.OwningThread, 0u);
    const uint32_t me = xthread_current()->CurrentThread;
    // LockCount starts at -1 and each enter adds one while each leave takes one off, so two enters
    // and two leaves give 0, 1, 0, -1. RecursionCount runs one higher, and the owner is cleared
    // only by the last leave.
    struct Step {
        CsFn fn;
        LONG lock;
        int32_t rec;
        uint32_t owner;
    } steps[] = {
        {cs_enter(), 0, 1, me},
        {cs_enter(), 1, 2, me},
        {cs_leave(), 0, 1, me},
        {cs_leave(), -1, 0, 0},
    };
    for (auto& s : steps) {
        ProbeResult r = call_probe((void*)s.fn, FORM_STD, {(uint32_t)(uintptr_t)&cs});
        EXPECT_EQ(r.left, 0);
        EXPECT_EQ(cs.LockCount, s.lock);
        EXPECT_EQ(cs.RecursionCount, s.rec);
        EXPECT_EQ(cs.OwningThread, s.owner);
    }
}

// Shared between the test and its second thread. The fields seen by the contender are copied while
// it holds the lock, because its own leave resets them before the test looks.
struct Contender {
    CritSec* cs;
    HANDLE entering;
    volatile LONG inside;
    uint32_t owner_seen;
    int32_t recursion_seen;
};

DWORD WINAPI contend(void* p)
{
    Contender* c = (Contender*)p;
    // Signalled before the enter, so the event proves only that the thread is running. The test
    // polls LockCount to learn that the thread has really started to wait.
    SetEvent(c->entering);
    cs_enter()(c->cs);
    InterlockedExchange(&c->inside, 1);
    c->owner_seen = c->cs->OwningThread;
    c->recursion_seen = c->cs->RecursionCount;
    cs_leave()(c->cs);
    return 0;
}

TEST(CriticalSection, ASecondThreadWaitsForTheLastLeave)
{
    CritSec cs;
    cs_init()(&cs);
    cs_enter()(&cs);
    // Held twice, LockCount is 1; the contender's attempt raises it to 2, which is the value the
    // polling loop waits for.
    cs_enter()(&cs);
    Contender c = {&cs, CreateEventA(nullptr, TRUE, FALSE, nullptr), 0, 0, 0};
    HANDLE t = CreateThread(nullptr, 0, contend, &c, 0, nullptr);
    WaitForSingleObject(c.entering, INFINITE);
    while (cs.LockCount < 2) Sleep(1);  // the contender has counted itself in
    // Gives a contender that was wrongly let through time to set inside before it is checked.
    Sleep(20);
    EXPECT_EQ(c.inside, 0);
    cs_leave()(&cs);
    Sleep(20);
    EXPECT_EQ(c.inside, 0);  // still held once
    cs_leave()(&cs);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(c.inside, 1);
    // The new owner starts with a recursion of 1, not with what the previous owner had built up.
    EXPECT_EQ(c.recursion_seen, 1);
    EXPECT_NE(c.owner_seen, 0u);
    EXPECT_NE(c.owner_seen, xthread_current()->CurrentThread);
    EXPECT_EQ(cs.LockCount, -1);
    EXPECT_EQ(cs.OwningThread, 0u);
    CloseHandle(t);
    CloseHandle(c.entering);
}

struct Counter {
    CritSec* cs;
    volatile int* total;
};

// Reads and writes the total in two separate steps, so two threads inside at once would lose an
// increment. Four threads of 20000 rounds must end at exactly 80000.
DWORD WINAPI add_many(void* p)
{
    Counter* c = (Counter*)p;
    for (int i = 0; i < 20000; i++) {
        cs_enter()(c->cs);
        int v = *c->total;
        *c->total = v + 1;
        cs_leave()(c->cs);
    }
    return 0;
}

TEST(CriticalSection, ExcludesAcrossThreads)
{
    CritSec cs;
    cs_init()(&cs);
    volatile int total = 0;
    Counter c = {&cs, &total};
    HANDLE t[4];
    for (HANDLE& h : t) h = CreateThread(nullptr, 0, add_many, &c, 0, nullptr);
    WaitForMultipleObjects(4, t, TRUE, INFINITE);
    for (HANDLE h : t) CloseHandle(h);
    EXPECT_EQ(total, 80000);
    EXPECT_EQ(cs.LockCount, -1);
}

typedef uint32_t(__cdecl* DbgPrintFn)(const char*, ...);

TEST(DbgPrint, FormatsLikePrintfWithoutWritingThroughN)
{
    DbgPrintFn dbg = (DbgPrintFn)find_export(8)->addr;
    LogCapture log;
    // A known pattern that must survive: %n consumes its pointer argument but stores nothing, and
    // the output around it closes up to "ab".
    int n = 0x5A5A5A5A;
    EXPECT_EQ(dbg("line %d\r\n", 7), 0u);
    dbg("a%nb %s %u %x", &n, "str", 42u, 0xBEEFu);
    dbg("%5d|%-4s|%08X|%.2f|%c|%%|%lld|%I64x", 12, "ab", 0xABCu, 1.5, 'z', -5ll, 0x123456789ull);
    // The star takes width 4 and precision 2 from the arguments, giving "   9" and "xy". %hd keeps
    // the low 16 bits: 0x12345 becomes 0x2345, which is 9029.
    dbg("%*d|%.*s|%hd|%p", 4, 9, 2, "xyz", 0x12345, (void*)0x1000);
    dbg("%S|%ls|%s", L"wide", L"w2", (const char*)nullptr);
    // A counted string: length 3, capacity 8. Only "abc" may be printed although the text goes on,
    // so the length decides and not the terminator.
    X_ANSI_STRING counted = {3, 8, (uint32_t)(uintptr_t)"abcdef"};
    dbg("[%Z]", &counted);
    // An unknown conversion is echoed as it stands and takes no argument.
    dbg("%q");
    EXPECT_EQ(n, 0x5A5A5A5A);
    const char* want[] = {
        "DbgPrint: line 7",
        "DbgPrint: ab str 42 beef",
        "DbgPrint:    12|ab  |00000ABC|1.50|z|%|-5|123456789",
        "DbgPrint:    9|xy|9029|00001000",
        "DbgPrint: wide|w2|(null)",
        "DbgPrint: [abc]",
        "DbgPrint: %q",
    };
    auto lines = log.lines_with("DbgPrint: ");
    ASSERT_EQ(lines.size(), std::size(want));
    // Cuts the line head up to and including "] ", whose content changes from run to run, and
    // compares the rest.
    for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].substr(lines[i].find("] ") + 2), want[i]);
}

TEST(DbgPrint, LongOutputIsCutAndTheCallerRemovesTheArguments)
{
    LogCapture log;
    // Far longer than the limit, so the cut falls inside the %s text and the 5 after it does not
    // appear: 1023 characters remain of 3000.
    std::string big(3000, 'q');
    ProbeResult r = call_probe(find_export(8)->addr, FORM_CDECL,
                               {(uint32_t)(uintptr_t)"%s%d", (uint32_t)(uintptr_t)big.c_str(), 5});
    EXPECT_EQ((uint32_t)r.ret, 0u);
    // The format, the string and the number are three words; a cdecl routine leaves all 12 bytes
    // to its caller.
    EXPECT_EQ(r.left, 12);
    auto lines = log.lines_with("DbgPrint: ");
    ASSERT_EQ(lines.size(), 1u);
    std::string msg = lines[0].substr(lines[0].find("DbgPrint: ") + 10);
    EXPECT_EQ(msg, std::string(1023, 'q'));
}

TEST(Sections, LoadAndUnloadCountReferences)
{
    XbeSectionHeader sh = {};
    typedef uint32_t(__stdcall * SecFn)(XbeSectionHeader*);
    SecFn load = (SecFn)find_export(327)->addr, unload = (SecFn)find_export(328)->addr;
    EXPECT_EQ(load(&sh), 0u);
    EXPECT_EQ(load(&sh), 0u);
    EXPECT_EQ(sh.SectionReferenceCount, 2u);
    // Two loads are undone by two unloads; the third finds the count at 0 and must leave it there
    // instead of wrapping to 0xFFFFFFFF.
    for (uint32_t want : {1u, 0u, 0u}) {
        EXPECT_EQ(unload(&sh), 0u);
        EXPECT_EQ(sh.SectionReferenceCount, want);
    }
}

TEST(SmallServices, AnswerZeroAndBalanceTheStack)
{
    // One buffer serves all cases at offsets that stay inside it: contexts at 0, a digest at 200,
    // a key byte at 300 and a 20-byte MAC at 400.
    uint8_t buf[512] = {};
    uint32_t p = (uint32_t)(uintptr_t)buf;
    struct Case {
        uint16_t ordinal;
        std::vector<uint32_t> args;
    } cases[] = {
        {252, {0}},       // PhyGetLinkState
        {253, {1, 0}},    // PhyInitialize
        {37, {16}},       // FscSetCacheSize
        {142, {p}},       // KeSaveFloatingPointState
        {139, {p}},       // KeRestoreFloatingPointState
        {335, {p}},       // XcSHAInit
        {336, {p, p, 0}}, // XcSHAUpdate
        {337, {p, p + 200}},
        {338, {p, 1, p + 300}},
        {339, {p, 0, p}},
        {340, {p, 0, 0, 0, 0, 0, p + 400}},
    };
    for (auto& c : cases) {
        ProbeResult r = call_probe(find_export(c.ordinal)->addr, FORM_STD, c.args);
        EXPECT_EQ(r.left, 0) << c.ordinal;
        // Only these five have a result to check. The remaining rows are the cryptographic
        // routines, typed as void in this file, so what EAX holds after them means nothing.
        if (c.ordinal == 252 || c.ordinal == 253 || c.ordinal == 37 || c.ordinal == 142 || c.ordinal == 139) {
            EXPECT_EQ((uint32_t)r.ret, 0u) << c.ordinal;
        }
    }
}

std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) snprintf(b, sizeof b, "%02x", p[i]), s += b;
    return s;
}

// Takes two digits at a time and stops at the terminator, so a lone last digit would be dropped.
std::string unhex(const char* h)
{
    std::string s;
    for (; h[0] && h[1]; h += 2) s += (char)strtoul(std::string(h, 2).c_str(), nullptr, 16);
    return s;
}

typedef void(__stdcall* ShaInit)(void*);
typedef void(__stdcall* ShaUpdate)(void*, const void*, uint32_t);
typedef void(__stdcall* ShaFinal)(void*, uint8_t*);
typedef void(__stdcall* HmacFn)(const void*, uint32_t, const void*, uint32_t, const void*, uint32_t, uint8_t*);
typedef void(__stdcall* Rc4Key)(void*, uint32_t, const void*);
typedef void(__stdcall* Rc4Crypt)(void*, uint32_t, void*);

// Feeds the message in the given piece lengths, then whatever is left in one last update. The
// pieces must not add up to more than the message, or the remaining length would wrap.
std::string sha1(const std::string& msg, const std::vector<size_t>& pieces = {})
{
    uint8_t ctx[104], d[20];
    // Garbage in the context shows that the init routine sets up all the state the digest depends
    // on.
    memset(ctx, 0xEE, sizeof ctx);
    ((ShaInit)find_export(335)->addr)(ctx);
    size_t at = 0;
    for (size_t p : pieces) {
        ((ShaUpdate)find_export(336)->addr)(ctx, msg.data() + at, (uint32_t)p);
        at += p;
    }
    ((ShaUpdate)find_export(336)->addr)(ctx, msg.data() + at, (uint32_t)(msg.size() - at));
    ((ShaFinal)find_export(337)->addr)(ctx, d);
    return hex(d, 20);
}

TEST(Crypto, Sha1PublishedVectors)
{
    struct Case {
        std::string msg;
        const char* digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (auto& c : cases) EXPECT_EQ(sha1(c.msg), c.digest) << c.msg.size();

    std::string msg(300, 0);
    // The bytes repeat only after 256, as 7 is odd, so neighbouring 64-byte blocks differ and
    // hashing them in the wrong order or twice changes the digest.
    for (size_t i = 0; i < msg.size(); i++) msg[i] = (char)(i * 7 + 3);
    std::string whole = sha1(msg);
    // Splits around the 64-byte block: 1 + 63 completes a block across two updates, then a full
    // block goes in with nothing pending and 172 bytes follow.
    EXPECT_EQ(sha1(msg, {1, 63, 64}), whole);
    // After 63 + 1 + 1 bytes one byte is pending, so the next 64 straddle two blocks; the empty
    // update must change nothing.
    EXPECT_EQ(sha1(msg, {63, 1, 1, 64, 0, 100}), whole);
    EXPECT_EQ(sha1(msg, {64, 64, 64, 64}), whole);
}

TEST(Crypto, Sha1StateLivesAtItsOffsetsInTheCallersBuffer)
{
    uint8_t ctx[104];
    ((ShaInit)find_export(335)->addr)(ctx);
    uint32_t h0, n;
    uint64_t len;
    memcpy(&h0, ctx, 4);
    EXPECT_EQ(h0, 0x67452301u);
    // 70 bytes: the first 64 are consumed as a block and 6 stay pending. The total is then 70 at
    // 0x18, the pending text starts at 0x20 and its count of 6 is at 0x60.
    std::string msg = std::string(64, 'x') + "tail!!";
    ((ShaUpdate)find_export(336)->addr)(ctx, msg.data(), (uint32_t)msg.size());
    memcpy(&len, ctx + 0x18, 8);
    memcpy(&n, ctx + 0x60, 4);
    EXPECT_EQ(len, 70u);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string((char*)ctx + 0x20, 6), "tail!!");
}

// Without d2 the second part is passed as a null pointer with length 0, which must act as an empty
// part.
std::string hmac(const std::string& key, const std::string& d1, const std::string* d2 = nullptr)
{
    uint8_t out[20];
    ((HmacFn)find_export(340)->addr)(key.data(), (uint32_t)key.size(), d1.data(), (uint32_t)d1.size(),
                                     d2 ? d2->data() : nullptr, d2 ? (uint32_t)d2->size() : 0, out);
    return hex(out, 20);
}

TEST(Crypto, HmacSha1Rfc2202Vectors)
{
    struct Case {
        std::string key, data;
        const char* mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (auto& c : cases) EXPECT_EQ(hmac(c.key, c.data), c.mac) << c.data;

    // A long key is hashed first; the message may be split between d1 and d2.
    std::string key(80, '\x5e'), msg = "split across the two message parts";
    uint8_t hashed[20];
    uint8_t ctx[104];
    ((ShaInit)find_export(335)->addr)(ctx);
    ((ShaUpdate)find_export(336)->addr)(ctx, key.data(), 80);
    ((ShaFinal)find_export(337)->addr)(ctx, hashed);
    // HMAC replaces a key longer than the 64-byte block by its SHA-1 digest, so the 80-byte key
    // and its 20-byte digest used as key must give the same MAC.
    EXPECT_EQ(hmac(key, msg), hmac(std::string((char*)hashed, 20), msg));
    std::string head = msg.substr(0, 9), tail = msg.substr(9);
    EXPECT_EQ(hmac(key, head, &tail), hmac(key, msg));
}

TEST(Crypto, Rc4PublishedVectorsAndRoundTrip)
{
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    Rc4Key key = (Rc4Key)find_export(338)->addr;
    Rc4Crypt crypt = (Rc4Crypt)find_export(339)->addr;
    for (auto& c : cases) {
        // 256 bytes of permutation followed by the two stream indices, which key setup must reset
        // to 0.
        uint8_t ks[258];
        key(ks, (uint32_t)strlen(c.key), c.key);
        EXPECT_EQ(ks[256], 0);
        EXPECT_EQ(ks[257], 0);
        std::string data = c.plain;
        // In two calls: the key stream continues from the stored indices.
        crypt(ks, 3, &data[0]);
        crypt(ks, (uint32_t)data.size() - 3, &data[3]);
        EXPECT_EQ(hex((const uint8_t*)data.data(), data.size()), c.cipher) << c.key;
        // Encryption has changed both the permutation and the indices, so the key is set up again
        // before the same stream can decrypt the data.
        key(ks, (uint32_t)strlen(c.key), c.key);
        crypt(ks, (uint32_t)data.size(), &data[0]);
        EXPECT_EQ(data, c.plain);
    }
    uint8_t ks[258];
    key(ks, 0, nullptr);  // an empty key schedules without reading a key byte
    std::string data = "abc";
    crypt(ks, 3, &data[0]);
}

}  // namespace
