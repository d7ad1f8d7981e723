// Splitting a host:port text (listen address or URL authority) into its two
// parts, without resolving or checking either.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace kavrel::net {

// Splits text into host and port. The port is default_port when the text
// names none. A leading '[' starts the bracket form of an IPv6 literal:
// "[host]" or "[host]:port", and anything else after the ']' is Invalid.
// Without brackets, exactly one ':' separates host and port; no ':' or two
// or more (a bare IPv6 literal) make the whole text the host. Nothing is
// trimmed and either part may come out empty. On Invalid both outputs hold
// unspecified text.
Result split_host_port(std::string_view text, std::string_view default_port, std::string &host,
                       std::string &port);

}  // namespace kavrel::net
