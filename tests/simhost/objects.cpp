// Objects loaded from files and their instances.

#include <filesystem>

#include "world.h"

using simhost::world;

extern "C" {

void* XPLMLoadObject(const char* path) {
    auto& w = world();
    w.note_call("XPLMLoadObject");
    if (path == nullptr) {
        w.note_misuse("XPLMLoadObject: null path");
        return nullptr;
    }
    // Relative paths are relative to the simulator's folder.
    std::string resolved = path;
    if (resolved.empty() || resolved.front() != '/') resolved = w.system_path + resolved;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(resolved, ec)) return nullptr;
    simhost::Object obj{w.new_handle(), path, resolved};
    w.objects[obj.id] = obj;
    return simhost::to_ptr(obj.id);
}

void XPLMUnloadObject(void* object) {
    auto& w = world();
    w.note_call("XPLMUnloadObject");
    const auto id = simhost::from_ptr(object);
    if (w.objects.count(id) == 0) {
        w.note_misuse("XPLMUnloadObject: not a loaded object");
        return;
    }
    for (const auto& [iid, inst] : w.instances)
        if (inst.object == id) w.note_misuse("XPLMUnloadObject: object still has live instances");
    w.objects.erase(id);
}

void* XPLMCreateInstance(void* object, const char** dataref_names) {
    auto& w = world();
    w.note_call("XPLMCreateInstance");
    const auto obj = simhost::from_ptr(object);
    if (w.objects.count(obj) == 0) {
        w.note_misuse("XPLMCreateInstance: not a loaded object");
        return nullptr;
    }
    if (dataref_names == nullptr) {
        w.note_misuse("XPLMCreateInstance: null dataref list (must be a null-terminated list)");
        return nullptr;
    }
    simhost::Instance inst;
    inst.id = w.new_handle();
    inst.object = obj;
    for (const char** p = dataref_names; *p != nullptr; ++p) inst.dataref_names.emplace_back(*p);
    w.instances[inst.id] = inst;
    return simhost::to_ptr(inst.id);
}

void XPLMDestroyInstance(void* instance) {
    auto& w = world();
    w.note_call("XPLMDestroyInstance");
    if (w.instances.erase(simhost::from_ptr(instance)) == 0)
        w.note_misuse("XPLMDestroyInstance: not a live instance");
}

void XPLMInstanceSetPosition(void* instance, const simhost::DrawRecord* position, const float* values) {
    auto& w = world();
    w.note_call("XPLMInstanceSetPosition");
    auto it = w.instances.find(simhost::from_ptr(instance));
    if (it == w.instances.end()) {
        w.note_misuse("XPLMInstanceSetPosition: not a live instance");
        return;
    }
    if (position == nullptr || position->struct_size != static_cast<int>(sizeof(simhost::DrawRecord))) {
        w.note_misuse("XPLMInstanceSetPosition: draw record size is not 28");
        return;
    }
    auto& inst = it->second;
    if (!inst.dataref_names.empty() && values == nullptr) {
        w.note_misuse("XPLMInstanceSetPosition: null dataref values");
        return;
    }
    inst.position = *position;
    inst.values.assign(values, values + (values ? inst.dataref_names.size() : 0));
    ++inst.moves;
}

}  // extern "C"
