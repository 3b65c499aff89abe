/*
 * Checks the text helpers for trimming, prefixes and suffixes, joining and splitting, and the
 * readers that load a whole file. Helpers such as trimLeft and removePrefix change the string they
 * are given, while forms such as trimmed and withoutPrefix return the result, so the order of
 * calls on one string matters in the first group.
 */
#include "core/formats/textutils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace Morvak;

TEST(TextUtils, TrimWithEachFormOfTheSet)
{
    std::string s = "xxhixx";
    EXPECT_EQ(trimLeft(s, 'x'), "hixx");
    // This continues from the string already trimmed on the left, hence no x on either side.
    EXPECT_EQ(trimRight(s, "x"), "hi");

    std::string t = " \t a b \r\n";
    EXPECT_EQ(trim(t, std::string(" \t\r\n")), "a b");
    EXPECT_EQ(trimmed("--a--", std::string_view("-")), "a");
    EXPECT_EQ(trimmedLeft("--a--", '-'), "a--");
    EXPECT_EQ(trimmedRight("--a--", '-'), "--a");

    EXPECT_EQ(trimmed("     ", ' '), "");
    EXPECT_EQ(trimmedRight("     ", ' '), "");
    EXPECT_EQ(trimmed(" a ", ""), " a ");
    EXPECT_EQ(trimmed(" a ", std::string_view()), " a ");
}

TEST(TextUtils, PrefixAndSuffix)
{
    std::string s = "prefix-body-suffix";
    removePrefix(s, "prefix-");
    EXPECT_EQ(s, "body-suffix");
    removeSuffix(s, "-suffix");
    EXPECT_EQ(s, "body");
    removePrefix(s, "x");
    removeSuffix(s, "");
    EXPECT_EQ(s, "body");
    EXPECT_EQ(withoutPrefix("abc", "ab"), "c");
    // A prefix longer than the text does not match and leaves it whole.
    EXPECT_EQ(withoutPrefix("abc", "abcd"), "abc");
    EXPECT_EQ(withoutSuffix("abc", "bc"), "a");
    EXPECT_EQ(withoutSuffix("abc", "abc"), "");
}

TEST(TextUtils, Join)
{
    EXPECT_EQ(join({}, ','), "");
    EXPECT_EQ(join({"a"}, ','), "a");
    EXPECT_EQ(join({"a", "", "b"}, ','), "a,,b");
    EXPECT_EQ(join({"a", "b"}, std::string_view(", ")), "a, b");
}

TEST(TextUtils, SplitKeepsEmptyPieces)
{
    using Strings = std::vector<std::string>;
    using Views = std::vector<std::string_view>;
    EXPECT_EQ(split(std::string("a,b,,c"), ','), (Strings {"a", "b", "", "c"}));
    EXPECT_EQ(split(std::string(""), ','), (Strings {""}));
    EXPECT_EQ(split(std::string("a,"), ','), (Strings {"a", ""}));
    // A string_view separator is a set of characters here, each of which splits; in join it is
    // inserted as a whole.
    EXPECT_EQ(split(std::string("a;b,c"), std::string_view(",;")), (Strings {"a", "b", "c"}));
    EXPECT_EQ(split(std::string("a,b"), std::string_view()), (Strings {"a,b"}));

    const std::string text = "x y  z";
    const Views views = split(std::string_view(text), ' ');
    EXPECT_EQ(views, (Views {"x", "y", "", "z"}));
    // The pieces point into the source text and are not copies, so the text must outlive them.
    EXPECT_EQ(views[0].data(), text.data());
    EXPECT_EQ(split(std::string_view("1\t2 3"), std::string_view(" \t")), (Views {"1", "2", "3"}));
}

TEST(TextUtils, ReadWholeFiles)
{
    const std::string path = ::testing::TempDir() + "textutils_test.bin";
    // The explicit length of 14 is needed because the content holds a zero byte, at which a plain
    // literal would end.
    const std::string content("line\r\n\0binary\xff", 14);
    {
        // Binary mode keeps the line ending as written, and the inner block closes the file before
        // it is read.
        std::ofstream file(path, std::ios::binary);
        file << content;
    }
    EXPECT_EQ(readTextFile(path), content);
    EXPECT_EQ(readBinaryFile(path), std::vector<uint8_t>(content.begin(), content.end()));
    {
        std::ofstream empty(path, std::ios::binary | std::ios::trunc);
    }
    EXPECT_EQ(readTextFile(path), "");
    std::remove(path.c_str());
    EXPECT_THROW(readTextFile(path), std::ios_base::failure);
    EXPECT_THROW(readBinaryFile(path), std::ios_base::failure);
}
