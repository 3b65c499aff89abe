/*
 * Tests the chunk tree that IffChunk reads from and writes to a byte block, and the EepromIFF
 * object that owns such a tree. One sample tree is built through the adding methods, serialized,
 * compared with bytes laid out by hand and parsed back. Other tests make damaged bytes and expect
 * an exact error text. The tree owns its chunks until removeChild hands one back, so each test
 * keeps the root alive while it uses pointers to children.
 */
#include "core/formats/iffchunk.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Morvak;

namespace {

constexpr uint32_t ID_A = IffChunk::makeId("AAAA");
constexpr uint32_t ID_B = IffChunk::makeId("BBBB");
constexpr uint32_t FORM_X = IffChunk::makeId("XXXX");
constexpr uint32_t FORM_Y = IffChunk::makeId("YYYY");
constexpr uint32_t FORM_ROOT = IffChunk::makeId("ROOT");

using Bytes = std::vector<uint8_t>;

// Shifting the value, instead of copying its memory, puts the lowest byte first on any host: 72 is
// appended as 48 00 00 00 in hexadecimal.
void appendLE32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void appendText(Bytes& b, const char* four)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(four[i]));
}

Bytes serialized(const IffChunk& chunk, uint32_t capacity = 4096)
{
    Bytes out(capacity);
    // serialize returns the number of bytes written, pads included, and the vector is cut down to
    // that; for the sample tree 80 of the 4096 bytes remain.
    out.resize(IffChunk::serialize(&chunk, out.data(), capacity));
    return out;
}

// Parses from a heap block of exactly the given bytes, so that any read past
// the end is caught by ASan.
std::unique_ptr<IffChunk> parseExact(Bytes const& bytes)
{
    // The block is freed on return, while callers go on to read chunk data from the tree, so the
    // parsed chunks must not point into it.
    auto block = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), block.get());
    return std::unique_ptr<IffChunk>(IffChunk::parse(block.get(), static_cast<uint32_t>(bytes.size())));
}

