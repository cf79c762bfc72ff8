/*
 * Checks lookup and listing against files the build embeds in this test program, then calls
 * Register directly. The full listing is compared exactly, so embedding another file here means
 * extending that list.
 */
#include "internal/platform/embed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvora::platform {
namespace {

TEST(EmbedTest, FilesEmbeddedInTheTestAreFound) {
    const auto hello = EmbeddedFile("hello.txt");
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, "hola, mundo\n");
    // Followed by a NUL outside the view, for C APIs.
    EXPECT_EQ(hello->data()[hello->size()], '\0');

    const auto binary = EmbeddedFile("img/dot.bin");
    ASSERT_TRUE(binary);
    // The length 8 keeps both NUL bytes, the first and the last.
    EXPECT_EQ(*binary, std::string_view("\x00\x01\xff\xfePNG\x00", 8));
}

TEST(EmbedTest, FilesEmbeddedThroughALibraryAreFound) {
    const auto file = EmbeddedFile("fixture/through-library.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, "embedded through a library\n");
}

TEST(EmbedTest, UnknownPathsAndListing) {
    EXPECT_FALSE(EmbeddedFile("missing.txt"));
    // Lookup takes the exact path: neither a directory nor a leading slash matches.
    EXPECT_FALSE(EmbeddedFile("img"));
    EXPECT_FALSE(EmbeddedFile("/hello.txt"));
    EXPECT_EQ(EmbeddedFiles("img/"), std::vector<std::string_view>{"img/dot.bin"});
    const std::vector<std::string_view> all = EmbeddedFiles();
    EXPECT_EQ(all, (std::vector<std::string_view>{"fixture/through-library.txt", "hello.txt",
                                                  "img/dot.bin"}));
}

TEST(EmbedTest, RegisteringTheSameBytesTwiceIsHarmless) {
    static constexpr char kBytes[] = "hola, mundo\n";
    // The array has another address but the same 12 bytes; the subtraction drops the literal's
    // NUL.
    embed_detail::Register("hello.txt", kBytes, sizeof kBytes - 1);
    EXPECT_EQ(EmbeddedFile("hello.txt")->data()[0], 'h');
    // The abort happens in a child process, so this one carries on.
    EXPECT_DEATH(embed_detail::Register("hello.txt", "other", 5), "two different files");
}

}  // namespace
}  // namespace telvora::platform
