// The product's icon for the window system, as PNG bytes compiled into the executable from the
// product folder (product/<product>/logo.png, rendered from the page's logo drawing). The macOS
// build takes the bundle's .icns instead (docs/porting-macos.md).
#pragma once

#include <string_view>

namespace kestrel {

// Empty when the build had no icon.
std::string_view window_icon_png();

}  // namespace kestrel
