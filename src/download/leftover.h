// What a failed, refused or finished download leaves behind (a rejected file, a stale control
// file, a planted link) goes through here. A removal that fails is logged, not returned: what
// follows never trusts such a file (every file is verified before use, a control file that does
// not fit is ignored), and the failure that led here is the one the user needs to hear about.
#pragma once

#include <filesystem>

namespace kestrel {

// remove_owned(path, owned_root); a failure becomes one warning line naming the path and why.
void remove_leftover(const std::filesystem::path& path, const std::filesystem::path& owned_root);

}  // namespace kestrel
