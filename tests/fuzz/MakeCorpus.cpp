// Writes the seed corpora of the fuzz targets: images from the image writer (without the first
// 32 sectors, see FuzzImage.h), XBE files, server replies, settings files and datafiles shaped like
// those the tests use. Usage: fuzz_make_corpus CORPUS_FOLDER

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/DirEntry.h"
#include "image/MemorySource.h"
#include "image/Volume.h"
#include "pack/ContainerWriter.h"
#include "pack/ImageWriter.h"
#include "support/ContainerBytes.h"

namespace fs = std::filesystem;
using pelta::pack::TreeNode;
using pelta::pack::TreeShape;

namespace {

void Put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // Binary mode keeps the CR, LF and NUL bytes of the seeds as built, and trunc lets a second
    // run replace what the first one wrote.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds patterned filler with a title field: byte 280 holds the distance of the 80-byte field
// from offset 268. With the defaults the field covers 268 + 144 = 412 to 491 of 600 bytes. A title
// should stay within 40 characters, since only those 80 bytes are cleared.
std::string Xbe(std::string_view title, size_t size = 600, unsigned char low = 0x90) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    if (size > 280) data[280] = static_cast<char>(low);
    const size_t field = 268 + low;
    // Clearing comes after the locator is set, so a field lying over byte 280 wipes it: with low 5
    // the field covers 273 to 352, byte 280 becomes 0, and a reader then looks at 268.
    for (size_t i = 0; i < 80 && field + i < size; ++i) data[field + i] = '\0';
    // The odd bytes stay zero from the clearing, which makes each ASCII character a little-endian
    // UTF-16 unit.
    for (size_t i = 0; i < title.size() && field + 2 * i < size; ++i)
        data[field + 2 * i] = title[i];
    return data;
}

// The image must be at least kDescriptorOffset bytes long, because the unsigned image.size() -
// skip would wrap for a shorter one.
void PutImage(const fs::path& file, const TreeNode& tree, TreeShape shape) {
    const std::vector<std::byte> image = pelta::pack::BuildImage(tree, {shape});
    const auto skip = static_cast<size_t>(pelta::image::kDescriptorOffset);
    Put(file, std::string(reinterpret_cast<const char*>(image.data()) + skip, image.size() - skip));
}

