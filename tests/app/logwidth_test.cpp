// A 32-bit time_t (armhf in Debian 12) against dates past January 2038 in the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/timetext.hpp"

namespace {

// Dates past 2038-01-19 03:14:07 UTC need a 64-bit time_t; with a 32-bit one they wrap to 1901.
TEST(Width, LogStampsPastJanuary2038) {
    struct Case {
        long long seconds;
        const char* stamp;
    };
    const Case cases[] = {
        {2147483647LL, "2038/01/19 03:14:07 "},
        {2147483648LL, "2038/01/19 03:14:08 "},
        {2214131696LL, "2040/02/29 12:34:56 "},
        {4294967296LL, "2106/02/07 06:28:16 "},
    };
    setenv("TZ", "UTC", 1);
    tzset();
    for (const Case& c : cases) {
        char out[20];
        pc::formatStamp(static_cast<std::time_t>(c.seconds), out);
        EXPECT_EQ(std::string(out, 20), c.stamp) << c.seconds;
    }
    unsetenv("TZ");
    tzset();
}

}  // namespace
