// Numbers read from controller replies: one result for every input, on
// every C library and in every locale.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "numbers.h"

namespace {

using qirnumbers::toDouble;
using qirnumbers::toInt;

TEST(Numbers, RealAndWholeReadingsOfEveryKindOfText)
{
    const struct {
        const char* text;
        double real;
        int whole;
    } cases[] = {
        {"123.45", 123.45, 123},
        {"  -10.5", -10.5, -10},
        {"\t+7", 7, 7},
        {"370.25 deg", 370.25, 370},
        {".5", 0.5, 0},
        {"5.", 5, 5},
        {"0.1", 0.1, 0},
        {"1e3", 1000, 1},
        {"2.5E-2", 0.025, 2},
        {"1e", 1, 1},          // an exponent without digits is not part of it
        {"1e+", 1, 1},
        {"", 0, 0},
        {"abc", 0, 0},
        {".", 0, 0},
        {"-", 0, 0},
        {"- 5", 0, 0},
        // Not decimal numbers: some C libraries read these, ours never does.
        {"nan", 0, 0},
        {"NAN(123)", 0, 0},
        {"-nan", 0, 0},
        {"inf", 0, 0},
        {"-Infinity", 0, 0},
        {"0x1A", 0, 0},
        {"0x1p4", 0, 0},
        // The point is always '.', so a comma ends the number.
        {"12,75", 12, 12},
        // Saturation instead of infinities and overflow.
        {"1e999", DBL_MAX, 1},
        {"-1e999", -DBL_MAX, -1},
        {"99999999999", 99999999999.0, INT_MAX},
        {"-99999999999", -99999999999.0, INT_MIN},
        {"2147483647", 2147483647.0, INT_MAX},
        {"-2147483648", -2147483648.0, INT_MIN},
        {"1e-999", 0, 1},
        // More digits than a 64-bit integer holds.
        {"123456789012345678901234567890", 1.2345678901234568e29, INT_MAX},
        {"0.000000000000000000000000000001234", 1.234e-30, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const double real = toDouble(c.text);
        EXPECT_TRUE(std::isfinite(real));
        EXPECT_DOUBLE_EQ(c.real, real);
        EXPECT_EQ(c.whole, toInt(c.text));
    }
}

// Where the value has few enough digits, the reading is the correctly
// rounded double, the same one strtod gives in the C locale.
TEST(Numbers, ShortDecimalsAreReadExactlyAsTheCLibraryReadsThem)
{
    const char* const texts[] = {"0.1", "0.3", "359.99", "123.45", "-0.07", "170.25",
                                 "2147483647.9", "9007199254740.991", "1e22", "1.7e-5"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(std::strtod(t, nullptr), toDouble(t));
    }
}

// Switches LC_NUMERIC to a locale whose decimal point is a comma, as a host
// application may (Qt programs take it from the environment), and back.
class CommaLocale {
public:
    CommaLocale() : m_before(std::setlocale(LC_NUMERIC, nullptr))
    {
#ifdef QIRDOME_TEST_LOCPATH
        setenv("LOCPATH", QIRDOME_TEST_LOCPATH, 1);
#endif
        m_loaded = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "de_DE.utf8");
    }
    ~CommaLocale()
    {
        std::setlocale(LC_NUMERIC, m_before.c_str());
#ifdef QIRDOME_TEST_LOCPATH
        unsetenv("LOCPATH");
#endif
    }
    bool loaded() const { return m_loaded; }

private:
    std::string m_before;
    bool m_loaded = false;
};

// The controller's numbers keep their point, read and written. Skipped
// where no such locale can be loaded.
TEST(Numbers, DecimalPointDoesNotFollowTheLocale)
{
    bool comma = false;
    double point = 0, pointAsCLib = 0;
    int whole = 0;
    char printed[32] = {}, command[32] = {}, huge[2048] = {};
    {
        CommaLocale locale;
        if (!locale.loaded())
            GTEST_SKIP() << "no locale with a decimal comma";
        comma = std::atof("1,5") == 1.5;
        point = toDouble("123.45");
        pointAsCLib = std::atof("123.45");
        whole = toInt("42");
        std::snprintf(printed, sizeof printed, "%3.2f MV\r\n", 123.4);
        qirnumbers::formatCommand(command, sizeof command, "%3.2f MV\r\n", 123.4);
        qirnumbers::formatCommand(huge, sizeof huge, "%3.2f RE\r\n", 1e300);
    }
    ASSERT_TRUE(comma) << "the locale was loaded but its point is not a comma";
    EXPECT_EQ(123.0, pointAsCLib);  // what atof made of the controller's text
    EXPECT_EQ(123.45, point);
    EXPECT_EQ(42, whole);
    EXPECT_STREQ("123,40 MV\r\n", printed);  // what printf alone would send
    EXPECT_STREQ("123.40 MV\r\n", command);
    const std::string big = huge;
    EXPECT_EQ(big.find(','), std::string::npos);
    EXPECT_EQ(big.substr(big.size() - 8), ".00 RE\r\n");
}

}  // namespace
