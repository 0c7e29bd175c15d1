// The ring of records: every record comes out whole and in order wherever it lies, its header
// and its bytes wrapped around the end or not; room is the capacity less headers and bytes; a
// drained ring gives its storage back.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "base/recordring.hpp"

namespace {

using pc::RecordRing;

struct Record {
    std::string bytes;
    bool started;
};

std::string joined(std::span<const iovec> pieces) {
    std::string out;
    for (const iovec& p : pieces) out.append(static_cast<const char*>(p.iov_base), p.iov_len);
    return out;
}

std::string contentOf(const std::deque<Record>& model) {
    std::string out;
    for (const Record& r : model) out += r.bytes;
    return out;
}

// Random pushes, partial and whole takes and drops against a plain queue of strings, in a
// ring whose odd capacity puts headers and bytes across its end at every offset.
TEST(RecordRing, RecordsComeOutWholeAndInOrderAcrossTheEnd) {
    constexpr size_t capacity = 61;
    RecordRing ring(capacity);
    std::deque<Record> model;
    size_t modelUsed = 0;
    std::mt19937 random(23);
    auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    int wrapped = 0;
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(step);
        const size_t action = below(10);
        if (action < 5) {
            // A record given in up to three pieces, its first `skip` bytes left out.
            std::string bytes(below(40), '\0');
            for (char& c : bytes) c = static_cast<char>('a' + below(26));
            const size_t skip = below(bytes.size() + 2);
            const bool started = below(2) == 1;
            const size_t cut1 = below(bytes.size() + 1), cut2 = std::max(cut1, below(bytes.size() + 1));
            const iovec pieces[] = {{bytes.data(), cut1}, {bytes.data() + cut1, cut2 - cut1},
                                    {bytes.data() + cut2, bytes.size() - cut2}};
            const std::string kept = bytes.substr(std::min(skip, bytes.size()));
            const bool fits = kept.empty() || RecordRing::cost(kept.size()) <= capacity - modelUsed;
            ASSERT_EQ(ring.push(pieces, skip, started), fits) << kept.size() << " bytes, " << modelUsed << " used";
            if (fits && !kept.empty()) {
                model.push_back({kept, started});
                modelUsed += RecordRing::cost(kept.size());
            }
        } else if (action < 8 && !model.empty()) {
            // What a write that took part of the gathered bytes leaves.
            iovec out[16];
            const size_t shown = joined({out, ring.gather(out, SIZE_MAX)}).size();
            size_t n = below(shown + 1);
            ring.consume(n);
            while (n > 0) {
                Record& front = model.front();
                if (n < front.bytes.size()) {
                    front.bytes.erase(0, n);
                    front.started = true;
                    modelUsed -= n;
                    break;
                }
                n -= front.bytes.size();
                modelUsed -= RecordRing::cost(front.bytes.size());
                model.pop_front();
            }
        } else if (!model.empty()) {
            ASSERT_EQ(ring.popFront(), model.front().started);
            modelUsed -= RecordRing::cost(model.front().bytes.size());
            model.pop_front();
        }

        ASSERT_EQ(ring.used(), modelUsed);
        ASSERT_EQ(ring.empty(), model.empty());
        ASSERT_EQ(ring.frontStarted(), !model.empty() && model.front().started);
        iovec out[16];
        const size_t count = ring.gather(out, SIZE_MAX);
        ASSERT_EQ(joined({out, count}), contentOf(model));
        for (size_t i = 0; i + 1 < count; ++i)
            if (static_cast<char*>(out[i].iov_base) + out[i].iov_len - static_cast<char*>(out[i + 1].iov_base) ==
                static_cast<std::ptrdiff_t>(capacity))
                ++wrapped;
        // Fewer pieces, fewer bytes: always a prefix of the same bytes.
        const size_t few = ring.gather({out, 2}, 7);
        ASSERT_EQ(joined({out, few}), contentOf(model).substr(0, joined({out, few}).size()));
        ASSERT_LE(joined({out, few}).size(), 7u);
        ASSERT_EQ(few == 0, model.empty());
    }
    EXPECT_GT(wrapped, 100) << "records seldom crossed the end: the test shows little";
}

// Resident pages of `length` bytes at `at` (page-aligned).
size_t residentPages(const char* at, size_t length) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((length + page - 1) / page);
    if (mincore(const_cast<char*>(at), length, pages.data()) != 0) return SIZE_MAX;
    return static_cast<size_t>(std::ranges::count_if(pages, [](unsigned char p) { return p & 1; }));
}

TEST(RecordRing, DrainedRingGivesItsPagesBack) {
    constexpr size_t MiB = 1024 * 1024;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    RecordRing ring(8 * MiB);
    std::string big(6 * MiB, 'b');
    const iovec piece{big.data(), big.size()};
    ASSERT_TRUE(ring.push({&piece, 1}, 0, false));
    iovec out[2];
    ASSERT_EQ(ring.gather(out, SIZE_MAX), 1u);
    // The first record's bytes come right after its header at the start of the storage.
    const char* storage = static_cast<const char*>(out[0].iov_base) - RecordRing::headerSize;
    const size_t touched = RecordRing::cost(big.size()) / page * page;
    EXPECT_EQ(residentPages(storage, touched), touched / page);

    // Drained in two takes, as a log would write it.
    ring.consume(MiB);
    EXPECT_EQ(residentPages(storage, touched), touched / page) << "given back before the ring was empty";
    ring.consume(big.size() - MiB);
    ASSERT_TRUE(ring.empty());
    EXPECT_EQ(residentPages(storage, RecordRing::keptResident), RecordRing::keptResident / page);
    EXPECT_EQ(residentPages(storage + RecordRing::keptResident, touched - RecordRing::keptResident), 0u);

    // The next record starts at the front again, in the pages kept.
    const iovec small{big.data(), 100};
    ASSERT_TRUE(ring.push({&small, 1}, 0, false));
    ASSERT_EQ(ring.gather(out, SIZE_MAX), 1u);
    EXPECT_EQ(out[0].iov_base, storage + RecordRing::headerSize);
    EXPECT_EQ(joined({out, 1}), std::string(100, 'b'));
}

}  // namespace
