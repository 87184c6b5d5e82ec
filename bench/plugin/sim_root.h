#pragma once

// A simulator folder of the benchmark's own under /tmp, with the plug-in's folder in it, and the
// simulated host (and HOME) pointed at it. The benchmark removes `root` when it ends.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "world.h"

namespace corvane::bench {

struct SimRoot {
    std::filesystem::path root;
    std::filesystem::path plugin_dir;  // Resources/plugins/XP Corvane, where the settings file goes
};

inline SimRoot make_sim_root(const std::string& name) {
    auto& w = simhost::world();
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    SimRoot s;
    s.root = ::mkdtemp(pattern.data());
    s.plugin_dir = s.root / "Resources/plugins/XP Corvane";
    std::filesystem::create_directories(s.plugin_dir / "64");
    ::setenv("HOME", s.root.c_str(), 1);
    w.system_path = s.root.string() + "/";
    w.plugin.file_path = (s.plugin_dir / "64/lin.xpl").string();
    return s;
}

}  // namespace corvane::bench
