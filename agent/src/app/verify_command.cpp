// `verify`: checks a downloaded release manifest with the compiled-in release
// keys and prints what it describes for one build target.

#include <cstdio>

#include <fmt/format.h>

#include "app/commands.h"
#include "core/companions.h"
#include "update/release_check.h"

namespace telvoro {

// Exit codes: 64 when the manifest or signature option is missing, 1 when the check fails, 0 after
// printing version, target and URL.
int verify_command(const CommonOptions&, const ArgList& args) {
    auto manifest = last_option_value(args, "--manifest");
    auto signature = last_option_value(args, "--sig");
    if (!manifest || !signature) {
        fmt::print(stderr, "verify needs --manifest <file> --sig <file>\n");
        return 64;
    }
    // Channel and target stay optional and are passed on even when absent, leaving that case to
    // check_release_files. The manifest and signature can be dereferenced because the test above
    // returned without them.
    ReleaseCheckRequest request{
        .manifest = std::move(*manifest),
        .signature = std::move(*signature),
        .channel = last_option_value(args, "--channel"),
        .target = last_option_value(args, "--target"),
        .file = {},
    };
    if (auto file = last_option_value(args, "--file")) request.file = std::move(*file);

    const auto keys = release_public_keys();
    const auto checked = check_release_files(request, keys);
    if (!checked) {
        fmt::print(stderr, "verify: {}\n", checked.error().message);
        return 1;
    }
    fmt::print("ok {} {} {}\n", checked->version, checked->target, checked->url);
    return 0;
}

}  // namespace telvoro
