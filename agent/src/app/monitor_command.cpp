// `monitor`: the live monitor snapshot with the last hourly records, pretty
// for people or on one line with "--json" (the app reads that over SSH).

#include <algorithm>
#include <cstdio>

#include "app/commands.h"
#include "base/json.h"
#include "core/layout.h"
#include "host/monitor/snapshot.h"

namespace telvoro {

int monitor_command(const CommonOptions& options, const ArgList& args) {
    const InstallLayout layout = resolve_layout(options);
    const MonitorSnapshot snapshot = collect_monitor_snapshot(layout.state_dir);
    const OrderedJson record = monitor_snapshot_record(snapshot);
    const bool compact = std::ranges::find(args, "--json") != args.end();
    std::string text = compact ? to_compact_json(record) : to_pretty_json(record);
    text.push_back('\n');
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        return 1;
    }
    return 0;
}

}  // namespace telvoro
