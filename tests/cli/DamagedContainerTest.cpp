// Damaged compressed images and sets through xisopelta-cli (made by the tests' own writer and
// then spoiled): every command that reaches the damage exits 1 with one line, "damaged image:"
// naming the file and the block (or the slice), writes nothing outside its destination and
// leaves no file under a final name that is not whole.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pack/ImageWriter.h"
#include "support/CliRunner.h"
#include "support/ContainerBytes.h"
#include "support/DamagedImages.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

// Must give the same tree on every call: the image is built from one call, and the extracted files
// are judged against another.
pack::TreeNode Tree() {
    return damaged::GameTree({pack::TreeNode::File("LARGE", damaged::Noise(200000, 7))});
}

const Bytes& Plain() {
    // Built once and shared, so block numbers worked out from these bytes fit each container made
    // from them.
    static const Bytes plain = pack::BuildImage(Tree());
    return plain;
}

// A block well inside LARGE's data: the tables read fine, the file does not.
int64_t DataBlock() {
    // LARGE's 200,000 bytes cover 98 blocks of 2048, so 40 blocks past its start is byte 81,920 of
    // the file, well short of its end.
    return static_cast<int64_t>(damaged::DataOf(Plain(), "LARGE")) / 2048 + 40;
}

// LZ4 data that decodes to size bytes of something else, for block `block` only.
Tamper Lz4Of(int64_t block, size_t size) {
    // Both values are captured by copy, because the function is called by the writer after this
    // one has returned.
    return [block, size](int64_t i, Bytes packed) {
        if (i != block) return packed;
        const std::string other(size, 'q');
        // The result is sound LZ4 that decodes without error, only to the wrong length: 1500 or
        // 2500 bytes where a block has 2048.
        return detail::Lz4(std::as_bytes(std::span(other)));
    };
}

// Without a change this gives the undamaged container, which most cases then cut or patch. A
// change is applied block by block as the writer packs.
Bytes Cci(const Tamper& change = {}) {
    MemorySlices out;
    WriteCci(static_cast<int64_t>(Plain().size()), FromBytes(Plain()), out.Sink(), 0xFF000000, {},
             change);
    return out.Slices.at(0);
}

Bytes Cso(const Tamper& change = {}) {
    MemorySlices out;
    CsoPlan plan;
    plan.Change = change;
    WriteCso(static_cast<int64_t>(Plain().size()), FromBytes(Plain()), out.Sink(), plan);
    return out.Slices.at(0);
}

// Takes the bytes by value, so the caller's container stays as it was and a temporary can be
// patched in one expression.
Bytes Patched(Bytes bytes, const std::function<void(Bytes&)>& change) {
    change(bytes);
    return bytes;
}

size_t CciIndex(const Bytes& cci) {
    // The header holds the index's position at byte 16. Entries are 4 bytes each, so the one for
    // block n starts 4 * n bytes further on.
    return GetLe32(cci, 16);
}

// One kind of damage and the complaint it must cause. The files come from a function, so listing
// the cases to register the tests builds no images.
struct Case {
    const char* name;
    // The files to write, the first one named on the command line.
    std::function<std::vector<std::pair<std::string, Bytes>>()> files;
    // The file the message names, and what it says of the block or slice.
    const char* names;
    const char* says;
    // The damage lies in a file's data: the tables read, so info and ls succeed.
    bool inData = false;
};

std::vector<std::pair<std::string, Bytes>> One(const char* name, Bytes bytes) {
    return {{name, std::move(bytes)}};
}

// A static inside a function is ready whenever it is first used, which matters because the suite's
// registration below reads it before main runs.
const std::array<Case, 11>& Cases() {
    static const std::array<Case, 11> cases{{
        {"cci index cut short",
         [] {
             const Bytes cci = Cci();
             // Twelve bytes are three index entries, so the end of the index is gone while the
             // blocks' data is still there.
             return One("a.cci", Bytes(cci.begin(), cci.end() - 12));
         },
         "a.cci", "the entry of block"},
        {"cci offsets out of order",
         [] {
             return One("b.cci", Patched(Cci(), [](Bytes& b) {
                            const size_t at = CciIndex(b);
                            // Swaps the entries of blocks 3 and 4, at bytes 12 and 16 of the
                            // index. Entry 4 is then the first to lie before its predecessor,
                            // hence block 4 in the message.
                            const uint32_t fourth = GetLe32(b, at + 16);
                            PutLe32(b, at + 16, GetLe32(b, at + 12));
                            PutLe32(b, at + 12, fourth);
                        }));
         },
         "b.cci", "block 4 at byte"},
        {"cci offset past the end",
         [] {
             return One("c.cci", Patched(Cci(), [](Bytes& b) {
                            // Entry 30 is at byte 120 of the index; its new value points far
                            // beyond the end of the small file.
                            PutLe32(b, CciIndex(b) + 4 * 30, 0x7FFFFFF0u);
                        }));
         },
         "c.cci", "block 30 at byte"},
        {"cci header sizes disagree",
         [] { return One("d.cci", Patched(Cci(), [](Bytes& b) { PutLe32(b, 8, 4096 * 9 + 1); })); },
         "d.cci", "sizes disagree"},
        {"cci block decodes to fewer bytes",
         [] { return One("e.cci", Cci(Lz4Of(DataBlock(), 1500))); }, "e.cci",
         "decodes to fewer than 2048 bytes", true},
        {"cso block decodes to more bytes",
         [] { return One("f.cso", Cso(Lz4Of(DataBlock(), 2500))); }, "f.cso",
         "decodes to more than 2048 bytes", true},
        {"cso index cut short",
         [] {
             const Bytes cso = Cso();
             // Keeps the 24 header bytes and 20 entries, 104 bytes in all. Entries 0 to 19 can be
             // read, so block 20 is the first without one.
             return One("g.cso", Bytes(cso.begin(), cso.begin() + 24 + 4 * 20));
         },
         "g.cso", "the entry of block 20"},
        {"cci slice of another image in the set",
         [] {
             // A tree without LARGE gives a container that is whole by itself; it is wrong only as
             // the second slice of this set.
             const Bytes other = pack::BuildImage(damaged::GameTree());
             MemorySlices out;
             WriteCci(static_cast<int64_t>(other.size()), FromBytes(other), out.Sink());
             return std::vector<std::pair<std::string, Bytes>>{{"h.1.cci", Cci()},
                                                               {"h.2.cci", out.Slices.at(0)}};
         },
         "h.2.cci", "the slices are not of one image"},
        {"cci empty slice",
         [] {
             return std::vector<std::pair<std::string, Bytes>>{{"k.1.cci", Cci()}, {"k.2.cci", {}}};
         },
         "k.2.cci", "the slice is empty"},
        {"cci slice missing before another",
         [] {
             // The gap is noticed only because n.3.cci exists. The message names n.2.cci, a file
             // that is not on the disk.
             return std::vector<std::pair<std::string, Bytes>>{{"n.1.cci", Cci()},
                                                               {"n.3.cci", Cci()}};
         },
         "n.2.cci", "the slice is missing, though"},
        {"cso part of another image",
         [] {
             const Bytes cso = Cso();
             // Half the size, rounded down to a multiple of 1024: for 301,000 bytes, 150,500
             // becomes 149,504. The second part is the entire stream again, so the two together
             // run past the end the first part's index gives.
             const size_t cut = cso.size() / 2 / 0x400 * 0x400;
             return std::vector<std::pair<std::string, Bytes>>{
                 {"m.1.cso", Bytes(cso.begin(), cso.begin() + static_cast<ptrdiff_t>(cut))},
                 {"m.2.cso", cso}};
         },
         "m.2.cso", "the part lies past the end"},
    }};
    return cases;
}