void PutBytes(const fs::path& file, const std::vector<std::byte>& bytes) {
    Put(file, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Compressed images of a tree: by the program's writer (CCI, CSO version 2) and by the tests'
// writer (CSO version 1, ZSO, and the forms the program's writer does not make).
void PutContainers(const fs::path& corpus, const std::string& name, const TreeNode& tree) {
    const std::vector<std::byte> plain = pelta::pack::BuildImage(tree);
    for (const auto format :
         {pelta::pack::ContainerFormat::Cci, pelta::pack::ContainerFormat::Cso}) {
        const bool cci = format == pelta::pack::ContainerFormat::Cci;
        const fs::path file = corpus / (cci ? "fuzz_container_cci" : "fuzz_container_cso") / name;
        fs::create_directories(file.parent_path());
        fs::remove(file);
        pelta::image::MemorySource source(plain);
        pelta::pack::ContainerOptions options;
        options.Format = format;
        options.Overwrite = true;
        pelta::pack::WriteContainer(source, file, options);
    }
    using pelta::testing::CsoKind;
    const auto blocks = pelta::testing::FromBytes(plain);
    const auto size = static_cast<int64_t>(plain.size());
    auto one = [&](const pelta::testing::CsoPlan& plan) {
        pelta::testing::MemorySlices out;
        pelta::testing::WriteCso(size, blocks, out.Sink(), plan);
        return out.Slices.at(0);
    };
    pelta::testing::CsoPlan plan;
    plan.Kind = CsoKind::Deflate;
    plan.Shift = 0;
    PutBytes(corpus / "fuzz_container_cso" / (name + "-v1"), one(plan));
    plan.Kind = CsoKind::Lz4Console;
    plan.Shift = 2;
    plan.RoundDownEnd = true;
    PutBytes(corpus / "fuzz_container_cso" / (name + "-v2-end-rounded-down"), one(plan));
    // Resets the plan so that RoundDownEnd does not carry over into the ZSO images.
    plan = {};
    plan.Kind = CsoKind::Zso;
    plan.Shift = 0;
    PutBytes(corpus / "fuzz_container_zso" / name, one(plan));
    plan.Shift = 3;
    // True for 0, 5, 10 and so on; Kind is still Zso from the plan before.
    plan.Raw = [](int64_t i) { return i % 5 == 0; };
    PutBytes(corpus / "fuzz_container_zso" / (name + "-shift-3-some-raw"), one(plan));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1];

    const TreeNode one = TreeNode::Dir("", {TreeNode::File("A", "x")});
    const TreeNode game = TreeNode::Dir(
        "",
        {
            TreeNode::File("DEFAULT.XBE", Xbe("Game")),
            TreeNode::File("empty", ""),
            TreeNode::Dir("media", {TreeNode::File("a.bin", "abc"), TreeNode::File("b.bin", "defg"),
                                    TreeNode::File("c.bin", "h")}),
            TreeNode::Dir("Nothing"),
            TreeNode::Dir(
                "sub", {TreeNode::Dir("deeper", {TreeNode::File("default.xbe", Xbe("Second"))})}),
        });
    TreeNode attributes =
        TreeNode::Dir("", {TreeNode::File("HIDDEN", "h"), TreeNode::File("README", "r")});
    // The indexes follow the order of the list above: 0 is HIDDEN, 1 is README.
    attributes.Children[0].Attributes = pelta::image::kNormalAttribute;
    attributes.Children[1].Attributes = 1;
    TreeNode wide = TreeNode::Dir("");
    // F10 and F11 sort between F1 and F2 as text, so number order and name order differ; the
    // contents run from a to l.
    for (int i = 0; i < 12; ++i)
        wide.Children.push_back(TreeNode::File("F" + std::to_string(i), std::string(1, 'a' + i)));

    const fs::path images = corpus / "fuzz_image_scan";
    PutImage(images / "one-file", one, TreeShape::Balanced);
    PutImage(images / "game-balanced", game, TreeShape::Balanced);
    PutImage(images / "game-right-chain", game, TreeShape::RightChain);
    PutImage(images / "game-left-chain", game, TreeShape::LeftChain);
    PutImage(images / "attributes", attributes, TreeShape::Balanced);
    PutImage(images / "twelve-files", wide, TreeShape::Balanced);

    PutContainers(corpus, "one-file", one);
    PutContainers(corpus, "game", game);

    // Control byte, title, LF, then the file.
    const fs::path xbes = corpus / "fuzz_xbe_title";
    // The explicit length 1 keeps the control byte: without it the NUL would end the string at
    // once and leave it empty.
    Put(xbes / "usual", std::string("\0", 1) + "New Title\n" + Xbe("Old Title Here"));
    // Control byte 3 makes the entry claim 3 * 300 = 900 bytes more than the 500 present, 1400 in
    // all.
    Put(xbes / "claims-more", std::string("\3", 1) + "T\n" + Xbe("Short", 500));
    Put(xbes / "field-over-locator", std::string("\0", 1) + "Overlap\n" + Xbe("X", 400, 5));
    // With 100 bytes there is no byte 280, so no field exists and the write must leave the file as
    // it was.
    Put(xbes / "hundred-bytes", std::string("\0", 1) + "Title\n" + std::string(100, 'Z'));
    // The field starts at 268 + 255 = 523 and its 80 bytes end exactly at the file's size of 603,
    // so it just fits.
    Put(xbes / "field-at-end", std::string("\1", 1) + "End\n" + Xbe("Edge", 268 + 0xFF + 80, 0xFF));

    // Control byte (line cap, piece size), then what a server sends.
    const fs::path replies = corpus / "fuzz_ftp_reply";
    // The target takes the cap as 2 plus the low four bits and the piece as 1 plus 97 times the
    // high four: 0x2F gives 17 lines and 195 bytes. The byte is a literal of its own because a hex
    // escape would swallow the digits of 220.
    Put(replies / "opening",
        "\x2F"
        "220 Ready\r\n331 Password required\r\n230 Logged in\r\n215 UNIX Type: L8\r\n"
        "200 Type set to I\r\n");
    // 0x05 caps a reply at 7 lines and feeds one byte at a time, so each CR LF is split between
    // pieces.
    Put(replies / "multi-line",
        "\x05"
        "230-Welcome\r\n230-more\r\n 999 other\r\n230 done\r\n"
        "211-Features\r\n MDTM\r\nEND\r\n200 next\r\n");
    Put(replies / "store",
        "\x30"
        "257 \"/F/Game\" created\r\n250 OK\r\n200 PORT command successful\r\n"
        "150 Opening BINARY mode data connection\r\n426 Aborted\r\n226 Transfer complete\r\n");
    Put(replies / "pasv",
        "\x0F"
        "227 Entering Passive Mode (127,0,0,1,4,1)\r\n257 /F/Game is current\r\n");
    Put(replies / "over-long",
        "\x02"
        "200 " +
            std::string(16500, 'x') + "\r\n226 Done\r\n");
    // 0xF1 gives a cap of 3 lines and pieces of 1456 bytes, more than this whole text, so it
    // arrives in one feed.
    Put(replies / "messy",
        "\xF1"
        "\r\n\r\n  230 Logged in \t\r\n\n\nabc\r\n12\r\n220-a\r\n221 b\r\n220 c\r\n500 "
        "\xFF\xFE\r\n");

    const fs::path settings = corpus / "fuzz_settings_file";
    Put(settings / "usual", "192.168.0.2\r\nxbox\r\nxbox\r\nF:\\Games\r\n");
    Put(settings / "unix-lines", "10.0.0.9\nuser\npass word\n/F/Games\nextra\n");
    // The literal is split after byte 26 because the first letter of "after" is a hex digit and
    // would join the escape.
    Put(settings / "end-of-text",
        "192.168.0.2\r\nxbox\x1a"
        "after\r\n");
    Put(settings / "lone-cr", "1.2.3.4\rjoined\r\n\r\n\r\n");
    Put(settings / "past-one-read", std::string(5000, 'i') + "\r\nlogin\r\n\r\nC:\r\n");
    // The tagged text stands on the third line, the one the target hands to OpenPassword.
    Put(settings / "protected",
        "192.168.0.2\r\nxbox\r\nxisopelta-secretbox-1:"
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\nE:\\\r\n");

    const fs::path dats = corpus / "fuzz_datafile";
    // Finishes a rom element whose size the caller has just written. Sharing it gives a.iso and
    // b.iso the same digests, leaving name and size to tell them apart.
    const std::string rom =
        " crc=\"4c99be55\" md5=\"e8558ffbfefea4947c5c75780b42703d\" "
        "sha1=\"7fc7698920ae95594002b5da3e48c877f73f81cc\"/>\n";
    Put(dats / "usual",
        "<?xml version=\"1.0\"?>\n<datafile>\n<header><name>Discs</name></header>\n"
        "<game name=\"A (World)\">\n<description>A</description>\n<rom name=\"a.iso\" "
        "size=\"7825162240\"" +
            rom + "</game>\n<machine name=\"B\">\n<rom name=\"b.iso\" size=\"1\"" + rom +
            "<rom name=\"c.iso\" size=\"2\" status=\"nodump\"/>\n</machine>\n</datafile>\n");
    Put(dats / "upper-hex",
        "<datafile><game name=\"&amp;&#233;\"><rom name=\"x\" size=\"0\" crc=\"FFFFFFFF\" "
        "md5=\"D41D8CD98F00B204E9800998ECF8427E\" "
        "sha1=\"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709\"/></game></datafile>");
    Put(dats / "doctype",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE datafile [<!ENTITY a \"aaaa\">]>\n"
        "<datafile><game name=\"&a;\"><!-- c --><rom name=\"a\" size=\"3\"" +
            rom + "</game></datafile>");
    return 0;
}
