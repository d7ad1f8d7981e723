// Peer texts made fit for log lines: fixed-size fields read as lossy UTF-8,
// and URLs stripped of credentials and queries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel::session {

// The bytes of a fixed-size field up to its first zero byte (all of them
// without one), every invalid UTF-8 sequence replaced by U+FFFD.
std::string text_from_fixed(const char *field, size_t size);

// Text as it may be logged: without the userinfo of any URL in it (see
// redact_userinfo), and cut at its first '?', which is then followed by
// "?<redacted>". Query strings and userinfo carry stream keys and
// passwords.
std::string redact_query(std::string_view text);

// A text that was cut short may end inside a URL's authority, before the
// '@' that would show its userinfo: such an authority (one that runs to the
// end of the text) is replaced whole by "<redacted>".
std::string drop_open_authority(std::string_view text);

// Text with the userinfo ("user:password@") of every URL in it removed.
// The authority of a URL runs from its "://" to the next '/'; when it holds
// an '@', everything up to the last one goes. Clients write passwords raw,
// so '?' and '#' inside them do not end the authority.
std::string redact_userinfo(std::string_view text);

}  // namespace kavrel::session
