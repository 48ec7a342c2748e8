// SFMT-19937 against the generator authors' published outputs, and the interface's edges.
#include "platform/sfmt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sfmt/sfmt_block.h"

namespace {

// The reference output files hold a header, then "init_gen_rand" and "init_by_array"
// sections of numbers in generation order.
struct ReferenceOutput {
    std::vector<uint64_t> byGenRand;
    std::vector<uint64_t> byArray;
};

ReferenceOutput readReference(const std::string& name) {
    ReferenceOutput out;
    std::ifstream in(std::string(OXA_TESTDATA_DIR) + "/sfmt/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<uint64_t>* section = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("init_gen_rand", 0) == 0) {
            section = &out.byGenRand;
        } else if (line.rfind("init_by_array", 0) == 0) {
            section = &out.byArray;
        } else if (section != nullptr) {
            std::istringstream numbers(line);
            uint64_t v;
            while (numbers >> v) section->push_back(v);
        }
    }
    return out;
}

// The seeds the reference outputs were made with.
constexpr uint32_t kSeed32 = 1234;
const std::vector<uint32_t> kKeys32 = {0x1234, 0x5678, 0x9abc, 0xdef0};
constexpr uint32_t kSeed64 = 4321;
const std::vector<uint32_t> kKeys64 = {5, 4, 3, 2, 1};

std::unique_ptr<TejSfmt19937State> seeded(uint32_t seed) {
    auto s = std::make_unique<TejSfmt19937State>();
    EXPECT_EQ(0, tejSfmt19937InitGenRand(s.get(), seed));
    return s;
}

std::unique_ptr<TejSfmt19937State> seeded(const std::vector<uint32_t>& keys) {
    auto s = std::make_unique<TejSfmt19937State>();
    EXPECT_EQ(0, tejSfmt19937InitByArray(s.get(), keys.data(), static_cast<int>(keys.size())));
    return s;
}

// One width of the generator: its single draw and its array fill.
template <typename Word>
struct Width {
    Word (*draw)(TejSfmt19937State*);
    int32_t (*fill)(TejSfmt19937State*, Word*, int);
    int fillCount;  // numbers in one array fill
};

// Checks the reference numbers for both initialisations, drawn one by one and by one
// array fill (the reference made its numbers that way). With `continuation`, the numbers
// drawn one by one also continue exactly where the fill stopped.
template <typename Word>
void expectReference(const char* file, uint32_t seed, const std::vector<uint32_t>& keys,
                     const Width<Word>& width, bool continuation) {
    ReferenceOutput ref = readReference(file);
    ASSERT_EQ(1000u, ref.byGenRand.size());
    ASSERT_EQ(1000u, ref.byArray.size());
    struct Case {
        const char* name;
        std::function<std::unique_ptr<TejSfmt19937State>()> make;
        const std::vector<uint64_t>* expected;
    };
    const Case cases[] = {
        {"seed", [seed] { return seeded(seed); }, &ref.byGenRand},
        {"array", [&keys] { return seeded(keys); }, &ref.byArray},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto drawn = c.make();
        for (size_t i = 0; i < c.expected->size(); ++i) {
            ASSERT_EQ((*c.expected)[i], width.draw(drawn.get())) << "number " << i;
        }
        auto filled = c.make();
        std::vector<Word> array(static_cast<size_t>(width.fillCount));
        ASSERT_EQ(0, width.fill(filled.get(), array.data(), width.fillCount));
        for (size_t i = 0; i < c.expected->size(); ++i) {
            ASSERT_EQ((*c.expected)[i], array[i]) << "number " << i;
        }
        if (!continuation) continue;
        auto oneByOne = c.make();
        for (int i = 0; i < width.fillCount; ++i) width.draw(oneByOne.get());
        std::vector<Word> next(624);
        ASSERT_EQ(0, width.fill(filled.get(), next.data(), 624));
        for (size_t i = 0; i < next.size(); ++i) {
            ASSERT_EQ(next[i], width.draw(oneByOne.get())) << "number " << width.fillCount + i;
        }
    }
}

