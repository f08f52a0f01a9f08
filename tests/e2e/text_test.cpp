// Number and hex parsing that every command-line value and settings flag goes through, and
// the escaping that keeps a peer's bytes off the terminal.
#include "common/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zvsr {
namespace {

TEST(ParseInt32, AcceptsWholeNumbersInRangeOnly) {
    struct Case {
        const char* text;
        std::optional<int32_t> value;
    };
    const Case cases[] = {
            {"0", 0},
            {"-1", -1},
            {"+7", 7},
            {"2147483647", 2147483647},
            {"-2147483648", INT32_MIN},
            {"0x7fffffff", 2147483647},
            {"-0x80000000", INT32_MIN},
            {"0X1A", 26},
            {"2147483648", std::nullopt},
            {"-2147483649", std::nullopt},
            {"0x80000000", std::nullopt},
            {"99999999999", std::nullopt},
            {"", std::nullopt},
            {"-", std::nullopt},
            {"0x", std::nullopt},
            {"--1", std::nullopt},
            {"+-1", std::nullopt},
            {"1 ", std::nullopt},
            {" 1", std::nullopt},
            {"12abc", std::nullopt},
            {"1e3", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseInt32(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(Hex, RoundTripsAndRejectsMalformedText) {
    const std::vector<uint8_t> bytes = {0x00, 0x7f, 0x80, 0xff, 0xa1};
    EXPECT_EQ(toHex(bytes), "007f80ffa1");
    EXPECT_EQ(fromHex("007F80FFa1"), bytes);
    EXPECT_EQ(fromHex("0x007f80ffa1"), bytes);
    EXPECT_EQ(fromHex(""), std::vector<uint8_t>{});
    EXPECT_EQ(fromHex("0x"), std::vector<uint8_t>{});
    for (const char* bad : {"a", "abc", "zz", "0g", "a1 b2", "-1"}) {
        EXPECT_EQ(fromHex(bad), std::nullopt) << bad;
    }
}

TEST(QuotedText, EscapesEverythingButPrintableAscii) {
    EXPECT_EQ(quotedText("unlocked"), "\"unlocked\"");
    EXPECT_EQ(quotedText("say \"hi\" \\o/"), "\"say \\\"hi\\\" \\\\o/\"");
    // A terminal escape sequence, a newline, a NUL and a UTF-8 byte from a peer.
    EXPECT_EQ(quotedText(std::string("\x1b[2J\n\0\xc3", 7)), "\"\\x1b[2J\\x0a\\x00\\xc3\"");
    EXPECT_EQ(printable("a \"b\"\t"), "a \"b\"\\x09");
}

}  // namespace
}  // namespace zvsr
