/*
 * Builds the missile, puff and blast shapes from quads and writes them as OBJ8 text. The three
 * mesh functions fill a Mesh through add_quad and add_frustum, which append vertices and the
 * indices that refer to them. obj_text then prints the vertices, the indices and one draw command
 * over all of them, so its counts come straight from the mesh.
 */
#include "weapons/mesh.h"

#include <charconv>
#include <cmath>
#include <numbers>

namespace corvane::weapons {
namespace {

constexpr float full_turn = 2 * std::numbers::pi_v<float>;
// One over the square root of 2, so that (diagonal, diagonal) has length 1.
constexpr float diagonal = 0.70710677f;

// Three crossed squares of half size h: a shape that looks round from any side.
void add_crossed_squares(Mesh& mesh, float h, float s0, float s1) {
    const Vec3 up{0, 1, 0};
    const std::array<TexCoord, 4> st{{{s0, 0}, {s1, 0}, {s1, 1}, {s0, 1}}};
    // All three squares carry the same upward normal, so lighting does not set one apart from
    // another.
    mesh.add_quad({{{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}}}, up, st);
    mesh.add_quad({{{0, -h, -h}, {0, -h, h}, {0, h, h}, {0, h, -h}}}, up, st);
    mesh.add_quad({{{-h, 0, -h}, {h, 0, -h}, {h, 0, h}, {-h, 0, h}}}, up, st);
}

// A number with exactly four decimals, never in exponent form, whatever the locale.
void append_fixed4(std::string& out, float value) {
    // The longest float needs 39 digits, a sign, the point and 4 decimals, 45 characters in all,
    // so the conversion cannot run out of room.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
    out.append(buffer, result.ptr);
}

void append_uint(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace

void Mesh::add_quad(const std::array<Vec3, 4>& corners, Vec3 normal, const std::array<TexCoord, 4>& st) {
    // Taken before the corners are appended, so the indices point at them: with 8 vertices present
    // the quad gets 8, 9, 10 and 8, 10, 11.
    const auto c = static_cast<std::uint32_t>(vertices.size());
    for (std::size_t k = 0; k < 4; ++k) {
        const Vec3& p = corners[k];
        vertices.push_back({p.x, p.y, p.z, normal.x, normal.y, normal.z, st[k].s, st[k].t});
    }
    indices.insert(indices.end(), {c, c + 1, c + 2, c, c + 2, c + 3});
}

void Mesh::add_frustum(int n, float z1, float r1, float z2, float r2, float s) {
    // Each step adds a quad with four vertices of its own; n = 10 makes 36 degree steps, 40
    // vertices and 60 indices. Neighbours repeat the vertices of their shared edge with equal
    // normals, so the side still looks round. A radius of 0 shrinks one edge to a point, which
    // makes a cone.
    for (int i = 0; i < n; ++i) {
        const float a0 = static_cast<float>(i) / static_cast<float>(n) * full_turn;
        const float a1 = static_cast<float>(i + 1) / static_cast<float>(n) * full_turn;
        const float c0 = std::cos(a0), s0 = std::sin(a0), c1 = std::cos(a1), s1 = std::sin(a1);
        const auto c = static_cast<std::uint32_t>(vertices.size());
        vertices.push_back({r1 * c0, r1 * s0, z1, c0, s0, 0, s, 0.5f});
        vertices.push_back({r1 * c1, r1 * s1, z1, c1, s1, 0, s, 0.5f});
        vertices.push_back({r2 * c1, r2 * s1, z2, c1, s1, 0, s, 0.5f});
        vertices.push_back({r2 * c0, r2 * s0, z2, c0, s0, 0, s, 0.5f});
        indices.insert(indices.end(), {c, c + 1, c + 2, c, c + 2, c + 3});
    }
}

Mesh missile_mesh() {
    Mesh mesh;
    // The texture columns 0.625 and 0.875 are the middles of the third and fourth quarters of the
    // image, well away from the neighbouring quarters.
    mesh.add_frustum(10, -1.25f, 0.13f, 1.4f, 0.13f, 0.625f);  // body
    mesh.add_frustum(10, -1.65f, 0.0f, -1.25f, 0.13f, 0.625f);  // nose cone, the front
    mesh.add_frustum(8, 1.4f, 0.09f, 2.6f, 0.0f, 0.875f);      // exhaust flame
    const std::array<std::array<float, 2>, 4> dirs{{{diagonal, diagonal},
                                                    {-diagonal, diagonal},
                                                    {-diagonal, -diagonal},
                                                    {diagonal, -diagonal}}};
    // Each normal is at right angles to the fin direction of the same index, so both lists must
    // keep the same order.
    const std::array<Vec3, 4> normals{{{-diagonal, diagonal, 0},
                                       {-diagonal, -diagonal, 0},
                                       {diagonal, -diagonal, 0},
                                       {diagonal, diagonal, 0}}};
    const TexCoord grey{0.625f, 0.5f};
    for (std::size_t k = 0; k < 4; ++k) {
        const float ux = dirs[k][0], uy = dirs[k][1];
        auto at = [&](float radius, float z) { return Vec3{radius * ux, radius * uy, z}; };
        // A fin runs from the body's surface at radius 0.13 out to 0.42; its front edge slants
        // back from z 0.9 to 1.1, and its rear edge is level with the body's end at 1.4.
        mesh.add_quad({at(0.13f, 0.9f), at(0.13f, 1.4f), at(0.42f, 1.4f), at(0.42f, 1.1f)}, normals[k],
                      {grey, grey, grey, grey});
    }
    return mesh;
}

Mesh puff_mesh() {
    Mesh mesh;
    add_crossed_squares(mesh, 1.6f, 0.0f, 0.25f);
    return mesh;
}

Mesh blast_mesh() {
    Mesh mesh;
    add_crossed_squares(mesh, 11.0f, 0.0f, 0.25f);  // smoke
    add_crossed_squares(mesh, 7.0f, 0.25f, 0.5f);   // fire
    return mesh;
}

std::string obj_text(const Mesh& mesh, const std::vector<std::string>& attributes) {
    // The texture name must match texture_file, under which the image is written beside the
    // objects. POINT_COUNTS lists vertices, lines, lights and indices; there are no lines or
    // lights here.
    std::string out = "I\n800\nOBJ\n\nTEXTURE corvane.png\nPOINT_COUNTS ";
    append_uint(out, mesh.vertices.size());
    out += " 0 0 ";
    append_uint(out, mesh.indices.size());
    out += "\n\n";
    for (const auto& v : mesh.vertices) {
        out += "VT";
        for (float value : v) {
            out += ' ';
            append_fixed4(out, value);
        }
        out += '\n';
    }
    out += '\n';
    // Indices go out in tens as IDX10 and the rest singly as IDX. The missile's 32 quads have 192
    // indices, which makes 19 full lines and 2 single ones.
    const std::size_t full = mesh.indices.size() / 10 * 10;
    for (std::size_t i = 0; i < full; i += 10) {
        out += "IDX10";
        for (std::size_t k = i; k < i + 10; ++k) {
            out += ' ';
            append_uint(out, mesh.indices[k]);
        }
        out += '\n';
    }
    for (std::size_t i = full; i < mesh.indices.size(); ++i) {
        out += "IDX ";
        append_uint(out, mesh.indices[i]);
        out += '\n';
    }
    out += '\n';
    // Attributes change the state for the draw commands that follow them, so they have to come
    // before TRIS.
    for (const auto& attribute : attributes) out += attribute + '\n';
    out += "TRIS 0 ";
    append_uint(out, mesh.indices.size());
    out += '\n';
    return out;
}

}  // namespace corvane::weapons