// Catches only std::runtime_error; an exception of another kind passes through and fails the test.
std::string parseError(Bytes const& bytes)
{
    try {
        parseExact(bytes);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

// Root of form ROOT: data A (3 bytes), container X holding data B, data B,
// container Y, container X.
std::unique_ptr<IffChunk> sampleTree()
{
    auto root = std::make_unique<IffChunk>(IffChunk::RIFF, FORM_ROOT);
    const uint8_t three[] = {1, 2, 3};
    // Three bytes are an odd size, so serializing adds a pad byte here. The single byte set in the
    // first container below adds the second pad of the sample.
    root->setChunkData(ID_A, three, 3);
    root->addContainer(IffChunk::RIFF, FORM_X)->setChunkByte(ID_B, 0x42);
    root->addChunk(ID_B)->setData("hi", 2);
    root->addContainer(IffChunk::RIFF, FORM_Y);
    root->addContainer(IffChunk::RIFF, FORM_X);
    return root;
}

} // namespace

TEST(IffChunk, IdsAreLittleEndianText)
{
    EXPECT_EQ(IffChunk::makeId("EINS"), 0x534E4945u);
    EXPECT_EQ(IffChunk::makeId("RIFF"), IffChunk::RIFF);
}

TEST(IffChunk, BuildersSerializeToTheByteForm)
{
    Bytes expected;
    appendText(expected, "RIFF");
    // The size counts the form type and the children, but not the 8-byte header in front: 4 for
    // ROOT, 12 for A (8 + 3 + 1 pad), 22 for the filled X, 10 for B and 12 for each empty
    // container, 72 in all.
    appendLE32(expected, 4 + 12 + 22 + 10 + 12 + 12);
    appendText(expected, "ROOT");
    appendText(expected, "AAAA");
    appendLE32(expected, 3);
    expected.insert(expected.end(), {1, 2, 3, 0});
    appendText(expected, "RIFF");
    // Unlike a data chunk's own size, a container's size does count the pad of its child: 4 for
    // the form type, then 8 + 1 + 1 for the child.
    appendLE32(expected, 4 + 10);
    appendText(expected, "XXXX");
    appendText(expected, "BBBB");
    appendLE32(expected, 1);
    expected.insert(expected.end(), {0x42, 0});
    appendText(expected, "BBBB");
    appendLE32(expected, 2);
    expected.insert(expected.end(), {'h', 'i'});
    appendText(expected, "RIFF");
    appendLE32(expected, 4);
    appendText(expected, "YYYY");
    appendText(expected, "RIFF");
    appendLE32(expected, 4);
    appendText(expected, "XXXX");

    const auto tree = sampleTree();
    EXPECT_EQ(serialized(*tree), expected);
    // Pad bytes are not part of the total size.
    EXPECT_EQ(tree->getTotalSize(), expected.size() - 2);
}

TEST(IffChunk, ParseRoundTripsTheTree)
{
    const Bytes bytes = serialized(*sampleTree());
    const auto tree = parseExact(bytes);
    // In a container the two ids differ: getContainerId gives RIFF and getId the form type. A data
    // chunk has container id 0.
    EXPECT_EQ(tree->getContainerId(), IffChunk::RIFF);
    EXPECT_EQ(tree->getId(), FORM_ROOT);
    ASSERT_EQ(tree->getChildCount(), 5u);

    IffChunk* a = tree->getChunk(ID_A);
    ASSERT_EQ(a->getSize(), 3u);
    EXPECT_EQ(Bytes(a->getData(), a->getData() + 3), (Bytes {1, 2, 3}));
    // The chunk after the padded one starts after the pad byte.
    IffChunk* x = tree->getContainer(IffChunk::RIFF, FORM_X);
    EXPECT_EQ(a->getNext(), x);
    EXPECT_EQ(*x->getChunk(ID_B)->getData(), 0x42);
    EXPECT_EQ(serialized(*tree), bytes);
}

TEST(IffChunk, EmptyDataChunk)
{
    Bytes header;
    appendText(header, "ABCD");
    appendLE32(header, 0);
    const auto chunk = parseExact(header);
    EXPECT_EQ(chunk->getId(), IffChunk::makeId("ABCD"));
    EXPECT_EQ(chunk->getContainerId(), 0u);
    EXPECT_EQ(chunk->getData(), nullptr);
    EXPECT_EQ(chunk->getSize(), 0u);
}

// LIST commonly holds nested chunks in RIFF files, but here it is read as plain data, so its four
// bytes XXXX are content and not a form type.
TEST(IffChunk, OnlyRiffIsAContainer)
{
    Bytes list;
    appendText(list, "LIST");
    appendLE32(list, 4);
    appendText(list, "XXXX");
    const auto chunk = parseExact(list);
    EXPECT_EQ(chunk->getContainerId(), 0u);
    EXPECT_EQ(chunk->getSize(), 4u);
    EXPECT_EQ(chunk->getChildCount(), 0u);
}

TEST(IffChunk, EmptyContainerFindsNothing)
{
    Bytes empty;
    appendText(empty, "RIFF");
    appendLE32(empty, 4);
    appendText(empty, "XXXX");
    empty.push_back(0x99); // trailing bytes after the root are ignored
    const auto chunk = parseExact(empty);
    EXPECT_EQ(chunk->getChildCount(), 0u);
    EXPECT_EQ(chunk->findChunk(ID_A), nullptr);
    EXPECT_EQ(chunk->findContainer(IffChunk::RIFF, FORM_X), nullptr);
    EXPECT_EQ(chunk->findNextChunk(ID_A), nullptr);
    EXPECT_EQ(chunk->findNextContainer(IffChunk::RIFF, FORM_X), nullptr);
    // An index past the last child gives null and does not throw.
    EXPECT_EQ(chunk->getChild(0), nullptr);
}

TEST(IffChunk, InvalidSizes)
{
    auto header = [](const char* id, uint32_t size) {
        Bytes b;
        appendText(b, id);
        appendLE32(b, size);
        return b;
    };
    // The size field is passed in separately, so a case can make it disagree with the children
    // that really follow.
    auto container = [&](uint32_t size, Bytes const& children) {
        Bytes b = header("RIFF", size);
        appendText(b, "ROOT");
        b.insert(b.end(), children.begin(), children.end());
        return b;
    };
    Bytes threeOfTen = header("AAAA", 3);
    threeOfTen.insert(threeOfTen.end(), {1, 2});
    // In its container this child needs 8 + 3 + 1 = 12 bytes, but the case below leaves only 11.
    Bytes oddChildNoPad = header("AAAA", 3);
    oddChildNoPad.insert(oddChildNoPad.end(), {1, 2, 3});
    // A child size that wraps to a small number in 32-bit arithmetic:
    // 8 + 0xFFFFFFF9 + 1 = 2^32 + 2.
    Bytes wrappingChild = header("AAAA", 0xFFFFFFF9u);

    // The root case near 2^32 wraps as well: 8 + 0xFFFFFFFF is 7 in 32-bit arithmetic, which would
    // seem to fit the 8-byte block.
    const std::pair<std::string, Bytes> cases[] = {
        {"shorter than a header", Bytes {'A', 'A', 'A', 'A', 0, 0, 0}},
        {"data past the block", threeOfTen},
        {"size field near 2^32", header("AAAA", 0xFFFFFFFFu)},
        {"container size below 4", container(3, {})},
        {"child header cut short", container(4 + 4, Bytes {'A', 'A', 'A', 'A'})},
        {"child data past its container", container(4 + 8, header("AAAA", 3))},
        {"odd child without room for its pad", container(4 + 11, oddChildNoPad)},
        {"wrapping child size",
         container(4 + 16,
                   [&] {
                       // Filling the child area to 16 bytes keeps the container itself valid, so
                       // the child's size is the only thing wrong.
                       Bytes b = wrappingChild;
                       b.resize(16);
                       return b;
                   }())},
    };
    for (auto const& [name, bytes] : cases)
        EXPECT_EQ(parseError(bytes), "Invalid size.") << name;
}

TEST(IffChunk, NestingDepthIsBounded)
{
    auto nested = [](unsigned levels) {
        auto root = std::make_unique<IffChunk>(IffChunk::RIFF, FORM_X);
        IffChunk* inner = root.get();
        for (unsigned i = 1; i < levels; ++i)
            inner = inner->addContainer(IffChunk::RIFF, FORM_X);
        inner->setChunkByte(ID_A, 7);
        // Each level takes 12 bytes and the innermost chunk 10, so 8192 bytes hold 681 levels; a
        // MAX_DEPTH above 680 would need a larger buffer here.
        return serialized(*root, 8192);
    };
    const auto deepest = parseExact(nested(IffChunk::MAX_DEPTH));
    EXPECT_NE(deepest, nullptr);
    // The tree is built and serialized before parseError enters its try block, so both must still
    // work one level beyond the limit; parsing is what refuses it.
    EXPECT_EQ(parseError(nested(IffChunk::MAX_DEPTH + 1)), "Chunk tree too deep.");
}

TEST(IffChunk, Finders)
{
    const auto tree = sampleTree();
    // findChunk skips a container whose form type equals the id.
    auto withContainerFirst = std::make_unique<IffChunk>(IffChunk::RIFF, FORM_ROOT);
    withContainerFirst->addContainer(IffChunk::RIFF, ID_B);
    IffChunk* b = withContainerFirst->addChunk(ID_B);
    EXPECT_EQ(withContainerFirst->findChunk(ID_B), b);

    // Zero as an id, container id or form type matches nothing.
    EXPECT_EQ(tree->findChunk(0), nullptr);
    EXPECT_EQ(tree->findContainer(0, FORM_X), nullptr);
    EXPECT_EQ(tree->findContainer(IffChunk::RIFF, 0), nullptr);

    IffChunk* firstX = tree->findContainer(IffChunk::RIFF, FORM_X);
    ASSERT_NE(firstX, nullptr);
    EXPECT_EQ(firstX, tree->getChild(1));
    // The search begins after firstX itself; otherwise it would return firstX again and a loop
    // over all matches would never end.
    IffChunk* secondX = firstX->findNextContainer(IffChunk::RIFF, FORM_X);
    EXPECT_EQ(secondX, tree->getChild(4));
    EXPECT_EQ(secondX->findNextContainer(IffChunk::RIFF, FORM_X), nullptr);

    // Only siblings are searched: the B inside child 1 is passed over and child 2 is found.
    EXPECT_EQ(tree->getChild(0)->findNextChunk(ID_B), tree->getChild(2));
}

TEST(IffChunk, MissingChunksThrowEChunkMissing)
{
    const auto tree = sampleTree();
    try {
        tree->getChunk(IffChunk::makeId("NONE"));
        FAIL() << "no exception";
    } catch (const IffChunk::EChunkMissing& e) {
        EXPECT_STREQ(e.what(), "EChunkMissing");
        EXPECT_EQ(e.id, IffChunk::makeId("NONE"));
        EXPECT_EQ(e.containerId, 0u);
    }
    try {
        // ROOT is the form type of the tree itself, but the lookup covers only its children, so it
        // counts as missing.
        tree->getContainer(IffChunk::RIFF, FORM_ROOT);
        FAIL() << "no exception";
    } catch (const IffChunk::EChunkMissing& e) {
        EXPECT_STREQ(e.what(), "EChunkMissing");
        EXPECT_EQ(e.id, FORM_ROOT);
        EXPECT_EQ(e.containerId, IffChunk::RIFF);
    }
    // A container is not a data chunk, even when its form type matches.
    EXPECT_THROW(tree->getChunk(FORM_Y), std::exception);
}

TEST(IffChunk, RemovingChildrenRelinksSiblings)
{
    auto tree = sampleTree();
    IffChunk* a = tree->getChild(0);
    IffChunk* x = tree->getChild(1);
    IffChunk* b = tree->getChild(2);
    // Removal links a to b, clears the next link of x and ends the tree's ownership of x.
    EXPECT_TRUE(tree->removeChild(x));
    EXPECT_EQ(a->getNext(), b);
    EXPECT_EQ(x->getNext(), nullptr);
    delete x; // handed back to the caller
    EXPECT_FALSE(tree->removeChild(x));

    EXPECT_TRUE(tree->removeChunk(ID_A));
    EXPECT_EQ(tree->getChild(0), b);
    EXPECT_FALSE(tree->removeChunk(ID_A));

    const uint8_t two[] = {5, 6};
    tree->setChunkData(ID_A, std::span<const uint8_t>(two));
    EXPECT_EQ(tree->getChunk(ID_A)->getSize(), 2u);
    // An empty span removes the chunk instead of storing it with size 0. Of the five children x
    // and A are gone by then, which leaves three.
    tree->setChunkData(ID_A, std::span<const uint8_t>());
    EXPECT_EQ(tree->findChunk(ID_A), nullptr);
    EXPECT_EQ(tree->getChildCount(), 3u);
}

TEST(IffChunk, SerializeNeverWritesPastTheBuffer)
{
    const auto tree = sampleTree();
    const Bytes full = serialized(*tree);
    EXPECT_EQ(IffChunk::serialize(nullptr, nullptr, 0), 0u);
    for (uint32_t size = 0; size < full.size(); ++size) {
        auto buffer = std::make_unique<uint8_t[]>(size + 1);
        // The block is one byte longer than serialize is told, and this guard value would change
        // if it wrote one byte too many, even when it throws afterwards.
        buffer[size] = 0xEE;
        try {
            IffChunk::serialize(tree.get(), buffer.get(), size);
            ADD_FAILURE() << "no exception at " << size;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Buffer to small.");
        }
        EXPECT_EQ(buffer[size], 0xEE) << size;
    }
}

TEST(EepromIFF, OwnsAndReplacesItsRoot)
{
    const Bytes bytes = serialized(*sampleTree());
    EepromIFF eeprom(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_NE(eeprom.getRoot(), nullptr);
    EXPECT_EQ(eeprom.getTotalSize(), bytes.size() - 2);

    // A failed load keeps the tree that was there.
    IffChunk* before = eeprom.getRoot();
    EXPECT_THROW(eeprom.load(bytes.data(), 7), std::runtime_error);
    EXPECT_EQ(eeprom.getRoot(), before);

    eeprom.setRoot(before); // the same root is kept, not deleted
    EXPECT_EQ(eeprom.getRoot()->getId(), FORM_ROOT);
    // The new chunk belongs to eeprom from here on, so the test does not delete it. Its total is 8
    // + 2 = 10.
    eeprom.setRoot(new IffChunk(ID_A, "xy", 2));
    EXPECT_EQ(eeprom.getTotalSize(), 10u);
    eeprom.setRoot(nullptr);
    EXPECT_EQ(eeprom.getTotalSize(), 0u);

    EXPECT_THROW(EepromIFF(bytes.data(), 11), std::runtime_error);
}
