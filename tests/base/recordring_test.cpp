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

std::string joined(std::span<const iovec> pieces) {
    std::string out;
    for (const iovec& p : pieces) out.append(static_cast<const char*>(p.iov_base), p.iov_len);
    return out;
}

// What the ring should hold, as a plain queue of strings.
struct Model {
    struct Record {
        std::string bytes;
        bool started;
    };
    std::deque<Record> records;
    size_t used = 0;

    bool fits(size_t length, size_t capacity) const { return RecordRing::cost(length) <= capacity - used; }
    void push(std::string bytes, bool started) {
        used += RecordRing::cost(bytes.size());
        records.push_back({std::move(bytes), started});
    }
    void consume(size_t n) {
        while (n > 0) {
            Record& front = records.front();
            if (n < front.bytes.size()) {
                front.bytes.erase(0, n);
                front.started = true;
                used -= n;
                return;
            }
            n -= front.bytes.size();
            pop();
        }
    }
    void pop() {
        used -= RecordRing::cost(records.front().bytes.size());
        records.pop_front();
    }
    std::string content() const {
        std::string out;
        for (const Record& r : records) out += r.bytes;
        return out;
    }
};

// Random pushes, partial and whole takes and drops against the model, in a ring whose odd
// capacity puts headers and bytes across its end at every offset.
TEST(RecordRing, RecordsComeOutWholeAndInOrderAcrossTheEnd) {
    constexpr size_t capacity = 61;
    RecordRing ring(capacity);
    Model model;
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
            std::string kept = bytes.substr(std::min(skip, bytes.size()));
            const bool fits = kept.empty() || model.fits(kept.size(), capacity);
            ASSERT_EQ(ring.push(pieces, skip, started), fits) << kept.size() << " bytes, " << model.used << " used";
            if (fits && !kept.empty()) model.push(std::move(kept), started);
        } else if (action < 8 && !model.records.empty()) {
            // What a write that took part of the gathered bytes leaves.
            iovec out[16];
            const size_t n = below(joined({out, ring.gather(out, SIZE_MAX)}).size() + 1);
            ring.consume(n);
            model.consume(n);
        } else if (!model.records.empty()) {
            ASSERT_EQ(ring.popFront(), model.records.front().started);
            model.pop();
        }

        ASSERT_EQ(ring.used(), model.used);
        ASSERT_EQ(ring.empty(), model.records.empty());
        ASSERT_EQ(ring.frontStarted(), !model.records.empty() && model.records.front().started);
        iovec out[16];
        const size_t count = ring.gather(out, SIZE_MAX);
        ASSERT_EQ(joined({out, count}), model.content());
        for (size_t i = 0; i + 1 < count; ++i)
            if (static_cast<char*>(out[i].iov_base) + out[i].iov_len - static_cast<char*>(out[i + 1].iov_base) ==
                static_cast<std::ptrdiff_t>(capacity))
                ++wrapped;
        // Fewer pieces, fewer bytes: always a prefix of the same bytes.
        const std::string few = joined({out, ring.gather({out, 2}, 7)});
        ASSERT_LE(few.size(), 7u);
        ASSERT_EQ(few, model.content().substr(0, few.size()));
        ASSERT_EQ(few.empty(), model.records.empty());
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
