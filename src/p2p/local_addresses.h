#pragma once
// This device's IPv4 addresses as peers reach it: the address the system would use towards the
// internet first, then every other interface address, without loopback, IPv6 or duplicates.
// Computed afresh on every call; failures only shorten the list.
#include <string>
#include <vector>

namespace tovra::p2p {

std::vector<std::string> get_local_addresses();

// The list written as the log lines show it: ["10.0.0.2", "192.168.1.20"].
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace tovra::p2p
