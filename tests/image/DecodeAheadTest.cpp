// Compressed images read one piece after another are decoded ahead on threads: every byte must
// come out as it would without them, whatever the reads in between, and damage must surface
// at the same read and in the same words.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/Error.h"
#include "image/CompressedSource.h"
#include "image/Container.h"
#include "image/MemorySource.h"
#include "support/ContainerBytes.h"
#include "support/TestData.h"

namespace pelta {
namespace {

using testing::CsoKind;

// Noise, text and zeros in runs of a few blocks, so that some blocks are stored as they are.
std::vector<std::byte> Plain(size_t size) {
    std::vector<std::byte> plain(size);
    const std::string noise = testing::Pattern(size, 9);
    const std::string text = testing::Pattern(size, 10, testing::Alphabet::LowerCase);
    for (size_t i = 0; i < size; ++i) {
        const size_t run = i / 5000 % 3;
        const char c = run == 0 ? noise[i] : run == 1 ? text[i / 7] : '\0';
        plain[i] = std::byte(static_cast<unsigned char>(c));
    }
    return plain;
}

struct Format {
    const char* name;
    CsoKind kind;  // unused for CCI
    bool cci;
    uint32_t blockSize;
    size_t trim;  // bytes off the end: a short last block (CSO only)
};
constexpr std::array<Format, 4> kFormats = {{
    {"cci", CsoKind::Lz4Console, true, 2048, 0},
    {"cso v2", CsoKind::Lz4Console, false, 2048, 0},
    {"cso v1, blocks of 4096, a short last one", CsoKind::Deflate, false, 4096, 1000},
    {"zso", CsoKind::Zso, false, 2048, 0},
}};

std::vector<std::byte> Stored(const Format& f, const std::vector<std::byte>& plain,
                              const testing::Tamper& change = {}) {
    testing::MemorySlices out;
    if (f.cci) {
        testing::WriteCci(static_cast<int64_t>(plain.size()), testing::FromBytes(plain), out.Sink(),
                          0xFF000000, {}, change);
    } else {
        testing::CsoPlan plan;
        plan.Kind = f.kind;
        plan.BlockSize = f.blockSize;
        plan.Change = change;
        testing::WriteCso(static_cast<int64_t>(plain.size()),
                          testing::FromBytes(plain, f.blockSize), out.Sink(), plan);
    }
    return out.Slices.at(0);
}

// Small chunks and a ring of four, so that a few MiB go round the ring many times.
std::unique_ptr<image::CompressedSource> Open(std::vector<std::byte> stored, int threads) {
    std::unique_ptr<image::BlockSource> source =
        image::OpenContainer(std::make_unique<image::MemorySource>(std::move(stored)), "game.img");
    auto* compressed = dynamic_cast<image::CompressedSource*>(source.get());
    if (compressed == nullptr) throw std::runtime_error("not read as a compressed image");
    source.release();
    compressed->SetDecodeAhead(threads, 8192, 4 * 8192);
    return std::unique_ptr<image::CompressedSource>(compressed);
}

void ExpectRead(image::BlockSource& source, const std::vector<std::byte>& plain, int64_t at,
                size_t size) {
    std::vector<std::byte> got(size);
    const size_t want = std::min(size, plain.size() - static_cast<size_t>(at));
    ASSERT_EQ(source.ReadAt(at, got), want) << "at " << at;
    EXPECT_EQ(std::memcmp(got.data(), plain.data() + at, want), 0) << "at " << at;
}

TEST(DecodeAhead, ReadsComeOutAsThePlainBytesWhateverComesBetween) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        std::vector<std::byte> plain = Plain(3 << 20);
        plain.resize(plain.size() - f.trim);
        const auto source = Open(Stored(f, plain), 3);
        const auto size = static_cast<int64_t>(plain.size());
        // A copy in odd pieces, with a short read elsewhere now and then (a folder's table),
        // a jump ahead past the ring, one back into it and one back before it, and reads
        // longer than the whole ring.
        int64_t at = 0;
        for (int i = 0; at < size; ++i) {
            ExpectRead(*source, plain, at, 3001);
            at += 3001;
            if (i % 5 == 4) ExpectRead(*source, plain, (size / 3 + i * 517) % size, 100);
            if (i == 200) at += 300000;
            if (i == 300) at -= 5000;
            if (i == 400) at -= 200000;
            if (i == 500) {
                ExpectRead(*source, plain, at, 100000);
                at += 100000;
            }
        }
        ExpectRead(*source, plain, size - 1, 10);
        // Most of it came through the ring.
        EXPECT_GT(source->ChunksDecodedAhead(), size / 8192 / 2);
    }
}

TEST(DecodeAhead, ReadersOnSeveralThreadsEachGetTheirBytes) {
    const Format& f = kFormats[0];
    const std::vector<std::byte> plain = Plain(2 << 20);
    const auto source = Open(Stored(f, plain), 2);
    const size_t third = plain.size() / 3;
    // The ring running from the first reader's start; the others read beside it.
    for (int64_t at = 0; at < 65536; at += 4096) ExpectRead(*source, plain, at, 4096);
    std::vector<std::thread> readers;
    std::array<bool, 3> right{};
    for (size_t r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            right[r] = true;
            std::vector<std::byte> got(4096);
            for (size_t at = r * third; at + got.size() <= (r + 1) * third; at += got.size()) {
                if (source->ReadAt(static_cast<int64_t>(at), got) != got.size() ||
                    std::memcmp(got.data(), plain.data() + at, got.size()) != 0)
                    right[r] = false;
            }
        });
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(right, (std::array<bool, 3>{true, true, true}));
}

// The damaged block's message, and how many bytes a copy in pieces of 4096 got before it.
struct Reading {
    std::string Damage;
    size_t Read = 0;
};

Reading ReadUntilDamage(image::BlockSource& source) {
    Reading reading;
    std::vector<std::byte> piece(4096);
    try {
        while (reading.Read < static_cast<size_t>(source.Size())) {
            reading.Read += source.ReadAt(static_cast<int64_t>(reading.Read), piece);
        }
    } catch (const DamagedImage& e) {
        reading.Damage = e.what();
    }
    return reading;
}

TEST(DecodeAhead, DamageSurfacesAtTheReadOfItsBlockInTheSameWords) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        const std::vector<std::byte> plain = Plain(1 << 20);
        const int64_t block = 100;
        const std::vector<std::byte> stored =
            Stored(f, plain, [&](int64_t i, std::vector<std::byte> packed) {
                if (i != block) return packed;
                const std::string other(f.blockSize / 2, 'q');
                return f.kind == CsoKind::Deflate && !f.cci
                           ? testing::detail::Deflate(std::as_bytes(std::span(other)))
                           : testing::detail::Lz4(std::as_bytes(std::span(other)));
            });
        const auto alone = Open(stored, 0);
        const auto ahead = Open(stored, 3);
        const Reading without = ReadUntilDamage(*alone);
        const Reading with = ReadUntilDamage(*ahead);
        EXPECT_NE(without.Damage.find(fmt::format("block {} at byte", block)), std::string::npos)
            << without.Damage;
        EXPECT_EQ(with.Damage, without.Damage);
        EXPECT_EQ(with.Read, static_cast<size_t>(block) * f.blockSize / 4096 * 4096);
        EXPECT_EQ(with.Read, without.Read);
        EXPECT_GT(ahead->ChunksDecodedAhead(), 0);
    }
}

}  // namespace
}  // namespace pelta
