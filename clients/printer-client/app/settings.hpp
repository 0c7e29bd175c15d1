// The seven option values of one run, fixed after parsing.
#pragma once

#include <string>

namespace pc {

inline constexpr const char* defaultServerURL = "ws://127.0.0.1:8085/ws";

struct Settings {
    std::string serverURL = defaultServerURL;
    std::string token;
    std::string apiKey;
    std::string restaurantID = "1";
    std::string branchID = "101";
    std::string printerID = "kitchen";
    std::string clientName = "client";
};

}  // namespace pc
