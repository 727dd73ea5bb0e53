#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace pelta::operations {

using Md5Digest = std::array<unsigned char, 16>;
using Sha1Digest = std::array<unsigned char, 20>;

// CRC32, MD5 and SHA-1 of one run of bytes: the three a disc database lists for an image.
struct Digests {
    uint32_t Crc32 = 0;
    Md5Digest Md5{};
    Sha1Digest Sha1{};

    bool operator==(const Digests&) const = default;
};

enum class DigestKind { Crc32, Md5, Sha1 };

// "CRC32", "MD5" or "SHA-1".
std::string_view DigestName(DigestKind kind);

// Lower-case hex, as md5sum and sha1sum print digests; a CRC32 as 8 digits.
std::string Hex(std::span<const unsigned char> bytes);
std::string Crc32Hex(uint32_t crc);
// Fills out from hex text in either case; false unless the text is exactly out.size() bytes'
// worth of hex digits.
bool ParseHex(std::string_view text, std::span<unsigned char> out);

// The CRC32 of two runs of bytes one after the other, from the CRC32 of each.
uint32_t CombineCrc32(uint32_t first, uint32_t second, int64_t secondLength);

// One digest of bytes fed in order: zlib's crc32_z, or libcrypto's MD5 or SHA-1.
class RunningDigest {
public:
    // Throws pelta::Error when libcrypto does not offer the digest (MD5 in FIPS mode).
    explicit RunningDigest(DigestKind kind);
    ~RunningDigest();
    RunningDigest(RunningDigest&&) noexcept;
    RunningDigest& operator=(RunningDigest&&) noexcept;

    DigestKind Kind() const { return m_kind; }
    void Update(std::span<const std::byte> bytes);
    // Puts the result into the field of digests that its kind names; feed nothing after it.
    void Finish(Digests& digests);

private:
    struct FreeContext {
        void operator()(evp_md_ctx_st* context) const;
    };

    DigestKind m_kind;
    uint32_t m_crc = 0;
    std::unique_ptr<evp_md_ctx_st, FreeContext> m_context;
};

}  // namespace pelta::operations
