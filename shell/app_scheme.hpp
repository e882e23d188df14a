// The application scheme: kelvo://localhost/<path> answers the embedded assets.
#pragma once

#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace kelvo {

inline constexpr const char* kAppScheme = "kelvo";
inline constexpr const char* kAppOrigin = "kelvo://localhost";

// Content type for an asset path, from its extension.
std::string_view asset_content_type(std::string_view path);

// Registers the scheme on `context`; call before any view of it loads a page.
void register_app_scheme(WebKitWebContext* context);

// The URL of a start page such as "index.html".
std::string app_url(std::string_view page);

}  // namespace kelvo
