/*
 * Lays out the folder a simulated session runs in and removes it afterwards. The root is settled
 * first, since every later path is built from it; the plug-in, the widget library and minimal
 * aircraft files follow. Settings come last, so that they land on top of an ini file the plug-in
 * brought along. When a step returns an error, the partly built SimFolder is destroyed with its
 * unique_ptr, and its destructor deletes the root if it was a temporary one. An existing root is
 * filled in place and not deleted.
 */
#include "sim_folder.h"

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/file_name.h"

namespace simhost {

namespace fs = std::filesystem;

const char* plugin_binary_name() {
#if defined(__APPLE__)
    return "mac.xpl";
#elif defined(_WIN32)
    return "win.xpl";
#else
    return "lin.xpl";
#endif
}

const char* widgets_library_name() {
#if defined(__APPLE__)
    return "XPWidgets.framework/XPWidgets";
#elif defined(_WIN32)
    return "XPWidgets_64.dll";
#else
    return "XPWidgets_64.so";
#endif
}

namespace {

// A new empty folder of a random name under `parent`: creating a folder fails when the name is
// taken, so the one made is this run's alone.
corvane::Result<fs::path> make_temp_folder(const fs::path& parent) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    // 26 letters and 10 digits: the 36 below must match this length. Eight of them give about 2.8
    // trillion names.
    const char* letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "corvane-sim-";
        for (int i = 0; i < 8; ++i) name += letters[random() % 36];
        std::error_code ec;
        if (fs::create_directory(parent / name, ec)) {
            fs::permissions(parent / name, fs::perms::owner_all, ec);  // private to the user
            return parent / name;
        }
        // A name taken by a folder gives false with no error, so another is tried; a real error,
        // such as a missing parent, would repeat, so the loop ends.
        if (ec) break;
    }
    return corvane::fail("cannot create a temporary simulator folder in " + parent.string());
}

corvane::Status write_file(const fs::path& path, const std::string& content) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in the test below.
    out.close();
    if (!out) return corvane::fail("cannot write " + path.string());
    return {};
}

// Everything in `from` into `to`, replacing files of the same names. File by file: MinGW's C++
// library refuses to copy a folder into one that exists.
corvane::Status copy_folder(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The path below `from` is kept: "64/lin.xpl" there becomes "64/lin.xpl" under `to`. The
        // iterator gives a folder before its contents, so a file's target folder has had its turn
        // first.
        const fs::path target = to / fs::relative(it->path(), from, ec);
        if (ec) break;
        if (it->is_directory(ec)) {
            fs::create_directories(target, ec);
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
        }
    }
    if (ec) return corvane::fail(ec.message());
    return {};
}

// Just enough of an aircraft file for tools that look at its header.
std::string acf_text(const std::string& name) { return "I\n1100 Version\nACF\n\nP acf/_name " + name + "\n"; }

}  // namespace

corvane::Result<std::unique_ptr<SimFolder>> SimFolder::prepare(const Options& o) {
    std::unique_ptr<SimFolder> sim(new SimFolder);
    std::error_code ec;
    if (o.sim_root.empty()) {
        auto folder = make_temp_folder(fs::temp_directory_path(ec));
        if (!folder.ok()) return corvane::fail(folder.error());
        sim->root_ = folder.value();
        // Set as soon as the folder exists, so that an early return below removes it too, unless
        // it is to be kept.
        sim->remove_ = !o.keep_sim;
    } else {
        sim->root_ = fs::absolute(corvane::path_from_utf8(o.sim_root), ec);
        if (!fs::is_directory(sim->root_, ec)) return corvane::fail("--sim-root: no folder " + o.sim_root);
    }

    if (!o.plugin_dir.empty()) {
        const fs::path plugin_dir = corvane::path_from_utf8(o.plugin_dir);
        const fs::path binary = plugin_dir / "64" / plugin_binary_name();
        if (!fs::is_regular_file(binary, ec)) return corvane::fail("--plugin: no " + binary.string());
        auto copied = copy_folder(plugin_dir, sim->plugin_folder());
        if (!copied.ok()) return corvane::fail("cannot copy the plug-in: " + copied.error());
    }

    if (!o.no_widgets) {
        const fs::path widgets_lib = corvane::path_from_utf8(o.widgets_lib);
        if (o.widgets_lib.empty() || !fs::is_regular_file(widgets_lib, ec))
            return corvane::fail("no widget library at " + o.widgets_lib + " (use --widgets FILE or --no-widgets)");
        const fs::path target = sim->root_ / "Resources" / "plugins" / widgets_library_name();
        // On macOS the library's name has a folder of its own in it, so the parent here is
        // "XPWidgets.framework", not "plugins".
        fs::create_directories(target.parent_path(), ec);
        fs::copy_file(widgets_lib, target, fs::copy_options::overwrite_existing, ec);
        if (ec) return corvane::fail("cannot copy the widget library: " + ec.message());
    }

    std::vector<std::string> aircraft = o.extra_aircraft;
    aircraft.push_back(o.user_aircraft);
    for (const auto& rel : aircraft) {
        const fs::path acf = sim->root_ / corvane::path_from_utf8(rel);
        // An aircraft already in the folder keeps its content, and one listed twice is written
        // once.
        if (fs::exists(acf, ec)) continue;
        auto st = write_file(acf, acf_text(acf.stem().string()));
        if (!st.ok()) return corvane::fail(st.error());
    }

    const fs::path ini = sim->plugin_folder() / "xp-corvane.ini";
    if (!o.ini_file.empty()) {
        fs::create_directories(ini.parent_path(), ec);
        fs::copy_file(corvane::path_from_utf8(o.ini_file), ini, fs::copy_options::overwrite_existing, ec);
        if (ec) return corvane::fail("cannot copy " + o.ini_file + ": " + ec.message());
    }
    if (!o.ini_lines.empty()) {
        std::string text;
        // Ends the copied file's last line in case it has no newline; otherwise the first added
        // line would join it. With lines "a=1" and "b=2" the text appended is "\na=1\nb=2\n".
        if (!o.ini_file.empty()) text = "\n";
        for (const auto& line : o.ini_lines) text += line + "\n";
        fs::create_directories(ini.parent_path(), ec);
        // Without a settings file to add to, the lines replace any ini already there, including
        // one copied with the plug-in.
        const auto mode = o.ini_file.empty() ? std::ios::trunc : std::ios::app;
        std::ofstream out(ini, std::ios::binary | mode);
        out << text;
        if (!out) return corvane::fail("cannot write " + ini.string());
    }
    return sim;
}

SimFolder::~SimFolder() {
    if (!remove_) return;
    // The error code overload keeps a failed removal from throwing out of the destructor; what
    // cannot be deleted stays behind.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

}  // namespace simhost
