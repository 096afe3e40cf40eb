/*
 * Checks that exceptions keep their message, help context and error code when thrown or read
 * through a base type, and that SONVAR_ASSERT throws only for a false condition.
 */
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <regex>

TEST(SysUtils, ExceptionCarriesMessageThroughBothAccessors) {
    try {
        throw Exception("something broke", 7);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "something broke");
        const auto& ex = dynamic_cast<const Exception&>(e);
        EXPECT_EQ(ex.Message(), "something broke");
        EXPECT_EQ(ex.HelpContext(), 7);
    }
}

TEST(SysUtils, HierarchyAndFixedMessages) {
    EXPECT_THROW(throw ERangeError(), Exception);
    EXPECT_EQ(ERangeError().Message(), "Range check error");
    EOleSysError ole("Class not registered", int32_t(0x80040154));
    EXPECT_EQ(ole.ErrorCode(), int32_t(0x80040154));
    const Exception& base = ole;
    EXPECT_EQ(base.Message(), "Class not registered");
}

TEST(SysUtils, AssertionNamesFileAndLine) {
    int line = 0;
    try {
        // The assertion must stay on the very next line, because the expected message is built
        // from this line's number plus one.
        line = __LINE__ + 1;
        SONVAR_ASSERT(1 + 1 == 3);
        FAIL() << "assertion did not fire";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), "Assertion failure (SysUtilsTest.cpp, line " + std::to_string(line) + ")");
    }
    EXPECT_NO_THROW(SONVAR_ASSERT(2 + 2 == 4));
}
