#include "plugin_loader.h"

#include <cstring>
#include <filesystem>

#include "base/dynamic_library.h"
#include "base/file_name.h"
#include "world.h"

namespace simhost {

std::unique_ptr<LoadedPlugin> LoadedPlugin::open(const std::string& path, std::string& error) {
    // Like the simulator, which unloads its plug-ins only when it quits, the library stays loaded
    // for the life of the process (it is never closed): what the plug-in keeps for the process
    // stays reachable, and opening the same file again finds the library already loaded.
    void* lib = corvane::open_library(corvane::path_from_utf8(path));
    if (lib == nullptr) {
        error = "cannot load " + path + ": " + corvane::library_error();
        return nullptr;
    }
    std::unique_ptr<LoadedPlugin> p(new LoadedPlugin);
    auto find = [&](const char* name) {
        void* f = corvane::library_symbol(lib, name);
        if (f == nullptr && error.empty()) error = path + " does not export " + name;
        return f;
    };
    error.clear();
    p->start_fn_ = reinterpret_cast<StartFn>(find("XPluginStart"));
    p->stop_fn_ = reinterpret_cast<VoidFn>(find("XPluginStop"));
    p->enable_fn_ = reinterpret_cast<EnableFn>(find("XPluginEnable"));
    p->disable_fn_ = reinterpret_cast<VoidFn>(find("XPluginDisable"));
    p->message_fn_ = reinterpret_cast<MessageFn>(find("XPluginReceiveMessage"));
    if (!error.empty()) return nullptr;  // the destructor unloads it

    std::error_code ec;
    const auto absolute = std::filesystem::absolute(corvane::path_from_utf8(path), ec);
    world().plugin.file_path = ec ? path : corvane::generic_utf8_name(absolute.lexically_normal());
    LoadedPlugin* self = p.get();
    world().send_to_plugin = [self](int message, std::intptr_t param) { self->receive_message(message, param); };
    return p;
}

LoadedPlugin::~LoadedPlugin() {
    if (start_fn_ != nullptr) stop();
    world().send_to_plugin = nullptr;
}

bool LoadedPlugin::start() {
    if (started_) return true;
    char name[256] = {}, signature[256] = {}, description[256] = {};
    const int ok = start_fn_(name, signature, description);
    // The plug-in must terminate each text within its buffer.
    auto text = [](const char* buf) { return std::string(buf, strnlen(buf, 256)); };
    world().plugin.name = text(name);
    world().plugin.signature = text(signature);
    world().plugin.description = text(description);
    started_ = ok == 1;
    return started_;
}

bool LoadedPlugin::enable() {
    if (!started_ || enabled_) return enabled_;
    enabled_ = enable_fn_() == 1;
    return enabled_;
}

void LoadedPlugin::disable() {
    if (!enabled_) return;
    disable_fn_();
    enabled_ = false;
}

void LoadedPlugin::stop() {
    if (!started_) return;
    disable();
    stop_fn_();
    started_ = false;
    // The simulator expects a stopped plug-in to have given back its objects and instances.
    auto& w = world();
    if (!w.instances.empty()) w.note_misuse("XPluginStop: instances still alive after stop");
    if (!w.objects.empty()) w.note_misuse("XPluginStop: objects still loaded after stop");
}

bool LoadedPlugin::receive_message(int message, std::intptr_t param) {
    if (!enabled_) return false;
    message_fn_(0, message, reinterpret_cast<void*>(param));
    return true;
}

}  // namespace simhost
