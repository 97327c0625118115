// The one rule for outside text: control characters and invalid UTF-8 on
// terminals and in logs, JSON that stays valid UTF-8, URLs without
// credentials.
#include <gtest/gtest.h>

#include "core/safe_text.h"

TEST(SafeText, ControlCharactersAreFoundAndShownEscaped)
{
    // C0, DEL, a lone C1 byte and the UTF-8 form of U+009B (CSI).
    const std::string hostile = "a\x1b[2Jb\x7f"
                                "c\x9b"
                                "d\xc2\x9b"
                                "31m";
    EXPECT_TRUE(has_control_bytes(hostile));
    EXPECT_EQ(printable(hostile), "a\\x1b[2Jb\\x7fc\\x9bd\\xc2\\x9b31m");
    EXPECT_TRUE(has_control_bytes("\xc2\x80"));
    EXPECT_TRUE(has_control_bytes("release\n"));

    // Letters beyond ASCII are text: U+00A0 just above C1, é, €, an emoji.
    const std::string text = "r\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 1.0";
    EXPECT_FALSE(has_control_bytes(text));
    EXPECT_EQ(printable(text), text);
}

TEST(SafeText, InvalidUtf8IsShownByteByByte)
{
    // A stray continuation byte, an overlong slash, a surrogate, a code point
    // beyond U+10FFFF and a sequence cut by the end of the text.
    EXPECT_EQ(printable("a\xbf"), "a\\xbf");
    EXPECT_EQ(printable("\xc0\xaf"), "\\xc0\\xaf");
    EXPECT_EQ(printable("\xed\xa0\x80"), "\\xed\\xa0\\x80");
    EXPECT_EQ(printable("\xf4\x90\x80\x80"), "\\xf4\\x90\\x80\\x80");
    EXPECT_EQ(printable("x\xe2\x82"), "x\\xe2\\x82");
    // Latin-1 text is not a control character, only shown escaped.
    EXPECT_FALSE(has_control_bytes("caf\xe9"));
    EXPECT_EQ(printable("caf\xe9"), "caf\\xe9");
}

TEST(SafeText, JsonStaysValidUtf8WithoutControls)
{
    EXPECT_EQ(json_text("{\"n\":\"a\x7f\xc2\x9b\xe9\xc3\xa9\",\"m\":\"\\u001b\"}"),
              "{\"n\":\"a\\u007f\\u009b\\\\xe9\xc3\xa9\",\"m\":\"\\u001b\"}");
    // A pretty document's own line feeds stay.
    EXPECT_EQ(json_text("[\n  \"plain\"\n]"), "[\n  \"plain\"\n]");
}

TEST(SafeText, UrlsLoseTheirCredentials)
{
    EXPECT_EQ(without_credentials("https://user:pa%40ss@lab.example:8443/r/1.zip"),
              "https://lab.example:8443/r/1.zip");
    EXPECT_EQ(without_credentials("wget -O x 'http://u:p@h/a@b' and ftp://k@h2"),
              "wget -O x 'http://h/a@b' and ftp://h2");
    EXPECT_EQ(without_credentials("mail a@b.c at https://host/x"), "mail a@b.c at https://host/x");
}