TEST(Sfmt, ThirtyTwoBitOutputsMatchTheReference) {
    expectReference<uint32_t>("SFMT.19937.out.txt", kSeed32, kKeys32,
                              {tejSfmt19937GenRand32, tejSfmt19937FillArray32, 10000}, true);
}

TEST(Sfmt, SixtyFourBitOutputsMatchTheReference) {
    expectReference<uint64_t>("SFMT.19937.64.out.txt", kSeed64, kKeys64,
                              {tejSfmt19937GenRand64, tejSfmt19937FillArray64, 5000}, false);
}

TEST(Sfmt, PortableAndVectorPathsAgree) {
    auto a = seeded(kKeys32);
    auto b = seeded(kKeys32);
    for (int round = 0; round < 5; ++round) {
        tej::sfmt::generateBlock(a->state, tej::sfmt::Path::Portable);
        tej::sfmt::generateBlock(b->state, tej::sfmt::Path::Vector);
        ASSERT_EQ(0, std::memcmp(a->state, b->state, sizeof(a->state))) << "block " << round;
    }
    std::vector<uint32_t> arrayA(4 * 400), arrayB(4 * 400);
    tej::sfmt::generateArray(a->state, arrayA.data(), 400, tej::sfmt::Path::Portable);
    tej::sfmt::generateArray(b->state, arrayB.data(), 400, tej::sfmt::Path::Vector);
    EXPECT_EQ(arrayA, arrayB);
    EXPECT_EQ(0, std::memcmp(a->state, b->state, sizeof(a->state)));
}

TEST(Sfmt, SeedingLeavesTheBlockUsedUpAndTheNextBlockComesOnCall625) {
    auto s = seeded(kSeed32);
    EXPECT_EQ(624, s->index);
    auto reference = seeded(kSeed32);
    std::vector<uint32_t> blocks(2 * 624);
    ASSERT_EQ(0, tejSfmt19937FillArray32(reference.get(), blocks.data(), 2 * 624));
    for (int i = 0; i < 624; ++i) tejSfmt19937GenRand32(s.get());
    EXPECT_EQ(624, s->index);
    std::vector<uint32_t> firstBlock(s->state, s->state + 624);
    EXPECT_EQ(blocks[624], tejSfmt19937GenRand32(s.get()));  // the 625th call
    EXPECT_EQ(1, s->index);
    EXPECT_NE(firstBlock, std::vector<uint32_t>(s->state, s->state + 624));
}

TEST(Sfmt, SixtyFourBitDrawAfterOddThirtyTwoBitDrawsRealigns) {
    auto s = seeded(kSeed64);
    auto reference = seeded(kSeed64);
    std::vector<uint32_t> words(624);
    ASSERT_EQ(0, tejSfmt19937FillArray32(reference.get(), words.data(), 624));
    EXPECT_EQ(words[0], tejSfmt19937GenRand32(s.get()));
    uint64_t half = tejSfmt19937GenRand64(s.get());
    EXPECT_LT(half, uint64_t{1} << 32);
    EXPECT_EQ(words[1], half);
    EXPECT_EQ(2, s->index);
    EXPECT_EQ(static_cast<uint64_t>(words[3]) << 32 | words[2], tejSfmt19937GenRand64(s.get()));
    // At the last word of a block the lone word is returned and the next draw starts a
    // new block.
    for (int i = 4; i < 623; ++i) tejSfmt19937GenRand32(s.get());
    EXPECT_EQ(words[623], tejSfmt19937GenRand64(s.get()));
    EXPECT_EQ(624, s->index);
}

