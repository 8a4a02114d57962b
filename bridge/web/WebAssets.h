// The operator page's files, built into the program: the page works with no
// internet and nothing to install beside the bridge.
#pragma once

#include <string_view>

struct WebAsset {
    std::string_view path; // "/", "/app.js", ...
    std::string_view contentType;
    std::string_view body;
};

// nullptr for a path that is no asset.
const WebAsset* FindWebAsset(std::string_view path);
