#pragma once

// Loads a plug-in binary and calls its entry points in the simulator's order.

#include <cstdint>
#include <memory>
#include <string>

namespace simhost {

class LoadedPlugin {
public:
    // Load the library (never unloaded again) and find the five entry points; null with `error` set when
    // the file cannot be loaded or lacks one of them. Records the file path for XPLMGetPluginInfo
    // and routes the world's messages to the plug-in.
    static std::unique_ptr<LoadedPlugin> open(const std::string& path, std::string& error);
    ~LoadedPlugin();  // stops the plug-in if it is still started
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    // XPluginStart with three 256-byte buffers; the texts go to world().plugin. True on 1.
    bool start();
    // XPluginEnable after a successful start; true when the plug-in reports itself enabled.
    bool enable();
    // XPluginDisable when enabled.
    void disable();
    // XPluginStop when started (disabling first, as the simulator does).
    void stop();
    // XPluginReceiveMessage from the simulator (id 0); only an enabled plug-in gets messages.
    bool receive_message(int message, std::intptr_t param);

    bool started() const { return started_; }
    bool enabled() const { return enabled_; }

private:
    LoadedPlugin() = default;
    using StartFn = int (*)(char*, char*, char*);
    using VoidFn = void (*)();
    using EnableFn = int (*)();
    using MessageFn = void (*)(int, int, void*);

    StartFn start_fn_ = nullptr;
    VoidFn stop_fn_ = nullptr;
    EnableFn enable_fn_ = nullptr;
    VoidFn disable_fn_ = nullptr;
    MessageFn message_fn_ = nullptr;
    bool started_ = false;
    bool enabled_ = false;
};

}  // namespace simhost