// The parameter is a position in Cases(), not the case itself.
class DamagedContainerCli : public ::testing::TestWithParam<size_t> {};

TEST_P(DamagedContainerCli, EveryCommandThatMeetsTheDamageNamesTheFileAndTheBlock) {
    const Case& c = Cases()[GetParam()];
    // Three folders keep the checks apart: this one holds the image and the extraction, so
    // settings and the repacked file must go elsewhere or they would show up as stray writes.
    TempDir dir;
    TempDir capture;
    TempDir packed;
    const auto files = c.files();
    for (const auto& [name, bytes] : files) WriteBytes(dir / name, bytes);
    const std::string image = (dir / files.front().first).string();
    const fs::path dest = dir / "out";
    // Taken after the image files are written and before the first command, so any later
    // difference comes from a command.
    const auto outside = damaged::Snapshot(dir.Path(), dest);
    auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
        // The time limit turns a command that hangs on damaged input into a failure.
        CliCall call{.Args = args, .Input = input, .Timeout = std::chrono::seconds(30)};
        call.CleanEnvironment = true;
        call.Environment = {"XISOPELTA_PROGRAM_FOLDER=" + (capture / "program").string(),
                            "XDG_CONFIG_HOME=" + (capture / "config").string()};
        return RunCli(call, capture.Path());
    };
    enum class Ends { Ok, Damaged };
    struct Command {
        const char* name;
        std::vector<std::string> args;
        Ends ends;
    };
    // Info and ls read only the tables, so they succeed when the damage is in file data. Extract
    // and repack read the data and must fail in every case.
    std::vector<Command> commands{
        {"info", {"info", image}, c.inData ? Ends::Ok : Ends::Damaged},
        {"ls", {"ls", "--json", image}, c.inData ? Ends::Ok : Ends::Damaged},
        {"extract", {"extract", "--quiet", "-C", dest.string(), image}, Ends::Damaged},
        {"repack",
         {"repack", "--format", "cci", image, (packed / "r.cci").string()},
         Ends::Damaged},
    };
    // An upload stops at its load, before it connects (nothing listens on port 9 here), where
    // the damage lies in the index or the set.
    if (!c.inData)
        commands.push_back({"upload",
                            {"upload", "--host", "127.0.0.1", "--port", "9", "--password-stdin",
                             "--partition", "/", image},
                            Ends::Damaged});
    // The path is that of the damaged file, which in a set is often not the one given on the
    // command line.
    const std::string named = "damaged image: " + (dir / c.names).string() + ": ";
    for (const Command& command : commands) {
        SCOPED_TRACE(command.name);
        // The line feed is an empty password for the upload; the other commands are given it too.
        const CliResult r = run(command.args, "\n");
        if (command.ends == Ends::Ok) {
            EXPECT_EQ(r.code, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.code, 1) << r.err;
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix.
        EXPECT_EQ(r.err.rfind("xisopelta-cli: ", 0), 0u) << r.err;
        // The first line feed must be the last character, which allows exactly one line. Empty
        // output would satisfy this comparison, but the prefix check above fails on it.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(packed.Path())) << "a failed repack leaves nothing";
    EXPECT_EQ(damaged::Snapshot(dir.Path(), dest), outside)
        << "something was written outside the destination";
    // Extraction may have finished some files before it met the damage. Those may stay if they are
    // whole; the list must hold no others.
    EXPECT_EQ(damaged::IncompleteFiles(Tree(), dest), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedContainerCli, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "cci index cut short" becomes "cci_index_cut_short". Names must
                             // still differ after this change.
                             std::string name = Cases()[info.param].name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
}  // namespace pelta::testing
