// Objects loaded from files and their instances.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file_name.h"
#include "world.h"

using simhost::world;

namespace simhost {

std::optional<ObjFile> parse_obj8(const std::string& text, std::string* error) {
    auto refuse = [&](const std::string& why) -> std::optional<ObjFile> {
        if (error) *error = why;
        return std::nullopt;
    };
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> header;
    // Only the first word of a line is kept, so text after I, 800 or OBJ is ignored, and blank
    // lines are skipped.
    while (header.size() < 3 && std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        if (words >> word) header.push_back(word);
    }
    // The size test must come first: a short file leaves fewer than three entries to index.
    if (header.size() < 3 || (header[0] != "I" && header[0] != "A") || header[1] != "800" || header[2] != "OBJ")
        return refuse("not an OBJ8 file");
    ObjFile obj;
    bool counted = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string cmd;
        if (!(words >> cmd) || cmd[0] == '#') continue;
        if (cmd == "TEXTURE") {
            words >> obj.texture;
        } else if (cmd == "POINT_COUNTS") {
            int lines = 0, lights = 0;
            // The second and third numbers are read only to reach index_count, the fourth; their
            // values are dropped.
            if (!(words >> obj.point_count >> lines >> lights >> obj.index_count)) return refuse("bad POINT_COUNTS");
            counted = true;
        } else if (cmd == "VT") {
            std::array<float, 8> v{};
            for (float& f : v)
                if (!(words >> f)) return refuse("bad VT line: " + line);
            obj.vertices.push_back(v);
        } else if (cmd == "IDX" || cmd == "IDX10") {
            const int n = cmd == "IDX" ? 1 : 10;
            for (int k = 0; k < n; ++k) {
                int index = 0;
                if (!(words >> index)) return refuse("bad " + cmd + " line: " + line);
                obj.indices.push_back(index);
            }
        } else if (cmd.rfind("ATTR_", 0) == 0) {
            // Only the name is stored. An attribute followed by arguments is refused by the
            // extra-words test below.
            obj.attributes.push_back(cmd);
        } else if (cmd == "TRIS") {
            int offset = 0, count = 0;
            if (!(words >> offset >> count)) return refuse("bad TRIS line");
            obj.tris.emplace_back(offset, count);
        } else {
            return refuse("unknown command " + cmd);
        }
        std::string extra;
        // A VT line with nine numbers or an IDX line with two ends here, because the branches
        // above stop reading once they have their fill.
        if (cmd != "TEXTURE" && (words >> extra)) return refuse("extra words on line: " + line);
    }
    if (!counted) return refuse("no POINT_COUNTS");
    if (static_cast<int>(obj.vertices.size()) != obj.point_count) return refuse("VT count differs from POINT_COUNTS");
    if (static_cast<int>(obj.indices.size()) != obj.index_count) return refuse("IDX count differs from POINT_COUNTS");
    for (int index : obj.indices)
        if (index < 0 || index >= obj.point_count) return refuse("index outside the vertex table");
    // Three indices make a triangle, and a run may end exactly at the table's end: with 6 indices,
    // offset 3 and count 3 pass, while offset 3 and count 6 are refused.
    for (const auto& [offset, count] : obj.tris)
        if (offset < 0 || count % 3 != 0 || offset + count > obj.index_count) return refuse("TRIS outside the indices");
    return obj;
}

}  // namespace simhost

extern "C" {

// Returns null on failure. A null path or a file that does not parse is noted as misuse, but a
// path that is not a regular file gives null with no note.
void* XPLMLoadObject(const char* path) {
    auto& w = world();
    w.note_call("XPLMLoadObject");
    if (path == nullptr) {
        w.note_misuse("XPLMLoadObject: null path");
        return nullptr;
    }
    // Relative paths are relative to the simulator's folder.
    std::filesystem::path resolved = corvane::path_from_utf8(path);
    if (!resolved.is_absolute()) resolved = corvane::path_from_utf8(w.system_path) / resolved;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(resolved, ec)) return nullptr;
    std::ifstream file(resolved, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::string error;
    auto parsed = simhost::parse_obj8(text, &error);
    if (!parsed) {
        w.note_misuse("XPLMLoadObject: " + std::string(path) + ": " + error);
        return nullptr;
    }
    // The handle is drawn only after parsing succeeds, so a failed load uses none up.
    simhost::Object obj{w.new_handle(), path, corvane::utf8_name(resolved), std::move(*parsed)};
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
    // Live instances add one misuse note apiece but do not stop the unload; they stay in
    // w.instances with the id of an object that is gone.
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
    // A list whose first entry is null is valid and means no datarefs; only a null list pointer is
    // refused.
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
    // erase returns the number of entries removed, so zero covers both an unknown handle and an
    // instance already destroyed.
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
    // The caller passes no length: values must hold one float per name given at creation, and may
    // be null only when there were no names.
    if (!inst.dataref_names.empty() && values == nullptr) {
        w.note_misuse("XPLMInstanceSetPosition: null dataref values");
        return;
    }
    inst.position = *position;
    // With null values the range is null to null, which empties inst.values without reading
    // anything.
    inst.values.assign(values, values + (values ? inst.dataref_names.size() : 0));
    ++inst.moves;
}

}  // extern "C"
