#include "platform/WideText.h"

#include <gtest/gtest.h>

TEST(WideText, RoundTripsEveryPlane) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4";  // a, e-acute, euro, microphone
    const std::u16string wide = Utf8ToUtf16(text);
    EXPECT_EQ(wide, u"a\u00E9\u20AC\U0001F3A4");
    EXPECT_EQ(Utf16ToUtf8(wide), text);
    std::string strict;
    EXPECT_TRUE(TryUtf16ToUtf8(wide, strict));
    EXPECT_EQ(strict, text);
    EXPECT_EQ(Utf16ToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

TEST(WideText, MalformedInputBecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"\xFF", u"\uFFFD"},                  // starts no sequence
        {"\xC3", u"\uFFFD"},                  // cut short at the end
        {"\xE2\x82" "A", u"\uFFFDA"},        // cut short before a plain byte
        {"\xED\xA0\x80", u"\uFFFD"},          // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"},      // beyond U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in.size();

    const char16_t lone[] = {u'x', 0xD800, u'y', 0};
    EXPECT_EQ(Utf16ToUtf8(lone), "x\xEF\xBF\xBDy");
    std::string strict = "stale";
    EXPECT_FALSE(TryUtf16ToUtf8(lone, strict));
    EXPECT_TRUE(strict.empty());
    const char16_t trailing[] = {u'x', 0xDBFF, 0};  // high surrogate at the very end
    EXPECT_EQ(Utf16ToUtf8(trailing), "x\xEF\xBF\xBD");
}
