/*
 * Puts the missile, puff and blast objects on disk, loads them into X-Plane and places instances
 * of them. write_effect_files has to run before EffectObjects::load, which reads the same file
 * names from the same folder. Inst then owns one instance each, and all instances must be gone
 * before unload. EffectPlacer and LocalOrigin deal with the simulator's local frame: the first
 * converts points to it, the second notices when it has shifted and placed instances need placing
 * again.
 */
#include "weapons/effects.h"

#include <cmath>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/file_name.h"
#include "base/text.h"
#include "weapons/mesh.h"
#include "weapons/texture.h"
#include "xplm/host.h"

namespace corvane::weapons {
namespace {

Status write_whole_file(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes the buffer, so a full disk may show up only here; the stream is therefore
    // tested after the close.
    if (out) out.close();
    if (!out) return fail(utf8_name(path.filename()) + ": " + std::generic_category().message(errno));
    return {};
}

// The path as the host should get it: relative to the simulator's folder when inside it.
std::string host_path(const std::filesystem::path& path, const std::string& system_folder) {
    const std::filesystem::path root = path_from_utf8(system_folder).lexically_normal();
    const std::filesystem::path relative = path.lexically_normal().lexically_relative(root);
    // An empty result means the two paths have no common root, and a leading \"..\" means the file
    // lies outside. With the root /sim, /sim/Resources/a.obj becomes Resources/a.obj, while
    // /other/a.obj would give ../other/a.obj and so keeps its full path.
    if (!system_folder.empty() && !relative.empty() && *relative.begin() != "..") return generic_utf8_name(relative);
    return repair_utf8(generic_utf8_name(path));
}

}  // namespace

Status write_effect_files(const std::filesystem::path& objects_dir) {
    std::error_code ec;
    std::filesystem::create_directories(objects_dir, ec);
    if (ec) return fail(ec.message());
    // The puff and blast are flat squares, so without ATTR_no_cull they would vanish when seen
    // from behind.
    const std::vector<std::string> shadowless = {"ATTR_no_cull", "ATTR_no_shadow"};
    const std::pair<const char*, std::string> objects[] = {
        {missile_file, obj_text(missile_mesh(), {"ATTR_no_cull"})},
        {puff_file, obj_text(puff_mesh(), shadowless)},
        {blast_file, obj_text(blast_mesh(), shadowless)},
    };
    for (const auto& [name, text] : objects) {
        if (Status s = write_whole_file(objects_dir / name, text.data(), text.size()); !s) return s;
    }
    const std::vector<std::uint8_t> png = effects_texture();
    return write_whole_file(objects_dir / texture_file, png.data(), png.size());
}

xp::ObjectRef load_effect_object(const std::filesystem::path& objects_dir, const std::string& system_folder,
                                 const std::string& file_name) {
    const std::string path = host_path(objects_dir / file_name, system_folder);
    const xp::ObjectRef object = host_api().XPLMLoadObject(to_host_text(path).c_str());
    if (object == nullptr) log("cannot load " + path);
    return object;
}

void EffectObjects::load(const std::filesystem::path& objects_dir, const std::string& system_folder) {
    missile = load_effect_object(objects_dir, system_folder, missile_file);
    puff = load_effect_object(objects_dir, system_folder, puff_file);
    blast = load_effect_object(objects_dir, system_folder, blast_file);
}

void EffectObjects::unload() {
    for (xp::ObjectRef* object : {&missile, &puff, &blast}) {
        // Clearing each handle makes a second unload do nothing and lets Inst::create refuse the
        // object from then on.
        if (*object) host_api().XPLMUnloadObject(*object);
        *object = nullptr;
    }
}

std::optional<Inst> Inst::create(xp::ObjectRef object) {
    if (object == nullptr) return std::nullopt;
    // The host expects a list of dataref names ended by a null pointer; these objects have none,
    // so the list is just its end.
    const char* no_datarefs[] = {nullptr};
    const xp::InstanceRef handle = host_api().XPLMCreateInstance(object, no_datarefs);
    if (handle == nullptr) return std::nullopt;
    return Inst(handle);
}

Inst& Inst::operator=(Inst&& other) noexcept {
    if (this != &other) {
        // The instance held so far is destroyed before the new one is taken. The exchange leaves
        // the other owner with null, so its destructor does not destroy the same instance again.
        if (handle_) host_api().XPLMDestroyInstance(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Inst::~Inst() {
    if (handle_) host_api().XPLMDestroyInstance(handle_);
}

void place_instance(const Inst& inst, const LocalPosition& at, float pitch, float heading) {
    // Turns a true heading into one of the local frame, whose north differs from true north by the
    // offset, and brings it into 0 to 360: heading -30 with an offset of 2 gives -28, then 332.
    float local_heading = std::fmod(heading + at.north_offset, 360.0f);
    if (local_heading < 0.0f) local_heading += 360.0f;
    // The record starts with its own size, which the host reads to know the structure's layout.
    const xp::DrawRecord record{static_cast<int>(sizeof(xp::DrawRecord)),
                                static_cast<float>(at.x),
                                static_cast<float>(at.y),
                                static_cast<float>(at.z),
                                pitch,
                                local_heading,
                                0.0f};
    host_api().XPLMInstanceSetPosition(inst.handle(), &record, nullptr);
}

LocalPosition EffectPlacer::locate(const GeoPoint& at) {
    LocalPosition local = local_point(at.lat, at.lon, at.elev);
    // The offset is not taken again once set, so a placer must not be kept across a move of the
    // frame; draw_pilot_missiles makes a new one for each call.
    if (!north_offset_) north_offset_ = north_offset_at(at.lat, at.lon, at.elev, local);
    local.north_offset = *north_offset_;
    return local;
}

bool LocalOrigin::moved() {
    if (anchor_) {
        const LocalPosition now = local_point(anchor_->lat, anchor_->lon, anchor_->elev);
        // The host gives the same numbers for the same point as long as its frame stays put.
        if (now.x == anchor_local_.x && now.y == anchor_local_.y && now.z == anchor_local_.z) return false;
    }
    GeoPoint origin;
    host_api().XPLMLocalToWorld(0.0, 0.0, 0.0, &origin.lat, &origin.lon, &origin.elev);
    anchor_ = origin;
    // The anchor is converted back instead of being taken as 0, 0, 0, because the trip through
    // degrees can leave small remainders and the test above compares exactly.
    anchor_local_ = local_point(origin.lat, origin.lon, origin.elev);
    return true;
}

}  // namespace corvane::weapons
