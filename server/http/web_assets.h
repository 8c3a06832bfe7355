// The page's files, compiled into the daemon (server/web, embedded by the
// build): the only things it serves over HTTP.
#ifndef QZ_SERVER_WEB_ASSETS_H
#define QZ_SERVER_WEB_ASSETS_H

#include <cstddef>
#include <string_view>

namespace qzweb {

struct Asset {
    std::string_view path;  // "/index.html"
    std::string_view type;  // its Content-Type
    std::string_view body;
};

// The file at an exact path ("/" is "/index.html"); null for any other.
const Asset* find_asset(std::string_view path);

}  // namespace qzweb

#endif
