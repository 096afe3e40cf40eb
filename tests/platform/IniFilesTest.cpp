/*
 * Pins down which texts convert to numbers, and how TIniFile's typed reads fall back to a default
 * when the text does not. The first tests call the conversion functions directly; the fixture then
 * writes a small file and reads the same kinds of text through TIniFile. The decimal separator is
 * a global setting, so tests that change it restore it through a guard. A second helper changes
 * the process locale to show that it has no influence.
 */
#include "platform/IniFiles.h"
#include "platform/SysUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Switches the C and C++ locales of the process to one whose decimal separator is a comma, for the
// lifetime of the object, so that any use of strtod/printf-style conversion would show.
class CommaLocale {
public:
    CommaLocale() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"}) {
            // setlocale returns null for a name that is not installed and leaves the locale alone,
            // so the first installed name wins. If there is none, FName stays empty and Active
            // returns false.
            if (std::setlocale(LC_ALL, name) != nullptr) {
                FName = name;
                std::locale::global(std::locale(name));
                break;
            }
        }
    }
    // Goes back to the "C" locale, the one a program starts in, and not to a saved one.
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        std::locale::global(std::locale::classic());
    }
    bool Active() const { return !FName.empty() && std::localeconv()->decimal_point[0] == ','; }

private:
    std::string FName;
};

struct SeparatorGuard {
    // Saved when the guard is constructed, so it must be declared before the setting is changed.
    // The destructor also runs when a failed ASSERT leaves the test early.
    char saved = FormatSettings.DecimalSeparator;
    ~SeparatorGuard() { FormatSettings.DecimalSeparator = saved; }
};

}  // namespace

// Hexadecimal takes up to eight digits as a 32-bit pattern, so $FFFFFFFF is -1, while a ninth
// digit fails even if it is a leading zero. Decimal must fit the signed range. Leading spaces are
// accepted; a tab or a trailing space is not.
TEST(TextToNumber, IntegerSyntax) {
    struct Case {
        const char* text;
        std::optional<int32_t> want;  // nullopt: does not convert
    } cases[] = {
        {"0", 0}, {"500", 500}, {"+500", 500}, {"-500", -500}, {"00012", 12}, {"  42", 42}, {" -7", -7},
        {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"2147483648", {}}, {"-2147483649", {}}, {"99999999999999999999", {}},
        {"0x1F4", 500}, {"0X1f4", 500}, {"$1F4", 500}, {"$1f4", 500}, {"-0x10", -16}, {"+$10", 16},
        {"$FFFFFFFF", -1}, {"0x80000000", INT32_MIN}, {"$7FFFFFFF", INT32_MAX},
        {"-$FFFFFFFF", 1},  // the pattern -1, negated in 32 bits
        {"$000001F4", 500}, {"$0000001F4", {}}, {"0x100000000", {}},
        {"", {}}, {" ", {}}, {"-", {}}, {"+", {}}, {"0x", {}}, {"$", {}}, {"-$", {}},
        {"500Hz", {}}, {"500 ", {}}, {"\t7", {}}, {"1.5", {}}, {"1e3", {}}, {"true", {}}, {"yes", {}},
        {"0x1G", {}}, {"0x-5", {}}, {"--5", {}}, {"+-5", {}}, {"5-", {}}, {"0b101", {}}, {"x1F", {}},
    };
    for (const Case& c : cases) {
        // A value that no row expects, so a failed conversion that wrote to the variable would
        // show.
        int32_t v = 12345;
        const bool ok = TryStrToInt(c.text, v);
        EXPECT_EQ(ok, c.want.has_value()) << "'" << c.text << "'";
        EXPECT_EQ(v, c.want.value_or(12345)) << "'" << c.text << "' (unchanged on failure)";
        EXPECT_EQ(StrToIntDef(c.text, -99), c.want.value_or(-99)) << "'" << c.text << "'";
    }
    EXPECT_EQ(StrToInt("$10"), 16);
    try {
        StrToInt("500Hz");
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'500Hz' is not a valid integer value");
    }
}

