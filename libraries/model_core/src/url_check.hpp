#pragma once

#include <string_view>

namespace vexo::model {

// Whether text that begins with "https://" parses as an absolute URL with a host under the
// WHATWG basic URL parser: authority, host (domain, IPv4 numbers or IPv6 literal) and port.
bool is_absolute_https_url_with_host(std::string_view text);

}  // namespace vexo::model
