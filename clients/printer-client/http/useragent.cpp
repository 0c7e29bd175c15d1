/*
 * Builds the User-Agent text as a fixed name joined at compile time with the
 * PRINTER_CLIENT_VERSION macro.
 */
#include "http/useragent.hpp"

namespace pc {

std::string_view userAgent() { return "printer-client/" PRINTER_CLIENT_VERSION; }

}  // namespace pc