// Spaces are accepted at both ends here, unlike for integers. Size is judged on digits and
// exponent together: 100000000000000000000e290 is about 1e310 and too large, though its exponent
// alone would fit. Results too small for a double become zero and keep their sign.
TEST(TextToNumber, FloatSyntax) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();  // marks "does not convert"
    struct Case {
        const char* text;
        double want;
    } cases[] = {
        {"1.5", 1.5}, {" 1.5 ", 1.5}, {"-2.25", -2.25}, {"+3", 3.0}, {"42", 42.0}, {".5", 0.5}, {"5.", 5.0},
        {"1e3", 1000.0}, {"1E-3", 0.001}, {"2.5e+2", 250.0}, {"-0", -0.0}, {"0.1", 0.1},
        {"67909392", 67909392.0}, {"1.7976931348623157e308", DBL_MAX}, {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"1e-400", 0.0}, {"-1e-400", -0.0}, {"0.0000000000000000000000000001e-380", 0.0},  // too small: zero
        {"1e400", kNaN}, {"-1e400", kNaN}, {"100000000000000000000e290", kNaN},          // too large
        {"1e99999999999999999999", kNaN}, {"1e-99999999999999999999", 0.0},
        {"1,5", kNaN}, {"1,000.5", kNaN}, {"1 000", kNaN}, {"", kNaN}, {" ", kNaN}, {".", kNaN}, {"-.", kNaN},
        {"e5", kNaN}, {"1e", kNaN}, {"1e+", kNaN}, {"1e 3", kNaN}, {"inf", kNaN}, {"-INF", kNaN}, {"nan", kNaN},
        {"infinity", kNaN}, {"0x1p3", kNaN}, {"$10", kNaN}, {"1.5.2", kNaN}, {"1.5x", kNaN}, {"1.5\t", kNaN},
        {"--1", kNaN}, {"true", kNaN},
    };
    SeparatorGuard guard;
    FormatSettings.DecimalSeparator = '.';
    for (const Case& c : cases) {
        double v = 777.0;
        const bool ok = TryStrToFloat(c.text, v);
        EXPECT_EQ(ok, !std::isnan(c.want)) << "'" << c.text << "'";
        if (std::isnan(c.want)) {
            EXPECT_EQ(v, 777.0) << "'" << c.text << "' (unchanged on failure)";
        } else {
            EXPECT_EQ(v, c.want) << "'" << c.text << "'";  // exact: the nearest double, no drift
            // -0.0 equals 0.0 in the comparison above, so the sign of "-0" and "-1e-400" needs a
            // check of its own.
            EXPECT_EQ(std::signbit(v), std::signbit(c.want)) << "'" << c.text << "'";
        }
    }
    try {
        StrToFloat("1,5");
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'1,5' is not a valid floating point value");
    }
}

TEST(TextToNumber, SeparatorSettingDecidesNotTheProcessLocale) {
    SeparatorGuard guard;
    CommaLocale locale;
    // Without a comma locale the test would pass while proving nothing, so it fails instead.
    ASSERT_TRUE(locale.Active()) << "no comma-decimal locale installed (Debian package locales-all)";
    double v = 0;
    FormatSettings.DecimalSeparator = '.';
    EXPECT_TRUE(TryStrToFloat("1.5", v));
    EXPECT_EQ(v, 1.5);
    EXPECT_FALSE(TryStrToFloat("1,5", v));
    EXPECT_TRUE(TryStrToFloat("-2.5e-1", v));
    EXPECT_EQ(v, -0.25);

    // With the comma set, the point is no longer accepted: the separator is replaced, not added
    // to.
    FormatSettings.DecimalSeparator = ',';
    EXPECT_TRUE(TryStrToFloat("1,5", v));
    EXPECT_EQ(v, 1.5);
    EXPECT_FALSE(TryStrToFloat("1.5", v));
    EXPECT_TRUE(TryStrToFloat("7.25", v, '.'));  // the explicit separator wins over the setting
    EXPECT_EQ(v, 7.25);
}

