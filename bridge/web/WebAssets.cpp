#include "WebAssets.h"

#include <array>

namespace {

#include "web_page.inc" // generated from bridge/web/page/ by cmake/EmbedFiles.cmake

const std::array<WebAsset, 3> kAssets = {{
    {"/", "text/html; charset=utf-8", kIndexHtml},
    {"/app.js", "text/javascript; charset=utf-8", kAppJs},
    {"/app.css", "text/css; charset=utf-8", kAppCss},
}};

} // namespace

const WebAsset* FindWebAsset(std::string_view path) {
    for (const WebAsset& asset : kAssets)
        if (asset.path == path)
            return &asset;
    return nullptr;
}
