/*
 * Splits a captured log into lines and takes the 20-byte "YYYY/MM/DD HH:MM:SS " stamp off the
 * lines that start with one. withoutStamps, logLines and unstampedLines all walk the same line
 * split and decide by hasStamp, which checks the stamp's shape only, not whether its date is real.
 */
#include "support/capturedlog.hpp"

namespace pctest {
namespace {

// The lines of `log`, without their line feeds; a last line without one counts too.
std::vector<std::string_view> splitLines(std::string_view log) {
    std::vector<std::string_view> lines;
    while (!log.empty()) {
        size_t end = log.find('\n');
        lines.push_back(log.substr(0, end));
        // When no line feed is left, end is npos: substr took the rest and the whole view goes,
        // which ends the loop. Otherwise the feed goes too, so "a\nb" gives "a" and "b".
        log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    }
    return lines;
}

std::string_view withoutStamp(std::string_view line) {
    return hasStamp(line) ? line.substr(stampSize) : line;
}

}  // namespace

bool hasStamp(std::string_view line) {
    constexpr std::string_view shape = "0000/00/00 00:00:00 ";
    static_assert(shape.size() == stampSize);
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        // A '0' in the shape takes any digit, so "9999/99/99 99:99:99 " counts as a stamp; every
        // other byte must match exactly.
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

std::string withoutStamps(std::string_view log) {
    std::string out;
    for (std::string_view line : splitLines(log)) {
        out += withoutStamp(line);
        out += '\n';
    }
    // The last line keeps its missing line feed missing.
    if (!log.empty() && !log.ends_with('\n')) out.pop_back();
    return out;
}

std::vector<std::string> logLines(std::string_view log) {
    std::vector<std::string> out;
    for (std::string_view line : splitLines(log)) out.emplace_back(withoutStamp(line));
    return out;
}

std::vector<std::string> unstampedLines(std::string_view log) {
    std::vector<std::string> out;
    for (std::string_view line : splitLines(log))
        if (!hasStamp(line)) out.emplace_back(line);
    return out;
}

}  // namespace pctest
