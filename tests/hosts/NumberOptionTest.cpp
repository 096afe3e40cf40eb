// The one rule of the command line's whole-number options.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hosts/cli/CliError.h"
#include "hosts/cli/NumberOption.h"

// Feeds ParseWholeNumber a table of texts, each with its own inclusive range, and checks the
// returned value for accepted texts and the ECliError's exit status and message for refused ones.
TEST(NumberOption, AcceptsOnlyPlainDecimalsInRange) {
    struct Case {
        const char* Text;
        int64_t Min, Max;
        bool Ok;
        // Compared only when Ok is true; refused rows carry a 0 that is not read.
        int64_t Value;
    };
    // Limits are tested from both sides: 2147483647 passes with Max INT32_MAX, 2147483648 fails,
    // and 9223372036854775808 does not even fit an int64_t.
    const Case cases[] = {
        {"7426", 1, INT32_MAX, true, 7426},
        {"+300", 1, INT32_MAX, true, 300},
        {"-5", -10, 10, true, -5},
        {"2147483647", 1, INT32_MAX, true, INT32_MAX},
        {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
        {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0},
        {"2147483648", 1, INT32_MAX, false, 0},
        {"1234567890123456789012", 1, INT32_MAX, false, 0},
        {"0", 1, INT32_MAX, false, 0},
        {"", 1, INT32_MAX, false, 0},
        {"-", 1, INT32_MAX, false, 0},
        {"--", 1, INT32_MAX, false, 0},
        {"abc", 1, INT32_MAX, false, 0},
        {"0x10", 1, INT32_MAX, false, 0},
        {"$10", 1, INT32_MAX, false, 0},
        {"1e3", 1, INT32_MAX, false, 0},
        {"12.0", 1, INT32_MAX, false, 0},
        {" 12", 1, INT32_MAX, false, 0},
        {"12 ", 1, INT32_MAX, false, 0},
        {"300Hz", 1, INT32_MAX, false, 0},
    };
    for (const Case& c : cases) {
        // The quotes make the empty text and leading or trailing blanks visible in a failure
        // report.
        SCOPED_TRACE(std::string("'") + c.Text + "'");
        if (c.Ok) {
            EXPECT_EQ(ParseWholeNumber(c.Text, "--block", c.Min, c.Max), c.Value);
            continue;
        }
        try {
            ParseWholeNumber(c.Text, "--block", c.Min, c.Max);
            // A nonfatal failure, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const ECliError& e) {
            EXPECT_EQ(e.ExitStatus(), 2);
            const std::string what = e.what();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(what.rfind("--block '" + std::string(c.Text) + "'", 0), 0u) << what;
            EXPECT_NE(what.find("from " + std::to_string(c.Min) + " to " + std::to_string(c.Max)), std::string::npos)
                << what;
        }
    }
}