class IniFileReads : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time from sharing the file.
        FPath = fs::temp_directory_path() / ("sonvar_ini_" + std::to_string(::getpid()) + ".ini");
        std::ofstream(FPath, std::ios::binary) << "[Nums]\n"
                                                  "Dec=500\nHex=0x1F4\nDollar=$1F4\nUnit=500Hz\nBig=2147483648\n"
                                                  "Float=1.5\nComma=1,5\nExp=-2.5E2\nHuge=1e999\nEmpty=\n"
                                                  "Word=true\nTwo=2\nZero=0\nMinus=-1\n"
                                                  "Text=  hello world  \n";
    }
    void TearDown() override { fs::remove(FPath); }
    fs::path FPath;
};

// Section and key names match in any case, as "nums" and "dec" show. The default of -1 is absent
// from the values that should convert, so a fallback is recognizable.
TEST_F(IniFileReads, TypedReadsGiveTheDefaultWhenTheTextDoesNotConvert) {
    SeparatorGuard guard;
    FormatSettings.DecimalSeparator = '.';
    const TIniFile ini(FPath.string());
    struct IntCase {
        const char* key;
        int32_t want;
    } ints[] = {{"Dec", 500}, {"Hex", 500}, {"Dollar", 500}, {"Unit", -1}, {"Big", -1}, {"Float", -1},
                {"Empty", -1}, {"Word", -1}, {"Missing", -1}, {"dec", 500}};
    for (const IntCase& c : ints) EXPECT_EQ(ini.ReadInteger("nums", c.key, -1), c.want) << c.key;

    // A boolean is read as an integer, and anything but zero is true: 0x1F4 is 500, so Hex is
    // true. The word "true" is no integer and gives the default, which is why Word is tried with
    // both.
    struct BoolCase {
        const char* key;
        bool def;
        bool want;
    } bools[] = {{"Two", false, true}, {"Zero", true, false}, {"Minus", false, true}, {"Hex", false, true},
                 {"Word", false, false}, {"Word", true, true}, {"Missing", true, true}, {"Empty", false, false}};
    for (const BoolCase& c : bools) EXPECT_EQ(ini.ReadBool("NUMS", c.key, c.def), c.want) << c.key << " " << c.def;

    // Hexadecimal converts for ReadInteger but not for ReadFloat, so Hex gives 9.0 here.
    struct FloatCase {
        const char* key;
        double want;
    } floats[] = {{"Float", 1.5}, {"Dec", 500.0}, {"Exp", -250.0}, {"Comma", 9.0}, {"Huge", 9.0},
                  {"Hex", 9.0}, {"Empty", 9.0}, {"Missing", 9.0}};
    for (const FloatCase& c : floats) EXPECT_EQ(ini.ReadFloat("Nums", c.key, 9.0), c.want) << c.key;

    EXPECT_EQ(ini.ReadString("Nums", "Text", "d"), "hello world");
    EXPECT_EQ(ini.ReadString("Nums", "Missing", "d"), "d");
    // A file that does not exist acts as an empty one: no exception, just defaults.
    EXPECT_EQ(TIniFile("/nonexistent/dir/x.ini").ReadInteger("Nums", "Dec", 3), 3);
}

TEST_F(IniFileReads, ReadFloatFollowsTheSeparatorSettingUnderACommaLocale) {
    SeparatorGuard guard;
    CommaLocale locale;
    ASSERT_TRUE(locale.Active()) << "no comma-decimal locale installed (Debian package locales-all)";
    const TIniFile ini(FPath.string());
    FormatSettings.DecimalSeparator = '.';
    EXPECT_EQ(ini.ReadFloat("Nums", "Float", 9.0), 1.5);
    EXPECT_EQ(ini.ReadFloat("Nums", "Comma", 9.0), 9.0);
    // The same object now gives opposite answers, so the text is converted at each read with the
    // current separator, not when the file is loaded.
    FormatSettings.DecimalSeparator = ',';
    EXPECT_EQ(ini.ReadFloat("Nums", "Float", 9.0), 9.0);
    EXPECT_EQ(ini.ReadFloat("Nums", "Comma", 9.0), 1.5);
}
