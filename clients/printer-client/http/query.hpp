// The query of a URL: read into a multimap, written back sorted and escaped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

// Query multimap: keys in ascending byte order, values in the order read.
using Query = std::map<std::string, std::vector<std::string>>;

// Reads a raw query; unreadable pieces (";" inside, bad "%") are dropped silently.
Query parseQuery(std::string_view rawQuery);

// key=value pairs joined by "&", keys sorted, escaped as form values ("+" for a space).
std::string encodeQuery(const Query& q);

// One key or value undone: "%XX" and "+" for a space; nullopt for a bad escape.
std::optional<std::string> queryUnescape(std::string_view s);

}  // namespace pc
