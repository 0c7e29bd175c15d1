/*
 * Builds the client's duration text and its fixed-width local-time log stamp.
 */
#include "base/timetext.hpp"

namespace pc {
namespace {

void twoDigits(char* out, int v) {
    // Only the last two decimal digits are written, as with year % 100.
    out[0] = static_cast<char>('0' + v / 10 % 10);
    out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string durationText(std::chrono::milliseconds d) {
    // 30000 gives "30 s" and 1500 gives "1500 ms".
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

void formatStamp(std::time_t t, char out[20]) {
    std::tm tm{};
    localtime_r(&t, &tm);
    int year = tm.tm_year + 1900;
    out[0] = static_cast<char>('0' + year / 1000 % 10);
    out[1] = static_cast<char>('0' + year / 100 % 10);
    twoDigits(out + 2, year % 100);
    out[4] = '/';
    twoDigits(out + 5, tm.tm_mon + 1);
    out[7] = '/';
    twoDigits(out + 8, tm.tm_mday);
    out[10] = ' ';
    twoDigits(out + 11, tm.tm_hour);
    out[13] = ':';
    twoDigits(out + 14, tm.tm_min);
    out[16] = ':';
    twoDigits(out + 17, tm.tm_sec);
    out[19] = ' ';
}

}  // namespace pc
