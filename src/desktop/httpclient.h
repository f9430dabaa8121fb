// The two requests the program sends to a server of its own on 127.0.0.1 (the
// ping that finds a running instance, the quit that stops one): a plain
// HTTP/1.0 exchange whose reply status is all that is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkin::desktop {

// Sends METHOD PATH to 127.0.0.1:port with "Host: 127.0.0.1:<port>", the
// given headers and body (a Content-Length is added when `body` is not
// empty or the method is POST), and reads the status of the reply. Nothing
// when the connection is refused, breaks, or the whole exchange takes longer
// than `timeout_seconds`, or the reply is not HTTP.
std::optional<int> http_status(int port, std::string_view method, std::string_view path,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view body, double timeout_seconds);

}  // namespace velkin::desktop