TEST(Sfmt, ArrayFillsRefuseWhatTheyCannotServe) {
    std::vector<uint32_t> array32(1000);
    std::vector<uint64_t> array64(1000);
    struct Case {
        const char* name;
        int count;
        bool drawFirst;
        bool wide;
        int32_t expected;
    };
    const Case cases[] = {
        {"count 1000 is a multiple of 4", 1000, false, false, 0},
        {"count 624, the minimum", 624, false, false, 0},
        {"count 998 is no multiple of 4", 998, false, false, TEJ_SFMT_ERROR_INVALID_ARRAY},
        {"count 620 is below one block", 620, false, false, TEJ_SFMT_ERROR_INVALID_ARRAY},
        {"count -4", -4, false, false, TEJ_SFMT_ERROR_INVALID_ARRAY},
        {"after one draw", 1000, true, false, TEJ_SFMT_ERROR_INVALID_ARRAY},
        {"64-bit count 312, the minimum", 312, false, true, 0},
        {"64-bit count 313 is odd", 313, false, true, TEJ_SFMT_ERROR_INVALID_ARRAY},
        {"64-bit count 310 is below one block", 310, false, true, TEJ_SFMT_ERROR_INVALID_ARRAY},
        {"64-bit after one draw", 1000, true, true, TEJ_SFMT_ERROR_INVALID_ARRAY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = seeded(kSeed32);
        if (c.drawFirst) tejSfmt19937GenRand32(s.get());
        TejSfmt19937State before = *s;
        int32_t rc = c.wide ? tejSfmt19937FillArray64(s.get(), array64.data(), c.count)
                            : tejSfmt19937FillArray32(s.get(), array32.data(), c.count);
        EXPECT_EQ(c.expected, rc);
        if (rc != 0) {
            EXPECT_EQ(0, std::memcmp(&before, s.get(), sizeof(before)));
        } else {
            EXPECT_EQ(624, s->index);
        }
    }
}

TEST(Sfmt, NullPointersAndDamagedIndex) {
    TejSfmt19937State s;
    uint32_t key = 1;
    uint32_t array[624];
    EXPECT_EQ(TEJ_SFMT_ERROR_INVALID_POINTER, tejSfmt19937InitGenRand(nullptr, 1));
    EXPECT_EQ(TEJ_SFMT_ERROR_INVALID_POINTER, tejSfmt19937InitByArray(nullptr, &key, 1));
    EXPECT_EQ(TEJ_SFMT_ERROR_INVALID_POINTER, tejSfmt19937InitByArray(&s, nullptr, 1));
    EXPECT_EQ(TEJ_SFMT_ERROR_INVALID_POINTER, tejSfmt19937FillArray32(nullptr, array, 624));
    EXPECT_EQ(TEJ_SFMT_ERROR_INVALID_POINTER, tejSfmt19937FillArray64(nullptr, nullptr, 312));
    EXPECT_EQ(0, tejSfmt19937InitGenRand(&s, 1));
    EXPECT_EQ(TEJ_SFMT_ERROR_INVALID_POINTER, tejSfmt19937FillArray32(&s, nullptr, 624));
    EXPECT_EQ(0u, tejSfmt19937GenRand32(nullptr));
    EXPECT_EQ(0u, tejSfmt19937GenRand64(nullptr));
    // An index outside the block never reads outside the state: it counts as used up.
    for (int32_t bad : {-1, -1000, 625, 100000}) {
        EXPECT_EQ(0, tejSfmt19937InitGenRand(&s, 1));
        s.index = bad;
        tejSfmt19937GenRand32(&s);
        EXPECT_EQ(1, s.index);
        s.index = bad;
        tejSfmt19937GenRand64(&s);
        EXPECT_EQ(2, s.index);
    }
}

TEST(Sfmt, InitByLongArrayUsesEveryKey) {
    std::vector<uint32_t> keys(700);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint32_t>(i * 2654435761u);
    auto a = seeded(keys);
    keys.back() ^= 1;
    auto b = seeded(keys);
    EXPECT_NE(0, std::memcmp(a->state, b->state, sizeof(a->state)));
    EXPECT_EQ(624, a->index);
}

}  // namespace
